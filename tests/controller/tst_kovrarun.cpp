// Whole runs of the built kovra program against a pseudo-terminal, headless:
// the frames on the line, their order and spacing, the remembered channel
// afterwards, messages on standard error and the exit status.
#include "commandline.h"
#include "displaycheck.h"
#include "kovraprocess.h"
#include "portholder.h"
#include "settingsfile.h"
#include "tuningturns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <optional>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

class KovraRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    QString IniPath() const { return home_.path() + "/KOVRA.ini"; }

    // Port 1 is the pty unless `content` maps it elsewhere; `content` follows.
    void WriteSettings(const QByteArray &content, bool mapPort1 = true)
    {
        QFile f(IniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (mapPort1)
            f.write("[Ports]\n1=" + QByteArray::fromStdString(line_.SlavePath()) + "\n\n");
        f.write(content);
    }

    QByteArray SettingsFile() const
    {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::optional<QString> Stored(const QString &section) const
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        EXPECT_EQ(settings.status(), QSettings::NoError) << "settings file stays readable";
        const QVariant v = settings.value(section + "/value");
        return v.isValid() ? std::optional(v.toString()) : std::nullopt;
    }

    // Starts kovra as `spec` says, with its settings in `home`.
    KovraProcess Start(const RunSpec &spec) { return KovraProcess(spec, home_.path().toStdString()); }

    // Reads the line until `frames` whole frames have arrived in all, or 10 s.
    bool WaitForFrames(std::size_t frames)
    {
        const auto deadline = Clock::now() + 10s;
        while (line_.received.size() < frames * 34 && Clock::now() < deadline)
            line_.ReadFor(5ms);
        return line_.received.size() >= frames * 34;
    }

    // Starts one kovra per spec, one right after the other, and reads the
    // line until all have ended (or 20 s have passed: a hang).
    std::vector<RunResult> RunTogether(const std::vector<RunSpec> &runs)
    {
        start_ = Clock::now();
        std::vector<KovraProcess> processes;
        for (const RunSpec &spec : runs)
            processes.push_back(Start(spec));
        std::vector<RunResult> results;
        for (KovraProcess &process : processes)
            results.push_back(process.Finish(line_));
        line_.ReadFor(100ms);  // anything still on its way
        return results;
    }

    std::vector<RunResult> RunTogether(const std::vector<std::vector<std::string>> &runs)
    {
        std::vector<RunSpec> specs;
        for (const auto &args : runs)
            specs.push_back(RunSpec{.args = args});
        return RunTogether(specs);
    }

    RunResult Run(const std::vector<std::string> &args) { return RunTogether({args}).front(); }

    Keys SentKeys() const { return DecodeStream(line_.received); }

    double MsFromStartToFrame(std::size_t index) const
    {
        return std::chrono::duration<double, std::milli>(line_.TimeOfByte(index * 34) - start_).count();
    }

    static std::vector<std::string> Messages(const std::string &err) { return MessageLines(err); }

    QTemporaryDir home_;
    PtyLine line_;
    Clock::time_point start_;
};

// ---- tuning runs --------------------------------------------------------

struct TuneCase {
    const char *label;
    std::optional<const char *> storedChannel;  // nullopt: nothing stored yet
    const char *argument;
    Keys keys;
};

void PrintTo(const TuneCase &c, std::ostream *os)
{
    *os << c.label;
}

class Tuning : public KovraRun, public testing::WithParamInterface<TuneCase> {};

TEST_P(Tuning, SendsTheKeysAndRemembersTheArgument)
{
    const TuneCase &c = GetParam();
    WriteSettings(c.storedChannel ? QByteArray("[Channel]\nvalue=") + *c.storedChannel + "\n" : QByteArray());

    const RunResult result = Run({c.argument});

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Messages(result.err), Keys{});
    EXPECT_EQ(SentKeys(), c.keys);
    EXPECT_EQ(Stored("Channel"), QString::fromUtf8(c.argument));

    // The digit steps come about 600 ms apart (their lateness is a benchmark
    // figure; a busy machine can hold the first step back by tens of ms, so
    // this only checks they are spread out); a neighbour key comes at once.
    const std::size_t frames = SentKeys().size();
    for (std::size_t i = 1; i < frames; ++i) {
        EXPECT_GE(MsFromStartToFrame(i) - MsFromStartToFrame(i - 1), 400.0) << "frame " << i;
    }
    if (frames > 0) {
        EXPECT_LT(MsFromStartToFrame(frames - 1), 5000.0);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(StartUpCases, Tuning, testing::Values(
    TuneCase{"nothing_stored_one_above", std::nullopt, "2", {"KeyChanUp"}},
    TuneCase{"nothing_stored_one_below", std::nullopt, "0", {"KeyChanDown"}},
    TuneCase{"same_channel_runs_digits", "12", "12", {"Key1", "Key2", "KeyEnter"}},
    TuneCase{"three_digits", "5", "123", {"Key1", "Key2", "Key3", "KeyEnter"}},
    TuneCase{"leading_zeros_sent_and_stored", "5", "007", {"Key0", "Key0", "Key7", "KeyEnter"}},
    // Unknown (an earlier keypad's empty text, or the marker): a channel
    // key drops any digits the box holds, then the digits, never a neighbour key.
    TuneCase{"empty_stored_then_one", "", "1", {"KeyChanUp", "Key1", "KeyEnter"}},
    TuneCase{"empty_stored_then_zero", "", "0", {"KeyChanUp", "Key0", "KeyEnter"}},
    TuneCase{"unknown_stored_then_three_digits", "-32768 unknown", "705", {"KeyChanUp", "Key7", "Key0", "Key5", "KeyEnter"}},
    TuneCase{"stored_list_reads_as_text", "1, 2", "2", {"KeyChanUp"}},
    TuneCase{"top_of_range_digits", "32767", "5", {"Key5", "KeyEnter"}},
    TuneCase{"top_of_range_no_wrap", "32767", "0", {"Key0", "KeyEnter"}},
    TuneCase{"bottom_of_range_digits", "-32768", "5", {"Key5", "KeyEnter"}},
    TuneCase{"highest_channel_down", "999", "998", {"KeyChanDown"}},
    TuneCase{"leading_zero_neighbour", "6", "05", {"KeyChanDown"}},
    TuneCase{"zero_up_to_one", "0", "1", {"KeyChanUp"}}
), [](const testing::TestParamInfo<TuneCase> &info) { return std::string(info.param.label); });
// clang-format on

std::vector<std::string> Superseded(const std::vector<RunResult> &results)
{
    std::vector<std::string> lines;
    for (const RunResult &r : results)
        if (r.err.find("superseded") != std::string::npos)
            lines.push_back(r.err);
    return lines;
}

// A text that is not a channel takes no turn: a valid request made before
// it still tunes, and is not taken for superseded.
TEST_F(KovraRun, RefusedNewerTextSupersedesNobody)
{
    WriteSettings("[Channel]\nvalue=1\n");
    const std::uint64_t now = requeststamp::MonotonicNow();
    const auto results = RunTogether({RunSpec{.args = {"123"}, .env = {RequestStamp(now)}},
                                      RunSpec{.args = {"1234"}, .env = {RequestStamp(now + 1000000)}}});
    EXPECT_EQ(results[0].exitStatus, 0) << results[0].err;
    EXPECT_EQ(results[1].exitStatus, 2) << results[1].err;
    EXPECT_EQ(SentKeys(), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    EXPECT_EQ(Stored("Channel"), "123");
    EXPECT_EQ(Superseded(results), std::vector<std::string>{});
}

TEST_F(KovraRun, TwoRunsStartedTogetherNeverInterleave)
{
    WriteSettings("[Channel]\nvalue=1\n");
    const auto results = RunTogether({{"123"}, {"456"}});
    for (const RunResult &r : results) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    }
    const Keys first = {"Key1", "Key2", "Key3", "KeyEnter"};
    const Keys second = {"Key4", "Key5", "Key6", "KeyEnter"};
    Keys oneThenOther = first, otherThenOne = second;
    oneThenOther.insert(oneThenOther.end(), second.begin(), second.end());
    otherThenOne.insert(otherThenOne.end(), first.begin(), first.end());
    // The older request may have been superseded before it sent anything.
    const Keys got = SentKeys();
    EXPECT_TRUE(got == oneThenOther || got == otherThenOne || got == first || got == second)
        << testing::PrintToString(got);
}

// A recorder's two channel changes in a row: whichever run goes second must
// start from the channel the first one left, so the box ends where the
// remembered channel says it is.
TEST_F(KovraRun, TwoRunsStartedTogetherAgreeOnTheRememberedChannel)
{
    WriteSettings("[Channel]\nvalue=5\n");
    const auto results = RunTogether({{"4"}, {"6"}});
    for (const RunResult &r : results)
        EXPECT_EQ(r.exitStatus, 0) << r.err;

    const int box = BoxChannelAfter(5, SentKeys());
    const std::optional<QString> remembered = Stored("Channel");
    ASSERT_TRUE(remembered);
    EXPECT_EQ(box, remembered->toInt()) << testing::PrintToString(SentKeys());
}

// ---- turns: the request made last wins ----------------------------------

// A recorder's two channel changes with no pause, many times over, from
// random channels: the box always ends on the second, and the remembered
// channel is the box's.
TEST_F(KovraRun, BackToBackRequestsEndOnTheSecond)
{
    WriteSettings("[Channel]\nvalue=50\n");
    std::mt19937 random(20261212);
    int box = 50;
    for (int round = 0; round < 10; ++round) {
        auto pick = [&] {
            switch (random() % 3) {
            case 0: return box + 1;
            case 1: return box - 1;
            default: return int(random() % 900) + 10;
            }
        };
        const std::string first = std::to_string(pick());
        const std::string second = std::to_string(pick());
        const std::size_t before = SentKeys().size();
        const auto results = RunTogether({RunSpec{.args = {first}, .stampAtStart = true},
                                          RunSpec{.args = {second}, .stampAtStart = true}});
        for (const RunResult &r : results) {
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitStatus, 0) << r.err;
        }
        const Keys all = SentKeys();
        box = BoxChannelAfter(box, Keys(all.begin() + std::ptrdiff_t(before), all.end()));
        ASSERT_EQ(std::to_string(box), second) << "round " << round << ": " << first << " then " << second << ", keys "
                                               << testing::PrintToString(all);
        ASSERT_EQ(Stored("Channel"), QString::fromStdString(second));
    }
}

