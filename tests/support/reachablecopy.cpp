#include "reachablecopy.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kovra::test {

ReachableCopy::ReachableCopy(const std::string &program)
{
    std::string pattern = "/tmp/kovra-program-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return;
    }
    folder_ = pattern;
    // mkdtemp makes it 0700, and the umask may have taken more from the copy.
    if (::chmod(folder_.c_str(), 0755) < 0) {
        error_ = "chmod " + folder_ + ": " + std::strerror(errno);
        return;
    }
    const std::string target = folder_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    if (!std::filesystem::copy_file(program, target, ec)) {
        error_ = "copy " + program + " to " + target + ": " + ec.message();
        return;
    }
    if (::chmod(target.c_str(), 0755) < 0) {
        error_ = "chmod " + target + ": " + std::strerror(errno);
        return;
    }
    path_ = target;
}

ReachableCopy::~ReachableCopy()
{
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace kovra::test
