// Figures for bursts of tuning requests against a pseudo-terminal, headless:
// N requests started back to back, each stamped right before its start as
// MacroTune stamps them, for N = 1 (a single request), 2, 3 and 5. Reports
// the time from the last request to the last byte of its tune's last key on
// the line, how many tunes reached the line, and whether the box ended on
// the last request. Every request is a three-digit channel (a 1.8 s tune).
// Usage: kovra_burst_bench <kovra> [rounds]
#include "benchpty.h"
#include "boxends.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Burst {
    double lastCallToLastByteMs = 0;
    int tunes = 0;  // Enter keys that reached the line
    bool endedOnLast = false;
};

std::string configHome;

Burst RunBurst(const std::string &kovra, const Pty &pty, int size, int round)
{
    WriteSettings(configHome + "/KOVRA.ini", pty.path);
    std::vector<std::string> channels;
    for (int i = 0; i < size; ++i)
        channels.push_back(std::to_string(100 + ((round * 7 + i) * 113) % 900));
    std::vector<pid_t> pids;
    Clock::time_point lastCall;
    for (const std::string &channel : channels) {
        lastCall = Clock::now();
        pids.push_back(Spawn({kovra, channel}, RunEnvironment(configHome)));
    }
    const Received line = CollectUntilEnded({&pty}, pids).front();
    const BoxEnd end = WhereBoxEnds(line.bytes);  // from where the settings file says it is
    return {.lastCallToLastByteMs = std::chrono::duration<double, std::milli>(line.lastByte - lastCall).count(),
            .tunes = end.tunes,
            .endedOnLast = std::to_string(end.channel) == channels.back()};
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
