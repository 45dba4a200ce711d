// From the template to the program's words: putting the channel in,
// splitting into words.
#include "commandline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillet::kLineSize;
using quillet::kMaxWords;

// ---- Putting the channel in ----

struct BuildCase {
    const char *name;
    std::string templateText;
    int32_t channel;
    // On a refusal, `rule` is set as well.
    std::optional<std::string> line;  // nullopt: refused
    const char *rule = nullptr;       // the rule it is refused by
};

void PrintTo(const BuildCase &c, std::ostream *out) { *out << c.name; }

class BuildCommandLineTest : public ::testing::TestWithParam<BuildCase> {};

// A built line must equal the expected one exactly. A refusal must name its rule in `call`,
// checked both as text and through Broke.
TEST_P(BuildCommandLineTest, ReplacesTheFirstToken)
{
    char line[kLineSize];
    const quillet::Result built = quillet::BuildCommandLine(GetParam().templateText.c_str(), GetParam().channel, line);
    // On a mismatch the message shows which rule refused the line, or "built" when nothing did.
    ASSERT_EQ(built.Ok(), GetParam().line.has_value()) << (built.call ? built.call : "built");
    if (built.Ok()) {
        EXPECT_EQ(std::string(line), *GetParam().line);
    } else {
        EXPECT_STREQ(built.call, GetParam().rule);
        EXPECT_TRUE(built.Broke(GetParam().rule));
    }
}

const std::string kPad500(500, 'x');  // with " %CHANNEL%" and one more: 511

