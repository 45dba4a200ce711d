// The programs MacroTune started as the host's own children, kept as pidfds
// until they have ended and been reaped (internal, not exported).
#pragma once

#include "result.h"

namespace quillet {

// Keeps `pidfd`, of a program started as the host's child, until the
// program has ended and been reaped. Memory exhausted fails "malloc", with
// `pidfd` closed.
Result KeepStartedProgram(int pidfd);

// Reaps every kept program that has ended, without waiting for one that
// runs. Only our own pidfds are waited on: never a process number, never a
// child the host started.
void ReapEndedPrograms();

}  // namespace quillet
