// Several boxes on one machine: each has its own settings file, given with
// --config, and its own pseudo-terminal line. Runs for different boxes
// never wait on each other and never reach each other's line; two files
// that name one device wait their turn at the device and say so.
#include "kovraprocess.h"
#include "settingsfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

// A box: its settings file in the shared folder, and its line.
struct Box {
    std::string file;
    PtyLine line;
};

class SeveralBoxes : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(folder_.isValid());
    }

    // A settings file in the folder naming `device` as port 1.
    std::string WriteSettings(const std::string &name, const std::string &device, const char *channel = "1")
    {
        const std::string path = folder_.path().toStdString() + "/" + name;
        EXPECT_TRUE(WriteSettingsFile(path, {{1, device}}, "[Channel]\nvalue=" + std::string(channel) + "\n")) << path;
        return path;
    }
    std::unique_ptr<Box> MakeBox(const std::string &name, const char *channel = "1")
    {
        auto box = std::make_unique<Box>();
        box->file = WriteSettings(name, box->line.SlavePath(), channel);
        return box;
    }

    static std::optional<QString> Remembered(const std::string &file)
    {
        QSettings settings(QString::fromStdString(file), QSettings::IniFormat);
        const QVariant v = settings.value("Channel/value");
        return v.isValid() ? std::optional(v.toString()) : std::nullopt;
    }

    KovraProcess Start(const std::string &file, const std::string &channel)
    {
        // The order of the starts is the order of the requests.
        return KovraProcess(RunSpec{.args = {"--config", file, channel}, .stampAtStart = true},
                            home_.path().toStdString());
    }

    // Reads every line until each has `frames` frames, or 20 s (a hang).
    static void ReadLines(const std::vector<PtyLine *> &lines, std::size_t frames)
    {
        const auto deadline = Clock::now() + 20s;
        const auto done = [&] {
            return std::ranges::all_of(lines, [&](PtyLine *l) { return l->received.size() >= frames * 34; });
        };
        while (!done() && Clock::now() < deadline) {
            for (PtyLine *l : lines)
                l->ReadFor(2ms);
        }
    }

    // The default settings stay untouched when every run names its file.
    void ExpectDefaultSettingsUntouched() const
    {
        EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{});
    }

    QTemporaryDir home_;    // XDG_CONFIG_HOME and HOME of the runs
    QTemporaryDir folder_;  // where the boxes' settings files are
};

// Two recordings starting together on two tuners: both boxes tune at once,
// each with whole frames on its own line, and each file remembers its own.
TEST_F(SeveralBoxes, RequestsForTwoBoxesTuneBothAtOnce)
{
    const auto a = MakeBox("box-a.ini");
    const auto b = MakeBox("box-b.ini");
    KovraProcess runA = Start(a->file, "705");
    KovraProcess runB = Start(b->file, "123");
    ReadLines({&a->line, &b->line}, 4);
    const RunResult resultA = runA.Finish(a->line);
    const RunResult resultB = runB.Finish(b->line);

    EXPECT_EQ(resultA.exitStatus, 0) << resultA.err;
    EXPECT_EQ(resultB.exitStatus, 0) << resultB.err;
    EXPECT_EQ(DecodeStream(a->line.received), (Keys{"Key7", "Key0", "Key5", "KeyEnter"}));
    EXPECT_EQ(DecodeStream(b->line.received), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    // Neither waited for the other: each box got its first digit before the
    // other box got its Enter.
    ASSERT_EQ(a->line.received.size(), 4u * 34);
    ASSERT_EQ(b->line.received.size(), 4u * 34);
    EXPECT_LT(a->line.TimeOfByte(0), b->line.TimeOfByte(3 * 34));
    EXPECT_LT(b->line.TimeOfByte(0), a->line.TimeOfByte(3 * 34));
    // Neither says the device is held.
    EXPECT_EQ(MessageLines(resultA.err), std::vector<std::string>{}) << resultA.err;
    EXPECT_EQ(MessageLines(resultB.err), std::vector<std::string>{}) << resultB.err;

    EXPECT_EQ(Remembered(a->file), "705");
    EXPECT_EQ(Remembered(b->file), "123");
    // Each file's runs took turns on the file itself: nothing beside it.
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"box-a.ini", "box-b.ini"}));
    ExpectDefaultSettingsUntouched();
}

// Requests for two boxes in quick succession, in a mixed order: each box
// ends on the last request made for it, whatever came for the other, and
// none of one box's keys reach the other's line.
struct BurstCase {
    const char *label;
    const char *order;  // the boxes of the requests, in the order made
};

void PrintTo(const BurstCase &c, std::ostream *os)
{
    *os << c.label;
}

class InterleavedBursts : public SeveralBoxes, public testing::WithParamInterface<BurstCase> {};

