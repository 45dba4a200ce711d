// `kovra` without a channel: the keypad window, from the program of the
// kovra-keypad package, over a control of its own. Until the window is
// closed or an ending signal comes; the keypad takes no turn. A window
// that cannot be shown (no display, or one that does not answer, a
// platform that cannot start, a program missing or broken) ends the run
// with the usage status, one line on standard error and a log line that
// says it was refused, never with Qt's abort or the kernel's crash.
#pragma once

#include <QByteArray>
#include <QString>

namespace kovra {

// What can be found out without a window system, then the keypad program
// in this process's place (execv): its pid, signals, descriptors and
// command line stay the run's. Returns the usage status when it cannot be
// run. `argv` is main's, passed on as it is.
int RunKeypad(char **argv, const QByteArray &settingsPath);

// A keypad that cannot start says why in one line and in the system log
// (a recorder's empty channel variable lands here too); gives the usage
// status.
int RefuseKeypad(const QByteArray &settingsPath, const QString &line, const QString &why);

}  // namespace kovra
