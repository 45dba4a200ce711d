// A box is its settings file, however users keep it: every name of one file
// (hard and symbolic links, the default path, --config, a bind mount) is one
// box with one order of requests; two files are two boxes whatever their
// names; saves leave the file what it was, whoever runs; other users cannot
// steer a box's order; a kill at any moment leaves a file that reads.
// Whole runs of the built kovra against pseudo-terminals.
#include "kovraprocess.h"
#include "privatemounts.h"
#include "settingsfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kUnknown[] = "-32768 unknown";

class BoxIdentity : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    std::string Home() const { return home_.path().toStdString(); }

    // A settings file at `path` naming `line` as port 1, remembering `channel`.
    static void WriteBox(const std::string &path, const PtyLine &line, const char *channel = "5")
    {
        ASSERT_TRUE(WriteSettingsFile(path, {{1, line.SlavePath()}}, std::string("[Channel]\nvalue=") + channel + "\n"))
            << path;
    }

    // What the file at `path` remembers, as any reader sees it; "?" when
    // QSettings cannot read it.
    static std::string Stored(const std::string &path)
    {
        QSettings settings(QFile::decodeName(QByteArray::fromStdString(path)), QSettings::IniFormat);
        if (settings.status() != QSettings::NoError)
            return "?";
        return settings.value("Channel/value", "1").toString().toStdString();
    }

    // One run per spec, started one right after the other, read until all end.
    std::vector<RunResult> RunTogether(const std::vector<RunSpec> &specs, PtyLine &line)
    {
        std::vector<KovraProcess> processes;
        for (const RunSpec &spec : specs)
            processes.push_back(KovraProcess(spec, Home()));
        std::vector<RunResult> results;
        for (KovraProcess &process : processes)
            results.push_back(process.Finish(line, 40s));
        line.ReadFor(100ms);
        return results;
    }

    // For runs as nobody: the folder and the line must be theirs to use.
    // False (with `why`) when a folder above is closed to other users.
    bool OpenToNobody(const PtyLine &line, std::string &why)
    {
        for (QString up = QFileInfo(home_.path()).path(); up != "/"; up = QFileInfo(up).path()) {
            struct stat st {};
            if (::stat(QFile::encodeName(up).constData(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
                why = up.toStdString() + " is closed to other users, so no run as nobody can reach the box's file";
                return false;
            }
        }
        return ::chmod(QFile::encodeName(home_.path()).constData(), 0755) == 0
               && ::chmod(line.SlavePath().c_str(), 0666) == 0;
    }

    QTemporaryDir home_;
};

std::string Stamp(std::uint64_t stamp)
{
    return RequestStamp(stamp);
}

// ---- every name of one file is one box -------------------------------------

struct NamesCase {
    const char *label;
    bool needsMounts;
    // Makes the names in `home` for the file holding `content`: fills `args`
    // with the --config arguments of each name ({} for the default file).
    void (*make)(const std::string &home, const std::string &content, std::vector<std::vector<std::string>> &args);
};

void PrintTo(const NamesCase &c, std::ostream *os)
{
    *os << c.label;
}

void WriteText(const std::string &path, const std::string &content)
{
    QFile f(QFile::decodeName(QByteArray::fromStdString(path)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
    f.write(content.data(), qint64(content.size()));
}

// A table's fixture; rows with needsMounts get a private mount namespace,
// or are skipped saying why.
template <class Case>
class BoxIdentityTable : public BoxIdentity, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        BoxIdentity::SetUp();
        std::string why;
        if (this->GetParam().needsMounts && !EnterPrivateMountNamespace(why))
            GTEST_SKIP() << why;
    }
};

using OneFileManyNames = BoxIdentityTable<NamesCase>;

// A request by one name, then the neighbour by another: the second run
// starts from what the first left. Then requests by alternating names at
// stamps 1 ms apart, started at once: the box ends on the last, and every
// name reads the box's channel.
TEST_P(OneFileManyNames, IsOneBoxWithOneOrder)
{
    PtyLine line;
    std::vector<std::vector<std::string>> names;
    const std::string content =
        "[Ports]\n1=" + line.SlavePath() + "\n\n[Channel]\nvalue=5\n";
    GetParam().make(Home(), content, names);
    if (HasFatalFailure())
        return;
    ASSERT_GE(names.size(), 2u);
    const auto run = [&](const std::vector<std::string> &name, const std::string &channel, std::uint64_t stamp) {
        RunSpec spec{.args = name, .env = {Stamp(stamp)}};
        spec.args.push_back(channel);
        return spec;
    };

    std::uint64_t now = requeststamp::MonotonicNow();
    ASSERT_EQ(RunTogether({run(names[0], "100", now)}, line)[0].exitStatus, 0);
    const RunResult second = RunTogether({run(names[1], "101", now + 1000000)}, line)[0];
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(BoxChannelAfter(5, DecodeStream(line.received)), 101);
    EXPECT_EQ(DecodeStream(line.received).back(), "KeyChanUp") << "the second name saw the first's channel";

    now = requeststamp::MonotonicNow();
    std::vector<RunSpec> burst;
    const std::vector<std::string> channels = {"300", "6", "250", "7", "420"};
    for (std::size_t i = 0; i < channels.size(); ++i)
        burst.push_back(run(names[i % names.size()], channels[i], now + i * 1000000));
    const auto results = RunTogether(burst, line);
    for (const RunResult &r : results)
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(BoxChannelAfter(5, DecodeStream(line.received)), 420) << testing::PrintToString(DecodeStream(line.received));
    for (const auto &name : names) {
        const std::string path = name.empty() ? Home() + "/KOVRA.ini" : name[1];
        EXPECT_EQ(Stored(path), "420") << path;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, OneFileManyNames, testing::Values(
    NamesCase{"hard_links", false, [](const std::string &home, const std::string &content, auto &args) {
        WriteText(home + "/a.ini", content);
        ASSERT_EQ(::link((home + "/a.ini").c_str(), (home + "/b.ini").c_str()), 0);
        args = {{"--config", home + "/a.ini"}, {"--config", home + "/b.ini"}};
    }},
    NamesCase{"default_file_is_a_link", false, [](const std::string &home, const std::string &content, auto &args) {
        ASSERT_EQ(::mkdir((home + "/dotfiles").c_str(), 0700), 0);
        WriteText(home + "/dotfiles/kovra.ini", content);
        ASSERT_EQ(::symlink((home + "/dotfiles/kovra.ini").c_str(), (home + "/KOVRA.ini").c_str()), 0);
        args = {{}, {"--config", home + "/dotfiles/kovra.ini"}};
    }},
    NamesCase{"relative_and_absolute", false, [](const std::string &home, const std::string &content, auto &args) {
        WriteText(home + "/box.ini", content);
        args = {{"--config", home + "/box.ini"}, {"--config", home + "/./sub/../box.ini"}};
        ASSERT_EQ(::mkdir((home + "/sub").c_str(), 0700), 0);
    }},
    NamesCase{"bind_mount", true, [](const std::string &home, const std::string &content, auto &args) {
        WriteText(home + "/box.ini", content);
        ASSERT_EQ(::mkdir((home + "/container").c_str(), 0700), 0);
        WriteText(home + "/container/KOVRA.ini", "");
        ASSERT_EQ(::mount((home + "/box.ini").c_str(), (home + "/container/KOVRA.ini").c_str(), nullptr, MS_BIND,
                          nullptr), 0) << std::strerror(errno);
        args = {{"--config", home + "/box.ini"}, {"--config", home + "/container/KOVRA.ini"}};
    }}
), [](const testing::TestParamInfo<NamesCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- two files are two boxes, whatever their names -----------------------------

TEST_F(BoxIdentity, NamesThatDifferOnlyInTheirEndAreThreeBoxes)
{
    PtyLine tvIni, tv, tvUpper;
    const std::vector<std::pair<std::string, PtyLine *>> boxes = {
        {Home() + "/tv.ini", &tvIni}, {Home() + "/tv", &tv}, {Home() + "/tv.INI", &tvUpper}};
    for (const auto &[file, line] : boxes)
        WriteBox(file, *line, "5");
    const std::uint64_t now = requeststamp::MonotonicNow();
    std::vector<KovraProcess> runs;
    const std::vector<std::string> channels = {"123", "456", "789"};
    for (std::size_t i = 0; i < boxes.size(); ++i)
        runs.push_back(KovraProcess(
            RunSpec{.args = {"--config", boxes[i].first, channels[i]}, .env = {Stamp(now + i * 1000000)}}, Home()));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const RunResult result = runs[i].Finish(*boxes[i].second, 40s);
        boxes[i].second->ReadFor(100ms);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("superseded"), std::string::npos) << boxes[i].first << ": " << result.err;
        EXPECT_EQ(BoxChannelAfter(5, DecodeStream(boxes[i].second->received)), std::stoi(channels[i])) << boxes[i].first;
        EXPECT_EQ(Stored(boxes[i].first), channels[i]);
    }
}

// ---- saves leave the file what it was ------------------------------------------

struct OwnedCase {
    const char *label;
    mode_t mode;
    bool userTunesNext;  // a user's own file they may write
};

void PrintTo(const OwnedCase &c, std::ostream *os)
{
    *os << c.label;
}

class RootOnAUsersFile : public BoxIdentity, public testing::WithParamInterface<OwnedCase> {};

// `sudo kovra --config FILE 6` on a user's file: afterwards the file is as
// the user had it, nothing else is made, and the user's next run tunes.
TEST_P(RootOnAUsersFile, LeavesItTheUsers)
{
    const OwnedCase &c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the run of another user's file is root's";
    PtyLine line;
    std::string why;
    if (!OpenToNobody(line, why))
        GTEST_SKIP() << why;
    const std::string file = Home() + "/box.ini";
    WriteBox(file, line, "5");
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const RunResult root = RunTogether({RunSpec{.args = {"--config", file, "6"}, .stampAtStart = true}}, line)[0];
    EXPECT_EQ(root.exitStatus, 0) << root.err;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Stored(file), "6");
    EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"box.ini"});

    if (c.userTunesNext) {
        const RunResult user =
            RunTogether({RunSpec{.args = {"--config", file, "7"}, .stampAtStart = true, .asNobody = true}}, line)[0];
        EXPECT_EQ(user.exitStatus, 0) << user.err;
        EXPECT_EQ(BoxChannelAfter(5, DecodeStream(line.received)), 7);
        EXPECT_EQ(Stored(file), "7");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RootOnAUsersFile,
                         testing::Values(OwnedCase{"mode_0644", 0644, true}, OwnedCase{"mode_0444", 0444, false},
                                         OwnedCase{"mode_0600", 0600, true}),
                         [](const testing::TestParamInfo<OwnedCase> &info) { return std::string(info.param.label); });