TEST_F(KovraRun, BurstOfThreeSendsTheFirstAtMostAndNeverTheSecond)
{
    for (int round = 0; round < 2; ++round) {
        WriteSettings("[Channel]\nvalue=1\n");
        line_.received.clear();
        line_.arrivals.clear();
        const auto results = RunTogether(
            {RunSpec{.args = {"500"}, .stampAtStart = true}, RunSpec{.args = {"600"}, .stampAtStart = true},
             RunSpec{.args = {"700"}, .stampAtStart = true}});
        for (const RunResult &r : results)
            EXPECT_EQ(r.exitStatus, 0) << r.err;
        const Keys got = SentKeys();
        const Keys last = {"Key7", "Key0", "Key0", "KeyEnter"};
        Keys both = {"Key5", "Key0", "Key0", "KeyEnter"};
        both.insert(both.end(), last.begin(), last.end());
        EXPECT_TRUE(got == last || got == both) << testing::PrintToString(got);
        EXPECT_EQ(Stored("Channel"), "700");
        EXPECT_EQ(results[1].err.find("superseded") != std::string::npos, true) << results[1].err;
    }
}

class Crowd : public KovraRun, public testing::WithParamInterface<int> {};

// Requests stamped in one order and started in another: every run ends well,
// and the box ends on the request stamped last.
TEST_P(Crowd, EndsOnTheRequestStampedLast)
{
    const int size = GetParam();
    WriteSettings("[Channel]\nvalue=1\n");
    const std::uint64_t base = requeststamp::MonotonicNow();
    std::vector<RunSpec> specs;
    std::vector<std::string> channels;
    for (int i = 0; i < size; ++i) {
        channels.push_back(std::to_string(100 + (i * 37) % 800));
        specs.push_back(RunSpec{.args = {channels.back()}, .env = {RequestStamp(base + std::uint64_t(i) * 1000)}});
    }
    std::vector<int> order(static_cast<std::size_t>(size));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(size)));
    std::vector<RunSpec> started;
    for (int i : order)
        started.push_back(specs[std::size_t(i)]);

    const auto results = RunTogether(started);

    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].timedOut);
        EXPECT_EQ(results[i].exitStatus, 0) << "stamped " << order[i] << ": " << results[i].err;
    }
    EXPECT_EQ(std::to_string(BoxChannelAfter(1, SentKeys())), channels.back()) << testing::PrintToString(SentKeys());
    EXPECT_EQ(Stored("Channel"), QString::fromStdString(channels.back()));
    EXPECT_GE(Superseded(results).size(), std::size_t(size) - 2);
}

INSTANTIATE_TEST_SUITE_P(AtOnce, Crowd, testing::Values(10, 20));

// A run killed while it waits for its turn neither blocks the later ones
// nor wins over them: its ticket went with it.
TEST_F(KovraRun, WaiterKilledWithSigkillNeitherBlocksNorWins)
{
    WriteSettings("[Channel]\nvalue=1\n");
    KovraProcess tuning = Start(RunSpec{.args = {"123"}, .stampAtStart = true});
    ASSERT_TRUE(WaitForFrames(1));
    KovraProcess waiting = Start(RunSpec{.args = {"456"}, .stampAtStart = true});
    line_.ReadFor(300ms);
    ASSERT_EQ(::kill(waiting.Pid(), SIGKILL), 0);
    const RunResult killed = waiting.Finish(line_);
    EXPECT_EQ(killed.signal, SIGKILL);
    KovraProcess later = Start(RunSpec{.args = {"789"}, .stampAtStart = true});

    const RunResult first = tuning.Finish(line_);
    const RunResult last = later.Finish(line_);
    line_.ReadFor(100ms);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(last.exitStatus, 0) << last.err;
    EXPECT_EQ(SentKeys(), (Keys{"Key1", "Key2", "Key3", "KeyEnter", "Key7", "Key8", "Key9", "KeyEnter"}));
    EXPECT_EQ(Stored("Channel"), "789");
}

