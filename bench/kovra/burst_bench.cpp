// Figures for bursts of tuning requests against a pseudo-terminal, headless:
// N requests started back to back, each stamped right before its start as
// MacroTune stamps them, for N = 1 (a single request), 2, 3 and 5. Reports
// the time from the last request to the last byte of its tune's last key on
// the line, how many tunes reached the line, and whether the box ended on
// the last request. Every request is a three-digit channel (a 1.8 s tune).
// Usage: kovra_burst_bench <kovra> [rounds]
#include "boxmodel.h"
#include "framedecoder.h"

#include "benchpty.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ToMs(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}


struct Burst {
    double lastCallToLastByteMs = 0;
    int tunes = 0;  // Enter keys that reached the line
    bool endedOnLast = false;
};

std::string configHome;

pid_t StartKovra(const std::string &kovra, const std::string &channel)
{
    std::vector<std::string> env = HeadlessEnvironment();
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    env.push_back("KOVRA_REQUEST_STAMP=" + std::to_string(MonotonicNs()));
    std::vector<char *> envp = SpawnArray(env);
    std::string program = kovra, argument = channel;
    char *argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Burst RunBurst(const std::string &kovra, const Pty &pty, int size, int round)
{
    FILE *f = std::fopen((configHome + "/KOVRA.ini").c_str(), "w");
    std::fprintf(f, "[Ports]\n1=%s\n\n[Channel]\nvalue=1\n", pty.path.c_str());
    std::fclose(f);

    std::vector<std::string> channels;
    for (int i = 0; i < size; ++i)
        channels.push_back(std::to_string(100 + ((round * 7 + i) * 113) % 900));
    std::vector<pid_t> pids;
    Clock::time_point lastCall;
    for (const std::string &channel : channels) {
        lastCall = Clock::now();
        pids.push_back(StartKovra(kovra, channel));
    }

    std::vector<std::uint8_t> bytes;
    Clock::time_point lastByte = lastCall;
    std::size_t running = pids.size();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (running > 0 && Clock::now() < deadline) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            std::array<std::uint8_t, 512> buf;
            const ssize_t n = read(pty.master, buf.data(), buf.size());
            if (n > 0) {
                bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
                lastByte = Clock::now();
            }
        }
        for (pid_t &pid : pids) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
                pid = -1, --running;
        }
    }

    framedecoder::FrameDecoder decoder;
    std::vector<framedecoder::FrameResult> keys = decoder.Feed(bytes);
    Burst b;
    boxmodel::Box box(1);  // where the settings file says it is
    for (const auto &k : keys) {
        if (!k.valid)
            continue;
        box.Press(k.key.code);
        b.tunes += k.key.code == kovra::KeyNamed("KeyEnter").code;
    }
    b.endedOnLast = std::to_string(box.Channel()) == channels.back();
    b.lastCallToLastByteMs = ToMs(lastByte - lastCall);
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <kovra> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string kovra = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char dir[] = "/tmp/kovra-burst-XXXXXX";
    configHome = mkdtemp(dir);
    Pty pty;

    std::printf("burst of N back-to-back requests, %d rounds each; time from the last request\n"
                "to the last byte of its Enter key on the line (a tune is 1800 ms of steps)\n\n",
                rounds);
    std::printf("%4s  %10s %10s %10s  %12s  %s\n", "N", "median ms", "min ms", "max ms", "tunes sent", "ended on last");
    for (const int size : {1, 2, 3, 5}) {
        std::vector<double> times;
        int tunes = 0, endedOnLast = 0;
        for (int round = 0; round < rounds; ++round) {
            const Burst b = RunBurst(kovra, pty, size, round);
            times.push_back(b.lastCallToLastByteMs);
            tunes += b.tunes;
            endedOnLast += b.endedOnLast;
            usleep(200000);
        }
        std::sort(times.begin(), times.end());
        std::printf("%4d  %10.1f %10.1f %10.1f  %12.2f  %d/%d\n", size, times[times.size() / 2], times.front(),
                    times.back(), double(tunes) / rounds, endedOnLast, rounds);
        std::fflush(stdout);
    }
    std::string cleanup = "rm -rf '" + configHome + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
