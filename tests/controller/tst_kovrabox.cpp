// Whole runs of the built kovra seen from the box's end of the line: the
// line settings the run leaves on it, the neighbour rule at the ends of the
// box's channels, when the remembered channel changes against what has left
// the port, and a box that floods the line while a tune runs.
#include "kovraprocess.h"
#include "settingsfixture.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <termios.h>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

class BoxEnd : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    std::string IniPath() const { return home_.path().toStdString() + "/KOVRA.ini"; }

    void WriteSettings(const std::string &rest)
    {
        ASSERT_TRUE(WriteSettingsFile(IniPath(), {{1, line_.SlavePath()}}, rest)) << IniPath();
    }

    // The remembered channel as the settings file holds it now.
    std::optional<std::string> StoredChannel() const
    {
        const QSettings settings(QString::fromStdString(IniPath()), QSettings::IniFormat);
        const QVariant v = settings.value("Channel/value");
        return v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt;
    }

    KovraProcess Start(const std::vector<std::string> &args)
    {
        return KovraProcess(RunSpec{.args = args}, home_.path().toStdString());
    }

    // Reads the line until `frames` whole frames have come, or `wait` passed.
    bool WaitForFrames(std::size_t frames, std::chrono::milliseconds wait = 10s)
    {
        const auto deadline = Clock::now() + wait;
        while (line_.received.size() < frames * 34 && Clock::now() < deadline)
            line_.ReadFor(5ms);
        return line_.received.size() >= frames * 34;
    }

    QTemporaryDir home_;
    PtyLine line_;
};

// ---- the line settings ------------------------------------------------------

// What a box on the line needs: 9600 baud both ways, 8 data bits, no
// parity, 1 stop bit, XON/XOFF and no hardware flow control.
struct LineField {
    const char *name;
    bool (*holds)(const termios &);
};

const LineField kLineFields[] = {
    {"output speed 9600", [](const termios &t) { return cfgetospeed(&t) == B9600; }},
    {"input speed 9600", [](const termios &t) { return cfgetispeed(&t) == B9600; }},
    {"8 data bits", [](const termios &t) { return (t.c_cflag & CSIZE) == CS8; }},
    {"no parity", [](const termios &t) { return (t.c_cflag & PARENB) == 0; }},
    {"1 stop bit", [](const termios &t) { return (t.c_cflag & CSTOPB) == 0; }},
    {"XON/XOFF on output (IXON)", [](const termios &t) { return (t.c_iflag & IXON) != 0; }},
    {"XON/XOFF on input (IXOFF)", [](const termios &t) { return (t.c_iflag & IXOFF) != 0; }},
    {"no RTS/CTS", [](const termios &t) { return (t.c_cflag & CRTSCTS) == 0; }},
    {"bytes leave as given (no OPOST)", [](const termios &t) { return (t.c_oflag & OPOST) == 0; }},
};

