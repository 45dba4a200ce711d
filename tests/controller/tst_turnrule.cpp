// The turn rule in-process: which run tunes, steps aside or tunes unordered,
// judged from what a box's runs left in its settings file; then the
// mechanism over a real file, with other runs' locks held by other open
// descriptions of it, and the faults it must report rather than hide.
#include "tuningturns.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace kovra;
using Decision = TuningTurn::Decision;

namespace {

// ---- the rule -------------------------------------------------------------

// Our request: stamp 1000, pid 50, judged at 5000 in boot "B".
constexpr RequestId kOwn{1000, 50};

struct RuleCase {
    const char *label;
    std::vector<RequestId> live;
    QByteArray served;
    QStringList lapses;
    QStringList setAside;
    Decision decision;
    QString why;
    QString note;
    QByteArray bootId = "B";
};

void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.label;
}

class TurnRule : public testing::TestWithParam<RuleCase> {};

TEST_P(TurnRule, Decides)
{
    const RuleCase &c = GetParam();
    const TurnRuling ruling = RuleTurn(TurnFacts{.own = kOwn,
                                                 .now = 5000,
                                                 .bootId = c.bootId,
                                                 .liveTickets = c.live,
                                                 .served = c.served,
                                                 .lapses = c.lapses,
                                                 .setAside = c.setAside,
                                                 .file = QStringLiteral("/t")});
    EXPECT_STREQ(DecisionName(ruling.decision), DecisionName(c.decision));
    EXPECT_EQ(ruling.why.toStdString(), c.why.toStdString());
    EXPECT_EQ(ruling.note.toStdString(), c.note.toStdString());
}

const QString kNoTicket = QStringLiteral("cannot put up a ticket in /t: No locks available");
const QString kNoLock = QStringLiteral("cannot lock /t: Function not implemented");
const QString kLater = QStringLiteral("served record in /t is later than now; ignored and replaced");
const QString kUnreadable = QStringLiteral("served record in /t cannot be read; ignored and replaced");
const QString kNoBootId = QStringLiteral("cannot read the boot id, so requests served earlier cannot be compared");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, TurnRule, testing::Values(
    RuleCase{"alone", {}, {}, {}, {}, Decision::Tune, {}, {}},
    RuleCase{"older_live_ticket", {{999, 99}}, {}, {}, {}, Decision::Tune, {}, {}},
    RuleCase{"newer_live_ticket", {{999, 99}, {1001, 1}}, {}, {}, {}, Decision::Superseded, {}, {}},
    RuleCase{"same_stamp_higher_pid", {{1000, 51}}, {}, {}, {}, Decision::Superseded, {}, {}},
    RuleCase{"same_stamp_lower_pid", {{1000, 49}}, {}, {}, {}, Decision::Tune, {}, {}},
    RuleCase{"older_served", {}, "B  999 7\n", {}, {}, Decision::Tune, {}, {}},
    RuleCase{"newer_served", {}, "B 1001 7\n", {}, {}, Decision::Superseded, {}, {}},
    RuleCase{"served_same_stamp_higher_pid", {}, "B 1000 51\n", {}, {}, Decision::Superseded, {}, {}},
    RuleCase{"served_is_our_own", {}, "B 1000 50\n", {}, {}, Decision::Tune, {}, {}},
    RuleCase{"served_in_an_earlier_boot", {}, "A 4000 7\n", {}, {}, Decision::Tune, {}, {}},
    RuleCase{"served_later_than_now", {}, "B 6000 7\n", {}, {}, Decision::Tune, {}, kLater},
    RuleCase{"served_garbled", {}, "\xff" "1001\n", {}, {}, Decision::Tune, {}, kUnreadable},
    RuleCase{"served_without_pid", {}, "B 1001\n", {}, {}, Decision::Tune, {}, kUnreadable},
    RuleCase{"served_stamp_not_a_number", {}, "B 10x1 7\n", {}, {}, Decision::Tune, {}, kUnreadable},
    // Without the boot id no record can be compared: not superseded by it,
    // but not ordered either.
    RuleCase{"no_boot_id", {}, "B 1001 7\n", {}, {}, Decision::Unordered, kNoBootId, kNoBootId, ""},
    RuleCase{"no_ticket", {}, {}, {kNoTicket}, {}, Decision::Unordered, kNoTicket, kNoTicket},
    // A run that lapsed still steps aside for a newer request it can see.
    RuleCase{"no_ticket_newer_live", {{2000, 1}}, {}, {kNoTicket}, {}, Decision::Superseded, {}, kNoTicket},
    RuleCase{"no_ticket_newer_served", {}, "B 2000 1", {kNoTicket}, {}, Decision::Superseded, {}, kNoTicket},
    RuleCase{"two_lapses_first_is_why", {}, {}, {kNoTicket, kNoLock}, {}, Decision::Unordered, kNoTicket,
             kNoTicket + "; " + kNoLock},
    RuleCase{"lapse_then_set_aside", {}, "B 6000 7", {kNoLock}, {QStringLiteral("ticket /t/x ignored")},
             Decision::Unordered, kNoLock, kNoLock + "; ticket /t/x ignored; " + kLater},
    RuleCase{"set_aside_alone_still_tunes", {}, {}, {}, {QStringLiteral("ticket /t/x ignored")}, Decision::Tune,
             {}, QStringLiteral("ticket /t/x ignored")}
), [](const testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- ticket bytes -----------------------------------------------------------

// A ticket's byte orders as its stamp, lies above the turn's and the values'
// bytes, and gives its stamp back.
TEST(TicketByte, OrdersAsItsStampAboveEverythingElse)
{
    const std::vector<std::uint64_t> stamps{0, 1, 999, 1000, 3600ull * 1000000000ull, 1ull << 60};
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const off_t byte = TicketByte(stamps[i]);
        EXPECT_GT(byte, kTurnByte);
        EXPECT_GT(kTurnByte, SettingsFile::kMaxFileSize);
        EXPECT_EQ(TicketStamp(byte), stamps[i]);
        if (i > 0) {
            EXPECT_LT(TicketByte(stamps[i - 1]), byte);
        }
    }
    EXPECT_GT(TicketByte(UINT64_MAX), TicketByte(1ull << 60)) << "a stamp past the range stays the newest";
    EXPECT_GT(TicketByte(UINT64_MAX), 0) << "and stays a valid offset";
}

