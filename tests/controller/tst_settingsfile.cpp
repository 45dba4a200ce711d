// Which settings file a run uses, how its name is shown, and who holds a
// device: the decisions, from plain values, and the holder of a real
// pseudo-terminal.
#include "commandline.h"
#include "escapedtext.h"
#include "portholder.h"
#include "ptyline.h"
#include "settingsfile.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kovra;

namespace {

// A file name as a message shows it: UTF-8 as it is, other bytes escaped.
struct DisplayCase {
    const char *label;
    QByteArray name;
    // The expected display: valid UTF-8 shown as its characters, each byte of an invalid or cut
    // sequence written as \x and two lowercase hex digits, and a real U+FFFD in the name kept as
    // that character rather than taken for a bad byte.
    QString shown;
};

void PrintTo(const DisplayCase &c, std::ostream *os)
{
    *os << c.label;
}

class DisplayedName : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayedName, ShowsEveryByte)
{
    EXPECT_EQ(Escaped(DisplayName(GetParam().name), false).toStdString(), GetParam().shown.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, DisplayedName, testing::Values(
    DisplayCase{"ascii", "/etc/kovra/box.ini", "/etc/kovra/box.ini"},
    DisplayCase{"utf8", "/srv/b\xc3\xa9.ini", QString::fromUtf8("/srv/b\xc3\xa9.ini")},
    DisplayCase{"latin1_byte", "/srv/b\xe9.ini", "/srv/b\\xe9.ini"},
    DisplayCase{"truncated_sequence", "/srv/\xe2\x82", "/srv/\\xe2\\x82"},
    DisplayCase{"overlong_slash", "/srv/\xc0\xaf", "/srv/\\xc0\\xaf"},
    DisplayCase{"replacement_character_itself", "/srv/\xef\xbf\xbd", QString::fromUtf8("/srv/\xef\xbf\xbd")}),
    [](const testing::TestParamInfo<DisplayCase> &info) { return std::string(info.param.label); });
// clang-format on

// Why a --config file cannot be used, before anything is opened.
TEST(SettingsFileProblem, NamesTheCause)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The paths are built as bytes in the local encoding, the form SettingsFileProblem takes, so
    // each case names a real object of its kind under a directory removed when the test ends.
    const QByteArray base = QFile::encodeName(dir.path());
    // A folder and a FIFO give the cases where a path exists but is no regular file; the asserts
    // stop the test if either cannot be made.
    ASSERT_EQ(::mkdir((base + "/folder").constData(), 0700), 0);
    ASSERT_EQ(::mkfifo((base + "/fifo").constData(), 0600), 0);
    {
        QFile file(QFile::decodeName(base + "/box.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case {
        QByteArray path;
        const char *cause;  // "" : usable
    };
    // An existing file and a not yet created one in an existing folder are both usable; a missing
    // parent folder and an empty path are refused before anything is opened.
    for (const Case &c : {Case{base + "/box.ini", ""}, Case{base + "/new.ini", ""},
                          Case{base + "/folder", "it is a folder"}, Case{base + "/fifo", "it is not a regular file"},
                          Case{base + "/missing/box.ini", "does not exist"}, Case{"", "no file named"}}) {
        const QString problem = SettingsFileProblem(c.path);
        if (*c.cause == 0)
            EXPECT_TRUE(problem.isEmpty()) << c.path.toStdString() << ": " << problem.toStdString();
        else
            EXPECT_TRUE(problem.contains(QLatin1StringView(c.cause))) << c.path.toStdString() << ": " << problem.toStdString();
    }
}

struct RunCase {
    const char *label;
    QStringList arguments;
    QString cwd;
    QString file;
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.label;
}

class HolderFile : public testing::TestWithParam<RunCase> {};

TEST_P(HolderFile, IsTheFileItsCommandLineNames)
{
    const RunCase &c = GetParam();
    // The rows show the third argument as the folder of the default KOVRA.ini, used when no -c or
    // --config is given; a relative name is joined to cwd, an empty cwd then gives an empty
    // result, and after -- a -c is no option.
    EXPECT_EQ(RunSettingsFile(c.arguments, c.cwd, "/srv/cfg", "/home/u").toStdString(), c.file.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CommandLines, HolderFile, testing::Values(
    RunCase{"no_config", {"kovra", "705"}, "/srv", "/srv/cfg/KOVRA.ini"},
    RunCase{"keypad", {"/usr/bin/kovra"}, "/srv", "/srv/cfg/KOVRA.ini"},
    RunCase{"absolute", {"kovra", "--config", "/etc/kovra/a.ini", "705"}, "/srv", "/etc/kovra/a.ini"},
    RunCase{"joined", {"kovra", "--config=/etc/kovra/a.ini"}, "/srv", "/etc/kovra/a.ini"},
    RunCase{"short_joined", {"kovra", "-c/etc/kovra/a.ini", "5"}, "/srv", "/etc/kovra/a.ini"},
    RunCase{"relative", {"kovra", "-c", "boxes/b.ini", "705"}, "/srv", "/srv/boxes/b.ini"},
    RunCase{"relative_unseen_folder", {"kovra", "-c", "b.ini", "705"}, "", ""},
    RunCase{"after_end_of_options", {"kovra", "--", "-c"}, "/srv", "/srv/cfg/KOVRA.ini"}),
    [](const testing::TestParamInfo<RunCase> &info) { return std::string(info.param.label); });
// clang-format on

TEST(FlockHolder, IsTheProcessWhoseFlockIsOnTheFile)
{
    // Text in the layout of Linux /proc/locks: entry number, lock kind, mode, access, pid, device
    // as hex major:minor with the inode, then the range; a line with -> is a waiter blocked behind
    // the entry it follows.
    const QByteArray locks = "1: POSIX  ADVISORY  WRITE 300 00:1a:3 0 EOF\n"
                             "2: FLOCK  ADVISORY  WRITE 400 00:1a:4 0 EOF\n"
                             "2: -> FLOCK  ADVISORY  WRITE 500 00:1a:3 0 EOF\n"
                             "3: FLOCK  ADVISORY  WRITE 600 fe:00:3 0 EOF\n"
                             "4: FLOCK  ADVISORY  WRITE 700 00:1a:3 0 EOF\n";
    // Device 0:26 matches 00:1a since the text's device numbers are hex; inode 3 also has a POSIX
    // lock and a waiter, both skipped, leaving pid 700 of entry 4.
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 3), 700) << "a waiter holds nothing; a record lock is not ours";
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 4), 400);
    // Major 254 is fe, so only entry 3 matches.
    EXPECT_EQ(FlockHolderIn(locks, 254, 0, 3), 600);
    // 0 means no flock holder was found, as for the empty text below.
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 5), 0);
    EXPECT_EQ(FlockHolderIn({}, 0, 26, 3), 0);
}

// This process holds a real line: it is found, and named by no settings
// file, since it is not a run of kovra.
TEST(FlockHolder, OfARealLineIsFoundAndOnlyARunOfKovraNamesAFile)
{
    kovra::test::PtyLine line;
    EXPECT_EQ(HolderOf(QString::fromStdString(line.SlavePath())).pid, 0);
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal when
    // opened.
    const int fd = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes flock fail at once if another process holds the line, instead of blocking the
    // test.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Read while the descriptor is still open, since closing it releases the flock.
    const PortHolder holder = HolderOf(QString::fromStdString(line.SlavePath()));
    ::close(fd);
    EXPECT_EQ(holder.pid, ::getpid());
    EXPECT_EQ(HolderSettingsFile(holder), QString());
}

}  // namespace
