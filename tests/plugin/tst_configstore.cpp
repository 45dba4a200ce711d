// The configuration store: the walk to the value "command" that opens only
// what nobody else could have changed, and reading the value.
#include "configstore.h"
#include "scratchconfigstore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using quillet::kLineSize;

// ---- Reading the value "command" ----

class ReadTemplateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillet-read-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { fs::remove_all(directory_); }
    void WriteValue(const std::string &bytes)
    {
        std::ofstream(directory_ / "command", std::ios::binary) << bytes;
    }
    std::optional<std::string> Read()
    {
        char text[kLineSize];
        if (!Status(text).Ok())
            return std::nullopt;
        return std::string(text);
    }
    quillet::Result Status(char (&text)[kLineSize])
    {
        const int file = open((directory_ / "command").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(file, 0);
        const quillet::Result read = quillet::ReadCommandTemplate(file, text);
        close(file);
        return read;
    }
    quillet::Result Status()
    {
        char text[kLineSize];
        return Status(text);
    }
    fs::path directory_;
};

TEST_F(ReadTemplateTest, TextUpToTheFirstZeroByte)
{
    WriteValue(std::string("kovra %CHANNEL%\0rest", 20));
    EXPECT_EQ(Read(), "kovra %CHANNEL%");
}

TEST_F(ReadTemplateTest, EmptyValueIsEmptyText)
{
    WriteValue("");
    EXPECT_EQ(Read(), "");
}

TEST_F(ReadTemplateTest, FiveHundredElevenAndTwelveBytes)
{
    const std::string chars511(511, 'k');
    WriteValue(chars511);
    EXPECT_EQ(Read(), chars511);
    WriteValue(chars511 + std::string(1, '\0'));  // 512 bytes with the terminator
    EXPECT_EQ(Read(), chars511);
    WriteValue(chars511 + "\n");  // 512 bytes before any zero byte
    EXPECT_EQ(Read(), std::nullopt);
    WriteValue(std::string(4096, 'k'));
    EXPECT_EQ(Read(), std::nullopt);
}

// Over 512 bytes of data is no value, whatever the bytes: a zero byte early
// on does not make a long value short.
TEST_F(ReadTemplateTest, SizeRuleCountsEveryByteOfTheValue)
{
    const struct {
        size_t zeroAt;
        size_t size;
        bool read;
    } cases[] = {{20, 512, true}, {511, 512, true}, {20, 513, false}, {0, 513, false}, {20, 728, false}};
    for (const auto &c : cases) {
        std::string value(c.size, 'k');
        value[c.zeroAt] = '\0';
        WriteValue(value);
        EXPECT_EQ(Read(), c.read ? std::optional<std::string>(value.substr(0, c.zeroAt)) : std::nullopt)
            << c.size << " bytes, zero byte at " << c.zeroAt;
        if (!c.read) {
            EXPECT_TRUE(Status().Broke(quillet::kValueTooLong));
        }
    }
}

// ---- The walk to the value ----

using kovra::test::ScratchConfigStore;

// What a walk gave: the value's text, or the rule or error that stopped it
// and the place it names.
struct WalkOutcome {
    std::string text;     // read from the descriptor the walk handed out
    const char *rule;     // a refusal's rule, or null
    int error;            // a failed call's errno, or 0
    std::string subject;  // the path the refusal or failure names
};

WalkOutcome Walk(uid_t hostUser = geteuid())
{
    int file = -1;
    quillet::TrustSubject subject;
    const quillet::Result opened = quillet::OpenTrustedCommand(hostUser, file, subject);
    if (!opened.Ok()) {
        EXPECT_EQ(file, -1);
        return {"", opened.error == 0 ? opened.call : nullptr, opened.error, subject.path};
    }
    char text[kLineSize];
    const quillet::Result read = quillet::ReadCommandTemplate(file, text);
    close(file);
    EXPECT_TRUE(read.Ok()) << read.call;
    return {read.Ok() ? text : "", nullptr, 0, ""};
}

// The key folder moved elsewhere (into `to`, made here) and a link with
// `target` in its place.
void MoveKey(const ScratchConfigStore &s, const fs::path &to, const std::string &target)
{
    fs::create_directories(to.parent_path());
    fs::rename(s.key, to);
    fs::create_symlink(target, s.key);
}

struct WalkCase {
    const char *name;
    // Arranges the store (its value holds "kovra %CHANNEL%"); returns the
    // path the outcome names, relative to the scratch folder ("" for none).
    std::function<std::string(const ScratchConfigStore &)> arrange;
    const char *rule;  // null: the value is read, unless `error`
    int error;
};

