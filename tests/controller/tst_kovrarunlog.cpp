// The system-log line of each tuning run of the built kovra, read from the
// system logger's socket (/dev/log) exactly as a logger receives it.
#include "kovraprocess.h"
#include "tuningturns.h"
#include "settingsfixture.h"
#include "syslogsink.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

using namespace kovra::test;

namespace {

class RunLogLine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid());
        if (!sink_.Ready())
            GTEST_SKIP() << sink_.WhyNot();
    }

    void WriteSettings(const QByteArray &content)
    {
        ASSERT_TRUE(WriteSettingsFile(IniPath(), {{1, line_.SlavePath()}}, content.toStdString())) << IniPath();
    }

    std::string IniPath() const { return config_.path().toStdString() + "/KOVRA.ini"; }

    RunResult Run(const std::vector<std::string> &args)
    {
        return RunKovra(RunSpec{.args = args}, config_.path().toStdString(), line_);
    }

    // The lines the run with `pid` logged (waits for one, then briefly for more).
    std::vector<std::string> LinesOf(int pid)
    {
        const std::string tag = "kovra[" + std::to_string(pid) + "]: ";
        sink_.LinesWith(tag, 1);
        return sink_.LinesWith(tag, 2, std::chrono::milliseconds(300));
    }

    QTemporaryDir config_;
    PtyLine line_;
    SyslogSink sink_;
};

struct LogCase {
    const char *label;
    QByteArray settings;  // after [Ports] 1=<the line>
    std::vector<std::string> args;
    int priority;        // facility user (8) + severity
    std::string before;  // the message up to " ms=", "@" standing for the line's device
    std::string after;   // what follows the time begins with this
};

void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.label;
}

class RunLogLines : public RunLogLine, public testing::WithParamInterface<LogCase> {};

TEST_P(RunLogLines, OneLinePerRunSaysWhatHappened)
{
    const LogCase &c = GetParam();
    WriteSettings(c.settings);

    const RunResult result = Run(c.args);
    ASSERT_FALSE(result.timedOut);

    const std::vector<std::string> lines = LinesOf(result.pid);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(sink_.Lines(0, {}));
    const std::string &logged = lines[0];
    // As syslog(3) sends it, so every logger reads its priority, time and ident.
    EXPECT_TRUE(std::regex_search(logged, std::regex("^<" + std::to_string(c.priority)
                                                     + ">[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                                                       "kovra\\[" + std::to_string(result.pid) + "\\]: request=")))
        << logged;
    // A logger took the line: it is not repeated on standard error.
    EXPECT_EQ(LogLineOnStderr(result.err), "") << result.err;

    const std::string message = logged.substr(logged.find("]: ") + 3);
    const std::smatch parts = [&] {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(message, m, std::regex("(.*) ms=([0-9]+) (.*)"))) << message;
        return m;
    }();
    ASSERT_EQ(parts.size(), 4u);
    std::string before = c.before;
    if (const std::size_t at = before.find('@'); at != std::string::npos)
        before.replace(at, 1, line_.SlavePath());
    EXPECT_EQ(parts[1].str(), before);
    EXPECT_EQ(parts[3].str().rfind(c.after, 0), 0u) << parts[3].str();
    // Whatever happened, the line ends naming the settings file it used.
    const std::string settings = " settings=\"" + config_.path().toStdString() + "/KOVRA.ini\"";
    EXPECT_TRUE(parts[3].str().ends_with(settings)) << parts[3].str();
    EXPECT_LT(std::stoi(parts[2].str()), 20000);
    EXPECT_EQ(c.after.rfind("outcome=ok", 0) == 0, result.exitStatus == 0) << result.err;
}

const std::string kOk = "outcome=ok";
const std::string kRefused = "outcome=refused";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, RunLogLines, testing::Values(
    LogCase{"digits", "[Channel]\nvalue=5\n", {"123"}, 14,
            R"(request="123" channel=123 decision=digits keys=Key1,Key2,Key3,KeyEnter port=1 device="@")", kOk},
    LogCase{"channel_up", "[Channel]\nvalue=5\n", {"6"}, 14,
            R"(request="6" channel=6 decision=channel-up keys=KeyChanUp port=1 device="@")", kOk},
    LogCase{"channel_down", "[Channel]\nvalue=5\n", {"4"}, 14,
            R"(request="4" channel=4 decision=channel-down keys=KeyChanDown port=1 device="@")", kOk},
    LogCase{"leading_zeros", "[Channel]\nvalue=9\n", {"005"}, 14,
            R"(request="005" channel=5 decision=digits keys=Key0,Key0,Key5,KeyEnter port=1 device="@")", kOk},
    LogCase{"refused_sign", "[Channel]\nvalue=9\n", {"-5"}, 12,
            R"(request="-5" channel=none decision=none keys=none port=none device=none)", kRefused},
    LogCase{"request_kept_on_one_line", "[Channel]\nvalue=9\n", {"7\"\n\\\t\x01"}, 12,
            R"(request="7\"\n\\\t\x01" channel=none decision=none keys=none port=none device=none)", kRefused},
    LogCase{"long_request_is_cut", "[Channel]\nvalue=1\n", {std::string(70, ' ') + "8"}, 12,
            "request=\"" + std::string(64, ' ') + "\"... channel=none decision=none keys=none port=none device=none",
            kRefused},
    LogCase{"no_port", "[Channel]\nvalue=1\n[Comport]\nvalue=7\n[Ports]\n7=/nonexistent/kovra-tty\n", {"2"}, 11,
            R"(request="2" channel=2 decision=channel-up keys=none port=7 device="/nonexistent/kovra-tty")",
            "outcome=failed error=8018 text=\""},
    LogCase{"channel_out_of_range", "[Channel]\nvalue=1\n", {"99999"}, 12,
            R"(request="99999" channel=none decision=none keys=none port=none device=none)", kRefused},
    LogCase{"port_out_of_range", "[Channel]\nvalue=1\n[Comport]\nvalue=99999\n", {"2"}, 11,
            R"(request="2" channel=none decision=digits keys=none port=none device=none)",
            "outcome=failed error=8018 text=\""}
), [](const testing::TestParamInfo<LogCase> &info) { return std::string(info.param.label); });
// clang-format on

TEST_F(RunLogLine, FailureNamesTheOpenThatFailedToo)
{
    WriteSettings("[Channel]\nvalue=1\n[Comport]\nvalue=7\n[Ports]\n7=/nonexistent/kovra-tty\n");
    const RunResult result = Run({"2"});
    const std::vector<std::string> lines = LinesOf(result.pid);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(Error 8002: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), '"') << lines[0];
    // The user is told as before, on standard error without a display.
    EXPECT_NE(result.err.find("kovra: Could not open Com7\n"), std::string::npos) << result.err;
}

