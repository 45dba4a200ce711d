// The configuration store: reading the value "command" of the key.
#include "configstore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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
        key_ = open(pattern, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(key_, 0);
    }
    void TearDown() override
    {
        close(key_);
        fs::remove_all(directory_);
    }
    void WriteValue(const std::string &bytes)
    {
        std::ofstream(directory_ / "command", std::ios::binary) << bytes;
    }
    std::optional<std::string> Read()
    {
        char text[kLineSize];
        if (!quillet::ReadCommandTemplate(key_, text).Ok())
            return std::nullopt;
        return std::string(text);
    }
    quillet::Result Status()
    {
        char text[kLineSize];
        return quillet::ReadCommandTemplate(key_, text);
    }
    fs::path directory_;
    int key_ = -1;
};

TEST_F(ReadTemplateTest, MissingValueCantBeRead)
{
    const quillet::Result read = Status();
    EXPECT_STREQ(read.call, "openat");
    EXPECT_EQ(read.error, ENOENT);
}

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

TEST_F(ReadTemplateTest, DirectoryOrFifoIsNoValue)
{
    fs::create_directory(directory_ / "command");
    EXPECT_TRUE(Status().Broke(quillet::kNotARegularFile));
    fs::remove(directory_ / "command");
    ASSERT_EQ(mkfifo((directory_ / "command").c_str(), 0600), 0);
    EXPECT_TRUE(Status().Broke(quillet::kNotARegularFile));  // and does not block waiting for a writer
}

}  // namespace
