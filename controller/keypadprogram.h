// The keypad window is a program of its own (package kovra-keypad), so that
// a tuning run needs Qt Core alone. kovra runs it only to show the keypad,
// in its own place (exec); a tuning run's failure on a display is shown by
// the package's message program.
//
// Both are found beside the program: <bin>/../lib/kovra/, which holds for
// /usr, /usr/local, any install prefix and the build tree alike.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace kovra {

inline constexpr char kKeypadPackage[] = "kovra-keypad";
inline constexpr char kKeypadProgramName[] = "kovra-keypad";
inline constexpr char kMessageProgramName[] = "kovra-message";

// What the keypad program was built for, a text in its file: kovra's
// version and the number of what passes between the two (raised when the
// keypad's command line or what it takes over from kovra changes). kovra
// reads it before it runs the program: the program of another kovra would
// take the run in its own way. KOVRA_VERSION comes from the build.
#define KOVRA_KEYPAD_BUILD_MARK "kovra-keypad build "
#define KOVRA_KEYPAD_INTERFACE "2"
#define KOVRA_KEYPAD_BUILD KOVRA_KEYPAD_BUILD_MARK KOVRA_VERSION "/" KOVRA_KEYPAD_INTERFACE

// <bin>/../lib/kovra of the running program; empty if /proc cannot say.
QString HelperDirectory();

struct KeypadProgram {
    int fd = -1;           // open, close-on-exec, for fexecve; -1: cannot run
    QString path;
    QString why;           // fd -1: why not
    bool missing = false;  // fd -1: not there at all (its package not installed)
};

// The keypad program of this kovra, opened and checked whole before it is
// run: a file that is not (a cut download, a full disk) would be ended by
// the kernel with SIGBUS on the part that is missing, when nobody can say
// why any more. The caller closes fd.
KeypadProgram OpenKeypadProgram();

// Why the program file `bytes` cannot be run whole: not ELF of this
// machine's class, or headers and segments that reach past its end. Empty
// when it looks whole.
QString ProgramFileProblem(QByteArrayView bytes);

// Why the program file `bytes` is not the keypad of this kovra: it holds
// no KOVRA_KEYPAD_BUILD of this build. Empty when it is.
QString KeypadBuildProblem(QByteArrayView bytes);

// What a keypad run without the program says (PrintOwnLine).
QString KeypadMissingText();

}  // namespace kovra