// A newer request was served already (its record made here): the run sends
// nothing, and its line says it was superseded.
TEST_F(RunLogLine, SupersededRunSaysSo)
{
    QFile bootId("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(bootId.open(QIODevice::ReadOnly));
    // A request served just now; ours was made a second before it.
    const std::uint64_t now = requeststamp::MonotonicNow();
    WriteSettings("[Channel]\nvalue=1\n[Turn]\nserved=" + bootId.readAll().trimmed() + " "
                  + QByteArray::number(qulonglong(now)) + " 1\n");

    const RunResult result =
        RunKovra(RunSpec{.args = {"2"}, .env = {RequestStamp(now - 1000000000u)}}, config_.path().toStdString(), line_);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = LinesOf(result.pid);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("request=\"2\" channel=none decision=superseded keys=none port=none"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("outcome=ok"), std::string::npos) << lines[0];
    EXPECT_TRUE(line_.received.empty());
}

// A served record later than now is not of this clock: the run tunes, and
// its line says what it set aside.
TEST_F(RunLogLine, ServedRecordFromAnotherClockIsNoted)
{
    QFile bootId("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(bootId.open(QIODevice::ReadOnly));
    const std::uint64_t tenDays = 10ull * 24 * 3600 * 1000000000u;
    WriteSettings("[Channel]\nvalue=1\n[Turn]\nserved=" + bootId.readAll().trimmed() + " "
                  + QByteArray::number(qulonglong(requeststamp::MonotonicNow() + tenDays)) + " 1\n");

    const RunResult result = Run({"2"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = LinesOf(result.pid);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("decision=channel-up keys=KeyChanUp"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("later than now; ignored and replaced\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("outcome=ok"), std::string::npos) << lines[0];
}

// The turn held by a read lock, which no run takes (anyone who may read the
// file can): the run tunes by digits, unordered, and its line says why.
TEST_F(RunLogLine, UnorderedRunSaysHowTheTurnsLapsed)
{
    WriteSettings("[Channel]\nvalue=1\n");
    const int reader = ::open(IniPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kovra::kTurnByte;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &lock), 0);

    const RunResult result = Run({"2"});
    ::close(reader);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = LinesOf(result.pid);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("channel=2 decision=unordered keys="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Key2,KeyEnter port=1 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" note=\"the turn in " + IniPath() + " is held by a read lock, which no run takes\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("outcome=ok"), std::string::npos) << lines[0];
}

TEST_F(RunLogLine, NothingIsLoggedForOptions)
{
    WriteSettings("[Channel]\nvalue=1\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"--bogus"}}) {
        const RunResult result = Run(args);
        EXPECT_FALSE(result.timedOut);
        ASSERT_NE(result.pid, -1);
        // By pid: kovra runs of tests alongside may log to the same socket.
        const std::string tag = "kovra[" + std::to_string(result.pid) + "]: ";
        EXPECT_EQ(sink_.LinesWith(tag, 1, std::chrono::milliseconds(300)), std::vector<std::string>{});
    }
}

// The keypad window that cannot be shown (here: no display) is refused in
// the log too, whether asked for with no argument or an empty one (a
// recorder's unset variable): a warning that says why.
TEST_F(RunLogLine, KeypadThatCannotBeShownIsLoggedAsRefused)
{
    WriteSettings("[Channel]\nvalue=1\n");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {""}}) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitStatus, 2);
        const std::vector<std::string> lines = LinesOf(result.pid);
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("<12>", 0), 0u) << "user.warning: " << lines[0];
        EXPECT_NE(lines[0].find("]: request=\"\" channel=none decision=none keys=none port=none device=none ms="),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find(" note=\"no display for the keypad window\" outcome=refused settings=\""
                                + IniPath() + "\""),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(LogLineOnStderr(result.err), "") << "a logger took it";
    }
}

// ---- a logger that takes nothing -------------------------------------------

// Where no logger takes the line at once, the run neither waits for one nor
// loses the line: it ends as usual and its line is on standard error.
class LoggerThatTakesNothing : public testing::TestWithParam<SyslogSink::Logger> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config_.isValid());
        if (!sink_.Ready())
            GTEST_SKIP() << sink_.WhyNot();
        const std::string ini = config_.path().toStdString() + "/KOVRA.ini";
        ASSERT_TRUE(WriteSettingsFile(ini, {{1, line_.SlavePath()}}, "[Channel]\nvalue=5\n")) << ini;
    }

    KovraProcess Start(const std::vector<std::string> &args)
    {
        return KovraProcess(RunSpec{.args = args}, config_.path().toStdString());
    }

    QTemporaryDir config_;
    PtyLine line_;
    SyslogSink sink_{GetParam()};
};

