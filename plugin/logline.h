// The plug-in's system-log line, sent without ever waiting: a logger that is
// stalled, full or absent loses the line, and the host's call goes on.
#pragma once

#include "result.h"

namespace quillet {

// Sends `message` at LOG_USER | LOG_ERR under the host program's name and
// pid (systemlog.h's datagram), the whole line cut to 2047 bytes. When a
// call fails the line is lost.
Result SendLogLine(const char *message);

}  // namespace quillet