// The run that holds the turn killed in the middle of a digit sequence: the
// next run tunes at once, from an unknown channel: a channel key drops the
// digit the box holds, then its own digits, never a lone neighbour key.
TEST_F(KovraRun, TurnHolderKilledWithSigkillLetsTheNextRunTune)
{
    WriteSettings("[Channel]\nvalue=5\n");
    KovraProcess holder = Start(RunSpec{.args = {"123"}});
    ASSERT_TRUE(WaitForFrames(1));
    ::kill(holder.Pid(), SIGKILL);
    EXPECT_EQ(holder.Finish(line_).signal, SIGKILL);
    EXPECT_EQ(Stored("Channel"), "-32768 unknown");
    const RunResult next = Run({"6"});
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(SentKeys(), (Keys{"Key1", "KeyChanUp", "Key6", "KeyEnter"}));
    EXPECT_EQ(BoxChannelAfter(5, SentKeys()), 6);
    EXPECT_EQ(Stored("Channel"), "6");
}

// What an earlier version kept beside the file (a turns folder), made to
// look newer than the run's own request, and odd: none of it is looked at.
TEST_F(KovraRun, TurnsFolderOfEarlierVersionsIsIgnored)
{
    WriteSettings("[Channel]\nvalue=1\n");
    const std::uint64_t now = requeststamp::MonotonicNow();
    const QString dir = home_.path() + "/KOVRA.turns";
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/served").constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/turn").constData(), 0600), 0);
    {
        QFile ticket(dir + QString::asprintf("/request-%020llu-999999", static_cast<unsigned long long>(now)));
        ASSERT_TRUE(ticket.open(QIODevice::WriteOnly));
    }
    // The run's own request is a second older than the leftover's.
    const auto results = RunTogether({RunSpec{.args = {"2"}, .env = {RequestStamp(now - 1000000000u)}}});
    EXPECT_EQ(results[0].exitStatus, 0) << results[0].err;
    EXPECT_EQ(Messages(results[0].err), Keys{});
    EXPECT_EQ(SentKeys(), Keys{"KeyChanUp"}) << results[0].err;
    EXPECT_EQ(Stored("Channel"), "2");
}

// Runs started by hand stamp themselves when they start.
TEST_F(KovraRun, HandStartedRunsMillisecondsApartTheLaterWins)
{
    WriteSettings("[Channel]\nvalue=1\n");
    KovraProcess earlier = Start(RunSpec{.args = {"321"}});
    std::this_thread::sleep_for(25ms);
    KovraProcess later = Start(RunSpec{.args = {"654"}});
    const RunResult a = earlier.Finish(line_);
    const RunResult b = later.Finish(line_);
    line_.ReadFor(100ms);
    EXPECT_EQ(a.exitStatus, 0) << a.err;
    EXPECT_EQ(b.exitStatus, 0) << b.err;
    EXPECT_EQ(BoxChannelAfter(1, SentKeys()), 654) << testing::PrintToString(SentKeys());
    EXPECT_EQ(Stored("Channel"), "654");
}

// A stamp that is not one kovra could have been given counts as missing:
// the run stamps itself. Three runs in a row, the middle one well stamped,
// must all tune: a bad stamp read as too small loses to the middle one's
// served request, one read as too large wins over it.
TEST_F(KovraRun, MalformedStampIsReplacedByTheMomentOfStart)
{
    const std::string future = std::to_string(requeststamp::MonotonicNow() + 3600ull * 1000000000u);
    for (const std::string bad : {"", "12a", "-5", " 5", "0x10", "5 ", "+7", "99999999999999999999999",
                                  "18446744073709551616", "18446744073709551615", future.c_str()}) {
        WriteSettings("[Channel]\nvalue=1\n");
        line_.received.clear();
        line_.arrivals.clear();
        const std::string var = "KOVRA_REQUEST_STAMP=" + bad;
        const RunResult first = RunTogether({RunSpec{.args = {"2"}, .env = {var}}}).front();
        const RunResult middle = RunTogether({RunSpec{.args = {"3"}, .stampAtStart = true}}).front();
        const RunResult last = RunTogether({RunSpec{.args = {"4"}, .env = {var}}}).front();
        for (const RunResult *r : {&first, &middle, &last})
            EXPECT_EQ(Messages(r->err), Keys{}) << "stamp '" << bad << "'";
        EXPECT_EQ(SentKeys(), (Keys{"KeyChanUp", "KeyChanUp", "KeyChanUp"})) << "stamp '" << bad << "'";
        EXPECT_EQ(Stored("Channel"), "4");
    }
}

// A run that gives up waiting for the port has sent nothing and stores nothing.
TEST_F(KovraRun, RunThatGivesUpOnABusyPortStoresNothing)
{
    WriteSettings("[Channel]\nvalue=5\n");
    const int holder = ::open(line_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const RunResult result = Run({"123"});
    ::close(holder);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.err.find("in use"), std::string::npos) << result.err;
    // What to fix follows the failure, as for a port that is not there.
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[1], "kovra: " + line_.SlavePath() + ": in use by another program; port 1 is that device by the"
                        " [Ports] entry 1=" + line_.SlavePath() + " in " + IniPath().toStdString()
                        + "; kovra --ports lists the ports and the serial devices present");
    EXPECT_EQ(SentKeys(), Keys{});
    EXPECT_EQ(Stored("Channel"), "5");
}

