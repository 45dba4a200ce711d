#include "keypadrun.h"

#include "commandline.h"
#include "displaycheck.h"
#include "keypadmodule.h"
#include "messageroute.h"
#include "processguard.h"
#include "remotecontrol.h"
#include "runlog.h"
#include "settingsfile.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>

namespace kovra {
namespace {

// A keypad that cannot start says why in one line and in the system log
// (a recorder's empty channel variable lands here too), and ends with the
// usage status.
int Refuse(const QByteArray &settingsPath, const QString &line, const QString &why)
{
    PrintOwnLine(line);
    RunLog log({});
    log.SetSettingsFile(DisplayName(settingsPath));
    log.Note(why);
    log.Refused();
    log.Write();
    return kUsageErrorStatus;
}

constexpr char kTuneInstead[] = "give a channel to tune without one, e.g. kovra 705";

}  // namespace

int RunKeypad(char *program, const QByteArray &settingsPath)
{
    if (NoDisplayNamed()) {
        // Nobody could see or close the window: it would wait forever.
        return Refuse(settingsPath, QStringLiteral("no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not"
                                     " set); %1").arg(QLatin1StringView(kTuneInstead)),
                      QStringLiteral("no display for the keypad window"));
    }
    // Qt would abort where no platform can start, or wait for good on a
    // display that does not answer.
    if (const QString problem = WindowSystemProblem(); !problem.isEmpty())
        return Refuse(settingsPath, QStringLiteral("cannot show the keypad window: %1; %2")
                          .arg(problem, QLatin1StringView(kTuneInstead)),
                      problem);
    QString why;
    bool missing = false;
    const KeypadModule *keypad = LoadKeypadModule(why, missing);
    if (!keypad)
        return Refuse(settingsPath, missing ? KeypadMissingText() : QStringLiteral("cannot load the keypad window: ") + why,
                      missing ? QStringLiteral("the keypad window is not installed") : why);

    // The arguments are options, never Qt's such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    // What the checks above cannot foresee still ends with a line, not an abort.
    RefuseOnQtFatal(
        [settingsPath](const QString &qtWhy) {
            Refuse(settingsPath, QStringLiteral("cannot show the keypad window: %1").arg(qtWhy), qtWhy);
        },
        kUsageErrorStatus);
    const std::unique_ptr<QCoreApplication> app(keypad->newApplication(qtArgc, qtArgv));
    ReleaseQtMessages();
    SettingsFile file;
    if (const Outcome opened = file.Open(settingsPath); !opened.Ok()) {
        PrintOwnLine(QStringLiteral("Error %1: %2").arg(opened.number).arg(opened.text));
        return RemoteControl::kUnhandledFailureStatus;
    }
    RemoteControl control(file);
    control.SetInterruptFd(EndSignalFd());
    QObject::connect(&control, &RemoteControl::ProgramEnded, app.get(), &QCoreApplication::exit);
    QObject::connect(&control, &RemoteControl::NoticeGiven, app.get(), &PrintMessage);
    QSocketNotifier endSignals(EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &control,
                     [&control] { control.EndOnSignal(TakeEndSignal()); });
    const std::unique_ptr<QObject> window(keypad->newKeypad(control));

    const int status = control.HasEnded() ? control.ExitStatus() : app->exec();
    if (const int signo = TakeEndSignal()) {
        control.EndOnSignal(signo);
        DieOfSignal(signo);
    }
    return status;
}

}  // namespace kovra