// Worked sizes: kPad500 plus " %CHANNEL%" is a 510-character template. With channel 1234567890 it
// gives 500 + 1 + 10 = 511 characters, the case named ExactlyFits. The extra "y" makes 512, and
// INT32_MIN's 11 characters also make 512, so both are refused. A channel that is too long is
// refused, never cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCommandLineTest,
    ::testing::Values(
        BuildCase{"ProgramAndToken", "kovra %CHANNEL%", 705, "kovra 705"},
        BuildCase{"TokenAlone", "%CHANNEL%", 705, "705"},
        BuildCase{"Zero", "kovra %CHANNEL%", 0, "kovra 0"},
        BuildCase{"Negative", "kovra %CHANNEL%", -42, "kovra -42"},
        BuildCase{"Lowest", "kovra %CHANNEL%", INT32_MIN, "kovra -2147483648"},
        BuildCase{"Highest", "kovra %CHANNEL%", INT32_MAX, "kovra 2147483647"},
        BuildCase{"BothSidesKept", "a \"b%CHANNEL%c\" 'd'", 705, "a \"b705c\" 'd'"},
        BuildCase{"OnlyFirstOfTwo", "k %CHANNEL% %CHANNEL%", 7, "k 7 %CHANNEL%"},
        BuildCase{"LowerCaseIsNoToken", "kovra %channel%", 705, std::nullopt, quillet::kNoChannelToken},
        BuildCase{"MixedCaseIsNoToken", "kovra %Channel%", 705, std::nullopt, quillet::kNoChannelToken},
        BuildCase{"Empty", "", 705, std::nullopt, quillet::kNoChannelToken},
        BuildCase{"PartialToken", "kovra %CHANNEL", 705, std::nullopt, quillet::kNoChannelToken},
        // 511-character template: the line fits with a short channel...
        BuildCase{"LongTemplateShortChannel", kPad500 + " %CHANNEL%", 1, kPad500 + " 1"},
        BuildCase{"ExactlyFits", kPad500 + " %CHANNEL%", 1234567890, kPad500 + " 1234567890"},
        // ...and is refused, not cut off, when it would need more.
        BuildCase{"OneTooLong", "y" + kPad500 + " %CHANNEL%", 1234567890, std::nullopt, quillet::kLineTooLong},
        BuildCase{"LowestTooLong", kPad500 + " %CHANNEL%", INT32_MIN, std::nullopt, quillet::kLineTooLong}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Splitting into words ----

struct SplitCase {
    const char *name;
    std::string line;
    std::optional<std::vector<std::string>> words;  // nullopt: refused
};

void PrintTo(const SplitCase &c, std::ostream *out) { *out << c.name; }

class SplitWordsTest : public ::testing::TestWithParam<SplitCase> {};

// The words array has one slot more than kMaxWords so that the list can end with a null pointer
// after `count` words; the last check verifies that pointer.
TEST_P(SplitWordsTest, SplitsLikeAShellWithoutExpansion)
{
    char storage[kLineSize];
    char *words[kMaxWords + 1];
    std::size_t count = 0;
    const quillet::Result split = quillet::SplitWords(GetParam().line.c_str(), storage, words, count);
    // For a refused line only the rule is checked; `count` and `words` are not examined.
    if (!GetParam().words) {
        EXPECT_TRUE(split.Broke(quillet::kBadQuoting)) << (split.call ? split.call : "split");
        return;
    }
    ASSERT_TRUE(split.Ok()) << split.call;
    std::vector<std::string> got(words, words + count);
    EXPECT_EQ(got, *GetParam().words);
    EXPECT_EQ(words[count], nullptr);
}

using Words = std::vector<std::string>;

// As the cases show, single quotes keep every character. Inside double quotes a backslash escapes
// only ", \, $ and `, so "i\j" keeps its backslash. A backslash followed by a newline disappears.
// Nothing is expanded, and shell operators are plain characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitWordsTest,
    ::testing::Values(
        SplitCase{"Plain", "kovra 705", Words{"kovra", "705"}},
        SplitCase{"BlanksAndTabs", "  kovra \t  705\t", Words{"kovra", "705"}},
        SplitCase{"TrailingLineEnd", "kovra 705\n", Words{"kovra", "705"}},
        SplitCase{"Empty", "", Words{}},
        SplitCase{"OnlyBlanks", " \t\n", Words{}},
        SplitCase{"SingleQuotesKeepEverything", R"('a  b' '$HOME' '\n' '"')", Words{"a  b", "$HOME", "\\n", "\""}},
        SplitCase{"DoubleQuotesKeepBlanks", R"("a  b" "it's")", Words{"a  b", "it's"}},
        SplitCase{"DoubleQuotesBackslash", R"("a\"b" "c\\d" "e\$f" "g\`h" "i\j")", Words{"a\"b", "c\\d", "e$f", "g`h", "i\\j"}},
        SplitCase{"NoExpansion", "$HOME ~ *.txt `date` $(date)", Words{"$HOME", "~", "*.txt", "`date`", "$(date)"}},
        SplitCase{"BackslashQuotesNextCharacter", R"(a\ b \'c \\ \")", Words{"a b", "'c", "\\", "\""}},
        SplitCase{"QuotesJoinIntoOneWord", R"(pre'mid dle'"post x"end)", Words{"premid dlepost xend"}},
        SplitCase{"EmptyQuotesGiveEmptyWord", R"(kovra '' "")", Words{"kovra", "", ""}},
        SplitCase{"BackslashNewlineJoins", "ko\\\nvra \\\n 705", Words{"kovra", "705"}},
        SplitCase{"OperatorsAreOrdinary", "kovra 705 > log; x|y", Words{"kovra", "705", ">", "log;", "x|y"}},
        SplitCase{"UnterminatedSingleQuote", "kovra '705", std::nullopt},
        SplitCase{"UnterminatedDoubleQuote", "kovra \"705", std::nullopt},
        SplitCase{"TrailingBackslash", "kovra 705\\", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SplitWordsLimits, LongestLineOfOneCharacterWords)
{
    std::string line;
    // kMaxWords one-letter words with single blanks between them make 2 × kMaxWords − 1
    // characters.
    for (size_t i = 0; i < kMaxWords; ++i)
        line += i ? " a" : "a";
    // That length must be kLineSize − 1, the longest line the storage holds with its terminator,
    // so the word limit and the storage limit are reached together.
    ASSERT_EQ(line.size(), kLineSize - 1);
    char storage[kLineSize];
    char *words[kMaxWords + 1];
    std::size_t count = 0;
    ASSERT_TRUE(quillet::SplitWords(line.c_str(), storage, words, count).Ok());
    EXPECT_EQ(count, kMaxWords);
    EXPECT_STREQ(words[kMaxWords - 1], "a");
}

}  // namespace