// Waiting for a port another program holds is waiting, not tuning: a signal
// ends it at once rather than when the 5 s wait runs out.
TEST_F(KovraRun, SignalWhileWaitingForAHeldPortEndsTheRunAtOnce)
{
    WriteSettings("[Channel]\nvalue=5\n");
    const int holder = ::open(line_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    KovraProcess run = Start(RunSpec{.args = {"123"}});
    line_.ReadFor(1500ms);  // past the turn's settling, into the port's wait
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    const RunResult result = run.Finish(line_);
    const auto took = Clock::now() - signalled;
    ::close(holder);
    EXPECT_EQ(result.signal, SIGTERM) << result.exitStatus << ": " << result.err;
    // Generous: the bound tells "at once" from the rest of a 5 s wait.
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << "no failure to report: " << result.err;
    EXPECT_EQ(SentKeys(), Keys{});
    EXPECT_EQ(Stored("Channel"), "5");
}

// A turn held past the bound (here by the test itself): the run gives up,
// sends nothing, stores nothing and says why.
TEST_F(KovraRun, RunThatGivesUpWaitingForItsTurnStoresNothing)
{
    WriteSettings("[Channel]\nvalue=5\n");
    // Held as a run holds it, from another open file of the same file.
    kovra::SettingsFile holder;
    ASSERT_TRUE(holder.Open(QFile::encodeName(IniPath())).Ok());
    ASSERT_TRUE(holder.Lock(kovra::kTurnByte, 1, F_WRLCK));
    KovraProcess process = Start(RunSpec{.args = {"123"}, .stampAtStart = true});
    const RunResult result = process.Finish(line_, 40s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("kovra: gave up waiting to tune to 123: ", 0), 0u) << lines[0];
    EXPECT_EQ(SentKeys(), Keys{});
    EXPECT_EQ(Stored("Channel"), "5");
    bool ok = false;
    EXPECT_FALSE(holder.WriteLockWithin(kovra::kTicketBase, 0, ok).has_value()) << "its ticket went with it";
}

// ---- files that are not what they should be -----------------------------

// Something other than a regular file, or a huge one, where the settings
// file should be: nothing may hold the run in open() or read(); the file is
// refused with a clear message.
struct OddFileCase {
    const char *label;
    const char *path;  // under the settings folder
    bool fifo;         // else a file just over 1 MB
    bool tunes;
    const char *message;  // in the failure's message, when it does not tune
};

void PrintTo(const OddFileCase &c, std::ostream *os)
{
    *os << c.label;
}

class OddFile : public KovraRun, public testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFile, NeverBlocksTheRun)
{
    const OddFileCase &c = GetParam();
    if (c.tunes)
        WriteSettings("[Channel]\nvalue=5\n");
    const QByteArray path = QFile::encodeName(home_.path() + "/" + c.path);
    ::unlink(path.constData());
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(path.constData(), 0600), 0) << std::strerror(errno);
    } else {
        QFile big(QFile::decodeName(path));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.write(QByteArray("[Ports]\n1=") + QByteArray::fromStdString(line_.SlavePath()) + "\n");
        big.write(QByteArray(1024 * 1024, ';'));
    }
    KovraProcess run = Start(RunSpec{.args = {"123"}});
    const RunResult result = run.Finish(line_, 10s);
    line_.ReadFor(100ms);
    ASSERT_FALSE(result.timedOut) << "blocked on " << c.path;
    if (c.tunes) {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(SentKeys(), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
        EXPECT_EQ(Stored("Channel"), "123");
    } else {
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(SentKeys(), Keys{});
        EXPECT_EQ(QFileInfo(QFile::decodeName(path)).isFile(), !c.fifo) << "left as it was";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Places, OddFile, testing::Values(
    OddFileCase{"settings_fifo", "KOVRA.ini", true, false, "not a regular file"},
    OddFileCase{"settings_over_1_mb", "KOVRA.ini", false, false, "larger than 1048576 bytes"}
), [](const testing::TestParamInfo<OddFileCase> &info) { return std::string(info.param.label); });
// clang-format on

// A served record from a clock ahead of ours (a run in another time
// namespace) would otherwise supersede every request until the clock
// caught up.
TEST_F(KovraRun, ServedRecordLaterThanNowIsReplaced)
{
    QFile bootId("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(bootId.open(QIODevice::ReadOnly));
    const QByteArray boot = bootId.readAll().trimmed();
    const std::uint64_t tenDays = 10ull * 24 * 3600 * 1000000000u;
    WriteSettings("[Channel]\nvalue=5\n[Turn]\nserved=" + boot + ' '
                  + QByteArray::number(qulonglong(requeststamp::MonotonicNow() + tenDays)) + " 1\n");

    const std::uint64_t older = requeststamp::MonotonicNow();
    const RunResult newer = RunTogether({RunSpec{.args = {"123"}, .stampAtStart = true}}).front();
    EXPECT_EQ(newer.exitStatus, 0) << newer.err;
    EXPECT_EQ(Messages(newer.err), Keys{}) << "not superseded by the record from the future";
    EXPECT_EQ(SentKeys(), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    // The record now names the run that tuned: a request older than it,
    // arriving late, is superseded.
    const RunResult late = RunTogether({RunSpec{.args = {"456"}, .env = {RequestStamp(older)}}}).front();
    EXPECT_EQ(late.exitStatus, 0) << late.err;
    EXPECT_NE(late.err.find("superseded"), std::string::npos) << late.err;
    EXPECT_EQ(BoxChannelAfter(5, SentKeys()), 123);
    EXPECT_EQ(Stored("Channel"), "123");
}

// ---- ending on a signal -------------------------------------------------

struct SignalCase {
    const char *label;
    int signo;
    int stage;  // keys of "123" sent before the signal; -1: waiting for the turn; -2: the keypad
    bool newerWaiting = false;  // a request for 456 waits for the turn meanwhile
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.label;
}

class EndingSignal : public KovraRun, public testing::WithParamInterface<SignalCase> {
protected:
    // The runs are an ordinary user's, for whom an exclusive port left
    // behind would stay shut as long as the other side holds the line.
    void SetUp() override
    {
        KovraRun::SetUp();
        if (::getuid() == 0) {
            ASSERT_EQ(::chmod(home_.path().toLocal8Bit().constData(), 0777), 0);
            ASSERT_EQ(::chmod(line_.SlavePath().c_str(), 0666), 0);
        }
    }
    void WriteUserSettings(const QByteArray &content)
    {
        WriteSettings(content);
        ::chmod(IniPath().toLocal8Bit().constData(), 0666);
    }
    // Waits until `pid` has the line open.
    bool WaitForPortOpen(pid_t pid)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            QDir fds(QString("/proc/%1/fd").arg(pid));
            for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
                if (fd.symLinkTarget() == QString::fromStdString(line_.SlavePath()))
                    return true;
            line_.ReadFor(20ms);
        }
        return false;
    }
};

// Whatever ends a run, and wherever, the next request leaves the box on
// its channel and the store naming it: a catchable signal during the
// digits lets the tune finish; a SIGKILL leaves the channel unknown, and
// the next run clears the box's entry and types its digits whole.
TEST_P(EndingSignal, NextRequestEndsOnItsChannelAndTheStoreAgrees)
{
    const SignalCase &c = GetParam();
    constexpr int kBoxStart = 5;
    WriteUserSettings("[Channel]\nvalue=5\n");
    const Keys tune = {"Key1", "Key2", "Key3", "KeyEnter"};
    const bool catchable = c.signo != SIGKILL;
    KovraProcess holder;
    KovraProcess target;
    KovraProcess newer;
    if (c.stage == -2) {
        target = Start(RunSpec{.args = {}, .env = {"QT_QPA_PLATFORM=offscreen"}, .asNobody = true});
        ASSERT_GT(target.Pid(), 0) << target.StartError();
        ASSERT_TRUE(WaitForPortOpen(target.Pid()));
    } else if (c.stage == -1) {
        holder = Start(RunSpec{.args = {"123"}, .stampAtStart = true, .asNobody = true});
        ASSERT_GT(holder.Pid(), 0) << holder.StartError();
        ASSERT_TRUE(WaitForFrames(1));
        target = Start(RunSpec{.args = {"456"}, .stampAtStart = true, .asNobody = true});
        ASSERT_GT(target.Pid(), 0) << target.StartError();
        line_.ReadFor(300ms);
    } else {
        target = Start(RunSpec{.args = {"123"}, .stampAtStart = true, .asNobody = true});
        ASSERT_GT(target.Pid(), 0) << target.StartError();
        if (c.stage > 0) {
            ASSERT_TRUE(WaitForFrames(std::size_t(c.stage)));
        } else {
            ASSERT_TRUE(WaitForPortOpen(target.Pid()));
        }
        if (c.newerWaiting)
            newer = Start(RunSpec{.args = {"456"}, .stampAtStart = true, .asNobody = true});
    }
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(target.Pid(), c.signo), 0);
    const RunResult ended = target.Finish(line_);
    const auto endedAfter = Clock::now() - signalled;
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.signal, c.signo) << "exit status " << ended.exitStatus << ": " << ended.err;
    // Generous: the bound only tells a finished tune (1.8 s at most) from a hang.
    EXPECT_LT(endedAfter, 5s);
    if (holder.Pid() > 0) {
        const RunResult held = holder.Finish(line_);
        EXPECT_EQ(held.exitStatus, 0) << held.err;
        EXPECT_EQ(SentKeys(), tune);
        EXPECT_EQ(Stored("Channel"), "123");
    } else if (c.stage > 0 && catchable && !c.newerWaiting) {
        line_.ReadFor(100ms);
        EXPECT_EQ(SentKeys(), tune) << "the tune is finished before the run ends";
        EXPECT_EQ(Stored("Channel"), "123");
    }
    if (newer.Pid() > 0) {
        const RunResult waited = newer.Finish(line_);
        EXPECT_EQ(waited.exitStatus, 0) << waited.err;
        EXPECT_EQ(BoxChannelAfter(kBoxStart, SentKeys()), 456);
        EXPECT_EQ(Stored("Channel"), "456");
    }

    // The next request, by the same ordinary user, tunes at once and ends
    // where it was asked to: digits left pending in the box would garble
    // 789; after the keypad, 1 is a neighbour of the channel 0 its empty
    // store used to read as.
    const std::string next = c.stage == -2 ? "1" : "789";
    const auto start = Clock::now();
    const RunResult after = RunTogether({RunSpec{.args = {next}, .stampAtStart = true, .asNobody = true}}).front();
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    EXPECT_EQ(BoxChannelAfter(kBoxStart, SentKeys()), std::stoi(next)) << testing::PrintToString(SentKeys());
    EXPECT_EQ(Stored("Channel"), QString::fromStdString(next));
    EXPECT_LT(Clock::now() - start, 6s) << "waited for a port left exclusive";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Stages, EndingSignal, testing::Values(
    SignalCase{"term_waiting_for_turn", SIGTERM, -1},
    SignalCase{"int_waiting_for_turn", SIGINT, -1},
    SignalCase{"hup_waiting_for_turn", SIGHUP, -1},
    SignalCase{"kill_waiting_for_turn", SIGKILL, -1},
    SignalCase{"term_before_first_key", SIGTERM, 0},
    SignalCase{"term_after_one_key", SIGTERM, 1},
    SignalCase{"int_after_one_key", SIGINT, 1},
    SignalCase{"hup_after_one_key", SIGHUP, 1},
    SignalCase{"kill_after_one_key", SIGKILL, 1},
    SignalCase{"term_after_two_keys", SIGTERM, 2},
    SignalCase{"int_after_two_keys", SIGINT, 2},
    SignalCase{"hup_after_two_keys", SIGHUP, 2},
    SignalCase{"kill_after_two_keys", SIGKILL, 2},
    SignalCase{"term_after_three_keys", SIGTERM, 3},
    SignalCase{"kill_after_three_keys", SIGKILL, 3},
    SignalCase{"term_holding_turn_newer_waiting", SIGTERM, 1, true},
    SignalCase{"int_holding_turn_newer_waiting", SIGINT, 1, true},
    SignalCase{"hup_holding_turn_newer_waiting", SIGHUP, 1, true},
    SignalCase{"kill_holding_turn_newer_waiting", SIGKILL, 1, true},
    SignalCase{"term_keypad", SIGTERM, -2},
    SignalCase{"int_keypad", SIGINT, -2},
    SignalCase{"hup_keypad", SIGHUP, -2},
    SignalCase{"kill_keypad", SIGKILL, -2}
), [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.label); });
// clang-format on

