// Figures for kovra's tuning runs against a pseudo-terminal, headless:
//   1. process start to the first frame byte (channel-up path), beside a
//      minimal program that opens the same device and writes 34 bytes, for
//      two request stamps: one 2 s old, as a request that has already had
//      its settling window (so the figure is kovra's own start), and one
//      taken right before the start, as MacroTune stamps it (so the figure
//      includes the window the turns give newer requests);
//   2. the digit steps' spacing against 1, 600, 1200, 1800 ms;
//   3. the Enter frame's last byte to process exit;
//   4. peak memory (maximum resident set) of a tuning run.
// Usage: kovra_bench <kovra> <floor_write> [runs]
#include "benchpty.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Run {
    std::vector<Clock::time_point> frameFirstByte;
    Clock::time_point lastByte, exited, started;
    long maxRssKb = 0;
    int status = -1;
};

// How far before the start a request was made.
enum class Stamp {
    Waited,  // 2 s: longer than the longest settling window, none is left
    Fresh,   // right before the start, as MacroTune stamps its requests
};


// One settings folder per kind of stamp: the runs leave the newest stamp
// served beside the settings, and a waited request is older than a fresh
// one made just before it, so sharing the folder would supersede it.
std::string waitedHome, freshHome;

std::string MakeHome(const char *kind)
{
    std::string dir = "/tmp/kovra-bench-" + std::string(kind) + "-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return dir;
}

// Starts the program and reads `frames` frames from the master, then waits
// for the program to end.
// A floor run has no configHome and gets no stamp.
Run RunOnce(const Pty &pty, const std::vector<std::string> &args, std::size_t frames, Stamp stamp = Stamp::Fresh,
        const std::string &configHome = {})
{
    const std::vector<std::string> env =
        configHome.empty() ? HeadlessEnvironment()
                           : RunEnvironment(configHome, stamp == Stamp::Waited ? 2'000'000'000u : 0u);
    Run r;
    r.started = Clock::now();
    const pid_t pid = Spawn(args, env);

    std::size_t got = 0;
    const std::size_t want = frames * 34;
    while (got < want) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            std::fprintf(stderr, "no frame within 10 s\n");
            break;
        }
        std::array<char, 512> buf;
        const ssize_t n = read(pty.master, buf.data(), buf.size());
        const auto now = Clock::now();
        if (n <= 0)
            continue;
        for (std::size_t i = got; i < got + std::size_t(n); ++i)
            if (i % 34 == 0)
                r.frameFirstByte.push_back(now);
        got += std::size_t(n);
        r.lastByte = now;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.exited = Clock::now();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxRssKb = usage.ru_maxrss;
    return r;
}

struct Stats {
    double median, mean, min, max;
};

Stats ComputeStats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, std::accumulate(v.begin(), v.end(), 0.0) / double(n), v.front(), v.back()};
}

void PrintRow(const char *what, const std::vector<double> &v, const char *unit = "ms")
{
    const Stats s = ComputeStats(v);
    std::printf("  %-50s median %8.2f  mean %8.2f  min %8.2f  max %8.2f %s\n", what, s.median, s.mean,
                s.min, s.max, unit);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <kovra> <floor_write> [runs]\n", argv[0]);
        return 2;
    }
    const std::string kovra = argv[1], floorProgram = argv[2];
    const int runs = argc > 3 ? std::max(20, std::atoi(argv[3])) : 20;
    waitedHome = MakeHome("waited");
    freshHome = MakeHome("fresh");
    Pty pty;

    std::printf("kovra tuning-run figures, %d runs each, headless, pseudo-terminal %s\n", runs, pty.path.c_str());

    // 1. Start to first frame byte, channel-up path, beside the floor; the
    // three kinds of run take turns so that load changes hit them alike.
    std::vector<double> waited, fresh, floorFirstByte, ratio, overhead, freshOverhead;
    for (int i = 0; i < runs; ++i) {
        WriteSettings(waitedHome + "/KOVRA.ini", pty.path);
        WriteSettings(freshHome + "/KOVRA.ini", pty.path);
        const Run w = RunOnce(pty, {kovra, "2"}, 1, Stamp::Waited, waitedHome);
        const Run k = RunOnce(pty, {kovra, "2"}, 1, Stamp::Fresh, freshHome);
        const Run f = RunOnce(pty, {floorProgram, pty.path}, 1);
        if (w.status != 0 || k.status != 0 || f.status != 0 || w.frameFirstByte.empty()
            || k.frameFirstByte.empty() || f.frameFirstByte.empty()) {
            std::fprintf(stderr, "run %d failed (kovra waited %d, kovra fresh %d, floor %d)\n", i, w.status,
                         k.status, f.status);
            return 1;
        }
        const double wMs = Ms(w.frameFirstByte[0] - w.started), kMs = Ms(k.frameFirstByte[0] - k.started),
                     fMs = Ms(f.frameFirstByte[0] - f.started);
        waited.push_back(wMs);
        fresh.push_back(kMs);
        floorFirstByte.push_back(fMs);
        ratio.push_back(wMs / fMs);
        overhead.push_back(wMs - fMs);
        freshOverhead.push_back(kMs - fMs);
    }
    std::printf("1. process start to first frame byte (channel up):\n");
    PrintRow("kovra own start (request stamped 2 s before)", waited);
    PrintRow("kovra fresh request (stamped at start)", fresh);
    PrintRow("floor (open + write 34 bytes)", floorFirstByte);
    PrintRow("own start - floor", overhead);
    PrintRow("own start / floor", ratio, "x");
    PrintRow("fresh request - floor", freshOverhead);

    // 2-4. Digit sequence: "123" with 5 remembered.
    std::vector<double> late[3], exitAfterEnter, rss;
    double earliest = 1e9;
    const double due[3] = {600, 1200, 1800};
    for (int i = 0; i < runs; ++i) {
        WriteSettings(freshHome + "/KOVRA.ini", pty.path, "5");
        const Run k = RunOnce(pty, {kovra, "123"}, 4, Stamp::Fresh, freshHome);
        if (k.status != 0 || k.frameFirstByte.size() != 4) {
            std::fprintf(stderr, "digit run %d failed (status %d)\n", i, k.status);
            return 1;
        }
        // The timers start together; step 1 is due 1 ms after that, so
        // step k is due (interval_k - 1) ms after step 1's frame.
        for (int s = 0; s < 3; ++s) {
            const double lateness = Ms(k.frameFirstByte[std::size_t(s) + 1] - k.frameFirstByte[0]) - (due[s] - 1);
            late[s].push_back(lateness);
            earliest = std::min(earliest, lateness);
        }
        exitAfterEnter.push_back(Ms(k.exited - k.lastByte));
        rss.push_back(double(k.maxRssKb) / 1024.0);
    }
    std::printf("2. digit steps, lateness against 600/1200/1800 ms (measured from step 1's frame):\n");
    PrintRow("step 2 (600 ms)", late[0]);
    PrintRow("step 3 (1200 ms)", late[1]);
    PrintRow("Enter (1800 ms)", late[2]);
    std::vector<double> all;
    for (auto &v : late)
        all.insert(all.end(), v.begin(), v.end());
    PrintRow("all steps", all);
    std::printf("  earliest step: %+.2f ms (negative would be early)\n", earliest);
    std::printf("3. Enter frame's last byte to process exit:\n");
    PrintRow("exit after Enter", exitAfterEnter);
    std::printf("4. peak memory of a tuning run (max resident set):\n");
    PrintRow("max RSS", rss, "MiB");

    std::filesystem::remove_all(waitedHome);
    std::filesystem::remove_all(freshHome);
    return 0;
}
