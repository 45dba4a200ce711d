// The box model boxsim plays and the tests predict the box's channel with.
#include "boxmodel.h"
#include "keyframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *name;
    long start;
    std::vector<std::string> keys;  // key table names; anything else is sent as code 0x0A
    long channel;                   // after the keys
    std::string digits;             // still waiting for Enter
};

const Case kCases[] = {
    {"DigitsThenEnterTune", 1, {"Key7", "Key0", "Key5", "KeyEnter"}, 705, ""},
    {"DigitsWaitForEnter", 1, {"Key1", "Key2"}, 1, "12"},
    {"LeadingZerosCountForNothing", 9, {"Key0", "Key0", "Key5", "KeyEnter"}, 5, ""},
    {"EnterWithoutDigitsKeepsTheChannel", 42, {"KeyEnter"}, 42, ""},
    {"ChannelUpDropsTheDigits", 1, {"Key7", "KeyChanUp", "KeyEnter"}, 2, ""},
    {"ChannelDownDropsTheDigits", 10, {"Key4", "Key4", "KeyChanDown"}, 9, ""},
    // A tune cut short, then a tune from an unknown channel: the lead-in
    // key drops the stale digit, and the new ones tune whole.
    {"LeadInAfterACutShortTune", 50, {"Key7", "KeyChanUp", "Key1", "Key2", "Key3", "KeyEnter"}, 123, ""},
    {"NineDigitsAtMost",
     1,
     {"Key1", "Key2", "Key3", "Key4", "Key5", "Key6", "Key7", "Key8", "Key9", "Key0", "Key1", "KeyEnter"},
     123456789,
     ""},
    {"CodesTheTableLacksChangeNothing", 3, {"Key1", "unknown", "KeyEnter"}, 1, ""},
    {"StepsBelowZero", 0, {"KeyChanDown"}, -1, ""},
};

class BoxModel : public testing::TestWithParam<Case> {};

TEST_P(BoxModel, EndsOnTheChannelOfItsKeys)
{
    const Case &c = GetParam();
    boxmodel::Box box(c.start);
    for (const std::string &key : c.keys) {
        const auto row = std::ranges::find(kovra::kKeyRows, key, &kovra::KeyRow::name);
        box.Press(row != kovra::kKeyRows.end() ? row->code : std::uint8_t(0x0A));
    }
    EXPECT_EQ(box.Channel(), c.channel);
    EXPECT_EQ(box.Digits(), c.digits);
}

INSTANTIATE_TEST_SUITE_P(Keys, BoxModel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
