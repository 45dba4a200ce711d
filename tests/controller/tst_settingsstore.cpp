// The per-user settings file: texts stored as typed, defaults, port mapping,
// and files we cannot read.
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace kovra;

namespace {

// Points XDG_CONFIG_HOME at a fresh temporary directory for each test, so the settings path each
// test reads and writes lies inside it; the directory is removed with home_ at the end.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        // Has to be set before the store is first built, which Store delays until a test calls it.
        qputenv("XDG_CONFIG_HOME", home_.path().toLocal8Bit());
    }
    // The store reads its file on first use, so tests write theirs first.
    SettingsStore &Store()
    {
        // Built on first call and reused for the rest of the test, so reads after a write go
        // through the same object; a fresh SettingsStore() elsewhere stands for a later run.
        if (!store_)
            store_.emplace();
        return *store_;
    }
    // Unset so the value, naming a directory about to be removed, does not reach the next test.
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    void WriteFile(const QByteArray &content)
    {
        QFile f(SettingsPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QByteArray FileContent()
    {
        QFile f(SettingsPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir home_;
    // Empty until Store is first called, so WriteFile can lay down a file before the store reads
    // it.
    std::optional<SettingsStore> store_;
};

}  // namespace

TEST_F(SettingsFile, LivesInTheConfigHome)
{
    EXPECT_EQ(SettingsPath(), home_.path() + "/KOVRA.ini");
}

TEST_F(SettingsFile, AbsentValueReadsAsTheDefault)
{
    // No file yet gives the default; the file written after that read is still seen by the next
    // one, so the store notices a file changed after first use.
    EXPECT_EQ(Store().Read("Channel", "1"), "1");
    // Each setting is its own section with a single key named value.
    WriteFile("[Comport]\nvalue=3\n");
    EXPECT_EQ(Store().Read("Channel", "1"), "1");
    EXPECT_EQ(Store().Read("Comport", "1"), "3");
}

TEST_F(SettingsFile, StoredEmptyTextReadsAsEmpty)
{
    ASSERT_TRUE(Store().Write("Channel", "").Ok());
    // An empty stored text is kept apart from an absent one, so the default 1 is not returned.
    EXPECT_EQ(Store().Read("Channel", "1"), "");
    EXPECT_TRUE(FileContent().contains("[Channel]\nvalue=\n"));
}

TEST_F(SettingsFile, WritesTheFileInTheDocumentedLayout)
{
    ASSERT_TRUE(Store().Write("Comport", "3").Ok());
    ASSERT_TRUE(Store().Write("Channel", "705").Ok());
    const QByteArray content = FileContent();
    EXPECT_TRUE(content.contains("[Comport]\nvalue=3\n")) << content.toStdString();
    EXPECT_TRUE(content.contains("[Channel]\nvalue=705\n")) << content.toStdString();
}

TEST_F(SettingsFile, CreatesAMissingConfigDirectory)
{
    const QString nested = home_.path() + "/not/yet";
    // Two folder levels that do not exist yet; Write has to create both before it can save.
    qputenv("XDG_CONFIG_HOME", nested.toLocal8Bit());
    ASSERT_TRUE(Store().Write("Channel", "9").Ok());
    EXPECT_EQ(Store().Read("Channel", "1"), "9");
}

TEST_F(SettingsFile, KeepsOtherValuesWhenWriting)
{
    // A Ports section the store only reads survives a write to another section.
    WriteFile("[Ports]\n3=/dev/ttyUSB0\n\n[Comport]\nvalue=3\n");
    ASSERT_TRUE(Store().Write("Channel", "12").Ok());
    EXPECT_EQ(Store().Read("Comport", "1"), "3");
    EXPECT_EQ(Store().ResolvePortDevice(3), "/dev/ttyUSB0");
}

class SettingsRoundTrip : public SettingsFile, public testing::WithParamInterface<const char *> {};

TEST_P(SettingsRoundTrip, ReadsBackExactlyWhatWasWritten)
{
    // Texts chosen to look like INI or QSettings syntax: commas, semicolons and # that start lists
    // or comments, a leading @ that marks a QSettings variant, brackets, quotes, backslashes,
    // control characters, leading zeros, spaces and numbers out of range.
    const QString text = QString::fromUtf8(GetParam());
    ASSERT_TRUE(Store().Write("Channel", text).Ok());
    EXPECT_EQ(Store().Read("Channel", "1"), text);
    // Plain QSettings opening the same file checks that what the store wrote parses with no format
    // error.
    QSettings raw(SettingsPath(), QSettings::IniFormat);
    EXPECT_EQ(raw.status(), QSettings::NoError) << "the file stays readable";
}

INSTANTIATE_TEST_SUITE_P(Texts, SettingsRoundTrip,
                         testing::Values("705", "007", " 2", "2 ", "2abc", "a, b", "1,2", "a;b", "#x",
                                         "@Variant(x)", "@", "[Ports]", "x=y", "\"q\"", "back\\slash",
                                         "tab\there", "line\nfeed", "-32768", "1e99999",
                                         "\xc3\xa9\xe2\x82\xac", "\xef\xbf\xbd"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // Named by index, since the texts hold characters a test name cannot.
                             return "text" + std::to_string(info.index);
                         });

TEST_F(SettingsFile, HandWrittenListReadsAsOneText)
{
    // Unquoted commas parse as a list in INI files written by hand.
    WriteFile("[Comport]\nvalue=2, 3\n");
    // Read gives back the line's text with its comma and space as written, not only the first item
    // of the list.
    EXPECT_EQ(Store().Read("Comport", "1"), "2, 3");
}

TEST_F(SettingsFile, MalformedFileHoldsNoValuesAndIsNotOverwritten)
{
    // A line that is neither a section nor a key=value pair.
    const QByteArray malformed = "[Channel]\nvalue=12\nnot a setting\n[Ports]\n1=/dev/ttyUSB0\n";
    WriteFile(malformed);
    // A file that does not parse holds nothing: the Channel value before the bad line is ignored
    // too.
    EXPECT_EQ(Store().Read("Channel", "1"), "1");
    // With no usable Ports entry, port 1 falls back to /dev/ttyS0.
    EXPECT_EQ(Store().ResolvePortDevice(1), "/dev/ttyS0");
    const Outcome written = Store().Write("Channel", "5");
    // Write refuses instead of replacing the user's file, and its text names the path.
    EXPECT_EQ(written.number, kSettingsFailure);
    EXPECT_TRUE(written.text.contains(SettingsPath())) << written.text.toStdString();
    EXPECT_EQ(FileContent(), malformed);
}

TEST_F(SettingsFile, UnreadableFileHoldsNoValues)
{
    // A directory at the path stands for a file that cannot be read.
    ASSERT_TRUE(QDir().mkpath(SettingsPath()));  // a directory where the file should be
    EXPECT_EQ(Store().Read("Comport", "1"), "1");
    EXPECT_FALSE(Store().Write("Comport", "2").Ok());
    EXPECT_TRUE(QFileInfo(SettingsPath()).isDir());
}

TEST_F(SettingsFile, ResolvesPortNumbersToDevices)
{
    WriteFile("[Ports]\n3=/dev/ttyUSB0\n4=/dev/serial/by-id/usb-FTDI_x-if00-port0\n");
    EXPECT_EQ(Store().ResolvePortDevice(3), "/dev/ttyUSB0");
    EXPECT_EQ(Store().ResolvePortDevice(4), "/dev/serial/by-id/usb-FTDI_x-if00-port0");
    // Without an entry, port n maps to /dev/ttyS(n-1), so 1 gives ttyS0 and 12 gives ttyS11; 0 and
    // negative numbers map to no device.
    EXPECT_EQ(Store().ResolvePortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(Store().ResolvePortDevice(12), "/dev/ttyS11");
    EXPECT_EQ(Store().ResolvePortDevice(0), "");
    EXPECT_EQ(Store().ResolvePortDevice(-3), "");
}

// ---- a byte-order mark left by an editor ------------------------------------

namespace {

// The UTF-8 byte-order mark, the three bytes EF BB BF.
const QByteArray kBom = "\xef\xbb\xbf";

struct BomCase {
    const char *label;
    QByteArray content;  // after the mark
    const char *comport;  // what Read("Comport", "1") gives
};

void PrintTo(const BomCase &c, std::ostream *os)
{
    *os << c.label;
}

class MarkedFile : public SettingsFile, public testing::WithParamInterface<BomCase> {};

}  // namespace

TEST_P(MarkedFile, IsReadAndRewrittenWithTheUsersValues)
{
    const BomCase &c = GetParam();
    WriteFile(kBom + c.content);

    EXPECT_EQ(Store().Read("Comport", "1"), c.comport);
    ASSERT_TRUE(Store().Write("Channel", "705").Ok());

    const QByteArray content = FileContent();
    // The store's write leaves the file without the mark.
    EXPECT_FALSE(content.startsWith(kBom)) << content.toStdString();
    // Plain QSettings reads both the new Channel and the kept Comport from the rewritten file
    // without error.
    QSettings raw(SettingsPath(), QSettings::IniFormat);
    EXPECT_EQ(raw.value("Channel/value").toString(), "705");
    EXPECT_EQ(raw.value("Comport/value", "1").toString(), c.comport);
    EXPECT_EQ(raw.status(), QSettings::NoError);
    EXPECT_EQ(SettingsStore().Read("Comport", "1"), c.comport) << "a later run reads the same";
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

TEST_F(SettingsFile, MarkedFileKeepsEveryOtherByteUntilWeWrite)
{
    const QByteArray content = "; written by hand\n[Ports]\n3=/dev/ttyUSB0\n";
    WriteFile(kBom + content);
    EXPECT_EQ(Store().ResolvePortDevice(3), "/dev/ttyUSB0");
    // Reading alone already drops the three-byte mark from the file, yet every other byte, the
    // comment included, stays as written.
    EXPECT_EQ(FileContent(), content);
}

TEST_F(SettingsFile, MarkedFileThatIsMalformedIsStillNotOverwritten)
{
    const QByteArray malformed = "[Channel]\nvalue=12\nnot a setting\n";
    WriteFile(kBom + malformed);
    EXPECT_EQ(Store().Read("Channel", "1"), "1");
    EXPECT_EQ(Store().Write("Channel", "5").number, kSettingsFailure);
    // The mark is dropped even here, while the malformed rest stays untouched.
    EXPECT_EQ(FileContent(), malformed);
}

TEST_F(SettingsFile, MarkAfterTheStartIsNotTakenForOne)
{
    // A mark placed after the first line is content, not a mark, and makes the file malformed, so
    // it reads as empty and is left whole.
    const QByteArray content = "[Channel]\nvalue=12\n" + kBom + "\n";
    WriteFile(content);
    EXPECT_EQ(Store().Read("Channel", "1"), "1");
    EXPECT_EQ(Store().Write("Channel", "5").number, kSettingsFailure);
    EXPECT_EQ(FileContent(), content);
}

TEST_F(SettingsFile, MarkAddedWhileTheStoreIsInUseIsDroppedToo)
{
    WriteFile("[Comport]\nvalue=3\n");
    EXPECT_EQ(Store().Read("Comport", "1"), "3");
    // A value of another length: QSettings notices a change by the file's
    // size and time, and without its mark the file would otherwise look
    // unchanged when rewritten within the same millisecond.
    WriteFile(kBom + "[Comport]\nvalue=16\n");
    EXPECT_EQ(Store().Read("Comport", "1"), "16");
    ASSERT_TRUE(Store().Write("Channel", "7").Ok());
    // The write keeps 16, read from the newly marked file, rather than a value from before the
    // change.
    EXPECT_EQ(Store().Read("Comport", "1"), "16");
}

// ---- where the file lives -----------------------------------------------

namespace {

struct ConfigHomeCase {
    const char *label;
    const char *configHome;  // nullptr: unset; "@" stands for the temporary directory
    const char *expected;    // under HOME unless it starts with "@"
};

void PrintTo(const ConfigHomeCase &c, std::ostream *os)
{
    *os << c.label;
}

class ConfigHome : public testing::TestWithParam<ConfigHomeCase> {
protected:
    void SetUp() override
    {
        // One directory serves as HOME, the other as the current directory, so a relative config
        // home that landed there would show.
        ASSERT_TRUE(home_.isValid() && work_.isValid());
        savedHome_ = qgetenv("HOME");
        savedWork_ = QDir::currentPath();
        qputenv("HOME", home_.path().toLocal8Bit());
        // HOME and the current directory are saved first and restored in TearDown, since both are
        // process-wide.
        ASSERT_TRUE(QDir::setCurrent(work_.path()));
    }
    void TearDown() override
    {
        qputenv("HOME", savedHome_);
        QDir::setCurrent(savedWork_);
        qunsetenv("XDG_CONFIG_HOME");
    }
    QString Expand(const char *text) const
    {
        QString s = QString::fromUtf8(text);
        // A leading @ stands for the working directory; anything else is appended to HOME.
        return s.startsWith(u'@') ? work_.path() + s.mid(1) : home_.path() + s;
    }

    QTemporaryDir home_, work_;
    QByteArray savedHome_;
    QString savedWork_;
};

}  // namespace

TEST_P(ConfigHome, ChoosesTheFileByTheBaseDirectoryRules)
{
    const ConfigHomeCase &c = GetParam();
    if (c.configHome)
        qputenv("XDG_CONFIG_HOME", QString::fromUtf8(c.configHome).replace(u'@', work_.path()).toLocal8Bit());
    else
        qunsetenv("XDG_CONFIG_HOME");

    // The rows show unset, empty, relative, dot-relative and tilde values all falling back to
    // HOME/.config.
    EXPECT_EQ(SettingsPath(), Expand(c.expected));
    // The write checks that the path is really used, not only reported.
    ASSERT_TRUE(SettingsStore().Write("Channel", "9").Ok());
    EXPECT_TRUE(QFile::exists(Expand(c.expected)));
    // Nothing lands below the current directory unless it was named absolutely.
    if (!QByteArray(c.expected).startsWith('@')) {
        EXPECT_TRUE(QDir(work_.path()).isEmpty()) << QDir(work_.path()).entryList().join(u' ').toStdString();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ConfigHome, testing::Values(
    ConfigHomeCase{"unset", nullptr, "/.config/KOVRA.ini"},
    ConfigHomeCase{"empty", "", "/.config/KOVRA.ini"},
    ConfigHomeCase{"relative", "conf", "/.config/KOVRA.ini"},
    ConfigHomeCase{"dot_relative", "./conf", "/.config/KOVRA.ini"},
    ConfigHomeCase{"tilde_is_not_expanded", "~/conf", "/.config/KOVRA.ini"},
    ConfigHomeCase{"absolute", "@/conf", "@/conf/KOVRA.ini"}
), [](const testing::TestParamInfo<ConfigHomeCase> &info) { return std::string(info.param.label); });
// clang-format on
