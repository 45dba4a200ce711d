/*
 * Builds a copy of a program under a fresh /tmp folder with mode 0755 throughout, laid out as
 * <folder>/bin/<name> with <folder>/lib/kovra beside it when the source has that folder next to
 * its own. Each step that fails stores the call, its argument and the system's text in error_ and
 * stops, leaving Path() empty. The destructor removes the whole folder whether or not the copy was
 * completed.
 */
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
    // folder_ is set as soon as the folder exists, so the destructor removes it even after a later
    // step fails.
    folder_ = pattern;
    // mkdtemp makes it 0700, and the umask may have taken more from the copy.
    if (::chmod(folder_.c_str(), 0755) < 0) {
        error_ = "chmod " + folder_ + ": " + std::strerror(errno);
        return;
    }
    // As installed: <folder>/bin/program, and beside it the keypad's
    // programs kovra runs from <bin>/../lib/kovra when the program has them.
    const std::filesystem::path from(program);
    const std::string target = folder_ + "/bin/" + from.filename().string();
    // This resolves to <program's folder>/../lib/kovra, as an installed layout would have it.
    const std::filesystem::path modules = from.parent_path() / "../lib/kovra";
    std::error_code ec;
    if (!std::filesystem::create_directory(folder_ + "/bin", ec)) {
        error_ = "mkdir " + folder_ + "/bin: " + ec.message();
        return;
    }
    // The fresh bin folder holds nothing yet, so the copy has no existing target to collide with.
    if (!std::filesystem::copy_file(program, target, ec)) {
        error_ = "copy " + program + " to " + target + ": " + ec.message();
        return;
    }
    if (std::filesystem::is_directory(modules)) {
        std::filesystem::create_directories(folder_ + "/lib", ec);
        if (!ec)
            std::filesystem::copy(modules, folder_ + "/lib/kovra", ec);
        if (ec) {
            error_ = "copy " + modules.string() + " to " + folder_ + "/lib/kovra: " + ec.message();
            return;
        }
    }
    // The umask may have taken from what we made: open every part to all.
    for (const std::string &path : {folder_ + "/bin", folder_ + "/lib", folder_ + "/lib/kovra"}) {
        if (std::filesystem::exists(path) && ::chmod(path.c_str(), 0755) < 0) {
            error_ = "chmod " + path + ": " + std::strerror(errno);
            return;
        }
    }
    if (std::filesystem::is_directory(folder_ + "/lib/kovra"))
        for (const auto &entry : std::filesystem::directory_iterator(folder_ + "/lib/kovra"))
            if (::chmod(entry.path().c_str(), 0755) < 0) {
                error_ = "chmod " + entry.path().string() + ": " + std::strerror(errno);
                return;
            }
    if (::chmod(target.c_str(), 0755) < 0) {
        error_ = "chmod " + target + ": " + std::strerror(errno);
        return;
    }
    // path_ is set only here, after every step has succeeded.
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