// A daemon's child: descriptors 0, 1 and 2 are /dev/null before kovra opens
// anything, so neither the port nor a file of ours takes one of those
// numbers, and what kovra writes to standard error goes nowhere.
TEST_F(KovraRun, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    WriteSettings("[Channel]\nvalue=5\n");
    KovraProcess process = Start(RunSpec{.args = {"123"}, .standardClosed = true});
    ASSERT_TRUE(WaitForFrames(1));
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(QFileInfo(QString("/proc/%1/fd/%2").arg(process.Pid()).arg(fd)).symLinkTarget().toStdString(), "/dev/null") << "fd " << fd;
    ::kill(process.Pid(), SIGTERM);  // says on standard error that it finishes the tune first
    const RunResult result = process.Finish(line_);
    line_.ReadFor(200ms);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(SentKeys(), (Keys{"Key1", "Key2", "Key3", "KeyEnter"})) << "bytes on the line: " << line_.received.size();
}

// A DISPLAY left over in a service's environment, with no X server behind it.
TEST_F(KovraRun, UnreachableDisplayStillTunes)
{
    WriteSettings("[Channel]\nvalue=1\n");
    const RunResult result = RunTogether({RunSpec{.args = {"2"}, .env = {"DISPLAY=:77"}}}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(SentKeys(), Keys{"KeyChanUp"});
}

// The keypad is a program of its own package, looked up beside the program
// (<bin>/../lib/kovra) and run in kovra's place: a copy of kovra with no
// keypad program, or one that cannot be run, says so in one line and ends
// with status 2, never with the kernel's crash or the other program's end.
enum class Keypad { Absent, Text, CutShort, OfAnotherKovra, NotExecutable };

struct KeypadProgramCase {
    const char *name;
    Keypad keypad;
    const char *says;
};

void PrintTo(const KeypadProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeypadProgram : public KovraRun, public testing::WithParamInterface<KeypadProgramCase> {};

TEST_P(KeypadProgram, UnusableEndsAtOnceSayingWhy)
{
    const KeypadProgramCase &c = GetParam();
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const std::string bin = tree.path().toStdString() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(KOVRA_BINARY, bin + "/kovra");
    const std::string lib = tree.path().toStdString() + "/lib/kovra";
    std::filesystem::create_directories(lib);
    const std::string program = lib + "/kovra-keypad";
    switch (c.keypad) {
    case Keypad::Absent:
        break;
    case Keypad::Text:
        std::ofstream(program) << "#!/bin/sh\necho not the keypad\n";
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        break;
    case Keypad::CutShort:  // a download or a copy cut short: run, it would die of SIGBUS
        std::filesystem::copy_file(KOVRA_KEYPAD_PROGRAM, program);
        std::filesystem::resize_file(program, std::filesystem::file_size(program) / 2);
        break;
    case Keypad::OfAnotherKovra:  // run, it would end with its own status
        std::filesystem::copy_file(MISMATCHED_KEYPAD_PROGRAM, program);
        break;
    case Keypad::NotExecutable:  // whole and this kovra's, but exec refuses it (root too)
        std::filesystem::copy_file(KOVRA_KEYPAD_PROGRAM, program);
        std::filesystem::permissions(program, std::filesystem::perms(0644));
        break;
    }
    WriteSettings("");
    RunSpec spec{{}, {"QT_QPA_PLATFORM=offscreen"}};
    spec.program = bin + "/kovra";
    const RunResult result = RunTogether({spec}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << "died of signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines.front().find(c.says), std::string::npos) << lines.front();
    EXPECT_TRUE(SentKeys().empty());
    if (const std::string log = LogLineOnStderr(result.err); !log.empty()) {
        EXPECT_NE(log.find(" outcome=refused"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KeypadProgram,
    testing::Values(KeypadProgramCase{"absent", Keypad::Absent,
                                      "kovra: the keypad window is not installed; install the package kovra-keypad"},
                    KeypadProgramCase{"not_a_program", Keypad::Text,
                                      "kovra-keypad: not a program (no ELF header)"},
                    KeypadProgramCase{"cut_short", Keypad::CutShort, "kovra-keypad: cut short ("},
                    KeypadProgramCase{"of_another_kovra", Keypad::OfAnotherKovra,
                                      "kovra-keypad is not the keypad program of this kovra"},
                    KeypadProgramCase{"not_executable", Keypad::NotExecutable,
                                      "kovra-keypad: Permission denied"}),
    [](const auto &info) { return std::string(info.param.name); });

// The keypad runs in kovra's place under kovra's name and command line: a
// run that finds the port held by it knows it for a kovra run and names its
// settings file (as a tuning run for another file says).
TEST_F(KovraRun, KeypadHoldingThePortIsKnownByItsSettingsFile)
{
    WriteSettings("");
    KovraProcess keypad = Start(RunSpec{.args = {"--config", IniPath().toStdString()}, .env = {"QT_QPA_PLATFORM=offscreen"}});
    ASSERT_GT(keypad.Pid(), 0) << keypad.StartError();
    const QString device = QString::fromStdString(line_.SlavePath());
    kovra::PortHolder holder;
    for (const auto deadline = Clock::now() + 10s; holder.pid != keypad.Pid() && Clock::now() < deadline;) {
        line_.ReadFor(20ms);
        holder = kovra::HolderOf(device);
    }
    EXPECT_EQ(holder.pid, keypad.Pid()) << "the keypad did not take the port";
    EXPECT_EQ(kovra::HolderSettingsFile(holder).toStdString(), QFileInfo(IniPath()).canonicalFilePath().toStdString());
    ASSERT_EQ(::kill(keypad.Pid(), SIGTERM), 0);
    const RunResult ended = keypad.Finish(line_);
    EXPECT_EQ(ended.signal, SIGTERM) << "exit status " << ended.exitStatus << ": " << ended.err;
    EXPECT_TRUE(SentKeys().empty());
}

// Where the keypad window cannot be shown, Qt would abort the program (a
// dead display, a platform that cannot start) or wait for good (a display
// that takes the connection and never answers): kovra finds out first and
// says which platforms it looked at and why none can show it.
enum class Screen { DeadX, SilentX, LoneWaylandSocket, UnknownPlatform, NoScreen };

struct KeypadScreenCase {
    const char *name;
    Screen screen;
    std::vector<std::string> says;
};

void PrintTo(const KeypadScreenCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeypadScreen : public KovraRun, public testing::WithParamInterface<KeypadScreenCase> {
protected:
    void TearDown() override
    {
        if (socket_ >= 0)
            ::close(socket_);
    }

    // The environment that stands for `screen`, on display number
    // `display`; false, errno set, when its socket cannot be made.
    bool MakeScreen(Screen screen, int display, std::vector<std::string> &env)
    {
        const std::string x = "DISPLAY=:" + std::to_string(display);
        const std::string wayland = home_.path().toStdString() + "/wayland-9";
        switch (screen) {
        case Screen::DeadX:
            env = {x};
            return true;
        case Screen::SilentX:
            env = {x};
            return Listen("/tmp/.X11-unix/X" + std::to_string(display), true);
        case Screen::LoneWaylandSocket:
            env = {"WAYLAND_DISPLAY=" + wayland};
            return Listen(wayland, false);
        case Screen::UnknownPlatform:
            env = {"QT_QPA_PLATFORM=nonexistent", x};
            return true;
        case Screen::NoScreen:
            env = {"QT_QPA_PLATFORM=linuxfb:fb=/nonexistent/fb0"};
            return true;
        }
        return false;
    }

    // A unix socket that takes connections and never answers: abstract
    // (as X servers have them) or a file.
    bool Listen(const std::string &name, bool abstract)
    {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        return socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr *>(&address), length) == 0
               && ::listen(socket_, 8) == 0;
    }

    // An X display number nothing serves: neither its socket file nor its
    // abstract socket is there.
    static int FreeDisplay()
    {
        for (int n = 4900 + ::getpid() % 500;; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, path.data(), path.size());
            const bool served = ::connect(probe, reinterpret_cast<sockaddr *>(&address),
                                          socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) == 0;
            ::close(probe);
            if (!served && !std::filesystem::exists(path))
                return n;
        }
    }

    int socket_ = -1;
};

TEST_P(KeypadScreen, CannotShowTheWindowEndsWithALine)
{
    const KeypadScreenCase &c = GetParam();
    WriteSettings("");
    std::vector<std::string> says = c.says;
    const int display = FreeDisplay();
    std::vector<std::string> env;
    ASSERT_TRUE(MakeScreen(c.screen, display, env)) << std::strerror(errno);
    for (std::string &part : says)
        for (std::size_t at; (at = part.find("@N")) != std::string::npos;)
            part.replace(at, 2, std::to_string(display));
    const RunResult result = RunTogether({RunSpec{.args = {}, .env = env}}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << "died of signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines.front().rfind("kovra: cannot show the keypad window: ", 0), 0u) << lines.front();
    for (const std::string &part : says)
        EXPECT_NE(lines.front().find(part), std::string::npos) << part << " in: " << lines.front();
    EXPECT_TRUE(SentKeys().empty());
    if (const std::string log = LogLineOnStderr(result.err); !log.empty()) {
        EXPECT_NE(log.find(" outcome=refused"), std::string::npos) << log;
    }
}

// An ending signal that comes while kovra looks at the display, before the
// keypad program runs in its place, still ends the keypad: exec drops
// kovra's handlers and what they took, and the window would stay for good.
// The display is gone once kovra has connected to it, so the keypad, on
// "xcb;offscreen", comes up offscreen.
class KeypadSignalledEarly : public KeypadScreen {};

TEST_F(KeypadSignalledEarly, EndsTheKeypadOnceItRuns)
{
    if (!kovra::InstalledPlatforms().contains("xcb"))
        GTEST_SKIP() << "no xcb platform plug-in, so kovra would not look at an X display";
    WriteSettings("");
    const int display = FreeDisplay();
    ASSERT_TRUE(Listen("/tmp/.X11-unix/X" + std::to_string(display), true)) << std::strerror(errno);
    KovraProcess keypad = Start(RunSpec{
        .args = {}, .env = {"DISPLAY=:" + std::to_string(display), "QT_QPA_PLATFORM=xcb;offscreen"}});
    ASSERT_GT(keypad.Pid(), 0) << keypad.StartError();
    pollfd connecting{socket_, POLLIN, 0};
    ASSERT_EQ(::poll(&connecting, 1, 10000), 1) << "kovra did not look at the display";
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(::kill(keypad.Pid(), SIGTERM), 0);
    ::close(connection);
    ::close(socket_);
    socket_ = -1;
    const RunResult ended = keypad.Finish(line_);
    EXPECT_FALSE(ended.timedOut) << "the signal was lost: the keypad stayed";
    EXPECT_EQ(ended.signal, SIGTERM) << "exit status " << ended.exitStatus << ": " << ended.err;
    EXPECT_TRUE(SentKeys().empty());
}

// Every platform the keypad would try needs a display the environment does
// not name: the same line whichever names them, before Qt is asked.
class KeypadWithoutDisplay : public KovraRun, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(KeypadWithoutDisplay, SaysThereIsNoDisplay)
{
    WriteSettings("");
    const RunResult result = RunTogether({RunSpec{.args = {}, .env = GetParam()}}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines.front(), "kovra: no display for the keypad window (DISPLAY and WAYLAND_DISPLAY are not set); give a"
                             " channel to tune without one, e.g. kovra 705");
    EXPECT_TRUE(SentKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, KeypadWithoutDisplay,
    ::testing::Values(std::vector<std::string>{"XDG_SESSION_TYPE=tty"},
                      std::vector<std::string>{"XDG_SESSION_TYPE=wayland"},
                      std::vector<std::string>{"QT_QPA_PLATFORM=xcb"},
                      std::vector<std::string>{"QT_QPA_PLATFORM=xcb:no-grab"},
                      std::vector<std::string>{"QT_QPA_PLATFORM=wayland;xcb"}),
    [](const auto &info) {
        std::string name;
        for (const char c : info.param.front())
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A tuning run that fails where no box can be shown: its message program
// finds that out at once (or within its bound, for a display that never
// answers) and the messages go to standard error, whole.
TEST_P(KeypadScreen, FailingTuneSaysItOnStandardError)
{
    WriteSettings("[Comport]\nvalue=7\n[Ports]\n7=/nonexistent/kovra-tty\n");
    std::vector<std::string> env;
    ASSERT_TRUE(MakeScreen(GetParam().screen, FreeDisplay(), env)) << std::strerror(errno);
    const RunResult result = RunTogether({RunSpec{.args = {"2"}, .env = env}}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "kovra: Could not open Com7");
    EXPECT_EQ(lines[2].rfind("kovra: Error 8018: write: port 7 is not open", 0), 0u) << lines[2];
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Screens, KeypadScreen, testing::Values(
    KeypadScreenCase{"dead_x_display", Screen::DeadX,
                     {"platform \"xcb\": the X display :@N does not answer: connect /tmp/.X11-unix/X@N: "}},
    KeypadScreenCase{"x_display_that_never_answers", Screen::SilentX,
                     {"platform \"xcb\": the X display :@N does not answer within "}},
    // Where Qt has no Wayland platform the line says so; where it has, the
    // socket does not answer. Either way xcb has no display.
    KeypadScreenCase{"lone_wayland_socket", Screen::LoneWaylandSocket,
                     {"platform \"wayland\": ", "platform \"xcb\": DISPLAY is not set"}},
    KeypadScreenCase{"unknown_platform", Screen::UnknownPlatform,
                     {"platform \"nonexistent\": no Qt platform plug-in of that name is installed"}},
    // A platform that starts without a screen, which only Qt can tell.
    KeypadScreenCase{"platform_without_a_screen", Screen::NoScreen,
                     {"Failed to open framebuffer /nonexistent/fb0", "the platform linuxfb has no screen"}}
), [](const testing::TestParamInfo<KeypadScreenCase> &info) { return std::string(info.param.name); });
// clang-format on

// Without a display a tuning run is a plain Qt Core program: it loads no
// display platform and builds no widget, so a platform that does not exist
// changes nothing, for a tune and for a failure's message alike.
struct NoPlatformCase {
    const char *name;
    const char *settings;
    const char *channel;
    int exitStatus;
    Keys keys;
    std::vector<std::string> messages;
};

class HeadlessTuning : public KovraRun, public ::testing::WithParamInterface<NoPlatformCase> {};

TEST_P(HeadlessTuning, NeedsNoDisplayPlatform)
{
    const NoPlatformCase &c = GetParam();
    WriteSettings(c.settings);
    const RunResult result =
        RunTogether({RunSpec{.args = {c.channel}, .env = {"QT_QPA_PLATFORM=nonexistent"}}}).front();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    EXPECT_EQ(SentKeys(), c.keys);
    std::vector<std::string> expected = c.messages;
    for (std::string &line : expected)
        if (const std::size_t at = line.find("@ini"); at != std::string::npos)
            line.replace(at, 4, IniPath().toStdString());
    EXPECT_EQ(Messages(result.err), expected) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, HeadlessTuning,
    ::testing::Values(
        NoPlatformCase{"ChannelUp", "[Channel]\nvalue=1\n", "2", 0, {"KeyChanUp"}, {}},
        NoPlatformCase{"Digits", "[Channel]\nvalue=1\n", "705", 0, {"Key7", "Key0", "Key5", "KeyEnter"}, {}},
        NoPlatformCase{"NoPort", "[Comport]\nvalue=7\n[Ports]\n7=/nonexistent/kovra-tty\n", "2", 1, {},
                       {"kovra: Could not open Com7",
                        "kovra: /nonexistent/kovra-tty: No such file or directory; port 7 is that device by the"
                        " [Ports] entry 7=/nonexistent/kovra-tty in @ini; kovra --ports lists the ports and the"
                        " serial devices present",
                        "kovra: Error 8018: write: port 7 is not open (Error 8002: open /nonexistent/kovra-tty "
                        "(port 7): No such file or directory)"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A port that cannot be opened: after the message the user has always had,
// one line that says which device failed, why, where that device comes from
// (the settings file and its [Ports] entry, or the default), and where to
// look for the right one.
struct OpenHelpCase {
    const char *label;
    const char *settings;
    const char *help;  // "@ini": the settings file
};

void PrintTo(const OpenHelpCase &c, std::ostream *os)
{
    *os << c.label;
}

class OpenHelp : public KovraRun, public testing::WithParamInterface<OpenHelpCase> {};

TEST_P(OpenHelp, FollowsCouldNotOpen)
{
    const OpenHelpCase &c = GetParam();
    WriteSettings(c.settings, false);
    const RunResult result = Run({"2"});
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::string help = c.help;
    help.replace(help.find("@ini"), 4, IniPath().toStdString());
    const auto lines = Messages(result.err);
    ASSERT_GE(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[1], "kovra: " + help + "; kovra --ports lists the ports and the serial devices present");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Causes, OpenHelp, testing::Values(
    OpenHelpCase{"mapped_device_missing", "[Comport]\nvalue=4\n[Ports]\n4=/dev/kovra-no-such-tty\n",
                 "/dev/kovra-no-such-tty: No such file or directory; port 4 is that device by the [Ports] entry"
                 " 4=/dev/kovra-no-such-tty in @ini"},
    OpenHelpCase{"default_device_missing", "[Comport]\nvalue=300\n",
                 "/dev/ttyS299: No such file or directory; port 300 is that device by default (/dev/ttyS<N-1>;"
                 " @ini has no [Ports] entry for 300)"},
    OpenHelpCase{"not_a_terminal", "[Comport]\nvalue=3\n[Ports]\n3=/dev/null\n",
                 "/dev/null: not a serial device; port 3 is that device by the [Ports] entry 3=/dev/null in @ini"},
    OpenHelpCase{"no_port_number", "[Comport]\nvalue=0\n",
                 "port 0 names no device: port numbers are 1 or more ([Comport] in @ini)"}
), [](const testing::TestParamInfo<OpenHelpCase> &info) { return std::string(info.param.label); });
// clang-format on

// No argument, and an empty one (a recorder's unset variable), both mean the
// keypad window; without a display nobody could see it. The refusal says so
// and is in the system log, where a recorder's operator looks.
TEST_F(KovraRun, KeypadWithoutDisplayEndsAtOnceInsteadOfWaitingUnseen)
{
    WriteSettings("");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {""}}) {
        const RunResult result = Run(args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 2);
        const auto lines = Messages(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_NE(lines.front().find("no display"), std::string::npos);
        if (const std::string log = LogLineOnStderr(result.err); !log.empty()) {
            EXPECT_EQ(log.rfind("kovra: request=\"\" ", 0), 0u) << log;
            EXPECT_NE(log.find(" outcome=refused"), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(SentKeys().empty());
}

// ---- failures -----------------------------------------------------------

TEST_F(KovraRun, NoPortIsReportedAndTheRunFails)
{
    WriteSettings("[Comport]\nvalue=7\n[Ports]\n7=/nonexistent/kovra-tty\n");
    const RunResult result = Run({"2"});

    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.exitStatus, 0);
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "kovra: Could not open Com7");
    EXPECT_EQ(lines[1].rfind("kovra: /nonexistent/kovra-tty: No such file or directory; port 7 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("kovra: Error 8018: ", 0), 0u) << lines[2];
    EXPECT_EQ(SentKeys(), Keys{});
    // Nothing was sent, so the remembered channel is still the default.
    EXPECT_EQ(Stored("Channel"), "1");
    EXPECT_EQ(Stored("Comport"), "7");
}

TEST_F(KovraRun, FailedSendNamesWhyThePortIsClosed)
{
    WriteSettings("[Comport]\nvalue=99999\n");
    const RunResult result = Run({"2"});
    EXPECT_NE(result.exitStatus, 0);
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("kovra: Error 8018: ", 0), 0u) << lines[0];
    const std::string cause = "(Error 6: Overflow)";
    EXPECT_EQ(lines[0].substr(lines[0].size() - cause.size()), cause) << lines[0];
}

struct BadInputCase {
    const char *label;
    QByteArray settings;  // after the [Ports] entry for port 1
    std::vector<std::string> args;
    int exitStatus;
    Keys keys;
    std::vector<std::string> messages;  // exact, or a prefix ending in "..."
    std::optional<QString> storedChannel;
};

void PrintTo(const BadInputCase &c, std::ostream *os)
{
    *os << c.label;
}

class BadInput : public KovraRun, public testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, EndsCleanlyAndKeepsTheSettingsReadable)
{
    const BadInputCase &c = GetParam();
    WriteSettings("[Ports]\n2=" + QByteArray::fromStdString(line_.SlavePath()) + "\n\n" + c.settings);

    const RunResult result = Run(c.args);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    EXPECT_EQ(SentKeys(), c.keys);
    const auto lines = Messages(result.err);
    ASSERT_EQ(lines.size(), c.messages.size()) << result.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string &want = c.messages[i];
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 3), 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(lines[i], want);
        }
    }
    if (c.storedChannel) {
        EXPECT_EQ(Stored("Channel"), *c.storedChannel);
    } else {
        EXPECT_TRUE(Stored("Channel").has_value());  // and the file still parses
    }
}

const std::string kNotOpen = "kovra: Error 8018: ...";
const std::string kMissingTty = "kovra: /nonexistent/tty: No such file or directory; port ...";
std::string NoDevice(int port)
{
    return "kovra: port " + std::to_string(port) + " names no device: port numbers are 1 or more ([Comport] in ...";
}
std::string Refusal(const std::string &quoted)
{
    return "kovra: " + quoted + " is not a channel: a channel is 1 to 3 digits ...";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, BadInput, testing::Values(
    BadInputCase{"channel_too_big", "[Channel]\nvalue=1\n", {"99999"}, 2, {}, {Refusal("\"99999\"")}, "1"},
    BadInputCase{"channel_thousands_of_digits", "[Channel]\nvalue=1\n", {std::string(5000, '7')}, 2, {},
                 {Refusal("\"" + std::string(64, '7') + "\"...")}, "1"},
    BadInputCase{"channel_huge_exponent", "[Channel]\nvalue=1\n", {"1e99999"}, 2, {}, {Refusal("\"1e99999\"")}, "1"},
    BadInputCase{"channel_sign_only", "[Channel]\nvalue=1\n", {"-"}, 2, {}, {Refusal("\"-\"")}, "1"},
    BadInputCase{"qt_option_is_a_channel_text", "[Channel]\nvalue=1\n", {"--", "-platform", "nonexistent"}, 2,
                 {}, {Refusal("\"-platform nonexistent\"")}, "1"},
    BadInputCase{"channel_line_feed_stays_one_line", "[Channel]\nvalue=1\n", {"7\n"}, 2, {}, {Refusal("\"7\\n\"")}, "1"},
    BadInputCase{"stored_channel_letters", "[Channel]\nvalue=abc\n", {"1"}, 0, {"KeyChanUp"}, {}, "1"},
    BadInputCase{"stored_channel_too_big", "[Channel]\nvalue=99999\n", {"5"}, 1, {}, {kNotOpen}, "99999"},
    BadInputCase{"stored_channel_not_utf8", "[Channel]\nvalue=\xff\xfe\n", {"1"}, 0, {"KeyChanUp"}, {}, "1"},
    BadInputCase{"port_with_blank", "[Channel]\nvalue=1\n[Comport]\nvalue=\" 2\"\n", {"2"}, 0, {"KeyChanUp"}, {}, "2"},
    BadInputCase{"port_tie_to_even", "[Channel]\nvalue=1\n[Comport]\nvalue=2.5\n", {"2"}, 0, {"KeyChanUp"}, {}, "2"},
    BadInputCase{"port_letters", "[Channel]\nvalue=1\n[Comport]\nvalue=abc\n", {"2"}, 1, {},
                 {"kovra: Could not open Comabc", NoDevice(0), kNotOpen}, "1"},
    BadInputCase{"port_empty", "[Channel]\nvalue=1\n[Comport]\nvalue=\n", {"2"}, 1, {},
                 {"kovra: Could not open Com", NoDevice(0), kNotOpen}, "1"},
    BadInputCase{"port_negative", "[Channel]\nvalue=1\n[Comport]\nvalue=-2\n", {"2"}, 1, {},
                 {"kovra: Could not open Com-2", NoDevice(-2), kNotOpen}, "1"},
    BadInputCase{"port_exponent_unmapped", "[Channel]\nvalue=1\n[Comport]\nvalue=1e3\n[Ports]\n1000=/nonexistent/tty\n",
                 {"2"}, 1, {}, {"kovra: Could not open Com1e3", kMissingTty, kNotOpen}, "1"},
    BadInputCase{"port_too_big_is_silent", "[Channel]\nvalue=1\n[Comport]\nvalue=99999\n", {"2"}, 1, {}, {kNotOpen}, "1"},
    BadInputCase{"port_non_ascii", "[Channel]\nvalue=1\n[Comport]\nvalue=\xc3\xa9\n", {"2"}, 1, {},
                 {"kovra: Could not open Com\xc3\xa9", NoDevice(0), kNotOpen}, "1"},
    BadInputCase{"port_text_with_line_feed", "[Channel]\nvalue=1\n[Comport]\nvalue=\"7\\n8\"\n[Ports]\n78=/nonexistent/tty\n",
                 {"2"}, 1, {}, {"kovra: Could not open Com7 8", kMissingTty, kNotOpen}, "1"},  // still one line
    BadInputCase{"port_not_a_terminal", "[Channel]\nvalue=1\n[Comport]\nvalue=3\n[Ports]\n3=/dev/null\n", {"2"}, 1, {},
                 {"kovra: Could not open Com3", "kovra: /dev/null: not a serial device; port 3 is that device by the [Ports] entry 3=/dev/null in ...", kNotOpen}, "1"}
), [](const testing::TestParamInfo<BadInputCase> &info) { return std::string(info.param.label); });
// clang-format on

TEST_F(KovraRun, MalformedSettingsFileIsLeftAlone)
{
    // A line that is neither a section nor a key=value pair: the file does not parse.
    const QByteArray malformed = "[Ports]\n1=" + QByteArray::fromStdString(line_.SlavePath())
                                 + "\nnot a setting\n[Channel]\nvalue=5\n";
    WriteSettings(malformed, false);
    const RunResult result = Run({"7"});
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(SettingsFile(), malformed);
    EXPECT_EQ(SentKeys(), Keys{});
}

TEST_F(KovraRun, UnreadableSettingsFileDoesNotStopTheRunFromEnding)
{
    ASSERT_TRUE(QDir().mkpath(IniPath()));
    const RunResult result = Run({"7"});
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_TRUE(QFileInfo(IniPath()).isDir());
}

}  // namespace
