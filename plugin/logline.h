// The plug-in's system-log line, sent without ever waiting: a logger that is
// stalled, full or absent loses the line, and the host's call goes on.
#pragma once

#include "result.h"

#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace quillet {

// The datagram a system logger takes on /dev/log (RFC 3164 style):
// "<priority>Mmm dd hh:mm:ss ident[pid]: message", month in English whatever
// the host's locale. Cut to fit `size`; returns its length.
std::size_t FormatLogLine(char *out, std::size_t size, int priority, const std::tm &when, const char *ident,
                          pid_t pid, const char *message);

// Sends `message` at LOG_USER | LOG_ERR under the host program's name and
// pid, in one non-blocking datagram on a socket of its own. When a call
// fails the line is lost.
Result SendLogLine(const char *message);

}  // namespace quillet
