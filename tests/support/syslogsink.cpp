#include "syslogsink.h"

#include "privatemounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace kovra::test {
namespace {

constexpr char kDevLog[] = "/dev/log";

std::string Failure(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

int BoundSocket(const std::string &path, std::string &whyNot)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        whyNot = Failure("socket");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        whyNot = Failure("bind");
        close(fd);
        return -1;
    }
    chmod(path.c_str(), 0666);  // programs run as other users log here too
    return fd;
}

}  // namespace

SyslogSink::SyslogSink(Logger logger)
{
    if (geteuid() != 0) {
        whyNot_ = "serving /dev/log needs root";
        return;
    }
    turn_ = open("/tmp/kovra-syslogsink.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (turn_ < 0 || flock(turn_, LOCK_EX) != 0) {
        whyNot_ = Failure("lock /tmp/kovra-syslogsink.lock");
        return;
    }
    // A connection this process's syslog(3) still holds would go to the old
    // socket; closing it makes the next line connect to ours.
    closelog();
    struct stat existing {};
    if (stat(kDevLog, &existing) != 0 && lstat(kDevLog, &existing) != 0) {
        socket_ = BoundSocket(kDevLog, whyNot_);
        createdDevLog_ = socket_ >= 0;
    } else {
        if (!EnterPrivateMountNamespace(whyNot_))
            return;
        char pattern[] = "/tmp/syslogsink.XXXXXX";
        if (!mkdtemp(pattern)) {
            whyNot_ = Failure("mkdtemp");
            return;
        }
        directory_ = pattern;
        const std::string path = directory_ + "/log";
        const int fd = BoundSocket(path, whyNot_);
        if (fd < 0)
            return;
        if (mount(path.c_str(), kDevLog, nullptr, MS_BIND, nullptr) != 0) {
            whyNot_ = Failure("mount --bind /dev/log");
            close(fd);
            return;
        }
        mounted_ = true;
        socket_ = fd;
    }
    if (socket_ < 0)
        return;
    switch (logger) {
    case Logger::Reading:
        ready_ = true;
        StartReceiving();
        break;
    case Logger::Stalled:
        ready_ = FillQueue();
        break;
    case Logger::Gone:
        close(socket_);
        socket_ = -1;
        ready_ = true;
        break;
    }
}

bool SyslogSink::FillQueue()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kDevLog, sizeof address.sun_path - 1);
    const auto send = [&](int fd) {
        return sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&address), sizeof address) == 1;
    };
    // A sender's own buffer can run out before the queue does; new senders
    // carry on until one finds the queue itself full.
    for (int round = 0; round < 1000; ++round) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            whyNot_ = Failure("socket");
            return false;
        }
        fillers_.push_back(fd);
        if (!send(fd)) {
            if (errno == EAGAIN)
                return true;
            whyNot_ = Failure("sendto /dev/log");
            return false;
        }
        while (send(fd)) {
        }
    }
    whyNot_ = "the queue of /dev/log did not fill";
    return false;
}

void SyslogSink::StartReceiving()
{
    if (socket_ < 0 || pipe2(stopPipe_, O_CLOEXEC) != 0)
        return;
    receiver_ = std::thread([this] { ReceiveAll(); });
}

SyslogSink::~SyslogSink()
{
    closelog();
    if (receiver_.joinable()) {
        (void)!write(stopPipe_[1], "", 1);
        receiver_.join();
    }
    for (int fd : stopPipe_)
        if (fd >= 0)
            close(fd);
    for (int fd : fillers_)
        close(fd);
    if (socket_ >= 0)
        close(socket_);
    if (mounted_)
        umount2(kDevLog, MNT_DETACH);
    if (createdDevLog_)
        unlink(kDevLog);
    if (!directory_.empty()) {
        unlink((directory_ + "/log").c_str());
        rmdir(directory_.c_str());
    }
    if (turn_ >= 0)
        close(turn_);
}

void SyslogSink::ReceiveAll()
{
    char buffer[8192];
    for (;;) {
        pollfd ready[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR)
            return;
        if (ready[1].revents)
            return;
        const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            continue;
        std::string line(buffer, std::size_t(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
            line.pop_back();
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(line));
        }
        arrived_.notify_all();
    }
}

void SyslogSink::Clear()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<std::string> SyslogSink::Lines(std::size_t atLeast, std::chrono::milliseconds timeout)
{
    return LinesWith("", atLeast, timeout);
}

std::vector<std::string> SyslogSink::LinesWith(const std::string &needle, std::size_t atLeast,
                                               std::chrono::milliseconds timeout)
{
    std::vector<std::string> found;
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] {
        found.clear();
        for (const std::string &line : received_)
            if (line.find(needle) != std::string::npos)
                found.push_back(line);
        return !Ready() || found.size() >= atLeast;
    });
    return found;
}

}  // namespace kovra::test
