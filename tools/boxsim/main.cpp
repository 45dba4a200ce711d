// boxsim: a simulated set-top box on a pseudo-terminal.
//
// Prints the slave path, then one line per frame received and the channel
// the box is on afterwards. See usage() for the line format.
#include "boxmodel.h"
#include "framedecoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Measured from the last read, not from the frame's first byte; it both shortens the poll timeout
// and decides when Flush is called.
constexpr int kFlushAfterMs = 200;  // an unfinished frame this old is reported

void Usage(std::FILE *out)
{
    std::fputs(
        "usage: boxsim [--channel N] [--exit-after-idle MS] [--burst-gap MS]\n"
        "\n"
        "Opens a pseudo-terminal and acts as the set-top box on it: digit keys\n"
        "are collected, Enter tunes to them, channel up/down step by one.\n"
        "\n"
        "  --channel N           channel at start (default 1)\n"
        "  --exit-after-idle MS  once input has arrived, exit after MS ms without input\n"
        "  --burst-gap MS        silence that starts a new burst (default 2000)\n"
        "\n"
        "Standard output, one record per line, fields separated by one blank:\n"
        "  <slave path>                                   first line, e.g. /dev/pts/3\n"
        "  key <burst_ms> <run_ms> <name> <channel> <digits>\n"
        "  error <burst_ms> <run_ms> <reason>: <hex bytes>\n"
        "  end <channel>                                  last line, on SIGINT/SIGTERM/idle exit\n"
        "burst_ms: ms from the first byte of the burst's first frame to this frame's\n"
        "first byte (a burst begins after --burst-gap ms of silence); run_ms: ms since\n"
        "boxsim started; both with one decimal. name: Key0..Key9, KeyChanUp,\n"
        "KeyChanDown, KeyEnter. channel: the channel after the key. digits: digits\n"
        "entered and not yet confirmed by Enter, or - when none.\n"
        "The slave stays open in boxsim, so the line never hangs up between clients;\n"
        "boxsim takes no lock on it.\n",
        out);
}

// Accepts only a whole base-10 number: null, empty, trailing text such as "12x" or a value outside
// long's range all give nullopt.
std::optional<long> ParseNumber(const char *text)
{
    if (!text || !*text)
        return std::nullopt;
    char *end = nullptr;
    // Cleared first because strtol does not reset errno on success.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || *end)
        return std::nullopt;
    return value;
}

// Exits with status 1 after naming the failed call and errno's message, so it must be called right
// after the failing call.
[[noreturn]] void Die(const char *call)
{
    std::fprintf(stderr, "boxsim: %s: %s\n", call, std::strerror(errno));
    std::exit(1);
}

