// boxsim as a client sees it: start it, write frames into its slave, read
// its report lines.
#include "framedecoder.h"
#include "kovraprocess.h"
#include "procstat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace kovra::test;

namespace {

using namespace std::chrono_literals;

// boxsim started with `args`; its report lines are its standard output.
KovraProcess StartBoxSim(std::vector<std::string> args)
{
    return KovraProcess(RunSpec{.args = std::move(args), .program = KOVRA_BOXSIM}, {});
}

// Exit status once it ends by itself, -1 if it has not within 10 s.
int ExitStatus(KovraProcess &box)
{
    return box.Finish(10s).exitStatus;
}

// A client of the box: the slave side, raw, as kovra would open it.
class Client {
public:
    explicit Client(const std::string &path)
    {
        // O_NOCTTY keeps the slave from becoming the test's controlling terminal. A failed open
        // leaves fd_ negative, which Ok reports and the destructor skips.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            // Raw mode makes the line discipline pass every frame byte unchanged, so bytes such as
            // 0x0D or 0x11 are neither translated nor taken as flow control.
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    void Send(const std::vector<uint8_t> &bytes) const
    {
        // A short write fails the test. ASSERT in a void helper only returns from Send, so the
        // caller carries on.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Each key is one whole frame from framedecoder's builder, the same frame the decoder tests
    // check byte for byte.
    void Key(uint8_t code) const { Send(framedecoder::MakeFrame(code)); }

private:
    int fd_ = -1;
};

// Splits on whitespace; a run of blanks gives no empty field.
std::vector<std::string> Fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

// "key <burst_ms> <run_ms> <name> <channel> <digits>" without the times.
std::string KeyOf(const std::string &line)
{
    const auto f = Fields(line);
    // Any line that is not a six-field key line becomes a text that no expectation can equal, so
    // the failing EXPECT prints the whole line.
    if (f.size() != 6 || f[0] != "key")
        return "not a key line: " + line;
    // For example "key 0.0 12.5 Key1 5 1" gives "Key1 5 1", which is name, channel and pending
    // digits.
    return f[3] + " " + f[4] + " " + f[5];
}

}  // namespace

TEST(BoxSim, TunesByDigitsEnterAndSteps)
{
    KovraProcess box = StartBoxSim({"--channel", "5"});
    // The first line is the slave's path, and rfind from 0 tests that it begins with /dev/pts/.
    const std::string path = box.NextOutputLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Client client(path);
    ASSERT_TRUE(client.Ok());

    client.Key(0x01);
    // Digits only gather. The channel stays 5 while the last field grows from 1 to 12 to 123.
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "Key1 5 1");
    client.Key(0x02);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "Key2 5 12");
    client.Key(0x03);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "Key3 5 123");
    client.Key(0x11);
    // Enter tunes the gathered 123 and clears the digits, shown as "-".
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyEnter 123 -");
    client.Key(0x0B);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanUp 124 -");
    client.Key(0x0C);
    // Both frames are written before either report is read, and the reports still come in order:
    // 123, then 122.
    client.Key(0x0C);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanDown 123 -");
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanDown 122 -");
    client.Key(0x00);
    client.Key(0x00);
    client.Key(0x07);
    client.Key(0x11);
    // Skips the three digit lines. Then Enter after 0, 0, 7 tunes 7, because leading zeros add
    // nothing.
    box.NextOutputLine();
    box.NextOutputLine();
    box.NextOutputLine();
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyEnter 7 -");
    client.Key(0x11);  // Enter with no digits keeps the channel
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyEnter 7 -");

    ::kill(box.Pid(), SIGTERM);
    // After SIGTERM the last line names the channel, and the exit status is 0.
    EXPECT_EQ(box.NextOutputLine(), "end 7");
    EXPECT_EQ(ExitStatus(box), 0);
}

