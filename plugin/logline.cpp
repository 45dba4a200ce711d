// The system-log line: syslog(3) would wait as long as the logger's queue is
// full, on the host's thread, so the plug-in sends its own datagram.
#include "logline.h"

#include "systemlog.h"

#include <cerrno>
#include <cstring>

#include <syslog.h>

namespace quillet {

Result SendLogLine(const char *message)
{
    // The line as the plug-in has always bounded it, head included.
    constexpr std::size_t kLineLimit = 2047;
    char head[systemlog::kHeadSize];
    const std::size_t headLength = systemlog::FormatHeadNow(head, LOG_USER | LOG_ERR, program_invocation_short_name);
    const std::size_t room = kLineLimit > headLength ? kLineLimit - headLength : 0;
    const std::size_t length = message ? strnlen(message, room) : 0;
    int error = 0;
    if (const char *call = systemlog::SendDatagram(head, headLength, message ? message : "", length, error))
        return SystemFailure(call, error);
    return {};
}

}  // namespace quillet
