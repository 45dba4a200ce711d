// What the process sets up before it opens anything: standard descriptors
// that are really open, and an orderly end on SIGTERM, SIGINT and SIGHUP.
//
// The signal handlers only write the signal's number to a pipe. The program
// reads it from its event loop (or from its wait for a turn), finishes the
// frame it is writing, releases the port and its locks, and then dies of the
// same signal, so that a shell or a service manager sees how it ended.
#pragma once

namespace kovra {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (the serial port above all) lands on one of them and
// receives what is written to standard output or error.
void EnsureStandardDescriptors();

// Installs the handlers; false (errno set) when the pipe or a handler cannot
// be set up.
bool InstallEndSignals();

// Readable once an ending signal has arrived.
int EndSignalFd();

// The number of an ending signal that has arrived, or 0. Does not wait.
int TakeEndSignal();

// Restores the signal's default action and raises it: the process ends as
// killed by that signal.
[[noreturn]] void DieOfSignal(int signo);

}  // namespace kovra
