#include "processguard.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

int pipeEnds[2] = {-1, -1};
volatile sig_atomic_t firstSignal = 0;

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnEndSignal(int signo)
{
    const int saved = errno;
    if (firstSignal == 0)
        firstSignal = signo;
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(pipeEnds[1], &byte, 1);  // a full pipe already says enough
    errno = saved;
}

}  // namespace

void EnsureStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open gives the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void IgnoreBrokenPipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

bool WriteStandardError(QByteArrayView bytes)
{
    const auto size = std::size_t(bytes.size());
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) < 0)
        return false;
    // A file or disk never holds a writer for long.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return ::write(STDERR_FILENO, bytes.data(), size) == ssize_t(size);
    if (S_ISSOCK(st.st_mode))
        return ::send(STDERR_FILENO, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size);
    // A pipe or a terminal: a description of our own, non-blocking, so the
    // shared one keeps its flags. A pipe whose reader has gone opens with
    // ENXIO: nobody would read it.
    const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        const ssize_t written = ::write(own, bytes.data(), size);
        ::close(own);
        return written == ssize_t(size);
    }
    if (errno == ENXIO)
        return false;
    // Not ours to reopen (a pipe of another user, no /proc): only what
    // fits now, which a pipe guarantees for PIPE_BUF bytes once it has room.
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0 || size > PIPE_BUF)
        return false;
    return ::write(STDERR_FILENO, bytes.data(), size) == ssize_t(size);
}

bool InstallEndSignals()
{
    if (pipeEnds[0] >= 0)
        return true;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) < 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a write to the port is never cut short by a signal.
    action.sa_flags = SA_RESTART;
    for (const int signo : kEndSignals) {
        if (::sigaction(signo, &action, nullptr) < 0)
            return false;
    }
    // A parent may have blocked them (and a blocked signal would never come).
    sigset_t ours;
    sigemptyset(&ours);
    for (const int signo : kEndSignals)
        sigaddset(&ours, signo);
    return ::sigprocmask(SIG_UNBLOCK, &ours, nullptr) == 0;
}

int EndSignalFd()
{
    return pipeEnds[0];
}

int TakeEndSignal()
{
    unsigned char byte = 0;
    while (pipeEnds[0] >= 0 && ::read(pipeEnds[0], &byte, 1) == 1) {
    }
    return firstSignal;
}

void DieOfSignal(int signo)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);  // not reached
}

}  // namespace kovra
