#include "keypadrun.h"

#include "commandline.h"
#include "keypadmodule.h"
#include "messageroute.h"
#include "processguard.h"
#include "remotecontrol.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>

namespace kovra {

int RunKeypad(char *program, const QByteArray &settingsPath)
{
    if (!DisplayNamed() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Nobody could see or close the window: it would wait forever.
        std::fputs("kovra: no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not set);"
                   " give a channel to tune without one, e.g. kovra 705\n",
                   stderr);
        return kUsageErrorStatus;
    }
    QString why;
    bool missing = false;
    const KeypadModule *keypad = LoadKeypadModule(why, missing);
    if (!keypad) {
        const QString text = missing ? KeypadMissingText() : QStringLiteral("kovra: cannot load the keypad window: ") + why;
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return kUsageErrorStatus;
    }

    // The arguments are options, never Qt's such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    const std::unique_ptr<QCoreApplication> app(keypad->newApplication(qtArgc, qtArgv));
    SettingsFile file;
    if (const Outcome opened = file.Open(settingsPath); !opened.Ok()) {
        std::fprintf(stderr, "kovra: Error %d: %s\n", opened.number, opened.text.toLocal8Bit().constData());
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
