// The system-log datagram, as syslog(3) sends it to /dev/log with a facility
// and an ident: kovra and quillet each send their own line this way. Not
// syslog(3) itself: it waits as long as the logger's queue is full, and
// neither may (quillet runs on its host's thread). Plain C++ and POSIX,
// since the plug-in needs nothing more; the line's priority, ident and
// text are each caller's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace systemlog {

// "<priority>Mmm dd hh:mm:ss ", an ident of at most a file name's 255 bytes,
// "[pid]: " and the terminator.
inline constexpr std::size_t kHeadSize = 320;

// The datagram's head "<priority>Mmm dd hh:mm:ss ident[pid]: " for the
// local time `when`, the month in English whatever the locale, an ident
// longer than 255 bytes cut there. `priority` is facility | level. Returns
// the head's length. Allocates nothing; any thread.
inline std::size_t FormatHead(char (&out)[kHeadSize], int priority, const std::tm &when, const char *ident, pid_t pid)
{
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
    const int length = std::snprintf(out, sizeof out, "<%d>%s %2d %02d:%02d:%02d %.255s[%d]: ", priority, kMonths[month],
                                     when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, ident ? ident : "",
                                     static_cast<int>(pid));
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < sizeof out ? static_cast<std::size_t>(length) : sizeof out - 1;
}

// FormatHead for now, in this process.
inline std::size_t FormatHeadNow(char (&out)[kHeadSize], int priority, const char *ident)
{
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    return FormatHead(out, priority, when, ident, getpid());
}

// Sends head and message (`length` bytes, not null-terminated) to /dev/log
// as one datagram on a socket of its own, never waiting: a logger that is
// stalled, full or absent loses it. Returns null when a logger took it,
// else the failing call's name with its errno in `error`. Any thread.
inline const char *SendDatagram(const char *head, std::size_t headLength, const char *message, std::size_t length,
                                int &error)
{
    error = 0;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return "socket";
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static constexpr char kDevLog[] = "/dev/log";
    static_assert(sizeof kDevLog <= sizeof address.sun_path);
    std::memcpy(address.sun_path, kDevLog, sizeof kDevLog);
    iovec parts[2] = {{const_cast<char *>(head), headLength}, {const_cast<char *>(message), length}};
    msghdr datagram{};
    datagram.msg_name = &address;
    datagram.msg_namelen = sizeof address;
    datagram.msg_iov = parts;
    datagram.msg_iovlen = 2;
    const ssize_t sent = sendmsg(fd, &datagram, MSG_DONTWAIT | MSG_NOSIGNAL);
    const char *failed = nullptr;
    if (sent < 0) {
        error = errno;
        failed = "sendmsg";
    }
    close(fd);
    return failed;
}

}  // namespace systemlog
