// What a turn's decision means for a tuning run: whether it goes on to the
// box, what it says, what its log line records and the status it ends with.
// A run that does not tune must never end as a success unless it has done
// what it should (a newer request took its place).
#include "runlog.h"
#include "outcome.h"
#include "tuningturns.h"

#include <gtest/gtest.h>

using namespace kovra;
using Decision = TurnDecision;

namespace {

struct VerdictCase {
    const char *label;
    Decision decision;
    bool tunes;
    bool ordered;
    int status;          // the run's end when it does not tune
    QString message;     // empty: says nothing
    QStringList logSays; // parts of the log line, before the control adds its own
};

void PrintTo(const VerdictCase &c, std::ostream *os)
{
    *os << c.label;
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FollowsTheDecision)
{
    const VerdictCase &c = GetParam();
    const QString why = QStringLiteral("the turn was held 20 s");
    const TurnVerdict verdict = JudgeTurn(c.decision, QStringLiteral("705"), why);
    EXPECT_EQ(verdict.tunes, c.tunes);
    EXPECT_EQ(verdict.ordered, c.ordered);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.message.toStdString(), c.message.toStdString());

    // What the line says once the verdict is recorded (RunLog::Fields is
    // what RecordVerdict fills in a run's log).
    const QString line = RunLog::Line({.request = QStringLiteral("705"),
                                       .turn = verdict.decision,
                                       .failure = verdict.failure,
                                       .failureText = verdict.failureText},
                                      0);
    for (const QString &part : c.logSays)
        EXPECT_TRUE(line.contains(part)) << "line: " << line.toStdString() << "\nmissing: " << part.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdict,
    testing::Values(
        VerdictCase{"tune", Decision::Tune, true, true, 0, {}, {QStringLiteral("decision=none"), QStringLiteral("outcome=ok")}},
        // The signal that interrupted the wait is taken next and ends the run.
        VerdictCase{"interrupted", Decision::Interrupted, true, true, 0, {}, {}},
        VerdictCase{"unordered", Decision::Unordered, true, false, 0,
                    QStringLiteral("cannot order the request for channel 705 against other requests (the turn was held"
                                   " 20 s); tuning by digits, a request made earlier may still tune after it"),
                    {QStringLiteral("decision=unordered"), QStringLiteral("outcome=ok")}},
        VerdictCase{"superseded", Decision::Superseded, false, true, 0,
                    QStringLiteral("request for channel 705 superseded by a newer request; nothing sent"),
                    {QStringLiteral("decision=superseded"), QStringLiteral("outcome=ok")}},
        VerdictCase{"gave_up", Decision::GaveUp, false, true, 1,
                    QStringLiteral("gave up waiting to tune to 705: the turn was held 20 s; nothing sent,"
                                   " remembered channel unchanged"),
                    {QStringLiteral("outcome=failed error=%1").arg(kTurnWaitedOut),
                     QStringLiteral("text=\"the turn was held 20 s\"")}}),
    [](const testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.label); });

}  // namespace