TEST_P(InterleavedBursts, EachBoxEndsOnItsOwnLastRequest)
{
    // Disjoint digits: a key on the wrong line is seen at once.
    const std::map<char, std::vector<std::string>> channels = {{'A', {"123", "312"}}, {'B', {"456", "645"}}};
    const std::map<char, std::set<std::string>> ownKeys = {
        {'A', {"Key1", "Key2", "Key3", "KeyEnter"}}, {'B', {"Key4", "Key5", "Key6", "KeyEnter"}}};
    std::map<char, std::unique_ptr<Box>> boxes;
    boxes['A'] = MakeBox("a.ini", "50");
    boxes['B'] = MakeBox("b.ini", "50");

    std::map<char, std::size_t> made;
    std::vector<KovraProcess> runs;
    for (const char *c = GetParam().order; *c; ++c)
        runs.push_back(Start(boxes[*c]->file, channels.at(*c)[made[*c]++]));
    std::vector<RunResult> results;
    for (KovraProcess &run : runs)
        results.push_back(run.Finish(boxes['A']->line));  // B's line is read below
    for (auto &[name, box] : boxes)
        box->line.ReadFor(200ms);

    for (const RunResult &r : results) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    }
    for (auto &[name, box] : boxes) {
        const Keys keys = DecodeStream(box->line.received);
        for (const std::string &key : keys)
            EXPECT_TRUE(ownKeys.at(name).contains(key)) << name << ": " << testing::PrintToString(keys);
        const int last = std::stoi(channels.at(name).back());
        EXPECT_EQ(BoxChannelAfter(50, keys), last) << name << ": " << testing::PrintToString(keys);
        EXPECT_EQ(Remembered(box->file), QString::number(last)) << name;
    }
    ExpectDefaultSettingsUntouched();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Orders, InterleavedBursts, testing::Values(
    BurstCase{"alternating", "ABAB"},
    BurstCase{"nested", "ABBA"},
    BurstCase{"one_then_other", "AABB"}),
    [](const testing::TestParamInfo<BurstCase> &info) { return std::string(info.param.label); });
// clang-format on

// Two settings files naming one device: the second run waits for the
// first, then tunes, and says which other file holds the device.
TEST_F(SeveralBoxes, TwoFilesNamingOneDeviceTakeTurnsAndNameEachOther)
{
    PtyLine line;
    const std::string first = WriteSettings("first.ini", line.SlavePath());
    const std::string second = WriteSettings("second.ini", line.SlavePath());
    KovraProcess runFirst = Start(first, "705");
    ReadLines({&line}, 1);  // the first run holds the device now
    ASSERT_EQ(line.received.size(), 34u) << "the first run did not start sending";
    KovraProcess runSecond = Start(second, "123");
    const int firstPid = runFirst.Pid();
    const RunResult resultFirst = runFirst.Finish(line);
    const RunResult resultSecond = runSecond.Finish(line);
    line.ReadFor(100ms);

    EXPECT_EQ(resultFirst.exitStatus, 0) << resultFirst.err;
    EXPECT_EQ(resultSecond.exitStatus, 0) << resultSecond.err;
    EXPECT_EQ(DecodeStream(line.received),
              (Keys{"Key7", "Key0", "Key5", "KeyEnter", "Key1", "Key2", "Key3", "KeyEnter"}));
    EXPECT_EQ(Remembered(first), "705");
    EXPECT_EQ(Remembered(second), "123");

    const std::vector<std::string> messages = MessageLines(resultSecond.err);
    ASSERT_EQ(messages.size(), 2u) << resultSecond.err;
    EXPECT_EQ(messages[0], "kovra: " + line.SlavePath() + " (port 1) is in use by kovra for settings file " + first
                               + " (pid " + std::to_string(firstPid) + "); waiting for it");
    EXPECT_EQ(messages[1], "kovra: settings files " + second + " and " + first
                               + " name the same device; give each box its own");
    // When no logger takes the run's line, it is on standard error: it names
    // both files too.
    if (const std::string logged = LogLineOnStderr(resultSecond.err); !logged.empty()) {
        EXPECT_NE(logged.find(" settings=\"" + second + "\" holder=\"" + first + "\""), std::string::npos)
            << logged;
    }
    EXPECT_EQ(MessageLines(resultFirst.err), std::vector<std::string>{}) << resultFirst.err;
}

// A settings file that cannot be used: one line naming it and the cause,
// status 2, nothing sent, nothing created, the default settings untouched.
struct BadConfigCase {
    const char *label;
    std::vector<std::string> args;  // "@" starts a path in the test's folder
    std::string message;            // "@" as in args
    bool unwritableFolder = false;  // "@/locked" is a folder nobody may write
};

void PrintTo(const BadConfigCase &c, std::ostream *os)
{
    *os << c.label;
}

class BadConfig : public SeveralBoxes, public testing::WithParamInterface<BadConfigCase> {};

