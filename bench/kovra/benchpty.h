// What the kovra benchmarks share: a stand-in for the box's line (a raw
// pseudo-terminal whose slave stays open, so the line stays up between
// runs), and the environment and argument arrays of a headless run.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
};

// CLOCK_MONOTONIC in nanoseconds: the clock of request stamps.
inline std::uint64_t MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// This process's environment without what would give a run of ours a display
// or another settings folder or request stamp, nor the variables that start
// with one of `alsoDropped`.
inline std::vector<std::string> HeadlessEnvironment(std::initializer_list<std::string_view> alsoDropped = {})
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view v = *e;
        bool dropped = false;
        for (std::string_view prefix : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_CONFIG_HOME=",
                                        "KOVRA_REQUEST_STAMP="})
            dropped = dropped || v.starts_with(prefix);
        for (std::string_view prefix : alsoDropped)
            dropped = dropped || v.starts_with(prefix);
        if (!dropped)
            env.emplace_back(v);
    }
    return env;
}

// The null-terminated array of pointers into `texts` that posix_spawn takes.
inline std::vector<char *> SpawnArray(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}
