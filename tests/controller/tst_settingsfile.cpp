// Which settings file a run uses and where its turns are, and who holds a
// device: the decisions, from plain values, and the holder of a real
// pseudo-terminal.
#include "portholder.h"
#include "ptyline.h"
#include "settingsfile.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kovra;

namespace {

struct PathCase {
    const char *label;
    QString in;
    QString out;
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.label;
}

std::string Name(const testing::TestParamInfo<PathCase> &info)
{
    return info.param.label;
}

class TurnsFolder : public testing::TestWithParam<PathCase> {};

TEST_P(TurnsFolder, IsBesideTheFileAndNamedAfterIt)
{
    EXPECT_EQ(TurnsDirectoryFor(GetParam().in).toStdString(), GetParam().out.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, TurnsFolder, testing::Values(
    PathCase{"default_file", "/home/u/.config/KOVRA.ini", "/home/u/.config/KOVRA.turns"},
    PathCase{"box_file", "/etc/kovra/box-a.ini", "/etc/kovra/box-a.turns"},
    PathCase{"upper_case_suffix", "/etc/kovra/BOX.INI", "/etc/kovra/BOX.turns"},
    PathCase{"no_suffix", "/etc/kovra/box", "/etc/kovra/box.turns"},
    PathCase{"other_suffix", "/etc/kovra/box.conf", "/etc/kovra/box.conf.turns"},
    PathCase{"turns_suffix_is_not_the_file_itself", "/etc/kovra/box.turns", "/etc/kovra/box.turns.turns"},
    PathCase{"only_a_suffix", "/etc/kovra/.ini", "/etc/kovra/.ini.turns"}),
    Name);
// clang-format on

struct DefaultCase {
    const char *label;
    QString configHome, home;
    QString path;
};

void PrintTo(const DefaultCase &c, std::ostream *os)
{
    *os << c.label;
}

class DefaultFile : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultFile, FollowsTheConfigurationHome)
{
    const DefaultCase &c = GetParam();
    EXPECT_EQ(DefaultSettingsPath(c.configHome, c.home).toStdString(), c.path.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Environments, DefaultFile, testing::Values(
    DefaultCase{"config_home", "/srv/cfg", "/home/u", "/srv/cfg/KOVRA.ini"},
    DefaultCase{"config_home_with_slash", "/srv/cfg/", "/home/u", "/srv/cfg/KOVRA.ini"},
    DefaultCase{"no_config_home", "", "/home/u", "/home/u/.config/KOVRA.ini"},
    DefaultCase{"relative_config_home_is_ignored", "cfg", "/home/u", "/home/u/.config/KOVRA.ini"},
    DefaultCase{"no_home", "", "/", "/.config/KOVRA.ini"}),
    [](const testing::TestParamInfo<DefaultCase> &info) { return std::string(info.param.label); });
// clang-format on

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
    const QByteArray locks = "1: POSIX  ADVISORY  WRITE 300 00:1a:3 0 EOF\n"
                             "2: FLOCK  ADVISORY  WRITE 400 00:1a:4 0 EOF\n"
                             "2: -> FLOCK  ADVISORY  WRITE 500 00:1a:3 0 EOF\n"
                             "3: FLOCK  ADVISORY  WRITE 600 fe:00:3 0 EOF\n"
                             "4: FLOCK  ADVISORY  WRITE 700 00:1a:3 0 EOF\n";
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 3), 700) << "a waiter holds nothing; a record lock is not ours";
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 4), 400);
    EXPECT_EQ(FlockHolderIn(locks, 254, 0, 3), 600);
    EXPECT_EQ(FlockHolderIn(locks, 0, 26, 5), 0);
    EXPECT_EQ(FlockHolderIn({}, 0, 26, 3), 0);
}

// This process holds a real line: it is found, and named by no settings
// file, since it is not a run of kovra.
TEST(FlockHolder, OfARealLineIsFoundAndOnlyARunOfKovraNamesAFile)
{
    kovra::test::PtyLine line;
    EXPECT_EQ(HolderOf(QString::fromStdString(line.SlavePath())).pid, 0);
    const int fd = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const PortHolder holder = HolderOf(QString::fromStdString(line.SlavePath()));
    ::close(fd);
    EXPECT_EQ(holder.pid, ::getpid());
    EXPECT_EQ(holder.settingsFile, QString());
}

}  // namespace
