// `kovra` without a channel: the keypad window, from the module of the
// kovra-keypad package, over a control of its own. Until the window is
// closed or an ending signal comes; the keypad takes no turn. A window
// that cannot be shown (no display, or one that does not answer, a
// platform that cannot start, a module missing or broken) ends the run
// with the usage status, one line on standard error and a log line that
// says it was refused, never with Qt's abort or the loader's crash.
#pragma once

#include <QByteArray>

namespace kovra {

// Gives the exit status, or ends the process as an ending signal that came.
int RunKeypad(char *program, const QByteArray &settingsPath);

}  // namespace kovra
