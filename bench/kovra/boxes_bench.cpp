// Figures for several boxes on one machine: two pseudo-terminal boxes, each
// with its own settings file given with --config. Each round tunes one box
// alone, then both boxes at once (two requests made back to back), every
// request a three-digit channel (a 1.8 s tune). Reports the time from the
// (first) request to the last byte of the last Enter key on the line(s),
// and the ratio of the two medians: runs for different boxes should not
// wait on each other, so two at once should take about as long as one.
// Usage: kovra_boxes_bench <kovra> [rounds]
#include "benchpty.h"
#include "boxends.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Box {
    Pty line;
    std::string settings;
};

std::string folder;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Tunes each of `boxes` to its channel, requests made back to back; the ms
// from the first request to the last byte on the last line, or -1 when a
// box did not end on its channel with one whole tune. `slowest` is the
// longest time one box took from its own request.
double Tune(const std::string &kovra, const std::vector<Box *> &boxes, const std::vector<std::string> &channels,
            double &slowest)
{
    std::vector<const Pty *> lines;
    for (Box *box : boxes) {
        WriteSettings(box->settings, box->line.path);
        lines.push_back(&box->line);
    }
    const Clock::time_point first = Clock::now();
    std::vector<Clock::time_point> requested;
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        requested.push_back(Clock::now());
        pids.push_back(Spawn({kovra, "--config", boxes[i]->settings, channels[i]}, RunEnvironment(folder + "/default")));
    }
    const std::vector<Received> received = CollectUntilEnded(lines, pids);
    Clock::time_point last = first;
    slowest = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const BoxEnd end = WhereBoxEnds(received[i].bytes);
        if (end.tunes != 1 || std::to_string(end.channel) != channels[i])
            return -1;
        last = std::max(last, received[i].lastByte);
        slowest = std::max(slowest, Ms(received[i].lastByte - requested[i]));
    }
    return Ms(last - first);
}

struct Figures {
    std::vector<double> ms;
    int failed = 0;
    void Add(double v) { v < 0 ? void(++failed) : ms.push_back(v); }
    double Median()
    {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <kovra> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string kovra = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    char dir[] = "/tmp/kovra-boxes-XXXXXX";
    folder = mkdtemp(dir);
    Box a, b;
    a.settings = folder + "/box-a.ini";
    b.settings = folder + "/box-b.ini";

    Figures alone, together, ownRequest;
    for (int round = 0; round < rounds; ++round) {
        const std::string channelA = std::to_string(100 + (round * 113) % 900);
        const std::string channelB = std::to_string(100 + (round * 113 + 457) % 900);
        double slowest = 0;
        alone.Add(Tune(kovra, {&a}, {channelA}, slowest));
        usleep(200000);
        const double both = Tune(kovra, {&a, &b}, {channelA, channelB}, slowest);
        together.Add(both);
        ownRequest.Add(both < 0 ? -1 : slowest);
        usleep(200000);
    }

    std::printf("two boxes, each with its own settings file; three-digit channels, %d rounds; time from\n"
                "the (first) request to the last byte of the last Enter key on the line(s)\n\n",
                rounds);
    std::printf("%-22s %10s %10s %10s  %s\n", "", "median ms", "min ms", "max ms", "failed");
    for (auto [label, f] : {std::pair{"one box alone", &alone}, std::pair{"two boxes at once", &together},
                            std::pair{"  slower box, own", &ownRequest}}) {
        const double median = f->Median();
        std::printf("%-22s %10.1f %10.1f %10.1f  %d/%d\n", label, median, f->ms.empty() ? 0 : f->ms.front(),
                    f->ms.empty() ? 0 : f->ms.back(), f->failed, rounds);
    }
    std::printf("(\"slower box, own\": the box of the two that took longer, from its own request)\n");
    std::printf("\ntwo at once / one alone (medians): %.3f x (target at most 1.1 x)\n",
                alone.Median() > 0 ? together.Median() / alone.Median() : 0.0);
    std::string cleanup = "rm -rf '" + folder + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
