// How a tuning run ends on an ending signal, by where its tune stands: a
// tune whose digits have started finishes with its Enter first (the box
// holds the digits, and half a channel number cannot be taken back); any
// other run ends at once, and one that had begun its tune says that the
// remembered channel is now unknown.
#include "runending.h"
#include "tuneplan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <optional>

using namespace kovra;

namespace {

struct EndingCase {
    const char *label;
    const char *request;
    std::optional<qint16> remembered;  // nullopt: unknown
    bool tuning;                        // the tune has begun (its marker stored)
    std::size_t sent;                   // keys of the plan sent so far
    bool finishFirst;
    const char *notice;                 // a part of it; empty: no notice
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.label;
}

class SignalEndingTable : public testing::TestWithParam<EndingCase> {};

// The stage as the tuning control finds it from its plan and progress.
TEST_P(SignalEndingTable, FollowsWhereTheTuneStands)
{
    const EndingCase &c = GetParam();
    const QString text = QString::fromLatin1(c.request);
    const auto requested = qint16(text.toInt());
    const TunePlan plan = PlanTune(text, requested, c.remembered, true);
    const TuneStage stage = !c.tuning                        ? TuneStage::None
                            : DigitsGoingOut(plan, c.sent) ? TuneStage::DigitsGoingOut
                                                           : TuneStage::BeforeDigits;
    const SignalEnding ending = EndingOnSignal(SIGTERM, text, stage);
    EXPECT_EQ(ending.finishTuneFirst, c.finishFirst);
    if (*c.notice == '\0') {
        EXPECT_TRUE(ending.notice.isEmpty()) << ending.notice.toStdString();
    } else {
        EXPECT_TRUE(ending.notice.contains(QLatin1StringView(c.notice))) << ending.notice.toStdString();
    }
    if (!ending.notice.isEmpty()) {
        EXPECT_TRUE(ending.notice.contains(QStringLiteral("signal %1 (").arg(SIGTERM))) << ending.notice.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SignalEndingTable,
    testing::Values(
        EndingCase{"no_tune_yet", "705", 5, false, 0, false, ""},
        EndingCase{"digits_not_started", "705", 5, true, 0, false, "before the digits of the tune to 705"},
        EndingCase{"first_digit_sent", "705", 5, true, 1, true, "during the tune to 705; finishing it first"},
        EndingCase{"enter_still_due", "705", 5, true, 3, true, "finishing it first"},
        // From an unknown channel the first key clears the box; it is no digit.
        EndingCase{"only_the_clearing_key_sent", "705", std::nullopt, true, 1, false, "before the digits"},
        EndingCase{"a_digit_after_the_clearing_key", "705", std::nullopt, true, 2, true, "finishing it first"},
        // A neighbour's one key leaves nothing half typed.
        EndingCase{"channel_up_not_yet_sent", "706", 705, true, 0, false, "before the digits"}),
    [](const testing::TestParamInfo<EndingCase> &info) { return std::string(info.param.label); });

}  // namespace
