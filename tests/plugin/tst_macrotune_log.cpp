// What MacroTune says in the system log, read from a datagram socket served
// at the system logger's address: one line for each start it refuses or
// cannot make, naming the configuration file and the reason; nothing for a
// start that works. The plug-in never calls openlog() or syslog(): the
// host's own log settings stay its own.
#include "macrotunefixture.h"
#include "privatemounts.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kovra::test::LoadedPlugin;
using kovra::test::MacroTuneFixture;
using kovra::test::ScratchConfigStore;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MacroTuneLogTest : public MacroTuneFixture {
protected:
    void SetUp() override
    {
        if (!sink_.Ready())
            GTEST_SKIP() << "no system-log socket to serve: " << sink_.WhyNot();
        ASSERT_NO_FATAL_FAILURE(StartWithStore("quillet-log"));
    }
    void SetCommand(const std::string &bytes) { store_->SetCommand(bytes); }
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

// Mode 0644 whatever the umask: a file others could write is refused for
// that reason alone.
void Write(const fs::path &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(file, ScratchConfigStore::kFileMode);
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

// The line goes straight to the logger's socket, not through the host's
// syslog(3) (which would wait on a full queue): it carries the host
// program's name and pid, facility user, whatever the host set with openlog().
TEST_F(MacroTuneLogTest, TheLineCarriesTheHostProgramsNameAndPid)
{
    openlog("recorder-host", LOG_NDELAY, LOG_LOCAL3);
    EXPECT_EQ(macroTune_(705), 0);  // no command configured
    const std::vector<std::string> lines = QuilletLines(1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string start = "<" + std::to_string(LOG_USER | LOG_ERR) + ">";
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(std::string(" ") + program_invocation_short_name + "[" + std::to_string(getpid()) +
                            "]: quillet: channel 705 not tuned: "),
              std::string::npos)
        << lines[0];
}

// A logger whose queue is full (here a socket at /dev/log that nobody
// reads, in a mount namespace of the child's own) loses the line: MacroTune
// returns at once instead of waiting for room. The child does the call;
// the parent gives it generous time, and a child still waiting then is the
// fault.
TEST(MacroTuneStalledLogger, RefusalReturnsPromptlyWithAFullLogQueue)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /dev/log needs root (a mount namespace)";
    LoadedPlugin plugin;
    ASSERT_NE(plugin.Handle(), nullptr);
    const auto macroTune = plugin.Get<QuilletMacroTuneFn>("MacroTune");
    ScratchConfigStore store("quillet-stalled");  // no command: a refusal
    ASSERT_TRUE(store.Made());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int whyNot[2];  // what the child could not set up, for the skip
    ASSERT_EQ(pipe(whyNot), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(whyNot[0]);
        // 1: no namespace; 2: no socket; 3: queue never filled.
        std::string why;
        if (!kovra::test::EnterPrivateMountNamespace(why) || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            if (why.empty())
                why = std::string("no /dev of its own: mount tmpfs on /dev: ") + std::strerror(errno);
            (void)!write(whyNot[1], why.data(), why.size());
            _exit(1);
        }
        const int logger = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (logger < 0 || bind(logger, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(2);
        const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(2);
        int sent = 0;
        while (sent < 100000 && send(filler, "filler", 6, 0) == 6)
            ++sent;
        if (errno != EAGAIN)
            _exit(3);
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = macroTune(705);
        const long long took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        const long long message[2] = {result, took};
        _exit(write(report[1], message, sizeof message) == sizeof message ? 0 : 4);
    }
    close(report[1]);
    close(whyNot[1]);
    pollfd ready{report[0], POLLIN, 0};
    const int answered = poll(&ready, 1, 5000);
    long long message[2] = {-1, -1};
    const bool got = answered == 1 && read(report[0], message, sizeof message) == sizeof message;
    if (!got)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    char why[512] = {};
    const ssize_t whyLength = read(whyNot[0], why, sizeof why - 1);
    close(whyNot[0]);
    if (!got && WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 3) {
        static const char *const kWhy[] = {"", "", "no socket at /dev/log could be made", "the log queue never filled"};
        GTEST_SKIP() << (WEXITSTATUS(status) == 1 && whyLength > 0 ? why : kWhy[WEXITSTATUS(status)]);
    }
    ASSERT_TRUE(got) << "MacroTune did not return within 5 s with the log queue full (child status " << status
                     << ")";
    EXPECT_EQ(message[0], 0) << "MacroTune's result";
    std::cout << "MacroTune refusing with a full log queue took " << message[1] << " us\n";
}

}  // namespace