// Fractional milliseconds, e.g. 1500 microseconds give 1.5; negative when to precedes from.
double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char **argv)
{
    long startChannel = 1;
    long exitAfterIdleMs = -1;
    long burstGapMs = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        // Every option takes a value; an unknown option yields a null target and is rejected
        // below.
        long *target = arg == "--channel" ? &startChannel
                     : arg == "--exit-after-idle" ? &exitAfterIdleMs
                     : arg == "--burst-gap" ? &burstGapMs
                     : nullptr;
        const std::optional<long> value = i + 1 < argc ? ParseNumber(argv[i + 1]) : std::nullopt;
        // Only --channel may be negative, so "--burst-gap -5" fails with usage and exit status 2,
        // as does an option given last without its value.
        if (!target || !value || (target != &startChannel && *value < 0)) {
            std::fprintf(stderr, "boxsim: bad argument \"%s\"\n", argv[i]);
            Usage(stderr);
            return 2;
        }
        *target = *value;
        ++i;
    }

    // Blocking these before signalfd makes them arrive as readable records on signalFd, polled
    // along with the pty, instead of ending the process at once.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) < 0)
        Die("sigprocmask");
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0)
        Die("signalfd");
    // Ignored so that a closed standard output surfaces as a failed fflush in report rather than
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // grantpt and unlockpt must succeed before the slave named by ptsname can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        Die("posix_openpt");
    if (grantpt(master) < 0)
        Die("grantpt");
    if (unlockpt(master) < 0)
        Die("unlockpt");
    const char *slavePath = ptsname(master);
    if (!slavePath)
        Die("ptsname");
    // Held for the whole run: without it the master sees a hang-up each
    // time a client closes the slave.
    const int slave = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        Die("open slave");

    // Flushed at once so a client waiting for the path gets it before any frame arrives.
    std::printf("%s\n", slavePath);
    std::fflush(stdout);

    boxmodel::Box box(startChannel);
    const auto started = Clock::now();
    // Both stay empty until the first read; report is only reached after a read, which always sets
    // burstStart first.
    std::optional<Clock::time_point> burstStart;
    std::optional<Clock::time_point> lastInput;
    Clock::time_point frameStart = started;
    Clock::time_point pendingStart = started;  // first read of the unfinished frame
    framedecoder::FrameDecoder decoder;

    // The caller sets frameStart before each call; a valid frame is pressed first so the printed
    // channel and digits are those after the key.
    auto report = [&](const framedecoder::FrameResult &r) {
        const double burstMs = MsBetween(*burstStart, frameStart);
        const double runMs = MsBetween(started, frameStart);
        if (r.valid) {
            box.Press(r.key.code);
            std::printf("key %.1f %.1f %s %ld %s\n", burstMs, runMs, r.key.name, box.Channel(),
                        box.Digits().empty() ? "-" : box.Digits().c_str());
        } else {
            std::printf("error %.1f %.1f %s: %s\n", burstMs, runMs, r.error.c_str(),
                        framedecoder::HexBytes(r.bytes.data(), r.bytes.size()).c_str());
        }
        if (std::fflush(stdout) != 0)
            std::exit(1);  // nobody reads the report any more
    };

    int readsLeft = -1;  // after an ending signal: reads before the box ends
    for (;;) {
        // No timeout before the first input; after it, the nearer of the idle exit and the
        // pending-frame flush, e.g. exit-after-idle 1000 and 50 ms idle with bytes pending gives
        // min(950, 150) = 150.
        int timeoutMs = -1;
        const auto now = Clock::now();
        if (lastInput) {
            const long idle = long(MsBetween(*lastInput, now));
            if (exitAfterIdleMs >= 0)
                timeoutMs = int(std::max(0L, exitAfterIdleMs - idle));
            if (decoder.Pending()) {
                const int flushIn = int(std::max(0L, kFlushAfterMs - idle));
                timeoutMs = timeoutMs < 0 ? flushIn : std::min(timeoutMs, flushIn);
            }
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {signalFd, POLLIN, 0}};
        // After an ending signal poll no longer waits, so only input already queued on the master
        // is read.
        const int ready = poll(fds, 2, readsLeft >= 0 ? 0 : timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Die("poll");
        }
        // An ending signal ends the box once what reached the line before it
        // is read (a program that sent its keys and ended may be followed by
        // the signal at once); a line that keeps coming is cut off.
        if ((fds[1].revents & POLLIN) && readsLeft < 0)
            readsLeft = 64;
        // Ends after 64 more reads or at the first poll that finds the master empty.
        if (readsLeft == 0 || (readsLeft > 0 && !(fds[0].revents & POLLIN)))
            break;
        if (readsLeft > 0)
            --readsLeft;
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                Die("read");
            }
            const auto arrived = Clock::now();
            // A new burst begins on the first read or after at least burstGapMs of silence, e.g.
            // with the default 2000 a read 2000 ms after the last starts one and one 1999 ms after
            // does not.
            if (!lastInput || MsBetween(*lastInput, arrived) >= double(burstGapMs))
                burstStart = arrived;
            lastInput = arrived;
            // A frame is stamped with the read that brought its first byte:
            // the first result may finish a frame begun in an earlier read.
            const bool carried = decoder.Pending() > 0;
            const auto results = decoder.Feed(buffer, size_t(n));
            for (size_t k = 0; k < results.size(); ++k) {
                frameStart = (k == 0 && carried) ? pendingStart : arrived;
                report(results[k]);
            }
            // A frame carried in and still unfinished keeps its earlier stamp; otherwise any bytes
            // left pending began in this read.
            if (!carried || !results.empty())
                pendingStart = arrived;
            continue;
        }
        // Reached on a poll timeout: bytes pending for kFlushAfterMs are flushed as results
        // stamped with their first read, then the idle exit is checked.
        if (ready == 0 && lastInput) {
            const double idle = MsBetween(*lastInput, Clock::now());
            if (decoder.Pending() && idle >= kFlushAfterMs) {
                frameStart = pendingStart;
                for (const auto &r : decoder.Flush())
                    report(r);
            }
            if (exitAfterIdleMs >= 0 && idle >= double(exitAfterIdleMs))
                break;
        }
    }
    // Printed on signal or idle exit; a failure through Die or a failed report flush ends without
    // it.
    std::printf("end %ld\n", box.Channel());
    std::fflush(stdout);
    close(slave);
    close(master);
    return 0;
}
