// A tuning run's log line, field by field, without a process or a logger.
#include "runlog.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace kovra;
using Choice = TuneChoice;

namespace {

// One row of the table: a label that names the test, the fields a run gathered, the milliseconds
// handed to RunLog::Line apart from them, and the one line expected back, compared as a whole.
struct LineCase {
    // Names the generated test, so it has to be a valid test name suffix of letters, digits and
    // underscores.
    const char *label;
    // Designated initializers set only what a case reached; an unset channel, decision, keys,
    // port, device or settings prints as none, while an unset note, error, text or holder is left
    // out of the line, as the nothing_reached row shows with only the request set.
    RunLog::Fields fields;
    // Printed as the ms field just as given, so 0 still reads ms=0 and 5000 reads ms=5000.
    qint64 ms;
    // The rows fix the field order: request, channel, decision, keys, port, device, ms, an
    // optional note, outcome, then error and text only when failed, then settings, and holder last
    // when there is one.
    std::string line;
};

// Lets gtest name a failing row by its label instead of printing the struct's bytes.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.label;
}

// Holds no state; each row of the Runs table becomes one test named by its label.
class RunLogLineOf : public testing::TestWithParam<LineCase> {};

TEST_P(RunLogLineOf, SaysWhatHappenedOnOneLine)
{
    // The rows show the decision taken from the turn when one is set (superseded, unordered) and
    // otherwise from the tune choice; refused wins over a set failure and then prints no error or
    // text; a request over 64 characters keeps its first 64 and is marked by ... after the closing
    // quote.
    const LineCase &c = GetParam();
    // Converting with toStdString yields UTF-8, which is why the non_ascii_kept row expects the
    // two bytes c3 a9 for its one character, unescaped.
    EXPECT_EQ(RunLog::Line(c.fields, c.ms).toStdString(), c.line);
}

