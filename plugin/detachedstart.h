// The detached start of MacroTune (internal, not exported).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

// "KOVRA_REQUEST_STAMP=" and up to 20 digits with the terminator.
constexpr std::size_t kStampEntrySize = 48;

// The environment for the started program: the caller's own, any
// KOVRA_REQUEST_STAMP left out, and `entry`, filled with
// "KOVRA_REQUEST_STAMP=<stamp>", at the end. The array is from malloc (free
// it; the texts are not copied); null, after a quit request, when memory is
// exhausted. Built here because the start processes must not allocate.
char **EnvironmentWithStamp(uint64_t stamp, char (&entry)[kStampEntrySize]);

// Starts argv[0] (found through PATH) with `argv` and the environment
// `envp`, detached from the caller. Returns 0 when the program was started,
// otherwise why not (an errno value: ENOENT for a missing program, EACCES
// for one that is not executable, ...).
int StartDetached(char *const argv[], char *const envp[]);

}  // namespace quillet
