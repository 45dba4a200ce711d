// Test helper: starts a program of ours as a process, headless, with its
// settings in a given directory, and collects how it ended while reading the
// pseudo-terminal line that stands for the box.
#pragma once

#include "ptyline.h"
#include "reachablecopy.h"
#include "requeststamp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovra::test {

// One start: the built kovra unless `program` names another of ours.
struct RunSpec {
    std::vector<std::string> args;
    std::vector<std::string> env = {};  // NAME=value for this run, set last
    bool stampAtStart = false;          // a request stamp taken right before the start
    bool asNobody = false;              // when we are root; runs a copy nobody can reach
    bool standardClosed = false;        // descriptors 0, 1 and 2 closed
    // The run's standard error: kOwnFile (a file the result reads back),
    // kClosed, or a descriptor of the test's (a pipe, say), which the
    // test keeps.
    int standardError = kOwnFile;
    static constexpr int kOwnFile = -1;
    static constexpr int kClosed = -2;
    std::string program = {};           // empty: the built kovra
};

struct RunResult {
    int pid = -1;
    int exitStatus = -1;  // -1: ended by a signal or by the hang guard
    int signal = 0;       // the signal that ended it, if one did
    bool timedOut = false;
    std::string out, err;  // standard output and error
};

// A started process. A program that cannot be started ends the start at
// once: Pid() is -1 and StartError() names the failing call and its errno.
// Its environment is the test's without DISPLAY,
// WAYLAND_DISPLAY, QT_QPA_PLATFORM, XDG_RUNTIME_DIR and KOVRA_REQUEST_STAMP,
// with XDG_CONFIG_HOME and HOME set to `configHome` (when given), then
// `spec.env`. Standard output and error go to files outside `configHome`,
// which the tests compare.
class KovraProcess {
public:
    KovraProcess() = default;
    KovraProcess(const RunSpec &spec, const std::string &configHome);
    KovraProcess(KovraProcess &&other) noexcept;
    KovraProcess &operator=(KovraProcess &&other) noexcept;
    ~KovraProcess();  // kills a process still running

    int Pid() const { return pid_; }
    // Empty once the program runs; otherwise why it did not.
    const std::string &StartError() const { return startError_; }

    // Waits for the end while reading `line`; kills it after `limit` (a hang).
    RunResult Finish(PtyLine &line, std::chrono::seconds limit = std::chrono::seconds(20));
    RunResult Finish(std::chrono::seconds limit = std::chrono::seconds(20));

    // The next line of standard output without its line end; "" once the
    // process has ended without one, or after 10 s.
    std::string NextOutputLine();

private:
    RunResult Wait(PtyLine *line, std::chrono::seconds limit);
    void Release();

    int pid_ = -1;
    std::string startError_;
    std::unique_ptr<ReachableCopy> copy_;  // the program as another user starts it
    std::string outPath_, errPath_;
    std::string pending_;  // standard output read but not yet returned as lines
    long outOffset_ = 0;
};

// Starts one run and waits for its end, then reads the line briefly for
// anything still on its way.
RunResult RunKovra(const RunSpec &spec, const std::string &configHome, PtyLine &line);

// The lines of `err` that are the program's messages to the user
// ("kovra: ..."): without Qt's chatter, and without the run's log line,
// which comes to standard error too when no system logger takes it.
std::vector<std::string> MessageLines(const std::string &err);
// The run's log line on standard error ("kovra: request=..."), or "".
std::string LogLineOnStderr(const std::string &err);

// The environment entry that hands a run its request stamp.
std::string RequestStamp(std::uint64_t stamp);

// Empty where a RunSpec with asNobody can run: not root (the run is the
// test's own user), or root that may become nobody. Otherwise why not
// (root in a user namespace that maps no other user, say), for a skip.
std::string WhyNobodyCannotRun();

}  // namespace kovra::test
