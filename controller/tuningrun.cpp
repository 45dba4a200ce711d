#include "tuningrun.h"

#include "commandline.h"
#include "keypadmodule.h"
#include "messageroute.h"
#include "processguard.h"
#include "remotecontrol.h"
#include "settingsstore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kovra {
namespace {

// How long the message program may take to put its first box up.
constexpr int kMessageShownMs = 5000;

// The fd on which the message program says that its first box is up.
constexpr int kShownFd = 3;

// A failure's boxes, shown by the keypad package's message program so that
// the run itself needs no window system. The program is started apart from
// the run, in a session of its own with its output on /dev/null: the run
// ends with its status at once, the boxes stay until closed, and a host
// that reads the run's pipes to their end is not held by them. True once
// the first box is up; false, with nothing left behind, when the program
// cannot be started, cannot show a box (it says so by ending, at once
// where the display does not answer), or an ending signal comes first.
bool ShowInMessageProgram(const std::vector<TuningRun::Message> &messages, int interruptFd)
{
    const QByteArray program =
        QFile::encodeName(ModuleDirectory() + u'/' + QLatin1StringView(kMessageProgramName));
    if (::access(program.constData(), X_OK) != 0)
        return false;
    int shown[2];
    if (::pipe2(shown, O_CLOEXEC) < 0)
        return false;
    if (shown[1] == kShownFd) {  // dup2 onto itself would leave it close-on-exec
        const int moved = ::fcntl(shown[1], F_DUPFD_CLOEXEC, kShownFd + 1);
        ::close(shown[1]);
        shown[1] = moved;
    }
    std::vector<QByteArray> texts{program};
    for (const TuningRun::Message &message : messages)
        texts.insert(texts.end(), {message.text.toUtf8(), message.detail.toUtf8()});
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    QByteArray shownVariable = QByteArrayLiteral("KOVRA_MESSAGE_SHOWN_FD=") + QByteArray::number(kShownFd);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(shownVariable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, shown[1], kShownFd);
    // Its own session, so that it is not ended with the run's group; the
    // run's signal handling stays with the run.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int signo : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, signo);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(shown[1]);
    if (spawned != 0) {
        ::close(shown[0]);
        return false;
    }

    pollfd ready[2] = {{shown[0], POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const QDeadlineTimer deadline(kMessageShownMs);
    char byte = 0;
    bool up = false;
    for (;;) {
        const int n = ::poll(ready, interruptFd >= 0 ? 2 : 1, int(deadline.remainingTime()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && ready[0].revents != 0)
            up = ::read(shown[0], &byte, 1) == 1;
        break;
    }
    ::close(shown[0]);
    if (!up) {
        // Not up in time, or not wanted any more: no box comes after the
        // message went to standard error.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return up;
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

TuningRun::TuningRun(std::uint64_t requestStamp, const QString &channelText)
    : channelText_(channelText),
      log_(channelText),
      turn_(requestStamp, TurnsDirectory()),
      route_(TuningRunRouteFromEnvironment())
{
    log_.SetSettingsFile(SettingsPath());
}

int TuningRun::Exec(char *program)
{
    // A text the box cannot take exactly is refused before anything else: it
    // takes no turn (so it supersedes nobody), opens no port, stores nothing.
    if (!IsChannelText(channelText_)) {
        log_.Refused();
        PrintLine(RefusalText(channelText_));
        return kUsageErrorStatus;
    }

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
    if (!verdict.tunes)
        return verdict.status;

    // The arguments are the channel, never Qt options such as -platform.
    int qtArgc = 1;
    char *qtArgv[] = {program, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    RemoteControl control;
    control.SetRunLog(&log_);
    control.SetOrdered(verdict.ordered);
    control.SetInterruptFd(EndSignalFd());
    QObject::connect(&control, &RemoteControl::ProgramEnded, &app, &QCoreApplication::exit);
    // A failed run lets the next one go at once.
    QObject::connect(&control, &RemoteControl::SendingOver, &app, [this] { turn_.Finish(); });
    QObject::connect(&control, &RemoteControl::MessageShown, &app,
                     [this](const QString &text, const QString &detail) { ShowMessage(text, detail); });
    QObject::connect(&control, &RemoteControl::NoticeGiven, &app, &PrintMessage);
    QSocketNotifier endSignals(EndSignalFd(), QSocketNotifier::Read);
    QObject::connect(&endSignals, &QSocketNotifier::activated, &control,
                     [&control] { control.EndOnSignal(TakeEndSignal()); });

    control.StartUp(channelText_);
    const int status = control.HasEnded() ? control.ExitStatus() : app.exec();
    // The port is closed by now, and the turn goes to the next run before
    // the boxes come up; a signal that came meanwhile, or while they come
    // up, still ends the process as that signal.
    turn_.Finish();
    if (!TakeEndSignal())
        ShowBoxes();
    if (const int signo = TakeEndSignal()) {
        control.EndOnSignal(signo);
        DieOfSignal(signo, control.TuneFinished());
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
    for (const Message &message : std::exchange(boxes_, {}))
        PrintMessage(message.text, message.detail);
}

// The line says how the run ended before the process dies of the signal; a
// tune the signal let finish was done, and its line says so.
void TuningRun::DieOfSignal(int signo, bool tuneFinished)
{
    turn_.Finish();
    PrintBoxes();
    if (!tuneFinished)
        log_.Failed(kEndedBySignal,
                    QStringLiteral("ended by signal %1 (%2)").arg(signo).arg(QString::fromLocal8Bit(strsignal(signo))));
    log_.Write();
    kovra::DieOfSignal(signo);
}

}  // namespace kovra
