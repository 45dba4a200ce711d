#include "syslogsink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace testsupport {
namespace {

constexpr char kDevLog[] = "/dev/log";

std::string failure(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

int boundSocket(const std::string &path, std::string &whyNot)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        whyNot = failure("socket");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        whyNot = failure("bind");
        close(fd);
        return -1;
    }
    chmod(path.c_str(), 0666);  // programs run as other users log here too
    return fd;
}

}  // namespace

SyslogSink::SyslogSink()
{
    if (geteuid() != 0) {
        whyNot_ = "serving /dev/log needs root";
        return;
    }
    // A connection this process's syslog(3) still holds would go to the old
    // socket; closing it makes the next line connect to ours.
    closelog();
    struct stat existing {};
    if (stat(kDevLog, &existing) != 0 && lstat(kDevLog, &existing) != 0) {
        socket_ = boundSocket(kDevLog, whyNot_);
        createdDevLog_ = socket_ >= 0;
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        whyNot_ = failure("unshare");
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        whyNot_ = failure("mount private");
        return;
    }
    char pattern[] = "/tmp/syslogsink.XXXXXX";
    if (!mkdtemp(pattern)) {
        whyNot_ = failure("mkdtemp");
        return;
    }
    directory_ = pattern;
    const std::string path = directory_ + "/log";
    const int fd = boundSocket(path, whyNot_);
    if (fd < 0)
        return;
    if (mount(path.c_str(), kDevLog, nullptr, MS_BIND, nullptr) != 0) {
        whyNot_ = failure("mount --bind /dev/log");
        close(fd);
        return;
    }
    mounted_ = true;
    socket_ = fd;
}

SyslogSink::~SyslogSink()
{
    closelog();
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
}

void SyslogSink::receive(std::chrono::milliseconds wait)
{
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, int(wait.count())) <= 0)
        return;
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return;
        std::string line(buffer, std::size_t(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
            line.pop_back();
        received_.push_back(std::move(line));
    }
}

std::vector<std::string> SyslogSink::lines(std::size_t atLeast, std::chrono::milliseconds timeout)
{
    return linesWith("", atLeast, timeout);
}

std::vector<std::string> SyslogSink::linesWith(const std::string &needle, std::size_t atLeast,
                                               std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> found;
    for (;;) {
        receive(std::chrono::milliseconds(0));
        found.clear();
        for (const std::string &line : received_)
            if (line.find(needle) != std::string::npos)
                found.push_back(line);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!ready() || found.size() >= atLeast || left.count() <= 0)
            return found;
        receive(std::min(left, std::chrono::milliseconds(100)));
    }
}

}  // namespace testsupport
