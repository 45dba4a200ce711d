// The request stamp as both deliverables read and write it.
#include "requeststamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using requeststamp::FormatStampEntry;
using requeststamp::ParseRequestStamp;

// kNow sits between the "EqualToNow" and "OneAfterNow" cases, so the table pins the bound exactly:
// a stamp equal to now is taken, and one nanosecond later is refused.
constexpr std::uint64_t kNow = 5'000'000'000u;  // about 5 s after boot
// This value is preloaded into the output before each parse. It differs from every accepted stamp
// in the tables, so finding it afterwards proves a refused text wrote nothing.
constexpr std::uint64_t kUntouched = 42;

struct ParseCase {
    const char *name;
    const char *text;                      // null: the variable is unset
    std::uint64_t now;
    std::optional<std::uint64_t> stamp;    // nullopt: refused
};

// Makes gtest print a failing case by its name, not by its raw bytes.
void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }

class ParseRequestStampTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestStampTest, TakesDigitsOnlyAndNothingLaterThanNow)
{
    std::uint64_t stamp = kUntouched;
    // The output is passed by reference and is written only when the text is taken.
    const bool taken = ParseRequestStamp(GetParam().text, GetParam().now, stamp);
    // ASSERT stops the case on an accept/refuse mismatch, so the value check below runs only when
    // the outcome matched; value_or folds both outcomes into that one comparison.
    ASSERT_EQ(taken, GetParam().stamp.has_value());
    EXPECT_EQ(stamp, GetParam().stamp.value_or(kUntouched)) << "a refused text must leave the stamp as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestStampTest,
    ::testing::Values(
        ParseCase{"Plain", "4999999999", kNow, 4'999'999'999u},
        ParseCase{"Zero", "0", kNow, 0},
        ParseCase{"EqualToNow", "5000000000", kNow, kNow},
        ParseCase{"OneAfterNow", "5000000001", kNow, std::nullopt},
        ParseCase{"LeadingZerosUpToTwentyDigits", "00000000000000000705", kNow, 705},
        ParseCase{"TwentyOneDigitsOfASmallValue", "000000000000000000705", kNow, std::nullopt},
        ParseCase{"Largest", "18446744073709551615", UINT64_MAX, UINT64_MAX},
        ParseCase{"OneOverTheLargest", "18446744073709551616", UINT64_MAX, std::nullopt},
        ParseCase{"FarOverTheLargest", "99999999999999999999", UINT64_MAX, std::nullopt},
        ParseCase{"Unset", nullptr, kNow, std::nullopt},
        ParseCase{"Empty", "", kNow, std::nullopt},
        ParseCase{"LeadingBlank", " 705", kNow, std::nullopt},
        ParseCase{"TrailingBlank", "705 ", kNow, std::nullopt},
        ParseCase{"TrailingLineEnd", "705\n", kNow, std::nullopt},
        ParseCase{"PlusSign", "+705", kNow, std::nullopt},
        ParseCase{"MinusSign", "-705", kNow, std::nullopt},
        ParseCase{"Hexadecimal", "0x2c1", kNow, std::nullopt},
        ParseCase{"Exponent", "7e2", kNow, std::nullopt},
        ParseCase{"Fraction", "705.5", kNow, std::nullopt},
        ParseCase{"NonAsciiDigit", "70\xd9\xa5", kNow, std::nullopt},  // ARABIC-INDIC DIGIT FIVE
        ParseCase{"Word", "soon", kNow, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct FormatCase {
    const char *name;
    std::uint64_t stamp;
    const char *entry;
};

void PrintTo(const FormatCase &c, std::ostream *out) { *out << c.name; }

class FormatStampEntryTest : public ::testing::TestWithParam<FormatCase> {};

// What a started kovra finds in its environment, and reads back as given.
TEST_P(FormatStampEntryTest, WritesTheEntryKovraReadsBack)
{
    // kEntrySize must hold the variable's name, "=", the 20 digits of UINT64_MAX and the
    // terminator.
    char entry[requeststamp::kEntrySize];
    FormatStampEntry(GetParam().stamp, entry);
    EXPECT_STREQ(entry, GetParam().entry);

    const std::string text(entry);
    const std::string prefix = std::string(requeststamp::kVariable) + "=";
    // rfind with position 0 matches only at the start: the entry must begin with the variable's
    // name and "=".
    ASSERT_EQ(text.rfind(prefix, 0), 0u);
    std::uint64_t stamp = kUntouched;
    // now = UINT64_MAX so the later-than-now rule never refuses the read-back, even for the
    // Largest case.
    ASSERT_TRUE(ParseRequestStamp(text.c_str() + prefix.size(), UINT64_MAX, stamp));
    EXPECT_EQ(stamp, GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatStampEntryTest,
    ::testing::Values(FormatCase{"Zero", 0, "KOVRA_REQUEST_STAMP=0"},
                      FormatCase{"Plain", 123'456'789'012u, "KOVRA_REQUEST_STAMP=123456789012"},
                      FormatCase{"PowerOfTen", 10'000'000'000u, "KOVRA_REQUEST_STAMP=10000000000"},
                      FormatCase{"Largest", UINT64_MAX, "KOVRA_REQUEST_STAMP=18446744073709551615"}),
    [](const auto &info) { return std::string(info.param.name); });

// The stamps compare with CLOCK_MONOTONIC read by anyone else on this boot.
TEST(RequestStampClock, IsTheMonotonicClock)
{
    const auto read = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds since boot, e.g. 5 s and 7 ns gives 5000000007; the sum fits in 64 bits for
        // centuries of uptime.
        return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    };
    const std::uint64_t before = read();
    const std::uint64_t stamp = requeststamp::MonotonicNow();
    const std::uint64_t after = read();
    // Readings taken on each side of the call bracket it, so passing shows MonotonicNow uses the
    // same clock in the same units.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

}  // namespace
