// The remote file (internal, not exported): SaveRemotes writes a remote
// list as text, LoadRemotes reads one back. One section per remote:
//
//   <Name> <CarrierFrequency> <BitRate>\n
//   <CommandName> <Number> <Kind> <xx> <xx> ...\n      first block of a command
//    <Number> <Kind> <xx> ...\n                        further block (leading blank)
//   <CommandName>\n                                    command without blocks
//   \n                                                 end of the remote
//
// Tokens are runs of characters other than blank and tab. Lines may be of any
// length. Numbers are read like "%u" / "%x": an optional sign, digits up to the
// first character that is not one, wrapping modulo 2^32 (a byte keeps the low
// eight bits); a missing or digit-less number reads as 0, a missing Kind as '\0'.
#pragma once

#include "quillet.h"
#include "result.h"

#include <cstdint>
#include <cstdio>

namespace quillet {

// Writes `list` to `file` in the format above.
Result WriteList(FILE *file, const Remote *list);

// Writes `list` to the file at `path`, replacing it so that a failure keeps
// the old file where it can. A failure of "open", "fopen" or "fdopen" wrote
// nothing; an existing file that cannot be opened for writing fails "open";
// one that another process kept locked for kTurnWaitSeconds fails "flock"
// with EWOULDBLOCK and is left unchanged.
Result SaveReplacing(const Remote *list, const char *path);

// How long a save in place or a load waits for its turn at a file: far
// longer than any save of ours takes, and still no hang when some other
// program holds the lock.
inline constexpr int kTurnWaitSeconds = 5;

// Takes the lock `operation` (LOCK_SH or LOCK_EX) on the whole file open on
// `fd`, waiting up to kTurnWaitSeconds for others to let go: saves in place
// lock it exclusively, loads shared. The lock ends with the file's last
// descriptor. A file system that locks nothing is used unlocked, as before.
// Fails "flock" with EWOULDBLOCK when the wait runs out.
Result TakeTurn(int fd, int operation);

}  // namespace quillet
