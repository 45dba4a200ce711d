#include "keypadrun.h"

#include "commandline.h"
#include "displaycheck.h"
#include "keypadprogram.h"
#include "messageroute.h"
#include "processguard.h"
#include "runlog.h"
#include "settingsfile.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

extern char **environ;

namespace kovra {
namespace {

constexpr char kTuneInstead[] = "give a channel to tune without one, e.g. kovra 705";

}  // namespace

int RefuseKeypad(const QByteArray &settingsPath, const QString &line, const QString &why)
{
    PrintOwnLine(line);
    RunLog log({});
    log.SetSettingsFile(DisplayName(settingsPath));
    log.Note(why);
    log.Refused();
    log.Write();
    return kUsageErrorStatus;
}

int RunKeypad(char **argv, const QByteArray &settingsPath)
{
    if (NoDisplayNamed()) {
        // Nobody could see or close the window: it would wait forever.
        return RefuseKeypad(settingsPath, QStringLiteral("no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not"
                                     " set); %1").arg(QLatin1StringView(kTuneInstead)),
                      QStringLiteral("no display for the keypad window"));
    }
    // Qt would abort where no platform can start, or wait for good on a
    // display that does not answer.
    if (const QString problem = WindowSystemProblem(); !problem.isEmpty())
        return RefuseKeypad(settingsPath, QStringLiteral("cannot show the keypad window: %1; %2")
                          .arg(problem, QLatin1StringView(kTuneInstead)),
                      problem);
    KeypadProgram keypad = OpenKeypadProgram();
    if (keypad.fd < 0)
        return RefuseKeypad(settingsPath, keypad.missing ? KeypadMissingText() : QStringLiteral("cannot load the keypad window: ") + keypad.why,
                            keypad.missing ? QStringLiteral("the keypad window is not installed") : keypad.why);

    // An ending signal that came during the checks, and any that comes
    // from now on, waits blocked for the program's handlers: exec keeps
    // what is pending, and the program ends on it as the window would.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (const int signo : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signo);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    if (const int signo = TakeEndSignal())
        ::raise(signo);
    // The command line stays as it came, so that a run that finds the port
    // held by the keypad can tell whose settings file it is (portholder.h).
    ::fexecve(keypad.fd, argv, environ);
    const int error = errno;
    const QString why = QStringLiteral("exec %1: %2").arg(keypad.path, QString::fromLocal8Bit(strerror(error)));
    ::close(keypad.fd);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return RefuseKeypad(settingsPath, QStringLiteral("cannot load the keypad window: ") + why, why);
}

}  // namespace kovra
