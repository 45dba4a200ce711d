// The built kovra's command line: options are answered without reading,
// writing or opening anything; every other argument is part of the channel
// text, which tunes when it is 1 to 3 digits and is refused otherwise; a
// settings file with a byte-order mark still tunes.
#include "kovraprocess.h"
#include "settingsfixture.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <termios.h>

using namespace kovra::test;
using Keys = std::vector<std::string>;

namespace {

class CommandLineRun : public testing::Test {
protected:
    // Every path used by the helpers lives under this temporary directory, so an invalid one stops
    // the test before anything runs.
    void SetUp() override { ASSERT_TRUE(config_.isValid()); }

    QString IniPath() const { return config_.path() + "/KOVRA.ini"; }

    // Port 1 is the pseudo-terminal; the comment shows any rewrite.
    QByteArray SettingsFor(const char *storedChannel) const
    {
        // The file is a leading comment line, then SettingsText's output mapping port 1 to the
        // pty's slave path, then a [Channel] section holding the given text. For example,
        // SettingsFor("9") makes the stored channel 9.
        return "; kept as written\n"
               + QByteArray::fromStdString(
                   SettingsText({{1, line_.SlavePath()}}, "[Channel]\nvalue=" + std::string(storedChannel) + "\n"));
    }
    // The write must report the whole size; a short write fails the test rather than leaving a
    // half-written settings file.
    void WriteFile(const QByteArray &content)
    {
        QFile f(IniPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(content), content.size());
    }
    QByteArray FileContent() const
    {
        // A file that cannot be opened reads as an empty array, so a missing file and an empty
        // file compare the same here.
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList ConfigEntries() const
    {
        // Hidden entries are listed too, so a dot-named file left beside the settings file still
        // shows up when the before and after lists are compared.
        return QDir(config_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Reads the key "<section>/value" through QSettings. The result is nullopt only when the key
    // is absent, so a stored empty text stays distinct from nothing stored.
    std::optional<QString> Stored(const QString &section) const
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        const QVariant v = settings.value(section + "/value");
        return v.isValid() ? std::optional(v.toString()) : std::nullopt;
    }

    // Only the arguments are set; every other RunSpec field keeps its default, and the run uses
    // this fixture's directory and pty line.
    RunResult Run(const std::vector<std::string> &args)
    {
        return RunKovra(RunSpec{.args = args}, config_.path().toStdString(), line_);
    }
    // The keys are decoded from every byte the pty line has received since the fixture was made.
    Keys SentKeys() const { return DecodeStream(line_.received); }

    QTemporaryDir config_;
    PtyLine line_;
};

// Splits on line feeds, keeping a last line that has no line feed. A final line feed adds no empty
// line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and "" gives no lines.
std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// ---- options: an answer, and nothing touched --------------------------------

struct OptionCase {
    const char *label;
    std::vector<std::string> args;
    int exitStatus;
    // This field is compared as a prefix, so the rest of the output is free.
    const char *out;  // standard output begins with this; "" for none
    const char *err;  // the one line on standard error begins with this; "" for none
};

// Gives gtest the case's label to print instead of a dump of the struct's bytes.
void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.label;
}

// Each row of the Table instantiation below runs once against a fresh settings directory and pty.
class Options : public CommandLineRun, public testing::WithParamInterface<OptionCase> {};

TEST_P(Options, AnswerWithoutSendingOrTouchingTheSettings)
{
    const OptionCase &c = GetParam();
    // A stored channel of 9 is written first, so any rewrite of the file or any key sent would
    // show in the checks at the end.
    const QByteArray settings = SettingsFor("9");
    WriteFile(settings);
    const QStringList entriesBefore = ConfigEntries();

    const RunResult result = Run(c.args);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    // rfind(prefix, 0) == 0 is a starts-with test. An empty prefix always passes it, which is why
    // the empty case is checked for whole equality below.
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    if (*c.out == '\0') {
        EXPECT_EQ(result.out, "");
    }
    // The keypad's refusal comes with its log line where no logger takes it.
    const std::vector<std::string> errLines = MessageLines(result.err);
    if (*c.err == '\0') {
        EXPECT_EQ(result.err, "");
    } else {
        // Exactly one message line is allowed, and it must start with the row's text.
        ASSERT_EQ(errLines.size(), 1u) << result.err;
        EXPECT_EQ(errLines[0].rfind(c.err, 0), 0u) << errLines[0];
    }
    // Three separate marks of "nothing touched": no bytes on the line, the settings file byte for
    // byte as written, and no new entry in the folder.
    EXPECT_EQ(SentKeys(), Keys{});
    EXPECT_EQ(FileContent(), settings);
    EXPECT_EQ(ConfigEntries(), entriesBefore) << "no lock or other file left";
}

// KOVRA_VERSION is joined to the literals at compile time, so the expected line follows the
// build's version.
const std::string kVersionLine = "kovra " KOVRA_VERSION "\n";
const std::string kUsageLine = "Usage: kovra [--config FILE] [CHANNEL]\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Options, testing::Values(
    OptionCase{"help_long", {"--help"}, 0, kUsageLine.c_str(), ""},
    OptionCase{"help_short", {"-h"}, 0, kUsageLine.c_str(), ""},
    OptionCase{"help_after_a_channel", {"705", "--help"}, 0, kUsageLine.c_str(), ""},
    OptionCase{"help_with_an_unusable_config", {"--config", "/nonexistent/box.ini", "--help"}, 0,
               kUsageLine.c_str(), ""},
    OptionCase{"version_long", {"--version"}, 0, kVersionLine.c_str(), ""},
    OptionCase{"version_short", {"-V"}, 0, kVersionLine.c_str(), ""},
    OptionCase{"ports", {"--ports"}, 0, "Settings file: ", ""},
    OptionCase{"ports_after_a_channel", {"705", "--ports"}, 0, "Settings file: ", ""},
    OptionCase{"ports_is_long_only", {"-ports"}, 2, "", "kovra: unknown option '-ports'"},
    OptionCase{"unknown_long", {"--channel=5"}, 2, "", "kovra: unknown option '--channel=5'"},
    OptionCase{"unknown_short", {"-v"}, 2, "", "kovra: unknown option '-v'"},
    OptionCase{"unknown_beside_help", {"-h", "--frobnicate"}, 2, "", "kovra: unknown option '--frobnicate'"},
    OptionCase{"compacted_with_unknown", {"-hx"}, 2, "", "kovra: unknown option '-hx'"},
    OptionCase{"letter_case_matters", {"--HELP"}, 2, "", "kovra: unknown option '--HELP'"},
    OptionCase{"value_for_a_flag", {"--help=1"}, 2, "", "kovra: "},
    OptionCase{"qt_platform_option", {"-platform", "offscreen"}, 2, "", "kovra: unknown option '-platform'"},
    OptionCase{"option_after_a_channel", {"705", "-x"}, 2, "", "kovra: unknown option '-x'"},
    OptionCase{"line_feed_in_an_option", {"--a\nb"}, 2, "", "kovra: unknown option '--a b'"},
    OptionCase{"empty_argument_is_the_keypad", {""}, 2, "", "kovra: no display for the keypad window"}
), [](const testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- channel texts: 1 to 3 digits tune as before, anything else is refused --

struct ChannelCase {
    const char *label;
    std::vector<std::string> args;
    // Expected keys when the stored channel is 9; the rows rely on this for the neighbour cases,
    // such as 10 being one above 9 and 08 one below.
    Keys keys;            // with "9" remembered
    const char *stored;   // the remembered channel afterwards
    // The quoted text carries the escapes the refusal uses. For example, bytes FF FE are shown as
    // \xff\xfe and a line feed as \n.
    const char *refused;  // nullptr: tuned; else the text as the refusal quotes it
};

void PrintTo(const ChannelCase &c, std::ostream *os)
{
    *os << c.label;
}

class ChannelTexts : public CommandLineRun, public testing::WithParamInterface<ChannelCase> {};

// A tuned row must leave exit status 0 and no messages. A refused row must leave status 2, the
// exact refusal line and the files untouched.
TEST_P(ChannelTexts, TuneOrAreRefusedWithoutTouchingAnything)
{
    const ChannelCase &c = GetParam();
    const QByteArray settings = SettingsFor("9");
    WriteFile(settings);
    const QStringList entriesBefore = ConfigEntries();

    const RunResult result = Run(c.args);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(SentKeys(), c.keys);
    // For refused rows this is "9", the value SettingsFor wrote, which shows that nothing was
    // stored.
    EXPECT_EQ(Stored("Channel"), QString::fromUtf8(c.stored));
    const std::vector<std::string> messages = MessageLines(result.err);
    if (!c.refused) {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(messages, std::vector<std::string>{}) << result.err;
        return;
    }
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_EQ(messages, std::vector<std::string>{"kovra: " + std::string(c.refused)
                                                 + " is not a channel: a channel is 1 to 3 digits (0 to 999, leading"
                                                   " zeros allowed); nothing sent, remembered channel unchanged"})
        << result.err;
    // Not even a turn taken or a lock file made: the settings folder is as it was.
    EXPECT_EQ(FileContent(), settings);
    EXPECT_EQ(ConfigEntries(), entriesBefore);
    // A log line on standard error is optional; when there is one, it must record the refusal.
    const std::string logged = LogLineOnStderr(result.err);
    if (!logged.empty()) {
        EXPECT_NE(logged.find(" outcome=refused"), std::string::npos) << logged;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ChannelTexts, testing::Values(
    ChannelCase{"one_digit", {"7"}, {"Key7", "KeyEnter"}, "7", nullptr},
    ChannelCase{"neighbour_up", {"10"}, {"KeyChanUp"}, "10", nullptr},
    ChannelCase{"neighbour_down_with_zero", {"08"}, {"KeyChanDown"}, "08", nullptr},
    ChannelCase{"leading_zeros", {"007"}, {"Key0", "Key0", "Key7", "KeyEnter"}, "007", nullptr},
    ChannelCase{"zero", {"0"}, {"Key0", "KeyEnter"}, "0", nullptr},
    ChannelCase{"highest", {"999"}, {"Key9", "Key9", "Key9", "KeyEnter"}, "999", nullptr},
    ChannelCase{"end_of_options_then_digits", {"--", "123"}, {"Key1", "Key2", "Key3", "KeyEnter"}, "123", nullptr},
    ChannelCase{"four_digits", {"1234"}, {}, "9", "\"1234\""},
    ChannelCase{"letters", {"abc"}, {}, "9", "\"abc\""},
    ChannelCase{"letter_among_digits", {"7o5"}, {}, "9", "\"7o5\""},
    ChannelCase{"blank_before", {" 705"}, {}, "9", "\" 705\""},
    ChannelCase{"blanks_around", {" 7 "}, {}, "9", "\" 7 \""},
    ChannelCase{"blank_inside", {"70 5"}, {}, "9", "\"70 5\""},
    ChannelCase{"two_arguments", {"70", "5"}, {}, "9", "\"70 5\""},
    ChannelCase{"empty_then_digit", {"", "5"}, {}, "9", "\" 5\""},
    ChannelCase{"negative", {"-5"}, {}, "9", "\"-5\""},
    ChannelCase{"sign_and_point", {"-.5"}, {}, "9", "\"-.5\""},
    ChannelCase{"plus_sign", {"+7"}, {}, "9", "\"+7\""},
    ChannelCase{"exponent", {"1e2"}, {}, "9", "\"1e2\""},
    ChannelCase{"tie_to_even", {"8.5"}, {}, "9", "\"8.5\""},
    ChannelCase{"dash_alone", {"-"}, {}, "9", "\"-\""},
    ChannelCase{"blank_alone", {" "}, {}, "9", "\" \""},
    ChannelCase{"arabic_indic_digits", {"\xd9\xa7"}, {}, "9", "\"\xd9\xa7\""},
    ChannelCase{"fullwidth_digit", {"\xef\xbc\x97"}, {}, "9", "\"\xef\xbc\x97\""},
    ChannelCase{"not_utf8", {"\xff\xfe"}, {}, "9", "\"\\xff\\xfe\""},
    ChannelCase{"line_feed_after", {"7\n"}, {}, "9", "\"7\\n\""},
    ChannelCase{"tab_after", {"7\t"}, {}, "9", "\"7\\t\""},
    ChannelCase{"quote_inside", {"7\"5"}, {}, "9", "\"7\\\"5\""},
    ChannelCase{"end_of_options_then_dash_x", {"--", "-x"}, {}, "9", "\"-x\""},
    ChannelCase{"end_of_options_then_help", {"--", "--help"}, {}, "9", "\"--help\""}
), [](const testing::TestParamInfo<ChannelCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- kovra --ports: which device each port number names ----------------------

// The [Ports] entries as written, each with the device it leads to or
// "missing", the port a run opens, and the settings file read; the port
// itself is neither opened nor written (its line settings stay as they are).
TEST_F(CommandLineRun, PortsListsTheMapAndTouchesNoPort)
{
    // A symlink in the settings folder pointing at the pty, mapped as port 2, so the listing must
    // show the link's target in parentheses.
    const QString link = config_.path() + "/by-id-box";
    ASSERT_TRUE(QFile::link(QString::fromStdString(line_.SlavePath()), link));
    // Three mappings cover a device that is there, a link that resolves to one, and a path that is
    // missing; [Comport] selects port 2.
    const QByteArray settings = QByteArray::fromStdString(
        SettingsText({{1, line_.SlavePath()}, {2, link.toStdString()}, {12, "/nonexistent/kovra-tty"}},
                     "[Comport]\nvalue=2\n"));
    WriteFile(settings);
    const QStringList entriesBefore = ConfigEntries();
    // The line settings are read from the master side before and after the run; memcmp over the
    // whole termios catches any change made by opening or configuring the slave.
    termios before{};
    ASSERT_EQ(::tcgetattr(line_.Master(), &before), 0);

    const RunResult result = Run({"--ports"});

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string pty = line_.SlavePath();
    // Then the serial devices of this machine, whatever they are.
    std::vector<std::string> lines = LinesOf(result.out);
    // Only the first seven lines are compared, because the lines after "Serial devices present:"
    // depend on the machine.
    lines.resize(std::min<std::size_t>(lines.size(), 7));
    EXPECT_EQ(lines, (std::vector<std::string>{
                                       "Settings file: " + IniPath().toStdString(),
                                       "Port a run opens ([Comport]): 2",
                                       "[Ports] entries:",
                                       "  1=" + pty + "  (present)",
                                       "  2=" + link.toStdString() + "  (" + pty + ")",
                                       "  12=/nonexistent/kovra-tty  (missing)",
                                       "Serial devices present:",
                                   }))
        << result.out;
    termios after{};
    ASSERT_EQ(::tcgetattr(line_.Master(), &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the port's settings changed: it was opened";
    EXPECT_EQ(SentKeys(), Keys{});
    EXPECT_EQ(FileContent(), settings);
    EXPECT_EQ(ConfigEntries(), entriesBefore);
}

// The same listing names a settings file that is not there yet.
TEST_F(CommandLineRun, PortsWithoutASettingsFileSaysTheDefaultsApply)
{
    // No settings file is written here, so the listing must report the defaults.
    const RunResult result = Run({"--ports"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = LinesOf(result.out);
    ASSERT_GE(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], "Settings file: " + IniPath().toStdString() + " (not there yet: defaults apply)");
    EXPECT_EQ(lines[1], "Port a run opens ([Comport]): 1");
    EXPECT_EQ(lines[3], "  none: port N is /dev/ttyS<N-1>");
    // The folder stays empty: listing the ports creates no settings file and no other file.
    EXPECT_EQ(ConfigEntries(), QStringList{});
}

// ---- a settings file an editor saved with a byte-order mark -------------------

TEST_F(CommandLineRun, SettingsFileWithAByteOrderMarkStillTunes)
{
    // The three bytes EF BB BF are the UTF-8 byte-order mark, put in front of an ordinary settings
    // file.
    WriteFile("\xef\xbb\xbf" + SettingsFor("9"));

    // 10 is one above the stored 9, so a file that parsed despite the mark gives a single
    // KeyChanUp.
    const RunResult result = Run({"10"});

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(SentKeys(), Keys{"KeyChanUp"});
    const QByteArray content = FileContent();
    // After the run, the file no longer starts with the mark, while the channel and the port 1
    // mapping below it are kept.
    EXPECT_FALSE(content.startsWith("\xef\xbb\xbf")) << content.toStdString();
    EXPECT_EQ(Stored("Channel"), "10");
    QSettings settings(IniPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("Ports/1").toString(), QString::fromStdString(line_.SlavePath()));
}

}  // namespace