// Keys that reached the line before an ending signal are read first (a
// program may send its keys, end, and be followed by the signal at once):
// here both wait for the box while it is stopped.
TEST(BoxSim, ReadsWhatReachedTheLineBeforeAnEndingSignal)
{
    KovraProcess box = StartBoxSim({"--channel", "5"});
    const std::string path = box.NextOutputLine();
    Client client(path);
    ASSERT_TRUE(client.Ok());
    // While the box is stopped it cannot read the key before the signal arrives, which fixes the
    // order this test needs.
    ASSERT_EQ(::kill(box.Pid(), SIGSTOP), 0);
    const auto state = [&] {
        const std::vector<std::string> fields = ProcStatFields(box.Pid());
        return fields.empty() ? std::string("gone") : fields[0];
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The first stat field is the process state, and T means stopped. kill can return before the
    // stop has taken effect, hence the wait.
    while (state() != "T" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state(), "T") << "boxsim did not stop: the key could be read before the signal came";
    client.Key(0x0B);
    // SIGTERM is pending before SIGCONT lets the box run, so on waking both the signal and the key
    // are there. The key must still be reported (channel 5 to 6) before the end line.
    ASSERT_EQ(::kill(box.Pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(box.Pid(), SIGCONT), 0);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanUp 6 -");
    EXPECT_EQ(box.NextOutputLine(), "end 6");
    EXPECT_EQ(ExitStatus(box), 0);
}

TEST(BoxSim, ReportsBadInputAndKeepsGoing)
{
    KovraProcess box = StartBoxSim({});
    Client client(box.NextOutputLine());
    ASSERT_TRUE(client.Ok());

    std::vector<uint8_t> badCheck = framedecoder::MakeFrame(0x05);
    // Flipping every bit of byte 31, the check's low byte, keeps the frame whole but makes its
    // check wrong.
    badCheck[31] ^= 0xFF;
    client.Send({0xde, 0xad});
    client.Send(badCheck);
    client.Key(0x05);

    // The two stray bytes come first, as one error line whose last field is the last stray byte in
    // hex.
    const auto stray = Fields(box.NextOutputLine());
    ASSERT_GE(stray.size(), 4u);
    EXPECT_EQ(stray[0], "error");
    EXPECT_EQ(stray.back(), "ad");
    const std::string check = box.NextOutputLine();
    EXPECT_EQ(check.rfind("error ", 0), 0u) << check;
    EXPECT_NE(check.find("does not match"), std::string::npos) << check;
    // The good frame still decodes after both errors. With no --channel the box starts on 1, and 5
    // waits as a pending digit.
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "Key5 1 5");

    // An unfinished frame is reported once the line goes quiet.
    const auto frame = framedecoder::MakeFrame(0x05);
    // After 12 of the 34 bytes the line goes quiet, and the box reports the cut frame by itself.
    client.Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 12));
    const std::string cut = box.NextOutputLine();
    EXPECT_NE(cut.find("12 of 34"), std::string::npos) << cut;
}

TEST(BoxSim, LineSurvivesClientsComingAndGoing)
{
    KovraProcess box = StartBoxSim({});
    const std::string path = box.NextOutputLine();
    {
        // Each client opens the slave and closes it again, yet the channel goes from 1 to 2 to 3
        // across both.
        Client first(path);
        first.Key(0x0B);
    }
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanUp 2 -");
    {
        Client second(path);
        second.Key(0x0B);
    }
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanUp 3 -");
}

TEST(BoxSim, TimesCountFromTheBurstsFirstFrame)
{
    KovraProcess box = StartBoxSim({"--burst-gap", "1000"});
    Client client(box.NextOutputLine());
    client.Key(0x01);
    std::this_thread::sleep_for(300ms);
    client.Key(0x02);
    // 300 ms lies within the 1000 ms burst gap, but 1500 ms is past it, so Key3 starts a new
    // burst.
    std::this_thread::sleep_for(1500ms);  // a new burst
    client.Key(0x03);

    const auto first = Fields(box.NextOutputLine());
    const auto second = Fields(box.NextOutputLine());
    const auto third = Fields(box.NextOutputLine());
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(second.size(), 6u);
    ASSERT_EQ(third.size(), 6u);
    // Field 1 counts from the burst's first frame and field 2 from the start of the run. The
    // bounds 290 and 1790 leave 10 ms of slack below the 300 and 300+1500 ms slept.
    EXPECT_EQ(first[1], "0.0");
    EXPECT_GE(std::stod(second[1]), 290.0);
    EXPECT_EQ(third[1], "0.0");
    EXPECT_GE(std::stod(third[2]) - std::stod(first[2]), 1790.0);
}

TEST(BoxSim, ExitsAfterIdleOnceInputArrived)
{
    KovraProcess box = StartBoxSim({"--exit-after-idle", "300", "--channel", "40"});
    Client client(box.NextOutputLine());
    // 600 ms is twice the idle limit. The box must still be there to read the key, because the
    // idle count starts only with the first input.
    std::this_thread::sleep_for(600ms);  // no input yet: still running
    client.Key(0x0C);
    EXPECT_EQ(KeyOf(box.NextOutputLine()), "KeyChanDown 39 -");
    EXPECT_EQ(box.NextOutputLine(), "end 39");
    EXPECT_EQ(ExitStatus(box), 0);
}

TEST(BoxSim, RejectsBadArguments)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--channel"}, {"--channel", "x"}, {"--exit-after-idle", "-5"}, {"--bogus"}}) {
        KovraProcess box = StartBoxSim(args);
        // Each bad argument list (missing value, non-number, negative, unknown option) prints no
        // line and exits with status 2.
        EXPECT_EQ(box.NextOutputLine(), "");
        EXPECT_EQ(ExitStatus(box), 2);
    }
}