// ---- the settling window ---------------------------------------------------

struct SettleCase {
    const char *label;
    std::int64_t startedAfterMs;  // our start, after our stamp
    std::uint64_t windowMs;       // the deadline, after our stamp
};

class SettleWindow : public testing::TestWithParam<SettleCase> {};

TEST_P(SettleWindow, GrowsWithOurStartWithinBounds)
{
    const SettleCase &c = GetParam();
    constexpr std::uint64_t kMs = 1000000u;
    const std::uint64_t stamp = 3600 * 1000 * kMs;
    const std::uint64_t now = std::uint64_t(std::int64_t(stamp) + c.startedAfterMs * std::int64_t(kMs));
    EXPECT_EQ(SettleDeadline(stamp, now), stamp + c.windowMs * kMs);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Starts, SettleWindow, testing::Values(
    SettleCase{"at_once", 0, 100},
    SettleCase{"quick_start", 30, 100},
    SettleCase{"half_the_minimum", 50, 100},
    SettleCase{"slow_start", 200, 400},
    SettleCase{"at_the_bound", 300, 600},
    SettleCase{"request_stamped_long_ago", 2000, 600},
    SettleCase{"stamp_after_start", -5, 100}
), [](const testing::TestParamInfo<SettleCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- the mechanism over a real file ----------------------------------------

struct FileCase {
    const char *label;
    QByteArray content;  // of the settings file; %S: a stamp newer than ours, %B: the boot id
    // Bytes another run holds locked: ticket stamps relative to ours.
    std::vector<std::int64_t> otherTickets;
    Decision decision;
    std::vector<const char *> noted;  // in the note, in this order
};

void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.label;
}

QByteArray BootId()
{
    QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

class TurnsInTheFile : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.isValid()); }
    QTemporaryDir scratch_;
};