// A name that is not UTF-8 is the file of those very bytes.
TEST_F(BoxIdentity, NameThatIsNotUtf8IsUsedAsGiven)
{
    PtyLine line;
    const std::string file = Home() + "/box\xe9.ini";
    WriteBox(file, line, "5");
    const RunResult result = RunTogether({RunSpec{.args = {"--config", file, "123"}}}, line)[0];
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(DecodeStream(line.received), (Keys{"Key1", "Key2", "Key3", "KeyEnter"}));
    std::string content;
    {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        content.assign(buffer, std::size_t(std::max<ssize_t>(n, 0)));
    }
    EXPECT_NE(content.find("[Channel]\nvalue=123\n"), std::string::npos) << content;
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Home()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1) << "no second file of a mangled name";
}

// SIGKILL at any moment of a tune: the file always reads, as the old
// channel, the new one, or unknown.
TEST_F(BoxIdentity, KillAtAnyMomentLeavesAFileThatReads)
{
    PtyLine line;
    const std::string file = Home() + "/box.ini";
    WriteBox(file, line, "5");
    std::mt19937 random(2512);
    std::string before = "5";
    for (int i = 0; i < 30; ++i) {
        // Neighbours now and then, so that single-key tunes are cut too.
        const std::string channel = std::to_string(i % 3 == 0 && before != kUnknown ? std::stoi(before) + 1 : 100 + i);
        KovraProcess run(RunSpec{.args = {"--config", file, channel}, .stampAtStart = true}, Home());
        ASSERT_GT(run.Pid(), 0) << run.StartError();
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2200)(random));
        const auto until = Clock::now() + delay;
        while (Clock::now() < until)
            line.ReadFor(5ms);
        ::kill(run.Pid(), SIGKILL);
        (void)run.Finish(line);
        const std::string after = Stored(file);
        EXPECT_TRUE(after == before || after == channel || after == kUnknown)
            << "round " << i << " after " << delay.count() << " ms: '" << after << "' (was '" << before << "', asked "
            << channel << ")";
        before = after;
    }
}

