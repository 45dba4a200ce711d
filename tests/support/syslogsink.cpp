#include "syslogsink.h"

#include "privatemounts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

// Something to bind a device, a socket or a file onto.
bool MadeEmptyFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

}  // namespace

SyslogSink::SyslogSink(Logger logger)
{
    if (geteuid() != 0) {
        whyNot_ = "serving /dev/log needs root";
        return;
    }
    // A connection this process's syslog(3) still holds would go to the old
    // socket; closing it makes the next line connect to ours.
    closelog();
    if (!EnterPrivateMountNamespace(whyNot_) || !ServeDevLog())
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

bool SyslogSink::ServeDevLog()
{
    char pattern[] = "/tmp/syslogsink.XXXXXX";
    if (!mkdtemp(pattern)) {
        whyNot_ = Failure("mkdtemp");
        return false;
    }
    directory_ = pattern;
    // No /dev/log, or a link to a logger that is not there (a chroot or
    // container given the host's /dev): a /dev of its own.
    struct stat existing {};
    if (stat(kDevLog, &existing) != 0) {
        if (!MountOwnDev())
            return false;
        socket_ = BoundSocket(kDevLog, whyNot_);
        return socket_ >= 0;
    }
    const std::string path = directory_ + "/log";
    const int fd = BoundSocket(path, whyNot_);
    if (fd < 0)
        return false;
    if (mount(path.c_str(), kDevLog, nullptr, MS_BIND, nullptr) != 0) {
        whyNot_ = Failure("mount --bind /dev/log");
        close(fd);
        return false;
    }
    mountedLog_ = true;
    socket_ = fd;
    return true;
}

// A tmpfs over /dev, with every entry of the real /dev but its log
// (reached through a bind mount of it in the sink's folder) bound back: the
// same devices, terminals and links, and room for a log.
bool SyslogSink::MountOwnDev()
{
    const std::string real = directory_ + "/dev";
    if (mkdir(real.c_str(), 0755) != 0) {
        whyNot_ = Failure("mkdir");
        return false;
    }
    if (mount("/dev", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        whyNot_ = Failure("mount --rbind /dev");
        rmdir(real.c_str());
        return false;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        whyNot_ = Failure("mount tmpfs on /dev");
        umount2(real.c_str(), MNT_DETACH);
        rmdir(real.c_str());
        return false;
    }
    mountedDev_ = true;
    bool whole = true;
    if (DIR *entries = opendir(real.c_str())) {
        while (const dirent *entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "log")
                continue;
            const std::string from = real + "/" + name, to = std::string("/dev/") + name;
            struct stat st {};
            if (lstat(from.c_str(), &st) != 0)
                continue;  // gone meanwhile
            if (name == "ptmx" && S_ISCHR(st.st_mode)) {
                // The kernel finds a bound ptmx's pseudo-terminals beside the
                // original, which this namespace cannot reach: the pts
                // folder's own ptmx serves (root may open it whatever its mode).
                whole = symlink("pts/ptmx", to.c_str()) == 0;
            } else if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
                whole = n >= 0 && symlink(std::string(target, std::size_t(n)).c_str(), to.c_str()) == 0;
            } else {
                whole = (S_ISDIR(st.st_mode) ? mkdir(to.c_str(), st.st_mode & 07777) == 0 : MadeEmptyFile(to))
                        && mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
            }
            if (!whole) {
                whyNot_ = Failure(("bind /dev/" + name + " into a /dev of its own").c_str());
                break;
            }
        }
        closedir(entries);
    } else {
        whole = false;
        whyNot_ = Failure("opendir /dev");
    }
    umount2(real.c_str(), MNT_DETACH);
    rmdir(real.c_str());
    return whole;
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
    if (mountedLog_)
        umount2(kDevLog, MNT_DETACH);
    if (mountedDev_)
        umount2("/dev", MNT_DETACH);
    if (!directory_.empty()) {
        unlink((directory_ + "/log").c_str());
        rmdir(directory_.c_str());
    }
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
