// A tuning run that fails on a desktop: its boxes come up on a real X
// display (Xvfb) and stay until closed, while the run has already ended
// with its status, released its pipes, its port and its turn.
#include "kovraprocess.h"
#include "procstat.h"
#include "settingsfixture.h"
#include "virtualdisplay.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

bool Alive(int pid)
{
    const std::vector<std::string> stat = ProcStatFields(pid);
    return !stat.empty() && stat[0] != "Z";
}

int SessionOf(int pid)
{
    const std::vector<std::string> stat = ProcStatFields(pid);
    return stat.size() > 3 ? std::stoi(stat[3]) : -1;
}

// Waits up to `limit` for `done`.
template <typename Done>
bool Within(std::chrono::seconds limit, Done done)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class FailureBox : public testing::Test {
protected:
    void SetUp() override
    {
        if (!display_.WhyNot().empty())
            GTEST_SKIP() << display_.WhyNot();
        ASSERT_TRUE(home_.isValid());
    }

    void WriteSettings(const std::string &comport)
    {
        ASSERT_TRUE(WriteSettingsFile(home_.path().toStdString() + "/KOVRA.ini",
                                      {{1, line_.SlavePath()}, {7, "/nonexistent/kovra-tty"}},
                                      "[Comport]\nvalue=" + comport + "\n[Channel]\nvalue=5\n"));
    }

    RunSpec OnTheDisplay(std::vector<std::string> args) const
    {
        return RunSpec{.args = std::move(args), .env = {"DISPLAY=" + display_.Name()}, .stampAtStart = true};
    }

    VirtualDisplay display_;
    QTemporaryDir home_;
    PtyLine line_;
};

// The run's status reaches its caller at once; the host that reads the
// run's standard error to its end is not held by the box; the box's
// program is in a session of its own with its output on /dev/null; the
// next request tunes while the box is up; the boxes close one after the
// other, and then their program ends.
TEST_F(FailureBox, RunEndsAtOnceWhileItsBoxesStayUntilClosed)
{
    WriteSettings("7");
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    RunSpec spec = OnTheDisplay({"123"});
    spec.standardError = errPipe[1];
    const auto started = Clock::now();
    KovraProcess run(spec, home_.path().toStdString());
    ::close(errPipe[1]);
    const RunResult result = run.Finish(line_);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result.timedOut) << "held until the box is closed";
    EXPECT_EQ(result.exitStatus, 1);
    std::cout << "[ figures  ] failing run on a display ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Generous: tells "at once" from "when somebody clicks".
    EXPECT_LT(took, 10s);

    // Nobody else holds the pipe: its reader meets the end now.
    pollfd readable{errPipe[0], POLLIN, 0};
    std::string err;
    char chunk[4096];
    for (ssize_t n = 1; n > 0;) {
        ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "standard error's pipe held open after the run: " << err;
        n = ::read(errPipe[0], chunk, sizeof chunk);
        err.append(chunk, std::size_t(std::max<ssize_t>(n, 0)));
    }
    ::close(errPipe[0]);
    EXPECT_EQ(MessageLines(err), std::vector<std::string>{}) << "the messages went to the box: " << err;

    const std::vector<std::string> boxes = display_.Windows("KOVRA");
    ASSERT_EQ(boxes.size(), 1u) << "the box is on the screen when the run has ended";
    const int boxPid = display_.WindowPid(boxes.front());
    ASSERT_GT(boxPid, 0);
    EXPECT_EQ(SessionOf(boxPid), boxPid) << "leads a session of its own";
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(boxPid) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << "fd " << fd;

    // The next request, with the port fixed, tunes while the box is up.
    WriteSettings("1");
    KovraProcess next(OnTheDisplay({"6"}), home_.path().toStdString());
    const RunResult nextResult = next.Finish(line_);
    line_.ReadFor(100ms);
    EXPECT_EQ(nextResult.exitStatus, 0) << nextResult.err;
    EXPECT_EQ(DecodeStream(line_.received), Keys{"KeyChanUp"});
    EXPECT_TRUE(Alive(boxPid)) << "the box went away by itself";

    // OK on the first box brings the second (the failure that ended the
    // run), OK on that one ends the program. (A key sent to a box still
    // coming up can be lost: each is pressed until it goes.)
    std::set<std::string> seen;
    EXPECT_TRUE(Within(20s, [&] {
        for (const std::string &box : display_.Windows("KOVRA")) {
            seen.insert(box);
            display_.PressReturn(box);
        }
        return !Alive(boxPid);
    })) << "the box program stays after its last box";
    EXPECT_EQ(seen.size(), 2u) << "one box for each message, one after the other";
    if (Alive(boxPid))
        ::kill(boxPid, SIGKILL);
}

}  // namespace
