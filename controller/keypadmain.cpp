// kovra-keypad: the keypad window, run by kovra in its own place (exec)
// once kovra has found that a window can be shown (keypadrun.h). It takes
// kovra's command line as it came, and reads the settings file from it as
// kovra does.
#include "commandline.h"
#include "frmkovra.h"
#include "keypadprogram.h"
#include "keypadrun.h"
#include "messageroute.h"
#include "processguard.h"
#include "remotecontrol.h"
#include "settingsfile.h"

#include <QApplication>
#include <QSocketNotifier>

#include <sys/prctl.h>

namespace {

// Read by kovra in this file before it runs it (keypadprogram.h).
[[gnu::used]] constexpr char kBuild[] = KOVRA_KEYPAD_BUILD;

// Gives the exit status, or ends the process as an ending signal that came.
int RunKeypadWindow(char *program, const QByteArray &settingsPath)
{
    using namespace kovra;
    // The arguments are options, never Qt's such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    // What kovra's checks cannot foresee still ends with a line, not an abort.
    RefuseOnQtFatal(
        [settingsPath](const QString &qtWhy) {
            RefuseKeypad(settingsPath, QStringLiteral("cannot show the keypad window: %1").arg(qtWhy), qtWhy);
        },
        kUsageErrorStatus);
    QApplication app(qtArgc, qtArgv);
    // A platform without a screen (a framebuffer that is not there) starts
    // all the same, and would only fail once the port is open: it ends
    // here, as a platform that cannot start does.
    if (QGuiApplication::screens().isEmpty())
        qFatal("the platform %s has no screen", qPrintable(QGuiApplication::platformName()));
    ReleaseQtMessages();
    SettingsFile file;
    if (const Outcome opened = file.Open(settingsPath); !opened.Ok()) {
        PrintOwnLine(QStringLiteral("Error %1: %2").arg(opened.number).arg(opened.text));
        return RemoteControl::kUnhandledFailureStatus;
    }
    RemoteControl control(file);
    control.SetInterruptFd(EndSignalFd());
    QObject::connect(&control, &RemoteControl::ProgramEnded, &app, &QCoreApplication::exit);
    QObject::connect(&control, &RemoteControl::NoticeGiven, &app, &PrintMessage);
    QSocketNotifier endSignals(EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &control,
                     [&control] { control.EndOnSignal(TakeEndSignal()); });
    frmKOVRA window(control);
    window.StartUp();

    const int status = control.HasEnded() ? control.ExitStatus() : app.exec();
    if (const int signo = TakeEndSignal()) {
        control.EndOnSignal(signo);
        DieOfSignal(signo);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // The process keeps kovra's name (exec gave it this file's): a run that
    // finds the port held asks whether the holder is a kovra (portholder.h).
    ::prctl(PR_SET_NAME, "kovra");
    // What kovra set up and exec did not keep: the handlers, which also
    // take the ending signals kovra held back for them.
    kovra::InstallEndSignals();
    kovra::IgnoreBrokenPipe();
    kovra::RouteQtMessages();
    return RunKeypadWindow(argv[0], kovra::SettingsFileOf(kovra::ParseCommandLine(argc, argv)));
}