TEST_P(LoggerThatTakesNothing, RunEndsAndItsLineGoesToStandardError)
{
    // A bound far above a run's 2 s: only a run that waits on the logger reaches it.
    const RunResult result = Start({"123"}).Finish(line_, std::chrono::seconds(30));
    ASSERT_FALSE(result.timedOut) << "the run waited on the logger";
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(DecodeStream(line_.received), (std::vector<std::string>{"Key1", "Key2", "Key3", "KeyEnter"}));
    const std::string logged = LogLineOnStderr(result.err);
    EXPECT_EQ(logged.rfind("kovra: request=\"123\" channel=123 decision=digits keys=Key1,Key2,Key3,KeyEnter port=1 ", 0),
              0u)
        << result.err;
    EXPECT_NE(logged.find(" outcome=ok"), std::string::npos) << logged;

    // A refused text and a failed run say so there too.
    const RunResult refused = Start({"abc"}).Finish(line_, std::chrono::seconds(30));
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_NE(LogLineOnStderr(refused.err).find(" outcome=refused"), std::string::npos) << refused.err;
}

TEST_P(LoggerThatTakesNothing, RunEndsOnSigtermAndItsLineGoesToStandardError)
{
    KovraProcess run = Start({"705"});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line_.received.size() < 34 && Clock::now() < deadline)
        line_.ReadFor(std::chrono::milliseconds(5));
    ASSERT_GE(line_.received.size(), 34u) << "the run sent nothing";
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    const RunResult result = run.Finish(line_, std::chrono::seconds(30));
    ASSERT_FALSE(result.timedOut) << "SIGTERM did not end the run";
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_NE(LogLineOnStderr(result.err).find("kovra: request=\"705\" "), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Loggers, LoggerThatTakesNothing,
                         testing::Values(SyslogSink::Logger::Stalled, SyslogSink::Logger::Gone),
                         [](const testing::TestParamInfo<SyslogSink::Logger> &info) {
                             return std::string(info.param == SyslogSink::Logger::Stalled ? "full_queue" : "nobody_listening");
                         });

}  // namespace
