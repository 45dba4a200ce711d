// A box's settings file: texts stored as typed, defaults, port mapping,
// files we cannot read, and saves that change one value in place and
// nothing else about the file.
#include "escapedtext.h"
#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace kovra;

namespace {

class Settings : public testing::Test {
protected:
    // Without a folder every path would point nowhere and later failures would mislead, so the
    // test stops here.
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    // The path is kept as bytes because Open takes bytes; encodeName maps the folder to its local
    // 8-bit name and the file name is appended as bytes.
    QByteArray Path() const { return QFile::encodeName(home_.path()) + "/KOVRA.ini"; }

    // WriteOnly truncates, so this replaces the whole file; the QFile closes at scope end, so the
    // bytes are on disk before the next helper opens the file.
    void WriteFile(const QByteArray &content)
    {
        QFile f(QFile::decodeName(Path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QByteArray FileContent() const
    {
        QFile f(QFile::decodeName(Path()));
        // An absent or unreadable file yields an empty array, so a comparison fails on content
        // rather than on an error.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // What a run that starts now reads.
    BoxSettings ReadNow(Outcome *result = nullptr) const
    {
        // Read runs only after a good Open; a failed Open leaves settings default-constructed,
        // which tests rely on when they expect the defaults.
        SettingsFile file;
        BoxSettings settings;
        Outcome o = file.Open(Path());
        if (o.Ok())
            o = file.Read(settings);
        // The caller gets whichever outcome came last: the open's failure, or else the read's
        // result.
        if (result)
            *result = o;
        return settings;
    }
    // An open failure is returned as it is, so callers see its number and its text naming the
    // file.
    Outcome WriteNow(const char *section, const QString &text)
    {
        SettingsFile file;
        const Outcome opened = file.Open(Path());
        return opened.Ok() ? file.Write(section, text) : opened;
    }

    // QTemporaryDir removes the folder and its contents when the fixture is destroyed.
    QTemporaryDir home_;
};

}  // namespace

// Channel reads as "1" both with no file and with a file that lacks [Channel], while the comport
// that is present reads as stored.
TEST_F(Settings, AbsentValuesReadAsTheDefault)
{
    EXPECT_EQ(ReadNow().channel, "1");
    WriteFile("[Comport]\nvalue=3\n");
    EXPECT_EQ(ReadNow().channel, "1");
    EXPECT_EQ(ReadNow().comport, "3");
}

// A stored "value=" reads as empty, not as the default, so an empty value is told apart from an
// absent one.
TEST_F(Settings, StoredEmptyTextReadsAsEmpty)
{
    ASSERT_TRUE(WriteNow(kChannelSection, "").Ok());
    EXPECT_EQ(ReadNow().channel, "");
    EXPECT_TRUE(FileContent().contains("[Channel]\nvalue=\n"));
}

TEST_F(Settings, WritesTheFileInTheDocumentedLayout)
{
    ASSERT_TRUE(WriteNow(kComportSection, "3").Ok());
    ASSERT_TRUE(WriteNow(kChannelSection, "705").Ok());
    // New sections are appended in the order written, with a blank line between them.
    EXPECT_EQ(FileContent(), "[Comport]\nvalue=3\n\n[Channel]\nvalue=705\n");
}

TEST_F(Settings, CreatesTheDefaultFilesMissingFolders)
{
    // The folders under XDG_CONFIG_HOME do not exist yet, so Open must create them.
    const QByteArray configHome = QFile::encodeName(home_.path()) + "/not/yet";
    qputenv("XDG_CONFIG_HOME", configHome);
    SettingsFile file;
    const Outcome opened = file.Open(DefaultSettingsPath());
    // The variable is unset before any assertion, so a failing assertion cannot leave it set for
    // later tests.
    qunsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(opened.Ok()) << opened.text.toStdString();
    ASSERT_TRUE(file.Write(kChannelSection, "9").Ok());
    EXPECT_TRUE(QFile::exists(QFile::decodeName(configHome) + "/KOVRA.ini"));
}

TEST_F(Settings, SavingChangesOneValueAndKeepsEveryOtherByte)
{
    // Comments, a blank line and an unusual section order are all meant to survive; the expected
    // bytes come from a single replace, so any other change fails.
    const QByteArray before = "; my box\n[Ports]\n3=/dev/ttyUSB0\n\n[Channel]\nvalue=12\n; kept\n[Comport]\nvalue=3\n";
    WriteFile(before);
    ASSERT_TRUE(WriteNow(kChannelSection, "705").Ok());
    QByteArray expected = before;
    expected.replace("value=12", "value=705");
    EXPECT_EQ(FileContent(), expected);
    // The [Ports] entry is still read after the save.
    EXPECT_EQ(ReadNow().DeviceFor(3).device, "/dev/ttyUSB0");
}

class RoundTrip : public Settings, public testing::WithParamInterface<const char *> {};

// Each text must read back unchanged through SettingsFile and through plain QSettings, and the
// neighbouring Comport must keep its 4.
TEST_P(RoundTrip, ReadsBackExactlyWhatWasWritten)
{
    const QString text = QString::fromUtf8(GetParam());
    WriteFile("[Channel]\nvalue=1\n[Comport]\nvalue=4\n");
    ASSERT_TRUE(WriteNow(kChannelSection, text).Ok());
    EXPECT_EQ(ReadNow().channel, text);
    EXPECT_EQ(ReadNow().comport, "4") << "the neighbour stays";
    QSettings raw(QFile::decodeName(Path()), QSettings::IniFormat);
    EXPECT_EQ(raw.status(), QSettings::NoError) << "the file stays readable";
    EXPECT_EQ(raw.value("Channel/value").toString(), text) << FileContent().toStdString();
}

// The texts cover leading and trailing spaces, commas, semicolons, '#', '@' forms, brackets, '=',
// quotes, a backslash, control characters, non-ASCII bytes and the empty text. "\x1b" "1f" is
// split because a hex escape would otherwise take in the following hex digits.
INSTANTIATE_TEST_SUITE_P(Texts, RoundTrip,
                         testing::Values("705", "007", " 2", "2 ", "2abc", "a, b", "1,2", "a;b", "#x",
                                         "@Variant(x)", "@", "@@", "[Ports]", "x=y", "\"q\"", "back\\slash",
                                         "tab\there", "line\nfeed", "\x1b" "1f", "-32768 unknown", "1e99999",
                                         "\xc3\xa9\xe2\x82\xac", "\xef\xbf\xbd", ""),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // Test names are built from the index because gtest accepts only
                             // letters, digits and underscores in names, and the texts hold other
                             // characters.
                             return "text" + std::to_string(info.index);
                         });

TEST_F(Settings, HandWrittenListReadsAsOneText)
{
    // Unquoted commas parse as a list in INI files written by hand.
    WriteFile("[Comport]\nvalue=2, 3\n");
    // The whole typed value, comma and space included, comes back as one text.
    EXPECT_EQ(ReadNow().comport, "2, 3");
}

TEST_F(Settings, MalformedFileHoldsNoValuesAndIsNotOverwritten)
{
    // A line that is neither a section nor a key=value pair.
    const QByteArray malformed = "[Channel]\nvalue=12\nnot a setting\n[Ports]\n1=/dev/ttyUSB0\n";
    WriteFile(malformed);
    Outcome read;
    const BoxSettings settings = ReadNow(&read);
    // Read reports failure and every value stays at its default: channel "1" although value=12
    // comes before the bad line, and port 1 falls back to /dev/ttyS0 instead of the file's entry.
    EXPECT_EQ(read.number, kSettingsFailure);
    EXPECT_EQ(settings.channel, "1");
    EXPECT_EQ(settings.DeviceFor(1).device, "/dev/ttyS0");
    // Write refuses as well, names the file in its text and leaves every byte as it was.
    const Outcome written = WriteNow(kChannelSection, "5");
    EXPECT_EQ(written.number, kSettingsFailure);
    EXPECT_TRUE(written.text.contains(QFile::decodeName(Path()))) << written.text.toStdString();
    EXPECT_EQ(FileContent(), malformed);
}

TEST_F(Settings, WhatIsNoRegularFileIsRefusedUnopened)
{
    // First refusal: a directory where the file should be.
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(Path())));  // a folder where the file should be
    SettingsFile file;
    EXPECT_EQ(file.Open(Path()).number, kSettingsFailure);
    ASSERT_TRUE(QDir().rmdir(QFile::decodeName(Path())));
    ASSERT_EQ(::mkfifo(Path().constData(), 0600), 0);
    const Outcome fifo = file.Open(Path());  // would hold a blocking open for good
    EXPECT_EQ(fifo.number, kSettingsFailure);
    // The failure text gives the reason, not just the number.
    EXPECT_TRUE(fifo.text.contains("not a regular file")) << fifo.text.toStdString();
}

TEST_F(Settings, FileLargerThanTheLimitIsRefused)
{
    // Every byte is ';', which makes a comment line, so only the size can make Open fail.
    WriteFile(QByteArray(SettingsFile::kMaxFileSize + 1, ';'));
    SettingsFile file;
    EXPECT_EQ(file.Open(Path()).number, kSettingsFailure);
}

TEST_F(Settings, PortNumbersNameDevices)
{
    // The key "x" is not a port number and must be skipped.
    WriteFile("[Ports]\n3=/dev/ttyUSB0\n4=/dev/serial/by-id/usb-FTDI_x-if00-port0\nx=/dev/null\n");
    const BoxSettings settings = ReadNow();
    struct Case {
        int port;
        const char *device;
        bool fromEntry;
    };
    // Ports with an entry use it; ports without one map to /dev/ttyS(port-1), so 1 gives ttyS0 and
    // 12 gives ttyS11; port 0 and negative ports give an empty device and no entry.
    for (const Case &c : {Case{3, "/dev/ttyUSB0", true}, Case{4, "/dev/serial/by-id/usb-FTDI_x-if00-port0", true},
                          Case{1, "/dev/ttyS0", false}, Case{12, "/dev/ttyS11", false}, Case{0, "", false},
                          Case{-3, "", false}}) {
        EXPECT_EQ(settings.DeviceFor(c.port).device, c.device) << c.port;
        EXPECT_EQ(settings.DeviceFor(c.port).fromEntry, c.fromEntry) << c.port;
    }
    // Only the two numeric keys count as ports.
    EXPECT_EQ(settings.ports.size(), 2u) << "a key that is no port number is no port";
}

// ---- what a save leaves of the file -------------------------------------

TEST_F(Settings, SaveKeepsInodeLinksOwnerAndModeUnderAnyUmask)
{
    WriteFile("[Channel]\nvalue=5\n");
    // A mode of 0640 differs from the 0600 a new file would get under umask 0077, so a file that
    // was replaced would show up in st_mode.
    ASSERT_EQ(::chmod(Path().constData(), 0640), 0);
    const QByteArray link = QFile::encodeName(home_.path()) + "/other-name.ini";
    // A second hard link makes st_nlink 2; writing a new file and renaming it over the old name
    // would change the inode and drop the count to 1.
    ASSERT_EQ(::link(Path().constData(), link.constData()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(Path().constData(), &before), 0);

    // The old umask is restored before the assertions, so a failure cannot leak it into later
    // tests.
    const mode_t umask = ::umask(0077);
    const Outcome written = WriteNow(kChannelSection, "-32768 unknown");
    // A long text and then a short one: the second save must truncate, or bytes of "-32768
    // unknown" would remain after "7".
    const Outcome shorter = WriteNow(kChannelSection, "7");
    ::umask(umask);
    ASSERT_TRUE(written.Ok() && shorter.Ok()) << written.text.toStdString() << shorter.text.toStdString();

    struct stat after {};
    ASSERT_EQ(::stat(Path().constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(FileContent(), "[Channel]\nvalue=7\n") << "the shorter text leaves no tail";
    QFile other(QFile::decodeName(link));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), FileContent()) << "both names read the same file";
}

TEST_F(Settings, SaveWorksInAFolderThatCannotBeWritten)
{
    WriteFile("[Channel]\nvalue=5\n");
    const QByteArray folder = QFile::encodeName(home_.path());
    // A folder of mode 0555 lets no new file be made beside the settings, so the save has to write
    // into the existing file.
    ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
    const Outcome written = WriteNow(kChannelSection, "6");
    ::chmod(folder.constData(), 0700);
    ASSERT_TRUE(written.Ok()) << written.text.toStdString();
    EXPECT_EQ(ReadNow().channel, "6");
    // Hidden entries are listed too, so no temporary or backup file may remain.
    EXPECT_EQ(QDir(home_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"KOVRA.ini"})
        << "nothing made beside it";
}

// A name that is not UTF-8 is the file of those bytes, not another.
TEST_F(Settings, NameIsUsedByItsBytes)
{
    // The byte 0xe9 makes the name invalid UTF-8.
    const QByteArray name = QFile::encodeName(home_.path()) + "/box\xe9.ini";
    {
        SettingsFile file;
        ASSERT_TRUE(file.Open(name).Ok());
        ASSERT_TRUE(file.Write(kChannelSection, "42").Ok());
        // DisplayPath keeps the raw byte, and Escaped shows it as \xe9.
        EXPECT_EQ(Escaped(file.DisplayPath(), false), QString::fromUtf8(QFile::encodeName(home_.path())) + "/box\\xe9.ini");
    }
    struct stat st {};
    EXPECT_EQ(::stat(name.constData(), &st), 0) << "the file of the very bytes given";
    int files = 0;
    DIR *dir = ::opendir(QFile::encodeName(home_.path()).constData());
    ASSERT_NE(dir, nullptr);
    // Entries whose name starts with '.' are skipped, which drops "." and ".."; exactly one file
    // must remain.
    while (const dirent *entry = ::readdir(dir))
        files += entry->d_name[0] != '.';
    ::closedir(dir);
    EXPECT_EQ(files, 1) << "no second file of a mangled name";
    ::unlink(name.constData());  // QTemporaryDir cannot name it to remove it
}

// ---- a byte-order mark left by an editor ------------------------------------

namespace {

// The UTF-8 byte-order mark as editors write it.
const QByteArray kBom = "\xef\xbb\xbf";

struct BomCase {
    const char *label;
    QByteArray content;   // after the mark
    const char *comport;  // what the file's [Comport] reads as
};

// gtest calls this to print the parameter in failure messages, so the label is shown instead of a
// raw byte dump.
void PrintTo(const BomCase &c, std::ostream *os)
{
    *os << c.label;
}

class MarkedFile : public Settings, public testing::WithParamInterface<BomCase> {};

}  // namespace

// After a save the mark is gone, the new channel is stored and the comport is unchanged; the "1"
// passed to QSettings makes a file with no [Comport] compare equal to the mark_alone expectation.
TEST_P(MarkedFile, IsReadAndSavedWithTheUsersValues)
{
    const BomCase &c = GetParam();
    WriteFile(kBom + c.content);

    EXPECT_EQ(ReadNow().comport, c.comport);
    ASSERT_TRUE(WriteNow(kChannelSection, "705").Ok());

    const QByteArray content = FileContent();
    EXPECT_FALSE(content.startsWith(kBom)) << content.toStdString();
    QSettings raw(QFile::decodeName(Path()), QSettings::IniFormat);
    EXPECT_EQ(raw.value("Channel/value").toString(), "705");
    EXPECT_EQ(raw.value("Comport/value", "1").toString(), c.comport);
    EXPECT_EQ(raw.status(), QSettings::NoError);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Contents, MarkedFile, testing::Values(
    BomCase{"section_first", "[Comport]\nvalue=3\n[Ports]\n3=/dev/ttyUSB0\n", "3"},
    BomCase{"comment_first", "; mine\n[Comport]\nvalue=4\n", "4"},
    BomCase{"crlf_lines", "[Comport]\r\nvalue=5\r\n", "5"},
    BomCase{"mark_alone", "", "1"},
    BomCase{"non_ascii_value", "[Comport]\nvalue=\xc3\xa9\n", "\xc3\xa9"}
), [](const testing::TestParamInfo<BomCase> &info) { return std::string(info.param.label); });
// clang-format on

TEST_F(Settings, MarkedFileIsNotTouchedByReading)
{
    // Reading alone must leave the mark and every other byte as they were.
    const QByteArray content = kBom + "; written by hand\n[Ports]\n3=/dev/ttyUSB0\n";
    WriteFile(content);
    EXPECT_EQ(ReadNow().DeviceFor(3).device, "/dev/ttyUSB0");
    EXPECT_EQ(FileContent(), content);
}

TEST_F(Settings, MarkAfterTheStartIsNotTakenForOne)
{
    // A mark in the middle sits on a line of its own that is neither a section nor key=value, so
    // the file counts as malformed: the read yields defaults and the save fails untouched.
    const QByteArray content = "[Channel]\nvalue=12\n" + kBom + "\n";
    WriteFile(content);
    EXPECT_EQ(ReadNow().channel, "1");
    EXPECT_EQ(WriteNow(kChannelSection, "5").number, kSettingsFailure);
    EXPECT_EQ(FileContent(), content);
}

// Reads within one process see each change, even of the same size within
// one millisecond (QSettings caches by name, size and time).
TEST_F(Settings, EveryReadSeesTheFileAsItIsNow)
{
    // One SettingsFile is reused, so each Read has to go back to the file; the three contents
    // differ only in their last digit and are the same size.
    SettingsFile file;
    ASSERT_TRUE(file.Open(Path()).Ok());
    BoxSettings settings;
    for (const char *channel : {"701", "702", "703"}) {
        WriteFile(QByteArray("[Channel]\nvalue=") + channel + "\n");
        ASSERT_TRUE(file.Read(settings).Ok());
        EXPECT_EQ(settings.channel, channel);
    }
}

// ---- the editor's rules ---------------------------------------------------

namespace {

struct EditCase {
    const char *label;
    QByteArray before;
    QByteArray section, key;
    const char *text;
    QByteArray after;
};

void PrintTo(const EditCase &c, std::ostream *os)
{
    *os << c.label;
}

// No fixture is used: IniWithValue works on bytes alone.
class IniEdit : public testing::TestWithParam<EditCase> {};

}  // namespace

TEST_P(IniEdit, ChangesTheOneValue)
{
    const EditCase &c = GetParam();
    // The comparison is on std::string, so a failure prints both texts readably.
    EXPECT_EQ(IniWithValue(c.before, c.section, c.key, QString::fromUtf8(c.text)).toStdString(),
              c.after.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, IniEdit, testing::Values(
    EditCase{"empty_file", "", "Channel", "value", "5", "[Channel]\nvalue=5\n"},
    EditCase{"replaces_in_place", "[Channel]\nvalue=4\n[Comport]\nvalue=2\n", "Channel", "value", "5",
             "[Channel]\nvalue=5\n[Comport]\nvalue=2\n"},
    EditCase{"other_sections_key_untouched", "[Comport]\nvalue=2\n[Channel]\nvalue=4\n", "Channel", "value", "5",
             "[Comport]\nvalue=2\n[Channel]\nvalue=5\n"},
    EditCase{"adds_to_its_section", "[Turn]\nother=1\n\n[Ports]\n1=/dev/x\n", "Turn", "served", "b 1 2",
             "[Turn]\nother=1\nserved=b 1 2\n\n[Ports]\n1=/dev/x\n"},
    EditCase{"adds_the_section", "[Ports]\n1=/dev/x\n", "Channel", "value", "5",
             "[Ports]\n1=/dev/x\n\n[Channel]\nvalue=5\n"},
    EditCase{"no_last_line_end", "[Channel]\nvalue=4", "Channel", "value", "5", "[Channel]\nvalue=5"},
    EditCase{"crlf_kept", "[Channel]\r\nvalue=4\r\n", "Channel", "value", "5", "[Channel]\r\nvalue=5\r\n"},
    EditCase{"spaces_around", "[ Channel ]\n value = 4\n", "Channel", "value", "5", "[ Channel ]\nvalue=5\n"},
    EditCase{"duplicates_dropped", "[Channel]\nvalue=4\nvalue=3\n[Channel]\nvalue=2\n", "Channel", "value", "5",
             "[Channel]\nvalue=5\n[Channel]\n"},
    EditCase{"comment_untouched", "[Channel]\n;value=4\n", "Channel", "value", "5", "[Channel]\n;value=4\nvalue=5\n"},
    EditCase{"byte_order_mark_goes", "\xef\xbb\xbf[Channel]\nvalue=4\n", "Channel", "value", "5", "[Channel]\nvalue=5\n"},
    EditCase{"quoted_when_needed", "", "Comport", "value", " 2", "[Comport]\nvalue=\" 2\"\n"}
), [](const testing::TestParamInfo<EditCase> &info) { return std::string(info.param.label); });
// clang-format on

// ---- where the default file lives ----------------------------------------

namespace {

// The configured base, the home folder and the path expected from them.
struct ConfigHomeCase {
    const char *label;
    QByteArray configHome, home;
    QByteArray path;
};

void PrintTo(const ConfigHomeCase &c, std::ostream *os)
{
    *os << c.label;
}

class DefaultFile : public testing::TestWithParam<ConfigHomeCase> {};

}  // namespace

// Only an absolute XDG_CONFIG_HOME is used, with a trailing slash dropped. Empty, relative, "./"
// and "~" values fall back to home/.config; a root home gives "/.config" with no doubled slash,
// and non-UTF-8 bytes pass through unchanged.
TEST_P(DefaultFile, FollowsTheBaseDirectoryRules)
{
    const ConfigHomeCase &c = GetParam();
    EXPECT_EQ(DefaultSettingsPath(c.configHome, c.home).toStdString(), c.path.toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Environments, DefaultFile, testing::Values(
    ConfigHomeCase{"config_home", "/srv/cfg", "/home/u", "/srv/cfg/KOVRA.ini"},
    ConfigHomeCase{"config_home_with_slash", "/srv/cfg/", "/home/u", "/srv/cfg/KOVRA.ini"},
    ConfigHomeCase{"unset_or_empty", "", "/home/u", "/home/u/.config/KOVRA.ini"},
    ConfigHomeCase{"relative_is_ignored", "conf", "/home/u", "/home/u/.config/KOVRA.ini"},
    ConfigHomeCase{"dot_relative_is_ignored", "./conf", "/home/u", "/home/u/.config/KOVRA.ini"},
    ConfigHomeCase{"tilde_is_not_expanded", "~/conf", "/home/u", "/home/u/.config/KOVRA.ini"},
    ConfigHomeCase{"root_home", "", "/", "/.config/KOVRA.ini"},
    ConfigHomeCase{"not_utf8_kept", "/srv/c\xe9", "/home/u", "/srv/c\xe9/KOVRA.ini"}
), [](const testing::TestParamInfo<ConfigHomeCase> &info) { return std::string(info.param.label); });
// clang-format on