void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, OpensOnlyTheCheckedValue)
{
    const WalkCase &c = GetParam();
    ScratchConfigStore store("quillet-walk");
    ASSERT_TRUE(store.Made());
    store.SetCommand("kovra %CHANNEL%");
    const std::string named = c.arrange(store);
    const WalkOutcome outcome = Walk();
    if (c.rule == nullptr && c.error == 0) {
        EXPECT_EQ(outcome.text, "kovra %CHANNEL%") << (outcome.rule ? outcome.rule : std::strerror(outcome.error))
                                                    << " at " << outcome.subject;
        return;
    }
    EXPECT_EQ(outcome.text, "");
    EXPECT_STREQ(outcome.rule, c.rule);
    EXPECT_EQ(outcome.error, c.error) << std::strerror(outcome.error);
    EXPECT_EQ(outcome.subject, named.empty() ? "" : (named[0] == '/' ? named : (store.scratch / named).string()));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, WalkTest,
    ::testing::Values(
        WalkCase{"PlainStore", [](const ScratchConfigStore &) { return std::string(); }, nullptr, 0},
        WalkCase{"RelativeLinkToAFolderInTheStore",
                 [](const ScratchConfigStore &s) {
                     MoveKey(s, s.root / "real/Vezuru", "../../real/Vezuru");
                     return std::string();
                 },
                 nullptr, 0},
        WalkCase{"AbsoluteLinkIntoTheStore",
                 [](const ScratchConfigStore &s) {
                     MoveKey(s, s.root / "real/Vezuru", (s.root / "real/Vezuru").string());
                     return std::string();
                 },
                 nullptr, 0},
        // A store named through a link of the administrator's: links naming
        // its real place are inside it too.
        WalkCase{"AbsoluteLinkToTheStoresRealPlace",
                 [](const ScratchConfigStore &s) {
                     fs::create_symlink(s.root, s.scratch / "alias");
                     setenv(QUILLET_ROOT_VARIABLE, (s.scratch / "alias").c_str(), 1);
                     MoveKey(s, s.root / "real/Vezuru", (s.root / "real/Vezuru").string());
                     return std::string();
                 },
                 nullptr, 0},
        // Up out of the store and back in: the way out is walked from /, every
        // folder checked: /tmp when it is open to all, else the scratch folder.
        WalkCase{"DotDotOutOfTheStoreIsWalkedFromSlash",
                 [](const ScratchConfigStore &s) {
                     fs::create_directory(s.scratch / "outside");
                     fs::permissions(s.scratch / "outside", ScratchConfigStore::kFolderMode);
                     fs::permissions(s.scratch, fs::perms::group_write, fs::perm_options::add);
                     MoveKey(s, s.scratch / "outside/Vezuru", "../../../outside/Vezuru");
                     struct stat above {};
                     stat(s.scratch.parent_path().c_str(), &above);
                     return ((above.st_mode & (S_IWGRP | S_IWOTH)) ? s.scratch.parent_path() : s.scratch).string();
                 },
                 quillet::kChangeableByOthers, 0},
        // A link counts with the folder that holds it, even off the path it
        // resolves to: here one in a folder others can write.
        WalkCase{"LinkInAFolderOthersCanWrite",
                 [](const ScratchConfigStore &s) {
                     fs::create_directory(s.root / "links");
                     fs::permissions(s.root / "links", ScratchConfigStore::kFolderMode | fs::perms::group_write);
                     fs::create_symlink("../real/Vezuru", s.root / "links/key");
                     MoveKey(s, s.root / "real/Vezuru", "../../links/key");
                     return std::string("root/links");
                 },
                 quillet::kChangeableByOthers, 0},
        WalkCase{"FolderOthersCanWriteAtTheLinksTarget",
                 [](const ScratchConfigStore &s) {
                     MoveKey(s, s.root / "real/Vezuru", "../../real/Vezuru");
                     fs::permissions(s.root / "real", fs::perms::others_write, fs::perm_options::add);
                     return std::string("root/real");
                 },
                 quillet::kChangeableByOthers, 0},
        WalkCase{"LinkLoop",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     fs::create_symlink("loop", s.key / "command");
                     fs::create_symlink("command", s.key / "loop");
                     return fs::relative(s.key, s.scratch).string() + "/command";
                 },
                 nullptr, ELOOP},
        WalkCase{"DanglingLink",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     fs::create_symlink("gone/command", s.key / "command");
                     return fs::relative(s.key, s.scratch).string() + "/gone";
                 },
                 nullptr, ENOENT},
        WalkCase{"LinkToAFolder",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     fs::create_symlink("..", s.key / "command");
                     return fs::relative(s.key.parent_path(), s.scratch).string();
                 },
                 quillet::kNotARegularFile, 0},
        WalkCase{"ValueIsAFolder",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     fs::create_directory(s.key / "command");
                     return fs::relative(s.key, s.scratch).string() + "/command";
                 },
                 quillet::kNotARegularFile, 0},
        // And does not block waiting for a writer.
        WalkCase{"ValueIsAFifo",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     EXPECT_EQ(mkfifo((s.key / "command").c_str(), 0600), 0);
                     return fs::relative(s.key, s.scratch).string() + "/command";
                 },
                 quillet::kNotARegularFile, 0},
        WalkCase{"MissingValue",
                 [](const ScratchConfigStore &s) {
                     fs::remove(s.key / "command");
                     return fs::relative(s.key, s.scratch).string() + "/command";
                 },
                 nullptr, ENOENT}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