// ---- other users cannot steer a box ---------------------------------------------

// What another user put beside a box in a shared folder (a turns folder of
// an earlier version, with a ticket from the far future, or a link to a
// folder of theirs) is never looked at: root's request tunes, and nothing
// of theirs is changed or written into.
TEST_F(BoxIdentity, WhatAnotherUserPutBesideTheFileIsNotLookedAt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the other user's folder is made as another user";
    PtyLine line;
    ASSERT_EQ(::chmod(QFile::encodeName(home_.path()).constData(), 01777), 0);
    const std::string theirs = Home() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string turns = Home() + "/box.turns";
    ASSERT_EQ(::mkdir(turns.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(turns.c_str(), 0777), 0);
    WriteText(turns + "/request-99999999999999999999-1", "");
    WriteText(turns + "/served", "boot 99999999999999999999 1\n");
    ASSERT_EQ(::chown(turns.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), (Home() + "/tv.turns").c_str()), 0);
    const std::string box = Home() + "/box.ini", tv = Home() + "/tv.ini";
    WriteBox(box, line, "5");
    WriteBox(tv, line, "5");

    for (const std::string &file : {box, tv}) {
        const RunResult result = RunTogether({RunSpec{.args = {"--config", file, "123"}, .stampAtStart = true}}, line)[0];
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err.find("superseded"), std::string::npos) << result.err;
        EXPECT_EQ(Stored(file), "123");
    }
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "their folder's mode is theirs";
    EXPECT_TRUE(QDir(QString::fromStdString(theirs)).isEmpty()) << "nothing written into their folder";
}

