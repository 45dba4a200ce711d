// kovra: presses a set-top box's remote-control keys over a serial port.
//
//   kovra <channel>   tunes the box and ends by itself
//   kovra             shows the keypad window
//   kovra -c FILE ... the same with the settings file FILE (one per box)
//   kovra --help      (see commandline.h for options and the channel text)
#include "commandline.h"
#include "keypadmodule.h"
#include "processguard.h"
#include "remotecontrol.h"
#include "runlog.h"
#include "settingsstore.h"
#include "tuningturns.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>

#include <memory>

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

bool DisplayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A tuning run shows a failure's box only where somebody could see one.
bool TuningCanShowBoxes()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return DisplayNamed() && platform != "offscreen" && platform != "minimal";
}

// A tuning run's failure on a display: the keypad package's message program
// shows the modal box, so that the run itself needs no window system. The
// call is held until the box is closed or the run ends (an ending signal);
// where the box cannot be shown (no such program, a display that cannot be
// reached), the message goes to standard error as in a headless run.
void ShowFailure(const QString &text, const QString &detail)
{
    const QString program = kovra::ModuleDirectory() + u'/' + QLatin1StringView(kovra::kMessageProgramName);
    if (!TuningCanShowBoxes() || !QFileInfo(program).isExecutable())
        return kovra::PrintMessage(text, detail);
    QProcess box;
    // Its complaints (a display it cannot reach) would only bury the message.
    box.setStandardErrorFile(QProcess::nullDevice());
    QEventLoop loop;
    QObject::connect(&box, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&box, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    box.start(program, detail.isEmpty() ? QStringList{text} : QStringList{text, detail});
    if (box.state() != QProcess::NotRunning)
        loop.exec();  // QCoreApplication::exit ends this loop too
    if (box.state() != QProcess::NotRunning) {
        box.kill();
        box.waitForFinished(1000);
    }
    const bool shown = box.exitStatus() == QProcess::NormalExit && box.exitCode() == 0 &&
                       box.error() == QProcess::UnknownError;
    if (!shown)
        kovra::PrintMessage(text, detail);
}

QtMessageHandler qtMessageHandler = nullptr;

// Services and cron jobs run without a login session, so without
// XDG_RUNTIME_DIR; Qt falls back to a directory of its own and says so on
// every run. That line tells the user nothing, so it is left out.
void WithoutRuntimeDirNotice(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    qtMessageHandler(type, context, text);
}

// A tuning run that does not get to tune says why in one line and ends;
// false when it has the turn. A superseded run has done what it should.
bool ReportOutOfTurn(kovra::TuningTurn::Decision decision, const QString &commandLine, const QString &why,
                     int &status)
{
    using Decision = kovra::TuningTurn::Decision;
    const QByteArray channel = commandLine.toLocal8Bit();
    switch (decision) {
    case Decision::Tune:
    case Decision::Interrupted:
        return false;
    case Decision::Unordered:
        std::fprintf(stderr,
                     "kovra: cannot order the request for channel %s against other requests (%s);"
                     " tuning by digits, a request made earlier may still tune after it\n",
                     channel.constData(), why.toLocal8Bit().constData());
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

// The run's log line says how it ended before the process dies of the signal.
[[noreturn]] void DieOfSignal(int signo, std::optional<kovra::RunLog> &runLog, bool tuneFinished = false)
{
    if (!runLog)
        kovra::DieOfSignal(signo);
    // A tune the signal let finish was done: its line says so.
    if (!tuneFinished)
        runLog->Failed(kovra::kEndedBySignal, QStringLiteral("ended by signal %1 (%2)")
                                                  .arg(signo)
                                                  .arg(QString::fromLocal8Bit(strsignal(signo))));
    runLog->Write();
    kovra::DieOfSignal(signo);
}

}  // namespace

int main(int argc, char **argv)
{
    // The request's moment first: everything after it only takes time.
    const std::uint64_t requestStamp = kovra::TakeRequestStamp();
    kovra::EnsureStandardDescriptors();
    kovra::InstallEndSignals();

    // Options are answered before anything is read, written or opened.
    const kovra::CommandLine parsed = kovra::ParseCommandLine(argc, argv);
    const bool usesSettings =
        parsed.action == kovra::CommandLine::Action::Ports || parsed.action == kovra::CommandLine::Action::Run;
    if (usesSettings && !kovra::TakeSettingsFile(parsed))
        return kovra::kUsageErrorStatus;
    if (parsed.action == kovra::CommandLine::Action::Ports)
        return kovra::ListPorts();
    if (parsed.action != kovra::CommandLine::Action::Run)
        return kovra::AnswerOption(parsed);
    const QString commandLine = parsed.text;
    // A tuning run's line goes to the system log when main returns.
    const bool tuning = !commandLine.isEmpty();
    std::optional<kovra::RunLog> runLog;
    if (tuning) {
        runLog.emplace(commandLine);
        runLog->SetSettingsFile(kovra::SettingsPath());
    }
    // A text the box cannot take exactly is refused before anything else: it
    // takes no turn (so it supersedes nobody), opens no port, stores nothing.
    if (tuning && !kovra::IsChannelText(commandLine)) {
        runLog->Refused();
        std::fprintf(stderr, "%s\n", kovra::RefusalText(commandLine).toLocal8Bit().constData());
        return kovra::kUsageErrorStatus;
    }
    if (!tuning && !DisplayNamed() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Nobody could see or close the keypad window: it would wait forever.
        std::fputs("kovra: no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not set);"
                   " give a channel to tune without one, e.g. kovra 705\n",
                   stderr);
        return 2;
    }
    const kovra::KeypadModule *keypad = nullptr;
    if (!tuning) {
        QString why;
        bool missing = false;
        keypad = kovra::LoadKeypadModule(why, missing);
        if (!keypad) {
            const QString text = missing ? kovra::KeypadMissingText()
                                         : QStringLiteral("kovra: cannot load the keypad window: ") + why;
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            return kovra::kUsageErrorStatus;
        }
    }
    kovra::TuningTurn turn(requestStamp, kovra::TurnsDirectory());
    bool ordered = true;
    if (tuning) {
        const kovra::TuningTurn::Decision decision = turn.Take(kovra::EndSignalFd());
        ordered = decision != kovra::TuningTurn::Decision::Unordered;
        if (const int signo = kovra::TakeEndSignal()) {
            turn.Finish();
            DieOfSignal(signo, runLog);
        }
        if (!turn.Note().isEmpty())
            runLog->Note(turn.Note());
        if (decision == kovra::TuningTurn::Decision::Superseded)
            runLog->MarkSuperseded();
        else if (decision == kovra::TuningTurn::Decision::Unordered)
            runLog->SetDecision(kovra::RunLog::Decision::Unordered);
        else if (decision == kovra::TuningTurn::Decision::GaveUp)
            runLog->Failed(kovra::kTurnWaitedOut, turn.Why());
        if (int status = 0; ReportOutOfTurn(decision, commandLine, turn.Why(), status)) {
            turn.Finish();
            return status;
        }
    }
    qtMessageHandler = qInstallMessageHandler(WithoutRuntimeDirNotice);
    // The arguments are the channel, never Qt options such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    const std::unique_ptr<QCoreApplication> app(keypad ? keypad->newApplication(qtArgc, qtArgv)
                                                       : new QCoreApplication(qtArgc, qtArgv));

    kovra::RemoteControl control;
    control.SetRunLog(runLog ? &*runLog : nullptr);
    control.SetOrdered(ordered);
    control.SetInterruptFd(kovra::EndSignalFd());
    QObject::connect(&control, &kovra::RemoteControl::ProgramEnded, app.get(), &QCoreApplication::exit);
    // A failed run lets the next one go while its message is still up.
    QObject::connect(&control, &kovra::RemoteControl::SendingOver, app.get(), [&turn] { turn.Finish(); });
    QSocketNotifier endSignals(kovra::EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &control,
                     [&control] { control.EndOnSignal(kovra::TakeEndSignal()); });
    std::unique_ptr<QObject> window;
    if (tuning) {
        QObject::connect(&control, &kovra::RemoteControl::MessageShown, &control, &ShowFailure);
        control.StartUp(commandLine);
    } else {
        window.reset(keypad->newKeypad(control));
    }
    const int status = control.HasEnded() ? control.ExitStatus() : app->exec();
    // The port is closed by now; a signal that came meanwhile still ends
    // the process as that signal.
    if (const int signo = kovra::TakeEndSignal()) {
        control.EndOnSignal(signo);
        turn.Finish();
        DieOfSignal(signo, runLog, control.TuneFinished());
    }
    return status;
}