// The line starts out wrong in every field; the settings a run leaves on
// it (the test keeps the line open, so they stay) are kovra's own.
TEST_F(BoxEnd, RunLeavesItsOwnLineSettingsOnTheLine)
{
    termios wrong{};
    ASSERT_EQ(::tcgetattr(line_.Master(), &wrong), 0);
    cfsetospeed(&wrong, B19200);
    cfsetispeed(&wrong, B19200);
    wrong.c_cflag = (wrong.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    wrong.c_iflag &= ~(IXON | IXOFF);
    wrong.c_oflag |= OPOST;
    ASSERT_EQ(::tcsetattr(line_.Master(), TCSANOW, &wrong), 0);
    for (const LineField &field : kLineFields)
        ASSERT_FALSE(field.holds(wrong)) << "the line did not start out wrong: " << field.name;

    WriteSettings("[Channel]\nvalue=1\n");
    const RunResult result = Start({"2"}).Finish(line_);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_EQ(DecodeStream(line_.received), Keys{"KeyChanUp"});

    termios left{};
    ASSERT_EQ(::tcgetattr(line_.Master(), &left), 0);
    for (const LineField &field : kLineFields)
        EXPECT_TRUE(field.holds(left)) << field.name;
}

// ---- the neighbour rule at the ends of the box's channels -------------------

struct EndCase {
    const char *label;
    const char *stored;
    const char *asked;
    Keys keys;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.label;
}

class ChannelEnds : public BoxEnd, public testing::WithParamInterface<EndCase> {};

// The box's channels do not wrap around: 0 is no neighbour of 999.
TEST_P(ChannelEnds, NeighbourKeysOnlyForTrueNeighbours)
{
    const EndCase &c = GetParam();
    WriteSettings(std::string("[Channel]\nvalue=") + c.stored + "\n");
    const RunResult result = Start({c.asked}).Finish(line_);
    line_.ReadFor(100ms);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(DecodeStream(line_.received), c.keys);
    EXPECT_EQ(BoxChannelAfter(std::stoi(c.stored), DecodeStream(line_.received)), std::stoi(c.asked));
    EXPECT_EQ(StoredChannel(), std::string(c.asked));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Boundaries, ChannelEnds, testing::Values(
    EndCase{"from_999_to_0_by_digits", "999", "0", {"Key0", "KeyEnter"}},
    EndCase{"from_0_to_999_by_digits", "0", "999", {"Key9", "Key9", "Key9", "KeyEnter"}},
    EndCase{"from_998_up_to_999", "998", "999", {"KeyChanUp"}},
    EndCase{"from_1_down_to_0", "1", "0", {"KeyChanDown"}}
), [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- the remembered channel against what has left ---------------------------

// The box holds XOFF from before the Enter is due until well after: the
// Enter cannot leave, and until it has, the remembered channel must not
// name the channel asked for (the box is not on it yet). Once XON lets the
// Enter out, the run stores its channel.
TEST_F(BoxEnd, ChannelIsStoredOnlyAfterTheEnterHasLeft)
{
    WriteSettings("[Channel]\nvalue=5\n");
    KovraProcess run = Start({"123"});
    ASSERT_TRUE(WaitForFrames(3)) << "the digits did not come";
    line_.WriteToPort({0x13});  // XOFF; the Enter is due 600 ms after the last digit
    const std::size_t heldAt = line_.received.size();

    // Kept well within the 2 s a held write waits before the run gives up.
    const auto releaseAt = Clock::now() + 1500ms;
    std::optional<std::string> storedWhileHeld;
    while (Clock::now() < releaseAt) {
        line_.ReadFor(20ms);
        storedWhileHeld = StoredChannel();
        if (storedWhileHeld == "123")
            break;
    }
    const std::size_t receivedWhileHeld = line_.received.size() - heldAt;
    line_.WriteToPort({0x11});  // XON
    const RunResult result = run.Finish(line_);
    line_.ReadFor(100ms);

    EXPECT_EQ(receivedWhileHeld, 0u) << "bytes left while the box held XOFF";
    EXPECT_NE(storedWhileHeld, "123") << "stored before the Enter had left";
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(DecodeStream(line_.received), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    EXPECT_EQ(StoredChannel(), "123");
}

// ---- a box that floods the line ---------------------------------------------

// A box that sends without pause for the whole tune (a broken box, a line
// looped back): what comes in is read and thrown away a bounded piece at a
// time, so the steps keep their turns and the tune ends by itself.
TEST_F(BoxEnd, FloodFromTheBoxDoesNotHoldTheDigitSteps)
{
    WriteSettings("[Channel]\nvalue=5\n");
    std::atomic<bool> flooding = true;
    std::atomic<std::size_t> flooded = 0;
    std::thread box([&] {
        // No XON or XOFF in it: the port's flow control would take those.
        const Bytes noise(4096, 0x55);
        const auto until = Clock::now() + 20s;
        while (flooding && Clock::now() < until) {
            const std::size_t n = line_.WriteSomeToPort(noise.data(), noise.size());
            flooded += n;
            if (n == 0)
                std::this_thread::yield();
        }
    });
    const auto start = Clock::now();
    KovraProcess run = Start({"123"});
    // The run ends itself within a couple of seconds; this bound only tells
    // a run held by the flood (which lasts 20 s) from one that was not.
    const RunResult result = run.Finish(line_, 30s);
    const auto took = Clock::now() - start;
    flooding = false;
    box.join();
    line_.ReadFor(100ms);

    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(took, 12s) << "the tune waited for the flood to stop";
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(DecodeStream(line_.received), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    EXPECT_EQ(StoredChannel(), "123");
    EXPECT_GT(flooded.load(), 100000u) << "the box hardly flooded the line";
}

}  // namespace
