// The turn rule in-process: which run tunes, steps aside or tunes unordered,
// judged from what the turns folder holds; then the folder's mechanism over
// a real folder, with the faults it must report rather than hide.
#include "tuningturns.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <optional>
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
                                                 .folder = QStringLiteral("/t")});
    EXPECT_STREQ(DecisionName(ruling.decision), DecisionName(c.decision));
    EXPECT_EQ(ruling.why.toStdString(), c.why.toStdString());
    EXPECT_EQ(ruling.note.toStdString(), c.note.toStdString());
}

const QString kNoTicket = QStringLiteral("cannot make a ticket in /t: Permission denied");
const QString kNoLock = QStringLiteral("cannot lock /t/turn: Function not implemented");
const QString kLater = QStringLiteral("served record /t/served is later than now; ignored and replaced");
const QString kUnreadable = QStringLiteral("served record /t/served cannot be read; ignored and replaced");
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

// ---- ticket names ---------------------------------------------------------

struct NameCase {
    const char *name;
    std::optional<RequestId> request;
};

class TicketNames : public testing::TestWithParam<NameCase> {};

TEST_P(TicketNames, Parse)
{
    const NameCase &c = GetParam();
    const std::optional<RequestId> parsed = ParseTicketName(c.name);
    ASSERT_EQ(parsed.has_value(), c.request.has_value()) << c.name;
    if (parsed) {
        EXPECT_EQ(parsed->stamp, c.request->stamp) << c.name;
        EXPECT_EQ(parsed->pid, c.request->pid) << c.name;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, TicketNames, testing::Values(
    NameCase{"request-00000000000000001000-50", RequestId{1000, 50}},
    NameCase{"request-1000-50", RequestId{1000, 50}},
    NameCase{"request-18446744073709551615-2147483647", RequestId{UINT64_MAX, 2147483647}},
    NameCase{"request-18446744073709551616-1", std::nullopt},
    NameCase{"request-000000000000000000001-1", std::nullopt},
    NameCase{"request-12-2147483648", std::nullopt},
    NameCase{"request-12-0", std::nullopt},
    NameCase{"request-12-", std::nullopt},
    NameCase{"request--5", std::nullopt},
    NameCase{"request-12", std::nullopt},
    NameCase{"request-12--5", std::nullopt},
    NameCase{"request-12-+5", std::nullopt},
    NameCase{"request- 12-5", std::nullopt},
    NameCase{"request-12-5x", std::nullopt},
    NameCase{"request-x12-5", std::nullopt},
    NameCase{".new-12-0", std::nullopt},
    NameCase{"served", std::nullopt}
));
// clang-format on

TEST(TicketName, ReadsBackAndSortsAsItsRequest)
{
    const std::vector<RequestId> requests{{0, 1}, {9, 7}, {10, 2}, {1000, 50}, {UINT64_MAX, 2147483647}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const QByteArray name = TicketName(requests[i]);
        const std::optional<RequestId> back = ParseTicketName(name.constData());
        ASSERT_TRUE(back) << name.constData();
        EXPECT_TRUE(*back == requests[i]) << name.constData();
        // The fixed width: a listing in name order is in request order.
        if (i > 0) {
            EXPECT_LT(TicketName(requests[i - 1]), name);
        }
    }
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

// ---- the mechanism over a real folder ----------------------------------------

struct FolderCase {
    const char *label;
    // Makes the fault in the turns folder `dir`; returns a descriptor the
    // test holds (a live run's lock) or -1.
    int (*prepare)(const QString &dir, std::uint64_t stamp);
    Decision decision;
    std::vector<const char *> noted;  // in the note, in this order
};

void PrintTo(const FolderCase &c, std::ostream *os)
{
    *os << c.label;
}

// A file in `dir` locked as its live run would hold it.
int HeldFile(const QString &dir, const QByteArray &name)
{
    const int fd = ::open(QFile::encodeName(dir + '/' + QString::fromLatin1(name)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::flock(fd, LOCK_EX);
    return fd;
}

int MakeFolder(const QString &dir)
{
    return QDir().mkpath(dir) ? -1 : -2;
}

class TurnsFolder : public testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.isValid()); }
    QTemporaryDir scratch_;
};

TEST_P(TurnsFolder, DecidesAndNotesWhatItMet)
{
    const FolderCase &c = GetParam();
    if (!QFile::exists(QStringLiteral("/proc/sys/kernel/random/boot_id")))
        GTEST_SKIP() << "no /proc/sys/kernel/random/boot_id here: every run is unordered";
    const QString dir = scratch_.path() + "/KOVRA.turns";
    const std::uint64_t stamp = MonotonicNow();
    const int held = c.prepare(dir, stamp);
    ASSERT_NE(held, -2) << "could not prepare " << dir.toStdString();

    TuningTurn turn(stamp, dir);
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
    if (decision == Decision::Tune) {
        QFile served(dir + "/served");
        ASSERT_TRUE(served.open(QIODevice::ReadOnly));
        EXPECT_TRUE(served.readAll().endsWith(' ' + QByteArray::number(qulonglong(stamp)) + ' '
                                              + QByteArray::number(::getpid()) + '\n'));
    }
    turn.Finish();
    EXPECT_FALSE(QFile::exists(dir + '/' + QString::fromLatin1(TicketName({stamp, int(::getpid())}))))
        << "our ticket is gone after Finish";
    if (held >= 0)
        ::close(held);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Folders, TurnsFolder, testing::Values(
    FolderCase{"fresh", [](const QString &, std::uint64_t) { return -1; }, Decision::Tune, {}},
    FolderCase{"newer_live_ticket", [](const QString &dir, std::uint64_t stamp) {
        return MakeFolder(dir) == -1 ? HeldFile(dir, TicketName({stamp + 1, 1})) : -2;
    }, Decision::Superseded, {}},
    FolderCase{"older_live_ticket", [](const QString &dir, std::uint64_t stamp) {
        return MakeFolder(dir) == -1 ? HeldFile(dir, TicketName({stamp - 1, 1})) : -2;
    }, Decision::Tune, {}},
    FolderCase{"live_ticket_no_request_s", [](const QString &dir, std::uint64_t) {
        return MakeFolder(dir) == -1 ? HeldFile(dir, "request-strange") : -2;
    }, Decision::Tune, {"request-strange is no request's; ignored"}},
    FolderCase{"folder_is_a_file", [](const QString &dir, std::uint64_t) {
        QFile f(dir);
        return f.open(QIODevice::WriteOnly) ? -1 : -2;
    }, Decision::Unordered, {"cannot make the folder", "cannot open", "/turn: "}},
    FolderCase{"turn_is_a_folder", [](const QString &dir, std::uint64_t) {
        return MakeFolder(dir + "/turn");
    }, Decision::Unordered, {"cannot open", "/turn: "}},
    FolderCase{"served_record_cannot_be_kept", [](const QString &dir, std::uint64_t) {
        return MakeFolder(dir + "/served.new");
    }, Decision::Unordered, {"cannot keep the served record in"}},
    FolderCase{"served_is_a_folder", [](const QString &dir, std::uint64_t) {
        return MakeFolder(dir + "/served");
    }, Decision::Unordered,
       {"cannot keep the served record", "served record", "ignored: not a regular file"}}
), [](const testing::TestParamInfo<FolderCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
