#include "tuningrun.h"

#include "commandline.h"
#include "keypadmodule.h"
#include "processguard.h"
#include "remotecontrol.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace kovra {
namespace {

// A failure's box, shown by the keypad package's message program so that
// the run itself needs no window system. The call is held until the box is
// closed or the run ends (an ending signal); where the box cannot be shown
// (no such program, a display that cannot be reached), the message goes to
// standard error.
void ShowInMessageProgram(const QString &text, const QString &detail)
{
    const QString program = ModuleDirectory() + u'/' + QLatin1StringView(kMessageProgramName);
    if (!QFileInfo(program).isExecutable())
        return PrintMessage(text, detail);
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
        PrintMessage(text, detail);
}

}  // namespace

TurnVerdict JudgeTurn(TuningTurn::Decision decision, const QString &channelText, const QString &why)
{
    using Decision = TuningTurn::Decision;
    switch (decision) {
    case Decision::Tune:
    case Decision::Interrupted:
        return {};
    case Decision::Unordered:
        return {.ordered = false,
                .message = QStringLiteral("cannot order the request for channel %1 against other requests (%2);"
                                          " tuning by digits, a request made earlier may still tune after it")
                               .arg(channelText, why),
                .logDecision = RunLog::Decision::Unordered};
    case Decision::Superseded:
        // A superseded run has done what it should.
        return {.tunes = false,
                .status = 0,
                .message = QStringLiteral("request for channel %1 superseded by a newer request; nothing sent")
                               .arg(channelText),
                .logDecision = RunLog::Decision::Superseded};
    case Decision::GaveUp:
        return {.tunes = false,
                .status = 1,
                .message = QStringLiteral("gave up waiting to tune to %1: %2; nothing sent, remembered channel unchanged")
                               .arg(channelText, why),
                .failure = kTurnWaitedOut,
                .failureText = why};
    }
    return {};
}

void RecordVerdict(const TurnVerdict &verdict, RunLog &log)
{
    if (verdict.logDecision != RunLog::Decision::None)
        log.SetDecision(verdict.logDecision);
    if (verdict.failure != 0)
        log.Failed(verdict.failure, verdict.failureText);
}

TuningRun::TuningRun(std::uint64_t requestStamp, const QString &channelText, const QByteArray &settingsPath)
    : channelText_(channelText),
      settingsPath_(settingsPath),
      log_(channelText),
      turn_(requestStamp, file_),
      route_(RouteFromEnvironment())
{
    log_.SetSettingsFile(DisplayName(settingsPath));
}

int TuningRun::Exec(char *program)
{
    // A text the box cannot take exactly is refused before anything else: it
    // takes no turn (so it supersedes nobody), opens no port, stores nothing.
    if (!IsChannelText(channelText_)) {
        log_.Refused();
        std::fprintf(stderr, "%s\n", RefusalText(channelText_).toLocal8Bit().constData());
        return kUsageErrorStatus;
    }

    // The box is its settings file: its runs take turns on it, whatever
    // name each was given.
    if (const Outcome opened = file_.Open(settingsPath_); !opened.Ok()) {
        log_.Failed(opened.number, opened.text);
        PrintMessage(QStringLiteral("Error %1: %2; nothing sent").arg(opened.number).arg(opened.text));
        return RemoteControl::kUnhandledFailureStatus;
    }
    const TuningTurn::Decision decision = turn_.Take(EndSignalFd());
    if (const int signo = TakeEndSignal())
        DieOfSignal(signo, false);
    if (!turn_.Note().isEmpty())
        log_.Note(turn_.Note());
    const TurnVerdict verdict = JudgeTurn(decision, channelText_, turn_.Why());
    RecordVerdict(verdict, log_);
    if (!verdict.message.isEmpty())
        PrintMessage(verdict.message);
    if (!verdict.tunes)
        return verdict.status;

    // The arguments are the channel, never Qt options such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    RemoteControl control(file_);
    control.SetRunLog(&log_);
    control.SetOrdered(verdict.ordered);
    control.SetInterruptFd(EndSignalFd());
    QObject::connect(&control, &RemoteControl::ProgramEnded, &app, &QCoreApplication::exit);
    // A failed run lets the next one go while its message is still up.
    QObject::connect(&control, &RemoteControl::SendingOver, &app, [this] { turn_.Finish(); });
    QObject::connect(&control, &RemoteControl::MessageShown, &app,
                     [this](const QString &text, const QString &detail) { ShowMessage(text, detail); });
    QObject::connect(&control, &RemoteControl::NoticeGiven, &app, &PrintMessage);
    QSocketNotifier endSignals(EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &control,
                     [&control] { control.EndOnSignal(TakeEndSignal()); });

    control.StartUp(channelText_);
    const int status = control.HasEnded() ? control.ExitStatus() : app.exec();
    // The port is closed by now; a signal that came meanwhile still ends
    // the process as that signal.
    if (const int signo = TakeEndSignal()) {
        control.EndOnSignal(signo);
        DieOfSignal(signo, control.TuneFinished());
    }
    return status;
}

void TuningRun::ShowMessage(const QString &text, const QString &detail)
{
    if (route_ == MessageRoute::Box)
        return ShowInMessageProgram(text, detail);
    PrintMessage(text, detail);
}

// The line says how the run ended before the process dies of the signal; a
// tune the signal let finish was done, and its line says so.
void TuningRun::DieOfSignal(int signo, bool tuneFinished)
{
    turn_.Finish();
    if (!tuneFinished)
        log_.Failed(kEndedBySignal,
                    QStringLiteral("ended by signal %1 (%2)").arg(signo).arg(QString::fromLocal8Bit(strsignal(signo))));
    log_.Write();
    kovra::DieOfSignal(signo);
}

}  // namespace kovra
