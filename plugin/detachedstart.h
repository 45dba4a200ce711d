// The detached start of MacroTune (internal, not exported).
#pragma once

#include "requeststamp.h"
#include "result.h"

#include <cstddef>
#include <cstdint>

namespace quillet {

// The environment for the started program, in `environment`: the caller's
// own, any KOVRA_REQUEST_STAMP left out, and `entry`, filled with
// "KOVRA_REQUEST_STAMP=<stamp>", at the end. The array is from malloc (free
// it; the texts are not copied); memory exhausted fails "malloc" after a
// quit request. Built here because the start processes must not allocate.
Result EnvironmentWithStamp(uint64_t stamp, char (&entry)[requeststamp::kEntrySize], char **&environment);

// Starts argv[0] (found through PATH) with `argv` and the environment
// `envp`, detached from the caller. A program that cannot be started fails
// "execvpe" (ENOENT for a missing program, EACCES for one that is not
// executable, ...).
Result StartDetached(char *const argv[], char *const envp[]);

}  // namespace quillet
