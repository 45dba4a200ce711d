// Channel changes as a recording host makes them: the built quillet.so
// loaded with dlopen, MacroTune called back to back, in bursts and from many
// threads at once, each starting the built kovra on a pseudo-terminal. The
// box must end on the request stamped last, and the remembered channel must
// be the box's.
#include "loadedplugin.h"
#include "ptyline.h"
#include "quillet.h"
#include "settingsfile.h"
#include "settingsfixture.h"
#include "tuningturns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kovra::test;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

namespace {

using MacroTuneFn = int32_t (*)(int32_t);

struct Finished {
    std::string channel;
    int status = -1;
    unsigned long long stamp = 0;
};

class MacroTuneTurns : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        plugin_ = std::make_unique<LoadedPlugin>();
        macroTune_ = plugin_->Get<MacroTuneFn>("MacroTune");
        ASSERT_NE(macroTune_, nullptr);

        // The program MacroTune starts: kovra, through a wrapper that notes
        // how each run ended and which stamp it was handed.
        const QString wrapper = home_.path() + "/run-kovra";
        QFile script(wrapper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n\"" KOVRA_BINARY "\" \"$@\" 2>> \"$0.stderr\"\n"
                     "echo \"$1 $? $KOVRA_REQUEST_STAMP\" >> \"$0.status\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        statusPath_ = wrapper + ".status";

        const QString key = home_.path() + "/quillet" QUILLET_KEY_PATH;
        ASSERT_TRUE(QDir().mkpath(key));
        QFile command(key + "/" QUILLET_COMMAND_FILE);
        ASSERT_TRUE(command.open(QIODevice::WriteOnly));
        command.write("'" + wrapper.toUtf8() + "' %CHANNEL%\n");
        // Writable by the owner only, whatever the umask: MacroTune starts
        // nothing that others could have changed.
        const QFile::Permissions readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        command.setPermissions(readable | QFile::WriteOwner);
        for (QString folder = key; folder != home_.path(); folder = QFileInfo(folder).path())
            QFile::setPermissions(folder, readable | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup |
                                              QFile::ExeOther);

        ::setenv("XDG_CONFIG_HOME", home_.path().toUtf8().constData(), 1);
        ::setenv(QUILLET_ROOT_VARIABLE, (home_.path() + "/quillet").toUtf8().constData(), 1);
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KOVRA_REQUEST_STAMP"})
            ::unsetenv(name);
    }

    void TearDown() override { plugin_.reset(); }

    std::string IniPath() const { return home_.path().toStdString() + "/KOVRA.ini"; }

    void WriteSettings(int channel)
    {
        const std::string ini = IniPath();
        const std::string channelSection = "[Channel]\nvalue=" + std::to_string(channel) + "\n";
        ASSERT_TRUE(WriteSettingsFile(ini, {{1, line_.SlavePath()}}, channelSection)) << ini;
    }

    std::optional<QString> Stored() const
    {
        QSettings settings(QString::fromStdString(IniPath()), QSettings::IniFormat);
        const QVariant v = settings.value("Channel/value");
        return v.isValid() ? std::optional(v.toString()) : std::nullopt;
    }

    std::vector<Finished> FinishedRuns() const
    {
        std::vector<Finished> runs;
        QFile f(statusPath_);
        if (!f.open(QIODevice::ReadOnly))
            return runs;
        std::istringstream text(f.readAll().toStdString());
        Finished r;
        while (text >> r.channel >> r.status >> r.stamp)
            runs.push_back(r);
        return runs;
    }

    // Reads the line until `count` runs in all have ended (20 s at most).
    std::vector<Finished> WaitForRuns(std::size_t count)
    {
        const auto deadline = Clock::now() + 20s;
        while (FinishedRuns().size() < count && Clock::now() < deadline)
            line_.ReadFor(20ms);
        line_.ReadFor(100ms);
        return FinishedRuns();
    }

    std::string StderrText() const
    {
        QFile f(home_.path() + "/run-kovra.stderr");
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    // How many runs have taken a ticket on the box's file: write locks at
    // kTicketBase and above, as /proc/locks lists them ("maj:min:inode").
    int Tickets() const
    {
        struct stat file {};
        if (::stat(IniPath().c_str(), &file) != 0)
            return -1;
        const std::string inode = ":" + std::to_string(file.st_ino);
        std::ifstream locks("/proc/locks");
        int count = 0;
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string id, kind, advisory, type, pid, where;
            unsigned long long start = 0;
            if (fields >> id >> kind >> advisory >> type >> pid >> where >> start && kind == "OFDLCK" &&
                type == "WRITE" && where.ends_with(inode) && start >= (unsigned long long)kovra::kTicketBase)
                ++count;
        }
        return count;
    }

