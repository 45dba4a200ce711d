// What the kovra benchmarks share: a stand-in for the box's line (a raw
// pseudo-terminal whose slave stays open, so the line stays up between
// runs), a headless run's settings, environment and start, and the
// collection of what runs put on their lines until they end.
#pragma once

#include "requeststamp.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// This process's environment without what would give a run of ours a display
// or another settings folder or request stamp, nor the variables that start
// with one of `alsoDropped`.
inline std::vector<std::string> HeadlessEnvironment(std::initializer_list<std::string_view> alsoDropped = {})
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view v = *e;
        bool dropped = false;
        for (std::string_view prefix : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_CONFIG_HOME="})
            dropped = dropped || v.starts_with(prefix);
        dropped = dropped || (v.starts_with(requeststamp::kVariable) && v[sizeof requeststamp::kVariable - 1] == '=');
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

// A headless run's environment: its settings folder, and a request stamped
// `ageNs` before now.
inline std::vector<std::string> RunEnvironment(const std::string &configHome, std::uint64_t ageNs = 0,
                                               std::initializer_list<std::string_view> alsoDropped = {})
{
    std::vector<std::string> env = HeadlessEnvironment(alsoDropped);
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    const std::uint64_t now = requeststamp::MonotonicNow();
    env.push_back(std::string(requeststamp::kVariable) + "=" + std::to_string(now > ageNs ? now - ageNs : 0));
    return env;
}

// A settings file at `path` with `line` as port 1 and the box on `channel`.
inline void WriteSettings(const std::string &path, const std::string &line, const char *channel = "1")
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fprintf(f, "[Ports]\n1=%s\n\n[Channel]\nvalue=%s\n", line.c_str(), channel);
    std::fclose(f);
}

// Starts `args` with `env`, standard error to `errorPath`; a benchmark that
// cannot start its program has nothing to report, so it ends.
inline pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string &errorPath = "/dev/null")
{
    std::vector<char *> argv = SpawnArray(args), envp = SpawnArray(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        std::perror("posix_spawnp");
        std::exit(1);
    }
    return pid;
}

// What one line received while runs were going, and when its last byte came.
struct Received {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point lastByte;
};

// Reads every line until each of `pids` has ended, 30 s at most.
inline std::vector<Received> CollectUntilEnded(const std::vector<const Pty *> &lines, std::vector<pid_t> pids)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Received> received(lines.size(), Received{{}, Clock::now()});
    std::size_t running = pids.size();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (running > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const Pty *line : lines)
            fds.push_back({line->master, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 5) > 0) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                std::array<std::uint8_t, 512> buf;
                const ssize_t n = read(lines[i]->master, buf.data(), buf.size());
                if (n > 0) {
                    received[i].bytes.insert(received[i].bytes.end(), buf.begin(), buf.begin() + n);
                    received[i].lastByte = Clock::now();
                }
            }
        }
        for (pid_t &pid : pids) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
                pid = -1, --running;
        }
    }
    return received;
}
