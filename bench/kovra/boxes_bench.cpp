// Figures for several boxes on one machine: two pseudo-terminal boxes, each
// with its own settings file given with --config. Each round tunes one box
// alone, then both boxes at once (two requests made back to back), every
// request a three-digit channel (a 1.8 s tune). Reports the time from the
// (first) request to the last byte of the last Enter key on the line(s),
// and the ratio of the two medians: runs for different boxes should not
// wait on each other, so two at once should take about as long as one.
// Usage: kovra_boxes_bench <kovra> [rounds]
#include "boxmodel.h"
#include "framedecoder.h"

#include "benchpty.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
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
    std::vector<std::uint8_t> received;
    Clock::time_point lastByte;
    Clock::time_point requested;
};

std::string folder;

void ResetSettings(const Box &box)
{
    FILE *f = std::fopen(box.settings.c_str(), "w");
    std::fprintf(f, "[Ports]\n1=%s\n\n[Channel]\nvalue=1\n", box.line.path.c_str());
    std::fclose(f);
}

pid_t StartKovra(const std::string &kovra, const Box &box, const std::string &channel)
{
    std::vector<std::string> env = HeadlessEnvironment();
    env.push_back("XDG_CONFIG_HOME=" + folder + "/default");
    env.push_back("KOVRA_REQUEST_STAMP=" + std::to_string(MonotonicNs()));
    std::vector<char *> envp = SpawnArray(env);
    std::vector<std::string> args = {kovra, "--config", box.settings, channel};
    std::vector<char *> argv = SpawnArray(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Enter keys whole on the line, and the channel they end on.
int EnterKeys(const std::vector<std::uint8_t> &bytes, std::string &channel)
{
    framedecoder::FrameDecoder decoder;
    int enters = 0;
    boxmodel::Box box;
    for (const auto &k : decoder.Feed(bytes)) {
        if (!k.valid)
            continue;
        box.Press(k.key.code);
        enters += k.key.code == kovra::KeyNamed("KeyEnter").code;
    }
    channel = std::to_string(box.Channel());
    return enters;
}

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
    for (Box *box : boxes) {
        ResetSettings(*box);
        box->received.clear();
    }
    const Clock::time_point first = Clock::now();
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        boxes[i]->requested = Clock::now();
        pids.push_back(StartKovra(kovra, *boxes[i], channels[i]));
    }

    std::size_t running = pids.size();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (running > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (Box *box : boxes)
            fds.push_back({box->line.master, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 5) > 0) {
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                std::array<std::uint8_t, 512> buf;
                const ssize_t n = read(boxes[i]->line.master, buf.data(), buf.size());
                if (n > 0) {
                    boxes[i]->received.insert(boxes[i]->received.end(), buf.begin(), buf.begin() + n);
                    boxes[i]->lastByte = Clock::now();
                }
            }
        }
        for (pid_t &pid : pids) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
                pid = -1, --running;
        }
    }
    Clock::time_point last = first;
    slowest = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::string channel;
        if (EnterKeys(boxes[i]->received, channel) != 1 || channel != channels[i])
            return -1;
        last = std::max(last, boxes[i]->lastByte);
        slowest = std::max(slowest, Ms(boxes[i]->lastByte - boxes[i]->requested));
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
