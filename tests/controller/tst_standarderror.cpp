// What a host does with kovra's standard error never holds a run, ends it or
// changes its status: a pipe nobody reads, one whose reader has gone, a
// closed descriptor. And whatever a text from outside holds, what kovra
// writes there stays plain text: no control character reaches a terminal.
#include "kovraprocess.h"
#include "settingsfile.h"
#include "tuningturns.h"
#include "settingsfixture.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

// ---- hosts that do not take what is written ---------------------------------

enum class Host {
    FullPipeNeverRead,  // a busy host: its pipe is full and stays full
    ReaderGone,         // the reading end closed: writes meet EPIPE
    Closed,             // descriptor 2 closed before the start
};

struct HostCase {
    const char *label;
    Host host;
};

void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << c.label;
}

class AdversarialHost : public testing::TestWithParam<HostCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(WriteSettingsFile(IniPath(), {{1, line_.SlavePath()}}, "[Channel]\nvalue=5\n")) << IniPath();
        if (GetParam().host == Host::Closed)
            return;
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0) << std::strerror(errno);
        if (GetParam().host == Host::ReaderGone) {
            ::close(pipe_[0]);
            pipe_[0] = -1;
            return;
        }
        // Filled through a non-blocking description of the test's own, so
        // that the run gets the pipe's blocking one, as from a host.
        const int filler = ::open(("/proc/self/fd/" + std::to_string(pipe_[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        const std::string chunk(4096, 'x');
        while (::write(filler, chunk.data(), chunk.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        ::close(filler);
    }

    void TearDown() override
    {
        for (int &fd : pipe_)
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
    }

    std::string IniPath() const { return home_.path().toStdString() + "/KOVRA.ini"; }

    RunSpec Spec(std::vector<std::string> args, bool stamp = false) const
    {
        RunSpec spec{.args = std::move(args), .stampAtStart = stamp};
        spec.standardError = GetParam().host == Host::Closed ? RunSpec::kClosed : pipe_[1];
        return spec;
    }

    KovraProcess Start(const RunSpec &spec) { return KovraProcess(spec, home_.path().toStdString()); }

    std::optional<QString> Stored(const QString &section) const
    {
        QSettings settings(QString::fromStdString(IniPath()), QSettings::IniFormat);
        const QVariant v = settings.value(section + "/value");
        return v.isValid() ? std::optional(v.toString()) : std::nullopt;
    }

    // The keys since the last look.
    Keys NewKeys()
    {
        line_.ReadFor(100ms);
        const Keys all = DecodeStream(line_.received);
        Keys fresh(all.begin() + std::ptrdiff_t(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    QTemporaryDir home_;
    PtyLine line_;
    int pipe_[2] = {-1, -1};
    std::size_t seen_ = 0;
};

// A run that cannot keep the turns' records says so on standard error and
// tunes all the same: the line must neither hold it nor end it.
TEST_P(AdversarialHost, CompletedTuneEndsWithStatusZero)
{
    // The turn held by a read lock, which no run takes: the run cannot order
    // its request, and says so.
    kovra::SettingsFile reader;
    ASSERT_TRUE(reader.Open(QFile::encodeName(home_.path() + "/KOVRA.ini"), kovra::SettingsFile::Access::ReadOnly).Ok());
    ASSERT_TRUE(reader.Lock(kovra::kTurnByte, 1, F_RDLCK));
    KovraProcess run = Start(Spec({"123"}));
    const RunResult result = run.Finish(line_);
    EXPECT_FALSE(result.timedOut) << "held by its standard error";
    EXPECT_EQ(result.signal, 0) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 0);
    // Unordered: from an unknown channel, a channel key before the digits.
    EXPECT_EQ(NewKeys(), (Keys{"KeyChanUp", "Key1", "Key2", "Key3", "KeyEnter"}));
    EXPECT_EQ(Stored("Channel"), "123");
}

// Two requests close together: the older one, superseded, says so on
// standard error; it must have let the turn go first, or the newer one
// would wait for it and give up.
TEST_P(AdversarialHost, SupersededRunNeverHoldsTheTurn)
{
    KovraProcess older = Start(Spec({"123"}, true));
    KovraProcess newer = Start(Spec({"456"}, true));
    const RunResult olderResult = older.Finish(line_);
    const RunResult newerResult = newer.Finish(line_, 30s);
    EXPECT_FALSE(olderResult.timedOut);
    EXPECT_EQ(olderResult.signal, 0) << "ended by signal " << olderResult.signal;
    EXPECT_EQ(olderResult.exitStatus, 0);
    EXPECT_FALSE(newerResult.timedOut);
    EXPECT_EQ(newerResult.exitStatus, 0) << "the newer request did not tune";
    const Keys keys = NewKeys();
    ASSERT_GE(keys.size(), 4u) << testing::PrintToString(keys);
    EXPECT_EQ(Keys(keys.end() - 4, keys.end()), (Keys{"Key4", "Key5", "Key6", "KeyEnter"}));
    EXPECT_EQ(Stored("Channel"), "456");

    // The next request tunes within the usual time: nothing was left behind.
    KovraProcess next = Start(Spec({"457"}, true));
    const RunResult nextResult = next.Finish(line_);
    EXPECT_EQ(nextResult.exitStatus, 0);
    EXPECT_EQ(NewKeys(), Keys{"KeyChanUp"});
}

// A run waiting for its turn is waiting, not tuning: SIGTERM ends it at
// once, and its last line (the log's, where no logger takes it) must not
// keep it from dying.
TEST_P(AdversarialHost, SignalEndsAWaitingRunAtOnce)
{
    // Held as a run holds it.
    kovra::SettingsFile holder;
    ASSERT_TRUE(holder.Open(QFile::encodeName(home_.path() + "/KOVRA.ini")).Ok());
    ASSERT_TRUE(holder.Lock(kovra::kTurnByte, 1, F_WRLCK));
    KovraProcess run = Start(Spec({"123"}, true));
    line_.ReadFor(1000ms);  // past the settling, into the wait for the turn
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    const auto signalled = Clock::now();
    const RunResult result = run.Finish(line_);
    const auto took = Clock::now() - signalled;
    EXPECT_FALSE(result.timedOut) << "held by its standard error";
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.exitStatus;
    // Generous: tells "at once" from the rest of a 20 s wait.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(NewKeys(), Keys{});
    EXPECT_EQ(Stored("Channel"), "5");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hosts, AdversarialHost, testing::Values(
    HostCase{"full_pipe_never_read", Host::FullPipeNeverRead},
    HostCase{"reader_gone", Host::ReaderGone},
    HostCase{"closed", Host::Closed}
), [](const testing::TestParamInfo<HostCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- texts from outside, shown ------------------------------------------------

// Whatever kovra wrote is UTF-8 text without control characters but the
// line ends: no C0 control, DEL or C1 control (U+0080..U+009F), no byte
// that is not UTF-8. Empty when so; else the first offending byte's place.
std::string ControlCharacterIn(const std::string &text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = byte(i);
        if (b == '\n' || (b >= 0x20 && b < 0x7f)) {
            ++i;
            continue;
        }
        const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
        bool whole = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (byte(i + k) & 0xc0) == 0x80;
        if (!whole || (b == 0xc2 && byte(i + 1) < 0xa0))
            return "byte " + std::to_string(i) + " (0x" + std::to_string(b) + ") of: " + text;
        i += length;
    }
    return {};
}

struct TextCase {
    const char *label;
    std::string raw;    // as it comes from outside
    std::string shown;  // as kovra shows it (between quotes where it quotes)
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.label;
}

class OutsideText : public testing::TestWithParam<TextCase> {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    RunResult Run(const std::vector<std::string> &args)
    {
        KovraProcess run(RunSpec{.args = args}, home_.path().toStdString());
        return run.Finish(line_);
    }

    // The line of kovra's standard error that begins with `start`.
    static std::string LineStarting(const std::string &err, const std::string &start)
    {
        for (std::size_t at = 0; at < err.size();) {
            const std::size_t end = std::min(err.find('\n', at), err.size());
            if (err.compare(at, start.size(), start) == 0)
                return err.substr(at, end - at);
            at = end + 1;
        }
        return {};
    }

    // A channel text: refused, quoted in the refusal and in the log line.
    void CheckAsAChannelText()
    {
        const TextCase &c = GetParam();
        const RunResult result = Run({"7" + c.raw});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(ControlCharacterIn(result.err), "");
        EXPECT_EQ(LineStarting(result.err, "kovra: \"").rfind("kovra: \"7" + c.shown + "\" is not a channel", 0), 0u)
            << result.err;
        if (const std::string log = LogLineOnStderr(result.err); !log.empty()) {
            EXPECT_EQ(log.rfind("kovra: request=\"7" + c.shown + "\" ", 0), 0u) << log;
        }
    }

    QTemporaryDir home_;
    PtyLine line_;
};

TEST_P(OutsideText, AsAChannelText)
{
    CheckAsAChannelText();
}

// A settings file named on the command line that cannot be used.
TEST_P(OutsideText, AsASettingsFileName)
{
    const TextCase &c = GetParam();
    const std::string file = home_.path().toStdString() + "/none" + c.raw + "/box.ini";
    const RunResult result = Run({"--config", file, "5"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(ControlCharacterIn(result.err), "");
    EXPECT_EQ(LineStarting(result.err, "kovra: cannot use settings file ")
                  .rfind("kovra: cannot use settings file " + home_.path().toStdString() + "/none" + c.shown
                             + "/box.ini: ",
                         0),
              0u)
        << result.err;
}

// The port setting, in "Could not open Com<text>", and a device path, in
// the line that says why it could not be opened and in the log line; both
// written to the settings file as the settings store writes texts.
TEST_P(OutsideText, AsThePortSettingAndItsDevice)
{
    const TextCase &c = GetParam();
    {
        QSettings settings(home_.path() + "/KOVRA.ini", QSettings::IniFormat);
        settings.setValue("Comport/value", QString::fromStdString("7" + c.raw));
        settings.setValue("Ports/7", QString::fromStdString("/nonexistent/tty" + c.raw));
    }
    const RunResult result = Run({"5"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(ControlCharacterIn(result.err), "");
    EXPECT_EQ(LineStarting(result.err, "kovra: Could not open Com"), "kovra: Could not open Com7" + c.shown)
        << result.err;
    EXPECT_EQ(LineStarting(result.err, "kovra: /nonexistent/tty")
                  .rfind("kovra: /nonexistent/tty" + c.shown + ": No such file or directory", 0),
              0u)
        << result.err;
    if (const std::string log = LogLineOnStderr(result.err); !log.empty()) {
        EXPECT_NE(log.find(" device=\"/nonexistent/tty" + c.shown + "\" "), std::string::npos) << log;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, OutsideText, testing::Values(
    TextCase{"terminal_title_and_clear", "\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
    TextCase{"c1_control_sequence_introducer", "\xc2\x9b" "2J", "\\u009b2J"},
    TextCase{"c1_next_line", "a\xc2\x85" "b", "a\\u0085b"},
    TextCase{"delete", "\x7f", "\\x7f"},
    TextCase{"carriage_return", "\rX", "\\x0dX"},
    TextCase{"letters_beyond_ascii_kept", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"}
), [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.label); });
// clang-format on

// Bytes that are not UTF-8 reach kovra only as arguments: a file name or a
// setting is read as UTF-8 before kovra sees it. In a channel text they
// are shown as the bytes they were.
class OutsideBytes : public OutsideText {};

TEST_P(OutsideBytes, AsAChannelText)
{
    CheckAsAChannelText();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bytes, OutsideBytes, testing::Values(
    TextCase{"not_utf8", "\xff\xfe", "\\xff\\xfe"},
    TextCase{"cut_utf8", "\xc3", "\\xc3"},
    TextCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    TextCase{"encoded_surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"}
), [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
