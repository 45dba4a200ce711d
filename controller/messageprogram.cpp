#include "messageprogram.h"

#include "keypadprogram.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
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

// Starts `program` with `arguments`, in a session of its own, its standard
// descriptors on /dev/null and `shownFd` as kShownFd; -1 when it cannot.
pid_t SpawnDetached(const QByteArray &program, std::vector<QByteArray> arguments, int shownFd)
{
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    QByteArray shownVariable = QByteArray(kShownFdVariable) + '=' + QByteArray::number(kShownFd);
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
    posix_spawn_file_actions_adddup2(&actions, shownFd, kShownFd);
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
    return spawned == 0 ? pid : -1;
}

// True when a byte came on `shownFd` within kMessageShownMs, before
// `interruptFd` became readable.
bool ShownInTime(int shownFd, int interruptFd)
{
    pollfd ready[2] = {{shownFd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const QDeadlineTimer deadline(kMessageShownMs);
    for (;;) {
        const int n = ::poll(ready, interruptFd >= 0 ? 2 : 1, int(deadline.remainingTime()));
        if (n < 0 && errno == EINTR)
            continue;
        char byte = 0;
        return n > 0 && ready[0].revents != 0 && ::read(shownFd, &byte, 1) == 1;
    }
}

}  // namespace

bool ShowInMessageProgram(const std::vector<BoxMessage> &messages, int interruptFd)
{
    const QByteArray program =
        QFile::encodeName(HelperDirectory() + u'/' + QLatin1StringView(kMessageProgramName));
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
    std::vector<QByteArray> arguments{program};
    for (const BoxMessage &message : messages)
        arguments.insert(arguments.end(), {message.text.toUtf8(), message.detail.toUtf8()});
    const pid_t pid = SpawnDetached(program, std::move(arguments), shown[1]);
    ::close(shown[1]);
    const bool up = pid > 0 && ShownInTime(shown[0], interruptFd);
    ::close(shown[0]);
    if (pid > 0 && !up) {
        // Not up in time, or not wanted any more: no box comes after the
        // message went to standard error.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return up;
}

}  // namespace kovra
