// The system-log line: syslog(3) would wait as long as the logger's queue is
// full, on the host's thread, so the plug-in sends its own datagram.
#include "logline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace quillet {

std::size_t FormatLogLine(char *out, std::size_t size, int priority, const std::tm &when, const char *ident,
                          pid_t pid, const char *message)
{
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
    const int length = std::snprintf(out, size, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s", priority, kMonths[month],
                                     when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, ident,
                                     static_cast<int>(pid), message);
    if (length < 0 || size == 0)
        return 0;
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

Result SendLogLine(const char *message)
{
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    char line[2048];
    const std::size_t length =
        FormatLogLine(line, sizeof line, LOG_USER | LOG_ERR, when, program_invocation_short_name, getpid(), message);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return SystemFailure("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    Result result;
    if (sendto(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
               sizeof address) < 0)
        result = SystemFailure("sendto");
    close(fd);
    return result;
}

}  // namespace quillet
