// The system-log datagram's head, as kovra and quillet both send it: a
// logger reads the priority, stamp and ident from it, so a wrong character
// files the line under another program or another time.
#include "systemlog.h"

#include <gtest/gtest.h>

#include <string>

#include <syslog.h>

namespace {

struct HeadCase {
    const char *name;
    int priority;
    int month;  // tm_mon
    int day;
    int hour, minute, second;
    std::string ident;
    pid_t pid;
    std::string head;
};

void PrintTo(const HeadCase &c, std::ostream *out) { *out << c.name; }

std::tm When(const HeadCase &c)
{
    std::tm when{};
    when.tm_mon = c.month;
    when.tm_mday = c.day;
    when.tm_hour = c.hour;
    when.tm_min = c.minute;
    when.tm_sec = c.second;
    return when;
}

class FormatHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(FormatHeadTest, ReadsAsSyslogWouldSendIt)
{
    const HeadCase &c = GetParam();
    char head[systemlog::kHeadSize];
    const std::size_t length = systemlog::FormatHead(head, c.priority, When(c), c.ident.c_str(), c.pid);
    EXPECT_EQ(std::string(head, length), c.head);
    EXPECT_EQ(head[length], '\0');
}

const std::string kLongIdent(300, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatHeadTest,
    ::testing::Values(
        HeadCase{"KovraInfo", LOG_USER | LOG_INFO, 6, 13, 9, 5, 7, "kovra", 4242,
                 "<14>Jul 13 09:05:07 kovra[4242]: "},
        HeadCase{"QuilletError", LOG_USER | LOG_ERR, 11, 31, 23, 59, 59, "recorder", 1,
                 "<11>Dec 31 23:59:59 recorder[1]: "},
        // A day below 10 is padded with a blank, as the logger expects.
        HeadCase{"JanuaryDayPadded", LOG_USER | LOG_WARNING, 0, 1, 0, 0, 0, "kovra", 7,
                 "<12>Jan  1 00:00:00 kovra[7]: "},
        // Whatever a broken time gives, the head names a month.
        HeadCase{"MonthOutOfRange", LOG_USER | LOG_ERR, 12, 5, 1, 2, 3, "kovra", 9, "<11>Jan  5 01:02:03 kovra[9]: "},
        HeadCase{"NegativeMonth", LOG_USER | LOG_ERR, -1, 5, 1, 2, 3, "kovra", 9, "<11>Jan  5 01:02:03 kovra[9]: "},
        // A host's name longer than any file name is cut, the pid still shown.
        HeadCase{"IdentCut", LOG_USER | LOG_ERR, 2, 15, 12, 0, 0, kLongIdent, 77,
                 "<11>Mar 15 12:00:00 " + std::string(255, 'q') + "[77]: "},
        HeadCase{"EmptyIdent", LOG_USER | LOG_ERR, 3, 20, 6, 30, 0, "", 5, "<11>Apr 20 06:30:00 [5]: "}));

}  // namespace