    Keys SentKeys() const { return DecodeStream(line_.received); }

    QTemporaryDir home_;
    PtyLine line_;
    std::unique_ptr<LoadedPlugin> plugin_;
    MacroTuneFn macroTune_ = nullptr;
    QString statusPath_;
};

TEST_F(MacroTuneTurns, BackToBackCallsEndOnTheSecond)
{
    int box = 50;
    WriteSettings(box);
    std::mt19937 random(912);
    for (int round = 0; round < 30; ++round) {
        auto pick = [&] {
            switch (random() % 3) {
            case 0: return box + 1;
            case 1: return box - 1;
            default: return int(random() % 900) + 10;
            }
        };
        const int first = pick(), second = pick();
        const std::size_t before = SentKeys().size();
        ASSERT_EQ(macroTune_(first), 1);
        ASSERT_EQ(macroTune_(second), 1);
        const auto runs = WaitForRuns(std::size_t(2 * (round + 1)));
        ASSERT_EQ(runs.size(), std::size_t(2 * (round + 1))) << "a run did not end";
        for (const Finished &r : runs)
            ASSERT_EQ(r.status, 0) << r.channel << ": " << StderrText();
        const Keys all = SentKeys();
        box = BoxChannelAfter(box, Keys(all.begin() + std::ptrdiff_t(before), all.end()));
        ASSERT_EQ(box, second) << "round " << round << ": " << first << " then " << second;
        ASSERT_EQ(Stored(), QString::number(second));
    }
}

// A burst from one thread while the box's turn is taken (here by the test,
// as a run holds it): when the turn comes, the first two find a newer
// request waiting and send nothing, so only the last is typed. Without the
// held turn, which runs see each other depends on how fast each process
// starts: the first may already have begun.
TEST_F(MacroTuneTurns, BurstOfThreeFromOneThreadWhileTheTurnIsTakenTypesOnlyTheThird)
{
    WriteSettings(1);
    kovra::SettingsFile holder;
    ASSERT_TRUE(holder.Open(QFile::encodeName(QString::fromStdString(IniPath()))).Ok());
    ASSERT_TRUE(holder.Lock(kovra::kTurnByte, 1, F_WRLCK));
    ASSERT_EQ(macroTune_(500), 1);
    ASSERT_EQ(macroTune_(600), 1);
    ASSERT_EQ(macroTune_(700), 1);
    const auto deadline = Clock::now() + 15s;
    while (Tickets() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Tickets(), 3) << "not every run took its ticket: " << StderrText();
    ASSERT_TRUE(holder.Lock(kovra::kTurnByte, 1, F_UNLCK));

    const auto runs = WaitForRuns(3);
    ASSERT_EQ(runs.size(), 3u);
    for (const Finished &r : runs)
        EXPECT_EQ(r.status, 0) << StderrText();
    EXPECT_EQ(SentKeys(), (Keys{"Key7", "Key0", "Key0", "KeyEnter"})) << StderrText();
    EXPECT_EQ(Stored(), "700");
    EXPECT_EQ(Tickets(), 0) << "a ticket outlived its run";
}

class HostThreads : public MacroTuneTurns, public testing::WithParamInterface<int> {};

// Many threads of one host call MacroTune at the same moment.
TEST_P(HostThreads, EndOnTheRequestStampedLast)
{
    const int count = GetParam();
    WriteSettings(1);
    std::barrier ready(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            (void)macroTune_(100 + i * 37);
        });
    for (std::thread &t : threads)
        t.join();
    const auto runs = WaitForRuns(std::size_t(count));
    ASSERT_EQ(runs.size(), std::size_t(count)) << "a run did not end";
    for (const Finished &r : runs)
        EXPECT_EQ(r.status, 0) << r.channel << ": " << StderrText();
    const auto last = std::max_element(runs.begin(), runs.end(),
                                       [](const Finished &a, const Finished &b) { return a.stamp < b.stamp; });
    EXPECT_EQ(std::to_string(BoxChannelAfter(1, SentKeys())), last->channel) << testing::PrintToString(SentKeys());
    EXPECT_EQ(Stored(), QString::fromStdString(last->channel));
}

INSTANTIATE_TEST_SUITE_P(AtOnce, HostThreads, testing::Values(10, 20));

}  // namespace
