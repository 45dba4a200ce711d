// The system-log line of a tuning run that an ending signal cut short: it
// says the run failed unless the tune was finished, read from the system
// logger's socket (/dev/log) as a logger receives it.
#include "kovraprocess.h"
#include "settingsfixture.h"
#include "syslogsink.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;

namespace {

struct SignalLogCase {
    const char *label;
    const char *stored;       // the remembered channel
    std::size_t framesFirst;  // frames on the line before the signal; 0: the port is held
};

void PrintTo(const SignalLogCase &c, std::ostream *os)
{
    *os << c.label;
}

class SignalLogLine : public testing::TestWithParam<SignalLogCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid());
        if (!sink_.Ready())
            GTEST_SKIP() << sink_.WhyNot();
    }

    QTemporaryDir config_;
    PtyLine line_;
    SyslogSink sink_;
};

TEST_P(SignalLogLine, SaysFailedUnlessTheTuneFinished)
{
    const SignalLogCase &c = GetParam();
    const std::string ini = config_.path().toStdString() + "/KOVRA.ini";
    ASSERT_TRUE(WriteSettingsFile(ini, {{1, line_.SlavePath()}}, std::string("[Channel]\nvalue=") + c.stored + "\n"));
    int holder = -1;  // the port, held by another program
    if (c.framesFirst == 0) {
        holder = ::open(line_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    KovraProcess run(RunSpec{.args = {"705"}}, config_.path().toStdString());
    if (c.framesFirst == 0) {
        line_.ReadFor(1500ms);  // into the port's 5 s wait
    } else {
        const auto deadline = Clock::now() + 10s;
        while (line_.received.size() < 34 * c.framesFirst && Clock::now() < deadline)
            line_.ReadFor(5ms);
        ASSERT_EQ(line_.received.size(), 34 * c.framesFirst) << "not the frames the signal should follow";
    }
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    const RunResult result = run.Finish(line_);
    if (holder >= 0)
        ::close(holder);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, SIGTERM) << result.exitStatus << ": " << result.err;

    const std::string tag = "kovra[" + std::to_string(result.pid) + "]: ";
    const std::vector<std::string> lines = sink_.LinesWith(tag, 1);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    const std::string &logged = lines[0];
    // The line names what the box got; the tune was done only if its Enter
    // went out (a signal after the first digit lets it finish).
    const std::vector<std::string> got = DecodeStream(line_.received);
    std::string keys = got.empty() ? "none" : "";
    for (const std::string &key : got)
        keys += (keys.empty() ? "" : ",") + key;
    EXPECT_NE(logged.find(" keys=" + keys + " "), std::string::npos) << logged;
    const std::string outcome = !got.empty() && got.back() == "KeyEnter"
                                    ? "outcome=ok"
                                    : "outcome=failed error=8041 text=\"ended by signal 15 (";
    const std::size_t ms = logged.find(" ms=");
    ASSERT_NE(ms, std::string::npos) << logged;
    const std::size_t after = logged.find(' ', ms + 1);
    EXPECT_EQ(logged.substr(after + 1, outcome.size()), outcome) << logged;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Stages, SignalLogLine, testing::Values(
    SignalLogCase{"waiting_for_a_held_port", "5", 0},
    // From an unknown channel a channel key goes first; the digits follow
    // 600 ms later, and a signal before them ends the run at once.
    SignalLogCase{"before_the_digits", "-32768 unknown", 1},
    // Once a digit has gone out, the tune finishes first.
    SignalLogCase{"during_the_digits", "5", 1}
), [](const testing::TestParamInfo<SignalLogCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
