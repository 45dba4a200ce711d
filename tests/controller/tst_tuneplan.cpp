// The plan of a tune, as a table: the decision and every key with the
// moment it is due, from the request, the remembered channel and whether
// the run had its turn in order.
#include "numericvalue.h"
#include "tuneplan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kovra;
using Decision = TuneChoice;

namespace {

struct PlanCase {
    const char *label;
    const char *request;
    std::optional<qint16> remembered;  // nullopt: unknown
    bool ordered;
    Decision decision;
    std::vector<std::pair<int, const char *>> steps;  // ms, key
};

void PrintTo(const PlanCase &c, std::ostream *os)
{
    *os << c.label;
}

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, HasEveryKeyAtItsMoment)
{
    const PlanCase &c = GetParam();
    qint16 requested = 0;
    ASSERT_TRUE(NumericValue(QString::fromLatin1(c.request), requested).Ok());
    const TunePlan plan = PlanTune(QString::fromLatin1(c.request), requested, c.remembered, c.ordered);
    EXPECT_EQ(int(plan.choice), int(c.decision));
    std::vector<std::pair<int, std::string>> got;
    for (const TuneStep &step : plan.steps)
        got.emplace_back(step.atMs, std::string(KeyWithCode(step.key[1])->name));
    std::vector<std::pair<int, std::string>> expected;
    for (const auto &[ms, key] : c.steps)
        expected.emplace_back(ms, key);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(plan.fromUnknown, !plan.steps.empty() && c.decision == Decision::Digits && plan.steps.front().atMs == 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, Plan, testing::Values(
    PlanCase{"one_above", "706", 705, true, Decision::ChannelUp, {{0, "KeyChanUp"}}},
    PlanCase{"one_below", "704", 705, true, Decision::ChannelDown, {{0, "KeyChanDown"}}},
    PlanCase{"three_digits", "123", 5, true, Decision::Digits,
             {{1, "Key1"}, {600, "Key2"}, {1200, "Key3"}, {1800, "KeyEnter"}}},
    PlanCase{"same_channel", "12", 12, true, Decision::Digits, {{1, "Key1"}, {600, "Key2"}, {1800, "KeyEnter"}}},
    PlanCase{"one_digit", "7", 1, true, Decision::Digits, {{1, "Key7"}, {1800, "KeyEnter"}}},
    PlanCase{"leading_zeros", "007", 5, true, Decision::Digits,
             {{1, "Key0"}, {600, "Key0"}, {1200, "Key7"}, {1800, "KeyEnter"}}},
    PlanCase{"leading_zero_neighbour", "05", 6, true, Decision::ChannelDown, {{0, "KeyChanDown"}}},
    PlanCase{"unknown", "705", std::nullopt, true, Decision::Digits,
             {{0, "KeyChanUp"}, {601, "Key7"}, {1200, "Key0"}, {1800, "Key5"}, {2400, "KeyEnter"}}},
    // Out of order, the remembered channel is a guess: as from unknown.
    PlanCase{"unordered_neighbour", "706", 705, false, Decision::Digits,
             {{0, "KeyChanUp"}, {601, "Key7"}, {1200, "Key0"}, {1800, "Key6"}, {2400, "KeyEnter"}}},
    // No wrap at the ends of the box's range: 999 and 0 are no neighbours.
    PlanCase{"999_to_0", "0", 999, true, Decision::Digits, {{1, "Key0"}, {1800, "KeyEnter"}}},
    PlanCase{"0_to_999", "999", 0, true, Decision::Digits,
             {{1, "Key9"}, {600, "Key9"}, {1200, "Key9"}, {1800, "KeyEnter"}}},
    PlanCase{"0_up_to_1", "1", 0, true, Decision::ChannelUp, {{0, "KeyChanUp"}}},
    PlanCase{"998_down_from_999", "998", 999, true, Decision::ChannelDown, {{0, "KeyChanDown"}}},
    PlanCase{"top_of_the_range", "0", 32767, true, Decision::Digits, {{1, "Key0"}, {1800, "KeyEnter"}}}
), [](const testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
