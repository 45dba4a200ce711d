// kovra: presses a set-top box's remote-control keys over a serial port.
//
//   kovra <channel>   tunes the box and ends by itself
//   kovra             shows the keypad window
//
// Several arguments are joined by one blank into one command-line text;
// bytes that are not UTF-8 become U+FFFD.
#include "frmkovra.h"
#include "processguard.h"
#include "tuningturns.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>

namespace {

QString commandLineText(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments.join(u' ');
}

// A server without a display still tunes: use the offscreen platform.
// Returns whether it did.
bool chooseHeadlessPlatform()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }
    return false;
}

// A tuning run must not die of an X display it cannot reach (a DISPLAY left
// over in a service's or cron job's environment): Qt tries the platforms in
// order, so the run falls back to the offscreen platform.
void fallBackToOffscreenForTuning()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
}

QtMessageHandler qtMessageHandler = nullptr;

// Services and cron jobs run without a login session, so without
// XDG_RUNTIME_DIR; Qt falls back to a directory of its own and says so on
// every run. That line tells the user nothing, so it is left out.
void withoutRuntimeDirNotice(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    qtMessageHandler(type, context, text);
}

// A tuning run that does not get to tune says why in one line and ends;
// false when it has the turn. A superseded run has done what it should.
bool reportOutOfTurn(kovra::TuningTurn::Decision decision, const QString &commandLine, const QString &why,
                     int &status)
{
    using Decision = kovra::TuningTurn::Decision;
    const QByteArray channel = commandLine.toLocal8Bit();
    switch (decision) {
    case Decision::Tune:
    case Decision::Interrupted:
        return false;
    case Decision::Superseded:
        std::fprintf(stderr, "kovra: request for channel %s superseded by a newer request; nothing sent\n",
                     channel.constData());
        status = 0;
        return true;
    case Decision::GaveUp:
        std::fprintf(stderr, "kovra: gave up waiting to tune to %s: %s; nothing sent, remembered channel unchanged\n",
                     channel.constData(), why.toLocal8Bit().constData());
        status = 1;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    // The request's moment first: everything after it only takes time.
    const std::uint64_t requestStamp = kovra::TakeRequestStamp();
    kovra::EnsureStandardDescriptors();
    kovra::InstallEndSignals();

    const QString commandLine = commandLineText(argc, argv);
    if (chooseHeadlessPlatform() && commandLine.isEmpty()) {
        // Nobody could see or close the keypad window: it would wait forever.
        std::fputs("kovra: no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not set);"
                   " give a channel to tune without one, e.g. kovra 705\n",
                   stderr);
        return 2;
    }
    kovra::TuningTurn turn(requestStamp, kovra::TurnsDirectory());
    if (!commandLine.isEmpty()) {
        fallBackToOffscreenForTuning();
        const kovra::TuningTurn::Decision decision = turn.Take(kovra::EndSignalFd());
        if (const int signo = kovra::TakeEndSignal()) {
            turn.Finish();
            kovra::DieOfSignal(signo);
        }
        if (int status = 0; reportOutOfTurn(decision, commandLine, turn.why(), status)) {
            turn.Finish();
            return status;
        }
    }
    qtMessageHandler = qInstallMessageHandler(withoutRuntimeDirNotice);
    // The arguments are the channel, never Qt options such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);

    kovra::frmKOVRA window;
    QObject::connect(&window, &kovra::frmKOVRA::programEnded, &app, &QCoreApplication::exit);
    // A failed run lets the next one go while its message is still up.
    QObject::connect(&window, &kovra::frmKOVRA::sendingOver, &app, [&turn] { turn.Finish(); });
    QSocketNotifier endSignals(kovra::EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &window,
                     [&window] { window.EndOnSignal(kovra::TakeEndSignal()); });
    window.StartUp(commandLine);
    const int status = window.hasEnded() ? window.exitStatus() : app.exec();
    // The port is closed by now; a signal that came meanwhile still ends
    // the process as that signal.
    if (const int signo = kovra::TakeEndSignal()) {
        window.EndOnSignal(signo);
        turn.Finish();
        kovra::DieOfSignal(signo);
    }
    return status;
}
