#include "processguard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