TEST_P(TurnsInTheFile, DecidesAndNotesWhatItMet)
{
    const FileCase &c = GetParam();
    if (BootId().isEmpty())
        GTEST_SKIP() << "no /proc/sys/kernel/random/boot_id here: every run is unordered";
    const QByteArray path = QFile::encodeName(scratch_.path()) + "/KOVRA.ini";
    const std::uint64_t stamp = MonotonicNow();
    QByteArray content = c.content;
    content.replace("%S", QByteArray::number(qulonglong(stamp + 1))).replace("%B", BootId());
    {
        QFile f(QFile::decodeName(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    }
    // Another run's locks: another open file description of the same file.
    SettingsFile other;
    ASSERT_TRUE(other.Open(path).Ok());
    for (const std::int64_t relative : c.otherTickets)
        ASSERT_TRUE(other.Lock(TicketByte(std::uint64_t(std::int64_t(stamp) + relative)), 1, F_WRLCK));

    SettingsFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    TuningTurn turn(stamp, file);
    const Decision decision = turn.Take(-1);
    EXPECT_STREQ(DecisionName(decision), DecisionName(c.decision)) << turn.Note().toStdString();
    const std::string note = turn.Note().toStdString();
    std::size_t from = 0;
    for (const char *part : c.noted) {
        const std::size_t at = note.find(part, from);
        EXPECT_NE(at, std::string::npos) << "'" << part << "' in the note: " << note;
        if (at != std::string::npos)
            from = at + std::strlen(part);
    }
    if (c.noted.empty()) {
        EXPECT_EQ(note, "");
    }
    if (decision == Decision::Unordered) {
        EXPECT_EQ(turn.Why().toStdString(), note.substr(0, note.find("; ")));
    }
    BoxSettings settings;
    ASSERT_TRUE(other.Read(settings).Ok() || decision == Decision::Unordered);
    if (decision == Decision::Tune) {
        EXPECT_EQ(settings.served, BootId() + ' ' + QByteArray::number(qulonglong(stamp)) + ' '
                                       + QByteArray::number(::getpid()));
    }
    // The turn is ours until Finish; then the next run's.
    if (decision != Decision::Unordered) {
        EXPECT_FALSE(other.Lock(kTurnByte, 1, F_WRLCK)) << "held while the turn lasts";
    }
    turn.Finish();
    EXPECT_TRUE(other.Lock(kTurnByte, 1, F_WRLCK)) << "released by Finish";
    bool ok = false;
    EXPECT_FALSE(other.WriteLockWithin(kTicketBase, 0, ok).has_value()) << "our ticket is gone after Finish";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, TurnsInTheFile, testing::Values(
    FileCase{"fresh", "", {}, Decision::Tune, {}},
    FileCase{"newer_live_ticket", "", {1}, Decision::Superseded, {}},
    FileCase{"older_live_ticket", "", {-1}, Decision::Tune, {}},
    FileCase{"same_stamp_ticket", "", {0}, Decision::Tune, {}},
    FileCase{"ticket_later_than_now", "", {3600ll * 1000000000ll}, Decision::Tune, {"later than now; ignored"}},
    FileCase{"newer_served", "[Turn]\nserved=%B %S 1\n", {}, Decision::Superseded, {}},
    FileCase{"served_in_another_boot", "[Turn]\nserved=other-boot %S 1\n", {}, Decision::Tune, {}},
    FileCase{"malformed_file", "[Channel]\nvalue=5\nnot a setting\n", {}, Decision::Unordered,
             {"cannot be read", "cannot keep the served record"}}
), [](const testing::TestParamInfo<FileCase> &info) { return std::string(info.param.label); });
// clang-format on

// A turn that another run lets go of between a run's refused try and its
// look at what holds the turn is free, not held by a read lock: the run
// takes it in order. Here another open file of it takes the turn and lets
// go of it without pause.
TEST(TurnComingAndGoing, IsNeverTakenForAReadLock)
{
    if (BootId().isEmpty())
        GTEST_SKIP() << "no /proc/sys/kernel/random/boot_id here: every run is unordered";
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QByteArray path = QFile::encodeName(scratch.path()) + "/KOVRA.ini";
    {
        QFile f(QFile::decodeName(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    SettingsFile other;
    ASSERT_TRUE(other.Open(path).Ok());
    std::atomic<bool> done = false;
    std::thread comingAndGoing([&] {
        while (!done) {
            if (other.Lock(kTurnByte, 1, F_WRLCK))
                other.Lock(kTurnByte, 1, F_UNLCK);
            else
                std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        SettingsFile file;
        ASSERT_TRUE(file.Open(path).Ok());
        TuningTurn turn(MonotonicNow(), file);
        const Decision decision = turn.Take(-1);
        EXPECT_STREQ(DecisionName(decision), DecisionName(Decision::Tune))
            << "round " << round << ": " << turn.Note().toStdString();
        turn.Finish();
    }
    done = true;
    comingAndGoing.join();
}

}  // namespace
