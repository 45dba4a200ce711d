// `kovra` without a channel: the keypad window, from the module of the
// kovra-keypad package, over a control of its own. Until the window is
// closed or an ending signal comes; the keypad keeps no log line and takes
// no turn.
#pragma once

#include <QByteArray>

namespace kovra {

// Gives the exit status, or ends the process as an ending signal that came.
int RunKeypad(char *program, const QByteArray &settingsPath);

}  // namespace kovra
