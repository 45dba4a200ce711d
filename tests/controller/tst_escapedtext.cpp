// Texts from outside as kovra shows them: bytes kept as they came, and
// every character a terminal would act on shown escaped.
#include "escapedtext.h"

#include <gtest/gtest.h>

#include <string>

using namespace kovra;

namespace {

struct EscapeCase {
    const char *label;
    std::string bytes;   // as they came (an argument)
    std::string quoted;  // Quoted, as UTF-8
    std::string line;    // SafeLine, as UTF-8
};

void PrintTo(const EscapeCase &c, std::ostream *os)
{
    *os << c.label;
}

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, ShowsEveryControlAndEveryByte)
{
    const EscapeCase &c = GetParam();
    const QString text = TextFromBytes(QByteArrayView(c.bytes.data(), qsizetype(c.bytes.size())));
    EXPECT_EQ(Quoted(text).toStdString(), c.quoted);
    EXPECT_EQ(SafeLine(text).toStdString(), c.line);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Escaping, testing::Values(
    EscapeCase{"plain", "705", R"("705")", "705"},
    EscapeCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
    EscapeCase{"line_feed_and_tab", "a\nb\tc", R"("a\nb\tc")", R"(a\nb\tc)"},
    EscapeCase{"other_c0_and_esc", "\x01\x1b[2J\r", R"("\x01\x1b[2J\x0d")", R"(\x01\x1b[2J\x0d)"},
    EscapeCase{"delete", "\x7f", R"("\x7f")", R"(\x7f)"},
    EscapeCase{"c1_controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"("\u0080\u0085\u009b\u009f")",
               R"(\u0080\u0085\u009b\u009f)"},
    EscapeCase{"first_after_c1_kept", "\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\"", "\xc2\xa0\xc3\xa9"},
    EscapeCase{"beyond_the_bmp_kept", "\xf0\x9f\x93\xba", "\"\xf0\x9f\x93\xba\"", "\xf0\x9f\x93\xba"},
    EscapeCase{"bytes_not_utf8", "7\xff\xfe", R"("7\xff\xfe")", R"(7\xff\xfe)"},
    EscapeCase{"cut_sequence", "a\xe2\x82", R"("a\xe2\x82")", R"(a\xe2\x82)"},
    EscapeCase{"stray_continuation", "\x80", R"("\x80")", R"(\x80)"},
    EscapeCase{"overlong", "\xc0\xaf", R"("\xc0\xaf")", R"(\xc0\xaf)"},
    EscapeCase{"encoded_surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
    EscapeCase{"past_u10ffff", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)"},
    // A byte kept looks like no character a valid text could hold.
    EscapeCase{"valid_u_fffd_kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"}
), [](const testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.label); });
// clang-format on

// A lone surrogate that did not come from a byte (a text of Qt's own).
TEST(Escaping, LoneSurrogateIsShownAsItsCode)
{
    EXPECT_EQ(Quoted(QString(QChar(0xD800))).toStdString(), R"("\ud800")");
}

}  // namespace
