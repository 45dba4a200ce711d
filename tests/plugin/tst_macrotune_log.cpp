// What MacroTune says in the system log, read from a datagram socket served
// at the system logger's address: one line for each start it refuses or
// cannot make, naming the configuration file and the reason; nothing for a
// start that works. The plug-in never calls openlog(): the host's ident,
// options and facility stay its own.
#include "loadedplugin.h"
#include "quillet.h"
#include "scratchconfigstore.h"
#include "syslogsink.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kovra::test::LoadedPlugin;
using kovra::test::ScratchConfigStore;
using kovra::test::SyslogSink;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MacroTuneLogTest : public ::testing::Test {
protected:
    // One sink for the whole run, made when the tests run (not when they are
    // listed).
    static void SetUpTestSuite()
    {
        if (!sinkInstance)
            sinkInstance = std::make_unique<SyslogSink>();
    }

    void SetUp() override
    {
        if (!sink_.Ready())
            GTEST_SKIP() << "no system-log socket to serve: " << sink_.WhyNot();
        ASSERT_NE(plugin_.Handle(), nullptr) << dlerror();
        macroTune_ = plugin_.Get<QuilletMacroTuneFn>("MacroTune");
        store_.emplace("quillet-log");
        ASSERT_TRUE(store_->Made());
        // With the pid in every line, lines that other tests' hosts log
        // meanwhile are told apart from ours.
        openlog(nullptr, LOG_PID, LOG_USER);
        sink_.Clear();
    }
    void TearDown() override
    {
        closelog();
        store_.reset();
    }
    void SetCommand(const std::string &bytes) { store_->SetCommand(bytes); }
    std::vector<std::string> QuilletLines(size_t atLeast, std::chrono::milliseconds timeout = 10s)
    {
        return sink_.LinesWith("[" + std::to_string(getpid()) + "]: quillet: ", atLeast, timeout);
    }

    inline static std::unique_ptr<SyslogSink> sinkInstance;
    SyslogSink &sink_ = *sinkInstance;
    LoadedPlugin plugin_;
    QuilletMacroTuneFn macroTune_ = nullptr;
    std::optional<ScratchConfigStore> store_;
};

struct RefusalCase {
    const char *name;
    void (*arrange)(const fs::path &root, const fs::path &key, const fs::path &scratch);
    int32_t channel;
    int32_t result;
    // The reason the line must give; "<file>" stands for the value's path,
    // "<key>" for the key's directory.
    std::string reason;
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

void Write(const fs::path &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Replaced(std::string text, const std::string &what, const std::string &with)
{
    if (const auto at = text.find(what); at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

class MacroTuneRefusalTest : public MacroTuneLogTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MacroTuneRefusalTest, LogsOneLineNamingTheFileAndTheReason)
{
    const RefusalCase &c = GetParam();
    c.arrange(store_->root, store_->key, store_->scratch);
    EXPECT_EQ(macroTune_(c.channel), c.result);
    const std::vector<std::string> lines = QuilletLines(1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "quillet: channel " + std::to_string(c.channel) + " not tuned: " +
                                 Replaced(Replaced(Replaced(c.reason, "<file>", (store_->key / "command").string()), "<key>",
                                                   store_->key.string()),
                                          "<scratch>", store_->scratch.string());
    const std::string &line = lines[0];
    ASSERT_GE(line.size(), expected.size());
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << line;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(QuilletLines(0, 0ms).size(), 1u) << "more than one line for one refusal";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MacroTuneRefusalTest,
    ::testing::Values(
        RefusalCase{"NoKey",
                    [](const fs::path &root, const fs::path &, const fs::path &) {
                        fs::remove_all(root);
                        Write(root, "a file where a directory should be");
                    },
                    705, ENOTDIR,
                    "cannot open or create the configuration directory <key> (Not a directory)"},
        RefusalCase{"NoCommand", [](const fs::path &, const fs::path &, const fs::path &) {}, 705, 0,
                    "no command: <file> does not exist"},
        RefusalCase{"CommandNotAFile",
                    [](const fs::path &, const fs::path &key, const fs::path &) {
                        fs::create_directory(key / "command");
                    },
                    705, 0, "no command: <file> is not a regular file"},
        RefusalCase{"NoToken",
                    [](const fs::path &, const fs::path &key, const fs::path &) { Write(key / "command", "kovra 705"); },
                    705, 0, "no %CHANNEL% in the command in <file>"},
        RefusalCase{"ValueTooLong",
                    [](const fs::path &, const fs::path &key, const fs::path &) {
                        Write(key / "command", "kovra %CHANNEL%" + std::string(1, '\0') + std::string(600, 'x'));
                    },
                    705, 0, "command too long: <file> holds more than 511 characters"},
        RefusalCase{"CommandLineTooLong",
                    [](const fs::path &, const fs::path &key, const fs::path &) {
                        Write(key / "command", std::string(501, 'k') + " %CHANNEL%");  // 511 characters
                    },
                    1234567890, 0,
                    "command line too long: the command in <file> with this channel exceeds 511 characters"},
        RefusalCase{"UnterminatedQuote",
                    [](const fs::path &, const fs::path &key, const fs::path &) {
                        Write(key / "command", "kovra '%CHANNEL%");
                    },
                    705, 0, "unterminated quote or trailing backslash in the command in <file>"},
        RefusalCase{"ProgramNotFound",
                    [](const fs::path &, const fs::path &key, const fs::path &) {
                        Write(key / "command", "/nonexistent/kovra %CHANNEL%");
                    },
                    705, 0,
                    "cannot start /nonexistent/kovra (the command in <file>): No such file or directory"},
        RefusalCase{"ProgramNotExecutable",
                    [](const fs::path &, const fs::path &key, const fs::path &scratch) {
                        Write(scratch / "plain", "#!/bin/sh\n");
                        fs::permissions(scratch / "plain", fs::perms::owner_read | fs::perms::owner_write);
                        Write(key / "command", (scratch / "plain").string() + " %CHANNEL%");
                    },
                    705, 0, "cannot start <scratch>/plain (the command in <file>): Permission denied"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MacroTuneLogTest, AStartThatWorksLogsNothing)
{
    SetCommand("true %CHANNEL%");
    EXPECT_EQ(macroTune_(705), 1);
    syslog(LOG_INFO, "marker after the call");
    ASSERT_EQ(sink_.LinesWith("marker after the call").size(), 1u);
    EXPECT_EQ(QuilletLines(0, 0ms), std::vector<std::string>{});
}

// The host's openlog() settings carry the plug-in's line: its ident, its
// LOG_PID and its facility.
TEST_F(MacroTuneLogTest, TheHostsIdentOptionsAndFacilityStay)
{
    openlog("recorder-host", LOG_PID, LOG_LOCAL3);
    EXPECT_EQ(macroTune_(705), 0);  // no command configured
    const std::vector<std::string> lines = QuilletLines(1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string start = "<" + std::to_string(LOG_LOCAL3 | LOG_ERR) + ">";
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" recorder-host[" + std::to_string(getpid()) + "]: quillet: "), std::string::npos)
        << lines[0];
}

}  // namespace