const QString kIni = QStringLiteral("/home/u/.config/KOVRA.ini");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, RunLogLineOf, testing::Values(
    LineCase{"nothing_reached", {.request = "5"}, 0,
             R"(request="5" channel=none decision=none keys=none port=none device=none ms=0 outcome=ok settings=none)"},
    LineCase{"digits", {.request = "705", .channel = 705, .port = 1, .device = "/dev/ttyUSB0",
                        .tune = Choice::Digits, .keys = {"Key7", "Key0", "Key5", "KeyEnter"},
                        .settingsFile = kIni}, 1804,
             R"(request="705" channel=705 decision=digits keys=Key7,Key0,Key5,KeyEnter port=1 device="/dev/ttyUSB0" )"
             R"(ms=1804 outcome=ok settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"channel_up", {.request = "6", .channel = 6, .port = 1, .device = "/dev/ttyS0",
                            .tune = Choice::ChannelUp, .keys = {"KeyChanUp"}, .settingsFile = kIni}, 7,
             R"(request="6" channel=6 decision=channel-up keys=KeyChanUp port=1 device="/dev/ttyS0" ms=7 outcome=ok )"
             R"(settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"channel_down", {.request = "4", .channel = 4, .port = 2, .device = "/dev/ttyS1",
                              .tune = Choice::ChannelDown, .keys = {"KeyChanDown"}, .settingsFile = kIni}, 7,
             R"(request="4" channel=4 decision=channel-down keys=KeyChanDown port=2 device="/dev/ttyS1" ms=7 )"
             R"(outcome=ok settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"superseded_sends_nothing", {.request = "123", .channel = 123, .port = 1, .device = "/dev/ttyS0",
                                          .turn = TurnDecision::Superseded, .settingsFile = kIni}, 40,
             R"(request="123" channel=123 decision=superseded keys=none port=1 device="/dev/ttyS0" ms=40 outcome=ok )"
             R"(settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"unordered_with_note", {.request = "12", .channel = 12, .port = 1, .device = "/dev/ttyS0",
                                     .turn = TurnDecision::Unordered, .tune = Choice::Digits,
                                     .keys = {"Key1", "Key2", "KeyEnter"},
                                     .note = "turns folder \"/run/x\" not writable", .settingsFile = kIni}, 3,
             R"(request="12" channel=12 decision=unordered keys=Key1,Key2,KeyEnter port=1 device="/dev/ttyS0" ms=3 )"
             R"(note="turns folder \"/run/x\" not writable" outcome=ok settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"failed_after_some_keys", {.request = "705", .channel = 705, .port = 1, .device = "/dev/ttyUSB0",
                                        .tune = Choice::Digits, .keys = {"Key7"}, .failure = 8022,
                                        .failureText = "The device \"/dev/ttyUSB0\" went away\nwrite: EIO",
                                        .settingsFile = kIni}, 250,
             R"(request="705" channel=705 decision=digits keys=Key7 port=1 device="/dev/ttyUSB0" ms=250 )"
             R"(outcome=failed error=8022 text="The device \"/dev/ttyUSB0\" went away\nwrite: EIO" )"
             R"(settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"failed_before_the_port", {.request = "2", .channel = 2, .failure = 8030,
                                        .failureText = "Cannot read the settings file", .settingsFile = kIni}, 1,
             R"(request="2" channel=2 decision=none keys=none port=none device=none ms=1 outcome=failed error=8030 )"
             R"(text="Cannot read the settings file" settings="/home/u/.config/KOVRA.ini")"},
    LineCase{"held_by_another_settings_file", {.request = "9", .channel = 9, .port = 1, .device = "/dev/ttyUSB0",
                                               .failure = 8005, .failureText = "Port in use",
                                               .settingsFile = "/etc/kovra/a.ini", .holder = "/etc/kovra/b.ini"}, 5000,
             R"(request="9" channel=9 decision=none keys=none port=1 device="/dev/ttyUSB0" ms=5000 outcome=failed )"
             R"(error=8005 text="Port in use" settings="/etc/kovra/a.ini" holder="/etc/kovra/b.ini")"},
    // Refused wins over a failure: nothing was tried.
    LineCase{"refused", {.request = "-5", .failure = 8030, .failureText = "x", .refused = true, .settingsFile = kIni}, 0,
             R"(request="-5" channel=none decision=none keys=none port=none device=none ms=0 outcome=refused )"
             R"(settings="/home/u/.config/KOVRA.ini")"},
    // Whatever the request holds, the line stays one line and says where text ends.
    LineCase{"request_escaped", {.request = "7\"\n\\\t\x01\x7f", .refused = true}, 0,
             R"(request="7\"\n\\\t\x01\x7f" channel=none decision=none keys=none port=none device=none ms=0 )"
             R"(outcome=refused settings=none)"},
    LineCase{"request_of_64_is_whole", {.request = QString(64, u'1'), .refused = true}, 0,
             "request=\"" + std::string(64, '1') + "\" channel=none decision=none keys=none port=none device=none "
             "ms=0 outcome=refused settings=none"},
    LineCase{"request_of_65_is_cut", {.request = QString(65, u'1'), .refused = true}, 0,
             "request=\"" + std::string(64, '1') + "\"... channel=none decision=none keys=none port=none "
             "device=none ms=0 outcome=refused settings=none"},
    LineCase{"device_and_files_escaped", {.request = "3", .channel = 3, .port = 1, .device = "/dev/a\"b\nc",
                                          .settingsFile = "/tmp/x\ty.ini", .holder = "/tmp/\\h.ini"}, 2,
             R"(request="3" channel=3 decision=none keys=none port=1 device="/dev/a\"b\nc" ms=2 outcome=ok )"
             R"(settings="/tmp/x\ty.ini" holder="/tmp/\\h.ini")"},
    LineCase{"non_ascii_kept", {.request = QStringLiteral("\u00e9"), .refused = true}, 0,
             "request=\"\xc3\xa9\" channel=none decision=none keys=none port=none device=none ms=0 "
             "outcome=refused settings=none"}
), [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
