// Where a headless channel-up tuning run's start goes, measured from outside
// the built kovra without changing it. Every run's request is stamped 2 s
// before its start, so no settling window is left and the figures are
// kovra's own start. Three kinds of run take turns:
//   - plain: process start to the first frame byte on the pseudo-terminal;
//   - LD_DEBUG=statistics: the dynamic loader's own count of its time
//     (TSC cycles, turned into ms with a TSC rate measured here);
//   - under strace: timestamps of landmark system calls (last library
//     opened, main reached, the turn, the settings file, the port, the
//     frame). strace slows every traced call down, so each segment is also
//     given as its share of the traced run and that share of the plain
//     run's median: an estimate, not a measurement.
// Landmarks a binary does not reach (a platform plug-in, font configuration)
// are left out of its table. Figures only, no pass or fail.
// Usage: kovra_start_breakdown <kovra> [runs] [strace]
#include "benchpty.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <x86intrin.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string configHome;
Pty *line = nullptr;


double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Starts `args` headless with a request stamped 2 s ago (and `extraEnv`),
// its stderr into `stderrPath`, reads one frame from the line and waits for
// the program to end. Returns the ms from the start to the frame's first
// byte, or nothing when no frame came or the program failed.
std::optional<double> RunToFirstByte(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
                                     const std::string &stderrPath = "/dev/null")
{
    WriteSettings(configHome + "/KOVRA.ini", line->path);
    std::vector<std::string> env = RunEnvironment(configHome, 2'000'000'000u, {"LD_DEBUG"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const auto started = Clock::now();
    const pid_t pid = Spawn(args, env, stderrPath);
    std::optional<double> firstByte;
    std::size_t got = 0;
    while (got < 34) {
        pollfd p{line->master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buf[64];
        const ssize_t n = read(line->master, buf, sizeof buf);
        if (n <= 0)
            continue;
        if (got == 0)
            firstByte = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        got += std::size_t(n);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got < 34)
        return std::nullopt;
    return firstByte;
}

// TSC ticks per ms, measured over 100 ms.
double TscPerMs()
{
    const auto t0 = Clock::now();
    const unsigned long long c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned long long c1 = __rdtsc();
    return double(c1 - c0) / std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// "total startup time in dynamic loader: N cycles" and its kin, by label.
std::map<std::string, double> LoaderCycles(const std::string &path)
{
    std::map<std::string, double> cycles;
    std::ifstream f(path);
    for (std::string text; std::getline(f, text);) {
        const auto colon = text.find(": ");
        const auto unit = text.find(" cycles");
        const auto tab = text.find('\t');
        if (colon == std::string::npos || unit == std::string::npos || tab == std::string::npos || unit < colon)
            continue;
        std::string label = text.substr(tab + 1, colon - tab - 1);
        label.erase(0, label.find_first_not_of(' '));
        cycles.emplace(label, std::atof(text.c_str() + colon + 2));  // the first count of a label
    }
    return cycles;
}

struct Call {
    double seconds = 0;
    std::string text;  // the call and its result, without pid and time
};

std::vector<Call> ReadTrace(const std::string &path)
{
    std::vector<Call> calls;
    std::ifstream f(path);
    for (std::string text; std::getline(f, text);) {
        std::istringstream in(text);
        std::string pid;
        Call c;
        if (!(in >> pid >> c.seconds))
            continue;
        std::getline(in, c.text);
        c.text.erase(0, c.text.find_first_not_of(' '));
        calls.push_back(std::move(c));
    }
    return calls;
}

bool Contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

bool Failed(const std::string &call)
{
    return Contains(call, ") = -1 ");
}

// The landmarks of one traced run, ms after the execve; absent ones are
// missing from the map.
std::map<std::string, double> Landmarks(const std::vector<Call> &calls)
{
    std::map<std::string, double> at;
    const auto exec = std::find_if(calls.begin(), calls.end(),
                                   [](const Call &c) { return c.text.rfind("execve(", 0) == 0 && !Failed(c.text); });
    if (exec == calls.end())
        return at;
    const double t0 = exec->seconds;
    auto mark = [&](const char *name, const Call &c) { at.emplace(name, (c.seconds - t0) * 1000.0); };

    std::optional<double> lastLibrary;
    std::string portFd;
    bool mainReached = false, portOpen = false;
    for (auto c = exec; c != calls.end(); ++c) {
        const std::string &t = c->text;
        const bool open = t.rfind("openat(", 0) == 0 && !Failed(t);
        if (!mainReached && (t.rfind("fcntl(0, F_GETFD)", 0) == 0 || t.rfind("pipe2(", 0) == 0)) {
            mainReached = true;
            if (lastLibrary)
                at.emplace("last library opened", *lastLibrary);
            mark("main reached", *c);
        }
        if (!mainReached && open && (Contains(t, ".so\"") || Contains(t, ".so.")))
            lastLibrary = (c->seconds - t0) * 1000.0;
        // Tickets lock bytes from 2^62 on, the turn the byte 2^61.
        if (Contains(t, "F_OFD_SETLK") && Contains(t, "l_start=46") && !Failed(t))
            mark("turn: ticket put up", *c);
        if (Contains(t, "F_OFD_SETLK") && Contains(t, "l_start=2305843009213693952") && !Failed(t))
            mark("turn: taken", *c);
        if (open && Contains(t, "/plugins/platforms/") && !portOpen)
            at["platform plug-in opened (last)"] = (c->seconds - t0) * 1000.0;
        if (open && Contains(t, "/fonts.conf\""))
            mark("font configuration opened", *c);
        if (open && Contains(t, "/KOVRA.ini\""))
            mark("settings opened", *c);
        if (t.rfind("pwrite64(", 0) == 0 && !portOpen)
            mark("settings written (in place)", *c);
        if (open && !portOpen && Contains(t, ("\"" + line->path + "\"").c_str())) {
            portOpen = true;
            portFd = t.substr(t.rfind("= ") + 2);
            mark("port opened", *c);
        }
        if (portOpen && t.rfind("write(" + portFd + ",", 0) == 0) {
            mark("first frame written", *c);
            break;
        }
    }
    return at;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <kovra> [runs] [strace]\n", argv[0]);
        return 2;
    }
    const std::string kovra = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const std::string strace = argc > 3 ? argv[3] : "strace";
    std::string dir = "/tmp/kovra-breakdown-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    configHome = dir;
    Pty pty;
    line = &pty;
    const std::string traceFile = dir + "/trace", loaderFile = dir + "/loader";

    std::printf("kovra start breakdown: %s\n", kovra.c_str());
    std::printf("%d runs of each kind, headless, channel up, request stamped 2 s before (no settling window)\n",
                runs);
    std::printf("load average at start: %s\n", LoadAverage().c_str());
    const double tscPerMs = TscPerMs();
    // With a seccomp filter strace stops the program only at the traced
    // calls, which inflates the times less; not every system allows it.
    const std::string probe = strace + " -f --seccomp-bpf -qq -o /dev/null -e trace=openat true 2>/dev/null";
    const bool seccomp = std::system(probe.c_str()) == 0;
    std::printf("strace %s a seccomp filter\n", seccomp ? "with" : "without");

    std::vector<double> plain, loaderTotal, loaderRelocation, loaderObjects;
    std::vector<std::map<std::string, double>> traced;
    for (int i = 0; i < runs; ++i) {
        const auto p = RunToFirstByte({kovra, "2"}, {});
        const auto l = RunToFirstByte({kovra, "2"}, {"LD_DEBUG=statistics"}, loaderFile);
        std::vector<std::string> underStrace = {strace, "-f", "-ttt", "-qq", "-o", traceFile, "-e",
                                                "trace=execve,openat,mkdir,rename,write,pipe2,fcntl,flock", kovra,
                                                "2"};
        if (seccomp)
            underStrace.insert(underStrace.begin() + 1, "--seccomp-bpf");
        const auto s = RunToFirstByte(underStrace, {});
        if (!p || !l || !s) {
            std::fprintf(stderr, "run %d failed (plain %s, LD_DEBUG %s, strace %s)\n", i, p ? "ok" : "failed",
                         l ? "ok" : "failed", s ? "ok" : "failed");
            return 1;
        }
        plain.push_back(*p);
        const auto cycles = LoaderCycles(loaderFile);
        const auto get = [&](const char *label) {
            const auto it = cycles.find(label);
            return it == cycles.end() ? 0.0 : it->second / tscPerMs;
        };
        loaderTotal.push_back(get("total startup time in dynamic loader"));
        loaderRelocation.push_back(get("time needed for relocation"));
        loaderObjects.push_back(get("time needed to load objects"));
        traced.push_back(Landmarks(ReadTrace(traceFile)));
    }

    const double plainMedian = Median(plain);
    std::printf("1. start to first frame byte, not traced: median %.2f ms (min %.2f, max %.2f)\n", plainMedian,
                *std::min_element(plain.begin(), plain.end()), *std::max_element(plain.begin(), plain.end()));
    std::printf("2. dynamic loader's own count (LD_DEBUG=statistics, TSC %.0f MHz), median:\n", tscPerMs / 1000);
    std::printf("  %-44s %8.2f ms\n", "total startup time in dynamic loader", Median(loaderTotal));
    std::printf("  %-44s %8.2f ms\n", "  of which relocation", Median(loaderRelocation));
    std::printf("  %-44s %8.2f ms\n", "  of which loading objects", Median(loaderObjects));
    std::printf("  (from exec to the libraries' constructors; the constructors and main come after)\n");

    // Landmarks seen in every traced run, in the order of their medians.
    std::map<std::string, std::vector<double>> times;
    for (const auto &run : traced)
        for (const auto &[name, ms] : run)
            times[name].push_back(ms);
    std::vector<std::pair<double, std::string>> order{{0.0, "exec"}};
    for (const auto &[name, v] : times)
        if (int(v.size()) == runs)
            order.emplace_back(Median(v), name);
    std::sort(order.begin(), order.end());
    if (order.back().second != "first frame written") {
        std::fprintf(stderr, "the frame's write was not found in every trace (see %s)\n", traceFile.c_str());
        return 1;
    }
    std::printf("3. landmarks under strace, ms after exec (median):\n");
    for (const auto &[ms, name] : order)
        std::printf("  %-44s %8.2f ms\n", name.c_str(), ms);

    std::printf("4. segments: median under strace, median share of the traced start, that share of %.2f ms:\n",
                plainMedian);
    for (std::size_t k = 1; k < order.size(); ++k) {
        std::vector<double> length, share;
        for (const auto &run : traced) {
            const double from = k == 1 ? 0.0 : run.at(order[k - 1].second);
            const double to = run.at(order[k].second);
            length.push_back(to - from);
            share.push_back((to - from) / run.at("first frame written"));
        }
        const std::string label = order[k - 1].second + " -> " + order[k].second;
        std::printf("  %-64s %8.2f ms %5.1f %% %7.2f ms\n", label.c_str(), Median(length), 100 * Median(share),
                    Median(share) * plainMedian);
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
