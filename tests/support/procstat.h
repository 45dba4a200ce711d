// Test helper: what /proc/<pid>/stat says of a process that may end at any
// moment.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kovra::test {

// The fields after the program's name (which may hold blanks): the state,
// then the parent, group, session...; empty when the process is gone,
// including when it ends during the read (which then fails with ESRCH).
inline std::vector<std::string> ProcStatFields(int pid)
{
    std::vector<std::string> fields;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fields;
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    const std::size_t end = text.rfind(')');
    if (n < 0 || end == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(end + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

}  // namespace kovra::test
