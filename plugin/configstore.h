// The configuration store of MacroTune (internal, not exported): the key
// QUILLET_KEY_PATH is a directory under the root, its value
// QUILLET_COMMAND_FILE a file in it (quillet.h).
#pragma once

#include "commandline.h"
#include "result.h"

#include <climits>

#include <sys/types.h>

namespace quillet {

// The store's root: $QUILLET_CONFIG_ROOT, or /etc/quillet when unset or empty.
const char *ConfigurationRoot();

// Makes sure the directory of the configuration key exists, creating it and
// its parents (mode 0755) when missing, and puts its path in `path`.
Result MakeConfigurationKey(char (&path)[PATH_MAX]);

// Reads the value "command" from `file`, open on it: the file's bytes up to
// the first zero byte. The rule broken is kValueTooLong (more than kLineSize
// bytes, or kLineSize and no zero byte).
Result ReadCommandTemplate(int file, char (&text)[kLineSize]);

// Nobody but its owner could have changed a file or folder with this owner
// and mode: the owner is root or the host's user, and neither group nor
// others may write it.
bool OnlyOwnerCanChange(uid_t owner, mode_t mode, uid_t hostUser);

// The file or folder a trust check looked at last: the first that failed,
// or the one that could not be examined.
struct TrustSubject {
    char path[PATH_MAX];
    uid_t owner;
    mode_t mode;
};

// Opens the value "command" for reading into `file` (-1 on failure) so that
// what is read is what was checked: from the store's root down, one name at
// a time, each folder and the file opened without following links and
// passing OnlyOwnerCanChange on the descriptor that is then used. A link is
// read from the folder that holds it (that folder vouches for it) and its
// target walked the same way: from the folder holding it, from the root when
// it names a place inside the store, else from / with every folder checked.
// Folders above the root are the administrator's and not checked. Refused:
// kChangeableByOthers, kNotARegularFile; ELOOP after 40 links.
Result OpenTrustedCommand(uid_t hostUser, int &file, TrustSubject &subject);

}  // namespace quillet
