// The keypad window lives in a module of its own (package kovra-keypad), so
// that a tuning run needs Qt Core alone. kovra loads it only to show the
// keypad; a tuning run's failure on a display is shown by the module's
// message program.
//
// Both are found beside the program: <bin>/../lib/kovra/, which holds for
// /usr, /usr/local, any install prefix and the build tree alike.
#pragma once

#include <QByteArrayView>
#include <QString>

class QCoreApplication;
class QObject;

namespace kovra {

class RemoteControl;

inline constexpr char kKeypadPackage[] = "kovra-keypad";
inline constexpr char kKeypadModuleName[] = "kovra-keypad.so";
inline constexpr char kMessageProgramName[] = "kovra-message";

// What the module gives: the window system's application, and the keypad
// window over a control, started up and shown (owned by the caller).
struct KeypadModule {
    QCoreApplication *(*newApplication)(int &argc, char **argv);
    QObject *(*newKeypad)(RemoteControl &control);
};

// The module's entry; C linkage so that dlsym finds it by this name.
#define KOVRA_KEYPAD_ENTRY "KovraKeypadModule"
using KeypadModuleEntry = const KeypadModule *();

// What the module was built for, a text beside the entry: kovra's version
// and the number of this interface (raised when KeypadModule or the core's
// classes change). A module of another kovra would be called into the
// wrong code, so it is refused before its entry is called. KOVRA_VERSION
// comes from the build.
#define KOVRA_KEYPAD_BUILD_SYMBOL "KovraKeypadBuild"
#define KOVRA_KEYPAD_INTERFACE "1"
#define KOVRA_KEYPAD_BUILD KOVRA_VERSION "/" KOVRA_KEYPAD_INTERFACE

// <bin>/../lib/kovra of the running program; empty if /proc cannot say.
QString ModuleDirectory();

// The module, loaded; null with `why` set when it cannot be. `missing` is
// set when the module is not there at all (its package not installed). A
// file that is not whole (a cut download, a full disk) is refused before
// it is mapped: the loader would die of SIGBUS on the part that is missing.
const KeypadModule *LoadKeypadModule(QString &why, bool &missing);

// Why the shared object `bytes` cannot be loaded whole: not ELF of this
// machine's class, or headers and segments that reach past its end. Empty
// when it looks whole.
QString SharedObjectProblem(QByteArrayView bytes);

// What a keypad run without the module says (PrintOwnLine).
QString KeypadMissingText();

}  // namespace kovra
