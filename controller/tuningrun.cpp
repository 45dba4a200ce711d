#include "tuningrun.h"

#include "commandline.h"
#include "messageprogram.h"
#include "messageroute.h"
#include "processguard.h"
#include "remotecontrol.h"
#include "runending.h"
#include "tuningcontrol.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <utility>

namespace kovra {

TuningRun::TuningRun(std::uint64_t requestStamp, const QString &channelText, const QByteArray &settingsPath)
    : channelText_(channelText),
      settingsPath_(settingsPath),
      log_(channelText),
      turn_(requestStamp, file_),
      route_(TuningRunRouteFromEnvironment())
{
    log_.SetSettingsFile(DisplayName(settingsPath));
}

int TuningRun::Exec(char *program)
{
    // A text the box cannot take exactly is refused before anything else: it
    // takes no turn (so it supersedes nobody), opens no port, stores nothing.
    if (!IsChannelText(channelText_)) {
        log_.Refused();
        PrintOwnLine(RefusalText(channelText_));
        return kUsageErrorStatus;
    }

    // The box is its settings file: its runs take turns on it, whatever
    // name each was given.
    if (const Outcome opened = file_.Open(settingsPath_); !opened.Ok()) {
        log_.Failed(opened.number, opened.text);
        PrintMessage(QStringLiteral("Error %1: %2; nothing sent").arg(opened.number).arg(opened.text));
        return RemoteControl::kUnhandledFailureStatus;
    }
    const TurnVerdict verdict = TakeTurn();
    return verdict.tunes ? Tune(program, verdict.ordered) : verdict.status;
}

TurnVerdict TuningRun::TakeTurn()
{
    const TuningTurn::Decision decision = turn_.Take(EndSignalFd());
    if (const int signo = TakeEndSignal())
        DieOfSignal(signo, false);
    if (!turn_.Note().isEmpty())
        log_.Note(turn_.Note());
    const TurnVerdict verdict = JudgeTurn(decision, channelText_, turn_.Why());
    RecordVerdict(verdict, log_);
    // A run that will not tune lets the next one go before it says so.
    if (!verdict.tunes)
        turn_.Finish();
    if (!verdict.message.isEmpty())
        PrintMessage(verdict.message);
    return verdict;
}

int TuningRun::Tune(char *program, bool ordered)
{
    // The arguments are the channel, never Qt options such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    RemoteControl control(file_);
    control.SetRunLog(&log_);
    control.SetInterruptFd(EndSignalFd());
    TuningControl tuning(control, channelText_);
    tuning.SetOrdered(ordered);
    QObject::connect(&control, &RemoteControl::ProgramEnded, &app, &QCoreApplication::exit);
    // A failed run lets the next one go at once.
    QObject::connect(&control, &RemoteControl::SendingOver, &app, [this] { turn_.Finish(); });
    QObject::connect(&control, &RemoteControl::MessageShown, &app,
                     [this](const QString &text, const QString &detail) { ShowMessage(text, detail); });
    QObject::connect(&control, &RemoteControl::NoticeGiven, &app, &PrintMessage);
    QSocketNotifier endSignals(EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &tuning,
                     [&tuning] { tuning.EndOnSignal(TakeEndSignal()); });

    tuning.StartUp();
    const int status = control.HasEnded() ? control.ExitStatus() : app.exec();
    // The port is closed by now, and the turn goes to the next run before
    // the boxes come up; a signal that came meanwhile, or while they come
    // up, still ends the process as that signal.
    turn_.Finish();
    if (!TakeEndSignal())
        ShowBoxes();
    if (const int signo = TakeEndSignal()) {
        tuning.EndOnSignal(signo);
        DieOfSignal(signo, tuning.TuneFinished());
    }
    return status;
}

// On a display a message waits for the end of the run: a box of the run's
// own would hold it until closed, and one of the message program takes a
// moment to come up, which no step of the tune may wait for.
void TuningRun::ShowMessage(const QString &text, const QString &detail)
{
    if (route_ == MessageRoute::Box)
        return boxes_.push_back({text, detail});
    PrintMessage(text, detail);
}

void TuningRun::ShowBoxes()
{
    if (!boxes_.empty() && !ShowInMessageProgram(boxes_, EndSignalFd()))
        PrintBoxes();
    boxes_.clear();
}

void TuningRun::PrintBoxes()
{
    for (const BoxMessage &message : std::exchange(boxes_, {}))
        PrintMessage(message.text, message.detail);
}

// The line says how the run ended before the process dies of the signal; a
// tune the signal let finish was done, and its line says so.
void TuningRun::DieOfSignal(int signo, bool tuneFinished)
{
    turn_.Finish();
    PrintBoxes();
    if (!tuneFinished)
        log_.Failed(kEndedBySignal, QStringLiteral("ended by ") + SignalText(signo));
    log_.Write();
    kovra::DieOfSignal(signo);
}

}  // namespace kovra