// A user who may only read the file holds read locks over all of it, for
// good: runs neither wait for them nor take them for requests.
TEST_F(BoxIdentity, ReadLocksOfAnotherUserNeitherHoldNorSteerTheBox)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the locks are another user's";
    PtyLine line;
    const std::string file = Home() + "/box.ini";
    WriteBox(file, line, "5");
    ASSERT_EQ(::chmod(QFile::encodeName(home_.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        char ok = 'n';
        if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;  // from 0 to the end: values, turn, tickets
            if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0)
                ok = 'y';
        }
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, 'y') << "the other user could not lock the file";

    const auto start = Clock::now();
    const RunResult result = RunTogether({RunSpec{.args = {"--config", file, "123"}, .stampAtStart = true}}, line)[0];
    const auto took = Clock::now() - start;
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err.find("superseded"), std::string::npos) << result.err;
    EXPECT_EQ(BoxChannelAfter(5, DecodeStream(line.received)), 123);
    EXPECT_EQ(Stored(file), "123");
    EXPECT_LT(took, 15s) << "waited for the turn a reader held";
}

// A full disk where the file would have to grow into another block: the run
// fails before its first key, naming the settings file, not the port.
TEST_F(BoxIdentity, FullDiskWithoutRoomForTheFileFailsBeforeTheFirstKey)
{
    std::string why;
    if (!EnterPrivateMountNamespace(why))
        GTEST_SKIP() << why;
    PtyLine line;
    const std::string dir = Home() + "/full";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mount("none", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    const std::string file = dir + "/box.ini";
    std::string content = "[Ports]\n1=" + line.SlavePath() + "\n\n[Channel]\nvalue=5\n";
    while (content.size() < 4096 - 2)
        content += content.size() % 64 == 0 ? "\n" : ";";
    content += "\n\n";
    content.resize(4096);  // one whole page: any more needs another
    content.back() = '\n';
    WriteText(file, content);
    {
        QFile fill(QString::fromStdString(dir + "/fill"));
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        while (fill.write(QByteArray(4096, 'x')) > 0 && fill.flush()) {
        }
    }
    const RunResult result = RunTogether({RunSpec{.args = {"--config", file, "123"}, .stampAtStart = true}}, line)[0];
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.err.find("Error 8030: cannot write settings file " + file + ": No space left on device"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("port 1 is not open"), std::string::npos) << result.err;
    EXPECT_EQ(DecodeStream(line.received), Keys{});
    EXPECT_EQ(Stored(file), "5") << "the file reads as before";
}

// A run that cannot order its request still marks the channel unknown before
// its first key: killed after it, the file must not name the old channel.
TEST_F(BoxIdentity, UnorderedRunKilledAfterItsFirstKeyLeavesTheChannelUnknown)
{
    std::string why;
    if (!EnterPrivateMountNamespace(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(::mount("/dev/null", "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    PtyLine line;
    const std::string file = Home() + "/box.ini";
    WriteBox(file, line, "5");
    KovraProcess run(RunSpec{.args = {"--config", file, "123"}, .stampAtStart = true}, Home());
    ASSERT_GT(run.Pid(), 0) << run.StartError();
    const auto deadline = Clock::now() + 10s;
    while (line.received.size() < 34 && Clock::now() < deadline)
        line.ReadFor(5ms);
    ASSERT_GE(line.received.size(), 34u) << "no key came";
    ::kill(run.Pid(), SIGKILL);
    const RunResult killed = run.Finish(line);
    EXPECT_NE(killed.err.find("cannot order"), std::string::npos) << killed.err;
    EXPECT_EQ(Stored(file), kUnknown);
}

// ---- files kept where a run cannot make anything beside them -------------------

struct PlaceCase {
    const char *label;
    bool needsMounts;
    bool asNobody;
    // Prepares the folder `dir` holding the box's file; shell-free.
    bool (*prepare)(const std::string &dir, const std::string &file, std::string &why);
    bool ordered;  // the runs can order their requests
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.label;
}

using Place = BoxIdentityTable<PlaceCase>;

// A request made earlier that starts late never tunes after the newer one,
// unless the run said it could not order them; the file names the box's
// channel either way.
TEST_P(Place, LateOlderRequestNeverTunesAfterTheNewerUnsaid)
{
    const PlaceCase &c = GetParam();
    PtyLine line;
    const std::string dir = Home() + "/boxes";
    const std::string file = dir + "/box.ini";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteBox(file, line, "5");
    const bool nobody = c.asNobody && ::geteuid() == 0;
    if (nobody) {
        std::string why;
        if (!OpenToNobody(line, why))
            GTEST_SKIP() << why;
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
    std::string why;
    ASSERT_TRUE(c.prepare(dir, file, why)) << why;

    const std::uint64_t older = requeststamp::MonotonicNow();
    const RunResult newer = RunTogether(
        {RunSpec{.args = {"--config", file, "456"}, .stampAtStart = true, .asNobody = nobody}}, line)[0];
    EXPECT_EQ(newer.exitStatus, 0) << newer.err;
    EXPECT_EQ(newer.err.find("cannot order") != std::string::npos, !c.ordered) << newer.err;
    EXPECT_EQ(BoxChannelAfter(5, DecodeStream(line.received)), 456);
    EXPECT_EQ(Stored(file), "456");

    const RunResult late = RunTogether(
        {RunSpec{.args = {"--config", file, "123"}, .env = {Stamp(older)}, .asNobody = nobody}}, line)[0];
    EXPECT_EQ(late.exitStatus, 0) << late.err;
    const int box = BoxChannelAfter(5, DecodeStream(line.received));
    if (c.ordered) {
        EXPECT_EQ(box, 456) << late.err;
        EXPECT_NE(late.err.find("superseded"), std::string::npos) << late.err;
    } else if (box != 456) {
        EXPECT_NE(late.err.find("cannot order"), std::string::npos) << "tuned out of order unsaid: " << late.err;
    }
    EXPECT_EQ(Stored(file), std::to_string(box)) << "the file names the box's channel";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Folders, Place, testing::Values(
    PlaceCase{"read_only_folder", false, true, [](const std::string &dir, const std::string &, std::string &why) {
        if (::chmod(dir.c_str(), 0555) == 0)
            return true;
        why = "chmod: " + std::string(std::strerror(errno));
        return false;
    }, true},
    // A full disk: the file is saved where it is, in the room it has.
    PlaceCase{"full_file_system", true, false, [](const std::string &dir, const std::string &file, std::string &why) {
        QFile saved(QString::fromStdString(file));
        if (!saved.open(QIODevice::ReadOnly)) {
            why = "cannot read " + file;
            return false;
        }
        const QByteArray content = saved.readAll();
        if (::mount("none", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") < 0) {
            why = "mount tmpfs: " + std::string(std::strerror(errno));
            return false;
        }
        QFile copy(QString::fromStdString(file));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(content) != content.size()) {
            why = "cannot write " + file + " on the small file system";
            return false;
        }
        copy.close();
        QFile fill(QString::fromStdString(dir + "/fill"));
        if (!fill.open(QIODevice::WriteOnly)) {
            why = "cannot fill it";
            return false;
        }
        while (fill.write(QByteArray(4096, 'x')) > 0 && fill.flush()) {
        }
        return true;
    }, true},
    PlaceCase{"boot_id_unreadable", true, false, [](const std::string &, const std::string &, std::string &why) {
        if (::mount("/dev/null", "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) == 0)
            return true;
        why = "bind mount over boot_id: " + std::string(std::strerror(errno));
        return false;
    }, false}
), [](const testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