TEST_P(BadConfig, IsRefusedInOneLineAndNothingIsTouched)
{
    const BadConfigCase &c = GetParam();
    PtyLine line;
    const std::string folder = folder_.path().toStdString();
    ASSERT_TRUE(QDir(folder_.path()).mkdir("a-folder"));
    const auto expand = [&](std::string text) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, folder);
        return text;
    };
    RunSpec spec;
    for (const std::string &arg : c.args)
        spec.args.push_back(expand(arg));
    if (c.unwritableFolder) {
        ASSERT_TRUE(QDir(folder_.path()).mkdir("locked"));
        ASSERT_EQ(::chmod((folder + "/locked").c_str(), 0555), 0);
        if (::geteuid() == 0) {
            // Root may write anywhere: the run is nobody's, who must reach the folder.
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            // Nobody must reach the folder; the program nobody runs is a
            // copy of its own (asNobody), wherever the tree is.
            for (QString up = QFileInfo(folder_.path()).path(); up != "/"; up = QFileInfo(up).path()) {
                struct stat st{};
                if (::stat(up.toLocal8Bit().constData(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
                    GTEST_SKIP() << up.toStdString() << " is closed to other users, so a run as nobody"
                                 << " cannot show a folder that only root could write";
            }
            if (const std::string why = WhyNobodyCannotRun(); !why.empty())
                GTEST_SKIP() << why;
            spec.asNobody = true;
        }
    }
    const QStringList before = QDir(folder_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const RunResult result = RunKovra(spec, home_.path().toStdString(), line);
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_EQ(MessageLines(result.err), std::vector<std::string>{expand(c.message)}) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(line.received.size(), 0u);
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    ExpectDefaultSettingsUntouched();
    ::chmod((folder + "/locked").c_str(), 0755);
}

const std::string kUsage = " (kovra --help shows the usage)";
const std::string kNothing = "; nothing opened or sent";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, BadConfig, testing::Values(
    BadConfigCase{"no_value", {"--config"}, "kovra: option '--config' needs a settings file" + kUsage},
    BadConfigCase{"short_no_value", {"5", "-c"}, "kovra: option '-c' needs a settings file" + kUsage},
    BadConfigCase{"empty_value", {"--config=", "5"}, "kovra: option '--config' needs a settings file" + kUsage},
    BadConfigCase{"empty_argument", {"-c", "", "5"}, "kovra: option '--config' needs a settings file" + kUsage},
    BadConfigCase{"missing_folder", {"--config", "@/none/box.ini", "5"},
                  "kovra: cannot use settings file @/none/box.ini: its folder @/none does not exist" + kNothing},
    BadConfigCase{"missing_folder_keypad", {"-c", "@/none/box.ini"},
                  "kovra: cannot use settings file @/none/box.ini: its folder @/none does not exist" + kNothing},
    BadConfigCase{"missing_folder_ports", {"--ports", "--config=@/none/box.ini"},
                  "kovra: cannot use settings file @/none/box.ini: its folder @/none does not exist" + kNothing},
    BadConfigCase{"a_folder", {"-c@/a-folder", "5"},
                  "kovra: cannot use settings file @/a-folder: it is a folder" + kNothing},
    BadConfigCase{"not_a_regular_file", {"--config", "/dev/null", "5"},
                  "kovra: cannot use settings file /dev/null: it is not a regular file" + kNothing},
    BadConfigCase{"unwritable_folder", {"--config", "@/locked/box.ini", "5"},
                  "kovra: cannot use settings file @/locked/box.ini: it does not exist and its folder @/locked"
                  " cannot be written (Permission denied)" + kNothing, true}),
    [](const testing::TestParamInfo<BadConfigCase> &info) { return std::string(info.param.label); });
// clang-format on

// `--ports` lists the ports of the file given, and names it.
TEST_F(SeveralBoxes, PortsNamesTheFileGiven)
{
    PtyLine line;
    const std::string file = WriteSettings("box.ini", line.SlavePath());
    const RunResult result = RunKovra(RunSpec{.args = {"-c", file, "--ports"}}, home_.path().toStdString(), line);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Settings file: " + file + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(line.SlavePath()), std::string::npos) << result.out;
    EXPECT_EQ(line.received.size(), 0u);
    ExpectDefaultSettingsUntouched();
}

// Every name of one file is the same box: a link to it shares its
// remembered channel, and stays a link; nothing is made beside either.
TEST_F(SeveralBoxes, LinkToAFileIsTheSameBox)
{
    const auto box = MakeBox("box.ini", "5");
    const std::string link = folder_.path().toStdString() + "/link.ini";
    ASSERT_EQ(::symlink(box->file.c_str(), link.c_str()), 0);

    RunSpec byLink{.args = {"--config", link, "6"}};
    const RunResult first = RunKovra(byLink, home_.path().toStdString(), box->line);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    // The neighbour rule saw the file's channel: one channel-up.
    EXPECT_EQ(DecodeStream(box->line.received), Keys{"KeyChanUp"});
    EXPECT_EQ(Remembered(box->file), "6");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(link)).isSymLink());
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"box.ini", "link.ini"}));
}

}  // namespace
