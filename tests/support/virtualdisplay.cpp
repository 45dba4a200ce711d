/*
 * Starts a private Xvfb X server for a test and drives its windows through xdotool. The
 * constructor checks that both tools are on PATH, forks Xvfb with -displayfd so the server writes
 * its display number to descriptor 3, reads that number with a 20 second deadline, and stores it
 * as ":N" in name_. On any failure whyNot_ holds the reason and name_ stays empty. Xdotool runs
 * one xdotool command with DISPLAY set to name_, and Windows, WindowPid and PressReturn are built
 * on it. The destructor stops and reaps Xvfb whenever a child was forked.
 */
#include "virtualdisplay.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::test {
namespace {

bool OnPath(const char *program)
{
    const char *path = std::getenv("PATH");
    // With PATH unset, only /usr/bin and /bin are searched.
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace

VirtualDisplay::VirtualDisplay()
{
    for (const char *tool : {"Xvfb", "xdotool"}) {
        if (!OnPath(tool)) {
            whyNot_ = std::string("needs ") + tool + " (scripts/setup test installs it)";
            return;
        }
    }
    // Xvfb writes its display's number to the descriptor once it serves.
    int numberPipe[2];
    if (::pipe2(numberPipe, O_CLOEXEC) < 0) {
        whyNot_ = std::string("pipe2: ") + std::strerror(errno);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(numberPipe[1], 3);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    ::close(numberPipe[1]);
    if (pid < 0) {
        whyNot_ = std::string("fork: ") + std::strerror(errno);
        ::close(numberPipe[0]);
        return;
    }
    pid_ = pid;
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads one byte at a time until a newline, and each poll waits only for the time left before
    // the deadline. For example, "1\n" leaves number as "1" and name_ as ":1".
    for (char c = 0; number.empty() || number.back() != '\n';) {
        pollfd ready{numberPipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) != 1 || ::read(numberPipe[0], &c, 1) != 1)
            break;
        number += c;
    }
    ::close(numberPipe[0]);
    // pid_ is already set here, so even when no number arrives the destructor still terminates the
    // forked Xvfb.
    if (number.empty() || number.back() != '\n') {
        whyNot_ = "Xvfb gave no display number within 20 s";
        return;
    }
    number.pop_back();
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string VirtualDisplay::Xdotool(const std::string &arguments) const
{
    // The arguments are passed to the shell as they are, and xdotool's error output is discarded.
    // A failed popen gives an empty result, the same as no output.
    const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " 2>/dev/null";
    FILE *out = ::popen(command.c_str(), "r");
    if (!out)
        return {};
    std::string text;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), int(chunk.size()), out))
        text += chunk.data();
    ::pclose(out);
    return text;
}

std::vector<std::string> VirtualDisplay::Windows(const std::string &title) const
{
    std::vector<std::string> ids;
    // The name is anchored at both ends, so only windows whose whole title matches are listed, one
    // id per output line.
    std::stringstream lines(Xdotool("search --onlyvisible --name '^" + title + "$'"));
    for (std::string id; std::getline(lines, id);)
        if (!id.empty())
            ids.push_back(id);
    return ids;
}

int VirtualDisplay::WindowPid(const std::string &window) const
{
    const std::string pid = Xdotool("getwindowpid " + window);
    // Returns -1 when xdotool printed nothing; atoi stops at the trailing newline.
    return pid.empty() ? -1 : std::atoi(pid.c_str());
}

void VirtualDisplay::PressReturn(const std::string &window) const
{
    // Any output or failure of xdotool is ignored.
    Xdotool("key --window " + window + " Return");
}

}  // namespace kovra::test
