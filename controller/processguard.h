// What the process sets up before it opens anything: standard descriptors
// that are really open, and an orderly end on SIGTERM, SIGINT and SIGHUP;
// and how it writes to standard error, which the host may not be reading.
//
// The signal handlers only write the signal's number to a pipe. The program
// reads it from its event loop (or from its wait for a turn), finishes the
// frame it is writing, releases the port and its locks, and then dies of the
// same signal, so that a shell or a service manager sees how it ended.
#pragma once

#include <QByteArrayView>

namespace kovra {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (the serial port above all) lands on one of them and
// receives what is written to standard output or error.
void EnsureStandardDescriptors();

// A reader of standard error that has gone must not end a run that has
// tuned: SIGPIPE is ignored (and writes give EPIPE).
void IgnoreBrokenPipe();

// Writes to standard error without ever waiting: what the descriptor cannot
// take at once (a host that does not read its pipe, a terminal stopped with
// ^S) is dropped. The descriptor's own flags are left alone (the host and
// its other children share them). False when not all was written.
bool WriteStandardError(QByteArrayView bytes);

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
