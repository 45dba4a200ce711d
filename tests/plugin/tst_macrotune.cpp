// MacroTune through the loaded plug-in, with a configuration root of its own
// and a program that records how it was started.
#include "loadedplugin.h"
#include "procstat.h"
#include "quillet.h"
#include "requeststamp.h"
#include "scratchconfigstore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kovra::test::LoadedPlugin;
using kovra::test::ScratchConfigStore;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of the recorder wrote.
struct Record {
    int pid = 0;
    int ppid = 0;
    std::vector<std::string> arguments;
    // The descriptor numbers open in the program, taken from its "fd" lines.
    std::set<int> fds;
    std::map<int, std::string> fdTargets;  // what each descriptor was open on
    std::vector<std::string> environment;  // as recorded: a line end as backslash and "n"
};

// Each line is a field name, a blank, then the value; fields it does not know are skipped. An "fd"
// line carries a number and then the target after a second blank. For example, "fd 1 /dev/null"
// adds 1 to `fds` and maps 1 to "/dev/null".
Record ParseRecord(const fs::path &file)
{
    Record record;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        const std::string field = line.substr(0, blank);
        // A line with no blank gives the whole line as the field and an empty value.
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (field == "pid")
            record.pid = std::stoi(value);
        else if (field == "ppid")
            record.ppid = std::stoi(value);
        else if (field == "arg")
            record.arguments.push_back(value);
        else if (field == "fd") {
            const auto gap = value.find(' ');
            record.fds.insert(std::stoi(value));
            record.fdTargets[std::stoi(value)] = gap == std::string::npos ? "" : value.substr(gap + 1);
        }
        else if (field == "env")
            record.environment.push_back(value);
    }
    return record;
}

// Children of process `parent` (its pid as /proc shows it), zombies
// included: each one's pid and state letter.
std::vector<std::pair<int, char>> ProcChildren(int parent)
{
    std::vector<std::pair<int, char>> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes; others such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Field 0 is used as the state letter and field 1 as the parent's pid. A process that ends
        // between the listing and this read gives fewer fields and is skipped.
        const std::vector<std::string> fields = kovra::test::ProcStatFields(std::stoi(name));
        if (fields.size() >= 2 && std::stoi(fields[1]) == parent)
            children.emplace_back(std::stoi(name), fields[0][0]);
    }
    return children;
}

// Children of this process, zombies included, as /proc shows them.
std::vector<int> ChildrenInProc()
{
    std::vector<int> children;
    for (const auto &[pid, state] : ProcChildren(getpid()))
        children.push_back(pid);
    return children;
}

// Each test loads its own plug-in and its own scratch store. The programs that run write their
// records into the store's "records" folder.
class MacroTuneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(plugin_.Handle(), nullptr) << dlerror();
        macroTune_ = plugin_.Get<QuilletMacroTuneFn>("MacroTune");
        // The store is made after the plug-in has loaded, so a failed load stops the test before
        // any scratch folders exist.
        store_.emplace("quillet-tune");
        ASSERT_TRUE(store_->Made());
        records_ = store_->scratch / "records";
        fs::create_directories(records_);
    }
    // Resetting the store here removes it before the plug-in member is destroyed.
    void TearDown() override { store_.reset(); }

    void SetCommand(const std::string &bytes) { store_->SetCommand(bytes); }
    // The recorder, writing into this test's directory, then `rest`.
    std::string Recorder(const std::string &rest) const
    {
        // The recorder's path and the records directory are each in single quotes, so blanks in
        // either still make one word each.
        return "'" + std::string(QUILLET_RECORDER_PATH) + "' '" + records_.string() + "' " + rest;
    }
    // The recorder with `tail`, a word of padding between them to make the
    // whole value `size` characters long.
    std::string Padded(size_t size, const std::string &tail) const
    {
        const std::string head = Recorder("");
        // The padding is one run of 'q' characters. For example, a 60-character head and the
        // 10-character tail " %CHANNEL%" padded to 511 get 441 of them. `size` must be at least
        // head plus tail, or the unsigned subtraction wraps.
        return head + std::string(size - head.size() - tail.size(), 'q') + tail;
    }
    std::vector<fs::path> RecordFiles() const
    {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(records_))
            if (entry.path().extension() == ".rec")
                files.push_back(entry.path());
        return files;
    }
    // Waits (generously: these machines are shared) for `count` records.
    std::vector<Record> WaitForRecords(size_t count) const
    {
        // The loop polls every 5 ms for up to 10 s, then returns whatever records exist, so
        // callers check the count themselves.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (RecordFiles().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::vector<Record> result;
        for (const fs::path &file : RecordFiles())
            result.push_back(ParseRecord(file));
        return result;
    }
    // Waits until the recorded program has ended (it is not our child).
    static void WaitUntilGone(int pid)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> fields = kovra::test::ProcStatFields(pid);
            // Gone from /proc, or a zombie, both mean the program has ended.
            if (fields.empty() || fields[0] == "Z")
                return;
            std::this_thread::sleep_for(5ms);
        }
    }
    static void ExpectNoChildToReap()
    {
        // errno is cleared first so that ECHILD can only come from this call. waitpid giving -1
        // with ECHILD means there is no child left at all, not even a zombie, and /proc must
        // agree.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(ChildrenInProc(), std::vector<int>{});
    }

    LoadedPlugin plugin_;
    QuilletMacroTuneFn macroTune_ = nullptr;
    std::optional<ScratchConfigStore> store_;
    fs::path records_;
};

struct StartCase {
    const char *name;
    std::string rest;  // the template after the recorder and its directory
    int32_t channel;
    std::vector<std::string> arguments;
};

void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }

class MacroTuneStartTest : public MacroTuneTest, public ::testing::WithParamInterface<StartCase> {};

// The whole template sits after the recorder and its directory, so the recorded arguments are just
// the words from `rest`.
TEST_P(MacroTuneStartTest, StartsTheProgramWithTheChannel)
{
    SetCommand(Recorder(GetParam().rest));
    EXPECT_EQ(macroTune_(GetParam().channel), 1);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].arguments, GetParam().arguments);
}

// ZeroByteEndsTheValue builds an 18-byte string, so the zero byte and " ignored" really are in the
// value. Only "%CHANNEL%" before the zero byte counts.
INSTANTIATE_TEST_SUITE_P(
    Templates, MacroTuneStartTest,
    ::testing::Values(
        StartCase{"Channel705", "%CHANNEL%", 705, {"705"}},
        StartCase{"ChannelZero", "%CHANNEL%", 0, {"0"}},
        StartCase{"Negative", "%CHANNEL%", -5, {"-5"}},
        StartCase{"Lowest", "%CHANNEL%", INT_MIN, {"-2147483648"}},
        StartCase{"SecondTokenStays", "%CHANNEL% %CHANNEL%", 12, {"12", "%CHANNEL%"}},
        StartCase{"TextAroundKept", "pre%CHANNEL%post", 705, {"pre705post"}},
        StartCase{"QuotesPerShellRules", "'a b' \"c  d\" e\\ f %CHANNEL%", 705, {"a b", "c  d", "e f", "705"}},
        StartCase{"NoExpansion", "$HOME '*' %CHANNEL%", 1, {"$HOME", "*", "1"}},
        StartCase{"TrailingLineEnd", "%CHANNEL%\n", 705, {"705"}},
        StartCase{"ZeroByteEndsTheValue", std::string("%CHANNEL%\0 ignored", 18), 9, {"9"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MacroTuneTest, FiveHundredElevenCharactersAreAccepted)
{
    // 511 characters with no zero byte: the longest value whose text still has room for its
    // terminator.
    const std::string value = Padded(511, " %CHANNEL%");
    ASSERT_EQ(value.size(), 511u);
    SetCommand(value);
    EXPECT_EQ(macroTune_(3), 1);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].arguments.back(), "3");
}

struct SizeCase {
    const char *name;
    size_t size;  // of the whole value: the recorder and "%CHANNEL%", a zero byte, filler
    bool starts;
};

void PrintTo(const SizeCase &c, std::ostream *out) { *out << c.name; }

class MacroTuneSizeTest : public MacroTuneTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MacroTuneSizeTest, ValueOverFiveHundredTwelveBytesIsMissing)
{
    // The value is the recorder, the token and a zero byte, padded with 'q' to the case's size.
    // The text ends at the zero byte, so any refusal comes only from the size of the whole value.
    std::string value = Recorder("%CHANNEL%") + std::string(1, '\0');
    ASSERT_LE(value.size(), GetParam().size);
    value.resize(GetParam().size, 'q');
    SetCommand(value);
    EXPECT_EQ(macroTune_(6), GetParam().starts ? 1 : 0);
    if (GetParam().starts) {
        EXPECT_EQ(WaitForRecords(1).size(), 1u);
    } else {
        // Nothing is expected, so the test waits a fixed 100 ms rather than polling for a record.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(RecordFiles(), std::vector<fs::path>{});
    }
}

// 512 bytes still starts the program because its text ends at the zero byte; 513 and 728 start
// nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, MacroTuneSizeTest,
                         ::testing::Values(SizeCase{"FiveHundredTwelveWithZeroByteStarts", 512, true},
                                           SizeCase{"FiveHundredThirteenStartsNothing", 513, false},
                                           SizeCase{"SevenHundredTwentyEightStartsNothing", 728, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct NothingCase {
    const char *name;
    std::optional<std::string> value;  // nullopt: no value file
    bool recorder;                     // value follows the recorder and its directory
    size_t paddedTo;                   // when not 0: the whole value's length
    int32_t channel;
};

void PrintTo(const NothingCase &c, std::ostream *out) { *out << c.name; }

class MacroTuneNothingTest : public MacroTuneTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(MacroTuneNothingTest, ReturnsZeroAndStartsNothing)
{
    const NothingCase &c = GetParam();
    if (c.value)
        SetCommand(c.paddedTo ? Padded(c.paddedTo, *c.value) : c.recorder ? Recorder(*c.value) : *c.value);
    EXPECT_EQ(macroTune_(c.channel), 0);
    std::this_thread::sleep_for(100ms);  // a start would have left a record by now
    EXPECT_EQ(RecordFiles(), std::vector<fs::path>{});
    ExpectNoChildToReap();
}

// FiveHundredTwelveBytes has 512 characters before any zero byte. CommandLineTooLong fits as a
// 511-character value, but " %CHANNEL%" (10 characters) becomes " 1234567890" (11 characters), so
// the line reaches 512. In TokenAloneIsNoProgram the program word would be the channel itself.
INSTANTIATE_TEST_SUITE_P(
    Values, MacroTuneNothingTest,
    ::testing::Values(
        NothingCase{"NoValue", std::nullopt, false, 0, 705},
        NothingCase{"EmptyTemplate", "", false, 0, 705},
        NothingCase{"LowerCaseToken", "%channel%", true, 0, 705},
        NothingCase{"NoToken", "705", true, 0, 705},
        NothingCase{"FiveHundredTwelveBytes", " %CHANNEL%", true, 512, 1},
        NothingCase{"CommandLineTooLong", " %CHANNEL%", true, 511, 1234567890},
        NothingCase{"UnterminatedQuote", "'%CHANNEL%", true, 0, 1},
        NothingCase{"TokenAloneIsNoProgram", "%CHANNEL%", false, 0, 705},
        NothingCase{"ProgramNotFoundInPath", "quillet-no-such-program %CHANNEL%", false, 0, 705},
        NothingCase{"ProgramPathMissing", "/nonexistent/quillet %CHANNEL%", false, 0, 705}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MacroTuneTest, FileThatIsNotExecutableIsNotStarted)
{
    const fs::path plain = store_->scratch / "plain";
    std::ofstream(plain) << "#!/bin/sh\ntouch '" << (records_ / "ran.rec").string() << "'\n";
    // Read and write for the owner only: no execute bit anywhere, even though the file is a valid
    // script.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    SetCommand("'" + plain.string() + "' %CHANNEL%");
    EXPECT_EQ(macroTune_(705), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(RecordFiles(), std::vector<fs::path>{});
    ExpectNoChildToReap();
}

TEST_F(MacroTuneTest, MissingKeyIsCreatedEmpty)
{
    // With the whole root gone, the call must recreate the key as an empty folder the owner has
    // full access to, and start nothing.
    fs::remove_all(store_->root);
    EXPECT_EQ(macroTune_(705), 0);
    EXPECT_TRUE(fs::is_directory(store_->key));
    EXPECT_TRUE(fs::is_empty(store_->key));
    EXPECT_EQ(fs::status(store_->key).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(MacroTuneTest, KeyThatCantBeMadeGivesTheErrorNumber)
{
    fs::remove_all(store_->root);
    // A file in the root's place makes the mkdir beneath it fail with ENOTDIR; that number is
    // returned and the file is left as it was.
    std::ofstream(store_->root) << "a file where a directory should be";
    EXPECT_EQ(macroTune_(705), ENOTDIR);
    EXPECT_TRUE(fs::is_regular_file(store_->root));
}

// A file system that refuses new folders (sysfs) fails mkdir with EPERM for
// root: its number, 1, is what a start returns, so the host gets EACCES.
TEST_F(MacroTuneTest, KeyRefusedWithEpermIsNotReportedAsAStart)
{
    const fs::path root = "/sys/quillet-test-root";
    errno = 0;
    // If /sys accepts the folder here, there is no refusing file system to test with, so the test
    // removes the folder and skips.
    if (mkdir(root.c_str(), 0755) == 0) {
        rmdir(root.c_str());
        GTEST_SKIP() << "/sys takes new folders here: no file system to refuse the key";
    }
    const int refused = errno;
    if (refused == ENOENT)
        GTEST_SKIP() << "no /sys here";
    setenv(QUILLET_ROOT_VARIABLE, root.c_str(), 1);  // the store unsets it again
    const int32_t result = macroTune_(705);
    EXPECT_NE(result, 1) << "a failure reported as a start";
    // 1 means a start, so EPERM must arrive as EACCES; any other errno from mkdir is expected to
    // come back unchanged.
    EXPECT_EQ(result, refused == EPERM ? EACCES : refused) << "mkdir gave " << std::strerror(refused);
    EXPECT_EQ(RecordFiles(), std::vector<fs::path>{});
}

// The second call sees the new value, so the template is read again at each call rather than kept
// from an earlier one.
TEST_F(MacroTuneTest, ChangedValueTakesEffectAtTheNextCall)
{
    SetCommand(Recorder("first %CHANNEL%"));
    EXPECT_EQ(macroTune_(1), 1);
    ASSERT_EQ(WaitForRecords(1).size(), 1u);
    SetCommand(Recorder("second %CHANNEL%"));
    EXPECT_EQ(macroTune_(2), 1);
    std::set<std::vector<std::string>> seen;
    for (const Record &record : WaitForRecords(2))
        seen.insert(record.arguments);
    EXPECT_EQ(seen, (std::set<std::vector<std::string>>{{"first", "1"}, {"second", "2"}}));
}

TEST_F(MacroTuneTest, ProgramFoundThroughPathAndCurrentDirectory)
{
    const fs::path recorder(QUILLET_RECORDER_PATH);
    const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    const fs::path savedDirectory = fs::current_path();

    // PATH is narrowed to the recorder's folder for one call and restored straight after it, so a
    // bare program name is found only by the PATH search.
    setenv("PATH", recorder.parent_path().c_str(), 1);
    SetCommand(recorder.filename().string() + " '" + records_.string() + "' %CHANNEL%");
    EXPECT_EQ(macroTune_(8), 1);
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(WaitForRecords(1).size(), 1u);

    // A path beginning with "./" is resolved against the current directory, which is restored
    // after the call.
    fs::current_path(recorder.parent_path());
    SetCommand("./" + recorder.filename().string() + " '" + records_.string() + "' %CHANNEL%");
    EXPECT_EQ(macroTune_(9), 1);
    fs::current_path(savedDirectory);
    EXPECT_EQ(WaitForRecords(2).size(), 2u);
}

TEST_F(MacroTuneTest, LeavesNoChildToReap)
{
    SetCommand(Recorder("%CHANNEL%"));
    ASSERT_EQ(macroTune_(705), 1);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    // The program's parent is not this process, and once it has ended there is nothing left for
    // this process to reap.
    EXPECT_NE(started[0].ppid, getpid());
    WaitUntilGone(started[0].pid);
    ExpectNoChildToReap();
}

// A host that ignores SIGCHLD has its children reaped by the kernel; the
// start must neither hang nor fail there.
TEST_F(MacroTuneTest, HostIgnoringChildSignals)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    SetCommand(Recorder("%CHANNEL%"));
    const int32_t result = macroTune_(705);
    // The old handler is restored before any check, so a failed expectation cannot leave SIGCHLD
    // ignored for later tests.
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(WaitForRecords(1).size(), 1u);
}

TEST_F(MacroTuneTest, ProgramInheritsOnlyStandardDescriptors)
{
    // Descriptor 200 is a copy with no close-on-exec flag, so only explicit closing in the plug-in
    // keeps it out of the program.
    const int inheritable = open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as hosts often do
    ASSERT_GE(inheritable, 3);
    const int high = dup2(inheritable, 200);
    ASSERT_EQ(high, 200);
    SetCommand(Recorder("%CHANNEL%"));
    EXPECT_EQ(macroTune_(705), 1);
    close(inheritable);
    close(high);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    for (int fd : started[0].fds)
        EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked into the program";
}

// Kernels before 5.9 lack close_range, and some container seccomp profiles
// refuse it: the program must still start, with only 0, 1 and 2 open.
TEST_F(MacroTuneTest, StartsWhereCloseRangeIsRefused)
{
    SetCommand(Recorder("%CHANNEL%"));
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // The filter loads the syscall number. If it is close_range, the next instruction runs and
        // returns ENOSYS as the errno; otherwise it skips one instruction and allows the call.
        struct sock_filter refuseCloseRange[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {sizeof refuseCloseRange / sizeof refuseCloseRange[0], refuseCloseRange};
        // PR_SET_NO_NEW_PRIVS lets a process without privilege install the filter. Exit code 90
        // marks a system with no seccomp filters, which the parent turns into a skip.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(90);
        // The forked host opens its own high descriptor, which the program must not receive even
        // without close_range.
        if (dup2(open("/dev/null", O_RDONLY), 200) != 200)
            _exit(91);
        // The child's exit status is MacroTune's result, so 1 means the program was started.
        _exit(macroTune_(705));
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90)
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    for (int fd : started[0].fds)
        EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked into the program";
}

// Hosts may call from threads with small stacks of their own.
TEST_F(MacroTuneTest, ThreadWithSmallStack)
{
    SetCommand(Recorder("%CHANNEL%"));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A 64 KiB stack, much smaller than a default thread stack.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // needs; the function and its result travel through the void pointer instead.
    struct Call {
        QuilletMacroTuneFn macroTune;
        int32_t result;
    } call{macroTune_, -1};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void *argument) -> void * {
                      auto *c = static_cast<Call *>(argument);
                      c->result = c->macroTune(4);
                      return nullptr;
                  },
                  &call),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(WaitForRecords(1).size(), 1u);
}

TEST_F(MacroTuneTest, ManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    SetCommand(Recorder("%CHANNEL%"));
    // The latch releases all eight threads together once each has arrived, so the calls overlap.
    std::latch start(kThreads);
    std::vector<int32_t> results(kThreads, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i)
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = macroTune_(100 + i);
        });
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(results, std::vector<int32_t>(kThreads, 1));
    std::set<std::string> channels;
    // at(0) throws if a record has no argument. The set must hold channels 100 to 107, each one
    // once.
    for (const Record &record : WaitForRecords(kThreads))
        channels.insert(record.arguments.at(0));
    std::set<std::string> expected;
    for (int i = 0; i < kThreads; ++i)
        expected.insert(std::to_string(100 + i));
    EXPECT_EQ(channels, expected);
}

using requeststamp::kVariable;

// True when the entry starts with kVariable followed by "=", the rfind-at-0 prefix test.
bool IsStamp(const std::string &entry) { return entry.rfind(std::string(kVariable) + "=", 0) == 0; }

// This process's environment as the recorder writes it, the stamp left out.
std::vector<std::string> HostEnvironmentWithoutStamp()
{
    // Line ends are written as backslash and "n" to match the recorder's format. The list is
    // sorted so that the order of entries does not matter in the comparison.
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry) {
        std::string text;
        for (const char *c = *entry; *c; ++c)
            text += *c == '\n' ? std::string("\\n") : std::string(1, *c);
        if (!IsStamp(text))
            entries.push_back(text);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct StampCase {
    const char *name;
    const char *hostValue;  // the host's own KOVRA_REQUEST_STAMP, or null
};

void PrintTo(const StampCase &c, std::ostream *out) { *out << c.name; }

class MacroTuneStampTest : public MacroTuneTest, public ::testing::WithParamInterface<StampCase> {
protected:
    void TearDown() override
    {
        unsetenv(kVariable);
        unsetenv("QUILLET_TEST_PASSED_ON");
        MacroTuneTest::TearDown();
    }
};

// Two calls back to back: each program gets one stamp, digits only, taken
// within its call, the second larger; everything else is the host's.
TEST_P(MacroTuneStampTest, EachStartCarriesItsCallsStamp)
{
    if (GetParam().hostValue)
        setenv(kVariable, GetParam().hostValue, 1);
    // A value with a line end checks that entries are passed on whole, in the recorder's escaped
    // form.
    setenv("QUILLET_TEST_PASSED_ON", "two\nlines", 1);
    SetCommand(Recorder("%CHANNEL%"));
    const std::vector<std::string> hostEnvironment = HostEnvironmentWithoutStamp();
    const uint64_t before = requeststamp::MonotonicNow();
    ASSERT_EQ(macroTune_(1), 1);
    const uint64_t between = requeststamp::MonotonicNow();
    ASSERT_EQ(macroTune_(2), 1);
    const uint64_t after = requeststamp::MonotonicNow();

    const std::vector<Record> started = WaitForRecords(2);
    ASSERT_EQ(started.size(), 2u);
    // Indexed by channel, 1 or 2; slot 0 stays unused.
    uint64_t stamps[3] = {};
    for (const Record &record : started) {
        ASSERT_EQ(record.arguments.size(), 1u);
        const int channel = std::stoi(record.arguments[0]);
        ASSERT_TRUE(channel == 1 || channel == 2);
        std::vector<std::string> rest;
        std::vector<std::string> stampValues;
        for (const std::string &entry : record.environment)
            (IsStamp(entry) ? stampValues : rest).push_back(entry);
        std::sort(rest.begin(), rest.end());
        EXPECT_EQ(rest, hostEnvironment) << "channel " << channel;
        ASSERT_EQ(stampValues.size(), 1u) << "channel " << channel;
        // sizeof kVariable, for a character array, counts its terminator, so the substring starts
        // just past the name and its "=".
        const std::string digits = stampValues[0].substr(sizeof kVariable);
        ASSERT_FALSE(digits.empty());
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
        stamps[channel] = std::stoull(digits);
    }
    // Each stamp lies within the monotonic readings taken around its own call, and the second is
    // strictly larger than the first.
    EXPECT_LE(before, stamps[1]);
    EXPECT_LE(stamps[1], between);
    EXPECT_LT(stamps[1], stamps[2]);
    EXPECT_LE(stamps[2], after);
}

// A host value that is huge and one that is not a number are both replaced, never passed on.
INSTANTIATE_TEST_SUITE_P(HostEnvironments, MacroTuneStampTest,
                         ::testing::Values(StampCase{"HostHasNoStamp", nullptr},
                                           StampCase{"HostStampReplaced", "99999999999999999999"},
                                           StampCase{"HostMalformedStampReplaced", "soon"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Hosts that orphans come back to --------------------------------------

// This process's number as /proc shows it (inside a new PID namespace
// getpid() gives 1, /proc the number outside).
int ProcPid() { return std::stoi(fs::read_symlink("/proc/self").string()); }

// Counts of one process's children from /proc: zombies ('Z') separately from all other states.
struct ChildStates {
    int zombies = 0;
    int running = 0;
};

ChildStates ChildrenOf(int procPid)
{
    ChildStates states;
    for (const auto &[pid, state] : ProcChildren(procPid))
        ++(state == 'Z' ? states.zombies : states.running);
    return states;
}

// Waits (up to 20 s, a hang guard) until no child of ours is running.
bool WaitUntilChildrenEnded()
{
    // Polls every 2 ms; gives up after 20 s so that a program that never ends cannot hang the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ChildrenOf(ProcPid()).running > 0)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(2ms);
    return true;
}

// A host that orphans come back to: 100 calls, then one more once every
// program has ended, leave at most that call's program unreaped; CloseDevice
// and the unloading reap too. The host's own
// ended child stays for the host to collect. Returns 0, or the failing step
// (with a line on standard error).
int RunHost(QuilletMacroTuneFn macroTune, QuilletCloseDeviceFn closeDevice, void *plugin)
{
    auto fail = [](int step, const std::string &what) {
        std::fprintf(stderr, "host step %d: %s\n", step, what.c_str());
        return step;
    };
    // The host's own child exits with 7. waitid with WNOWAIT waits for it to end but leaves it a
    // zombie, so the plug-in's reaping must leave it alone until the end.
    const pid_t own = fork();
    if (own == 0)
        _exit(7);
    siginfo_t ended{};
    if (own < 0 || waitid(P_PID, static_cast<id_t>(own), &ended, WEXITED | WNOWAIT) != 0)
        return fail(1, "the host's own child");
    // In a subreaper, or in process 1 of a PID namespace, orphaned descendants are re-parented to
    // this process. Any program the plug-in leaves unreaped therefore shows up here as a zombie.
    for (int32_t i = 0; i < 100; ++i)
        if (macroTune(i) != 1)
            return fail(2, "call " + std::to_string(i) + " started nothing");
    if (!WaitUntilChildrenEnded())
        return fail(3, "programs still running after 20 s");
    if (macroTune(100) != 1)
        return fail(4, "call 100 started nothing");
    // One zombie is the host's own child, so it is subtracted. For example, 2 zombies leave 1 from
    // the plug-in, which is allowed.
    const int afterCall = ChildrenOf(ProcPid()).zombies - 1;  // the host's own one aside
    if (afterCall > 1)
        return fail(5, std::to_string(afterCall) + " zombies after one more call, at most 1 allowed");

    if (!WaitUntilChildrenEnded())
        return fail(6, "program still running after 20 s");
    // Every program has ended, so after CloseDevice no zombie of the plug-in may remain.
    closeDevice();
    if (const int left = ChildrenOf(ProcPid()).zombies - 1; left != 0)
        return fail(7, std::to_string(left) + " zombies after CloseDevice");

    if (macroTune(101) != 1 || !WaitUntilChildrenEnded())
        return fail(8, "call 101");
    dlclose(plugin);
    if (const int left = ChildrenOf(ProcPid()).zombies - 1; left != 0)
        return fail(9, std::to_string(left) + " zombies after unloading");

    // SIGCHLD is not counted: the kernel makes it every exec'd program's
    // exit signal, and only the host's parentage of the program is avoidable.
    int status = 0;
    // The first reap must return the host's own child with its exit code 7, which shows the
    // plug-in did not collect it.
    if (waitpid(-1, &status, WNOHANG) != own || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
        return fail(11, "the host's own child was not left to it");
    errno = 0;
    // After that there must be nothing else left to reap.
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
        return fail(12, "a child is left to reap");
    return 0;
}

// Runs `host` in a child process that is a child subreaper and gives its
// exit code; 90 when the system refuses to make it one.
template <typename Host>
int SubreaperHostExitCode(Host host)
{
    const pid_t child = fork();
    if (child == 0) {
        // PR_SET_CHILD_SUBREAPER makes orphaned descendants of this child return to it. Exit code
        // 90 tells the caller the system refused.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            _exit(90);
        _exit(host());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(MacroTuneTest, SubreaperHostIsLeftNoZombie)
{
    // "true" is found through PATH and ends at once, so no program stays running.
    SetCommand("true %CHANNEL%");
    auto closeDevice = plugin_.Get<QuilletCloseDeviceFn>("CloseDevice");
    const int code = SubreaperHostExitCode([&] { return RunHost(macroTune_, closeDevice, plugin_.Handle()); });
    if (code == 90)
        GTEST_SKIP() << "this system refuses PR_SET_CHILD_SUBREAPER";
    EXPECT_EQ(code, 0) << "failed at the host step with this number (see its line above)";
}

TEST_F(MacroTuneTest, ProcessOneOfAPidNamespaceIsLeftNoZombie)
{
    SetCommand("true %CHANNEL%");
    auto closeDevice = plugin_.Get<QuilletCloseDeviceFn>("CloseDevice");
    // The pipe carries the errno of a refused unshare to the parent, so only a real refusal
    // becomes a skip.
    int whyNot[2];  // errno of a refused unshare, for the skip
    ASSERT_EQ(pipe(whyNot), 0);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        close(whyNot[0]);
        // unshare(CLONE_NEWPID) moves only children created afterwards into the new namespace, so
        // the next fork becomes its process 1.
        if (unshare(CLONE_NEWPID) != 0) {
            const int error = errno;
            (void)!write(whyNot[1], &error, sizeof error);
            _exit(90);
        }
        const pid_t host = fork();  // process 1 of the new namespace
        if (host == 0)
            _exit(getpid() == 1 ? RunHost(macroTune_, closeDevice, plugin_.Handle()) : 91);
        int status = 0;
        // 92 means the namespace's first process could not be waited for or did not exit normally.
        if (host < 0 || waitpid(host, &status, 0) != host || !WIFEXITED(status))
            _exit(92);
        _exit(WEXITSTATUS(status));
    }
    // With the write end closed here, the read below sees end of file when the child wrote
    // nothing.
    close(whyNot[1]);
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    int error = 0;
    const bool refused = read(whyNot[0], &error, sizeof error) == sizeof error;
    close(whyNot[0]);
    ASSERT_TRUE(WIFEXITED(status));
    // A skip needs both exit code 90 and an errno from the pipe; otherwise exit code 90 counts as
    // a failure.
    if (WEXITSTATUS(status) == 90 && refused)
        GTEST_SKIP() << "no new PID namespace here (needs root or CAP_SYS_ADMIN): unshare(CLONE_NEWPID): "
                     << std::strerror(error);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at the host step with this number (see its line above)";
}

int OpenDescriptorCount()
{
    // Counts the entries of /proc/self/fd, the descriptors open at that moment.
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// A subreaper host that reaps the programs itself (any child, as a good
// subreaper does): the plug-in lets go of their pidfds at its next call and
// keeps no descriptor.
TEST_F(MacroTuneTest, SubreaperThatReapsItselfLeavesThePluginNoDescriptor)
{
    // Programs that outlive the calls, so that the host, not the plug-in's
    // own reaping at its calls, is the one to collect them.
    SetCommand("sh -c 'sleep 0.3' %CHANNEL%");
    auto closeDevice = plugin_.Get<QuilletCloseDeviceFn>("CloseDevice");
    const int code = SubreaperHostExitCode([&] {
        // The count is taken before the first call, so any descriptor the plug-in still holds at
        // the end raises it.
        const int before = OpenDescriptorCount();
        for (int32_t i = 0; i < 20; ++i)
            if (macroTune_(i) != 1)
                return 1;
        int reaped = 0;
        // The host reaps any child, blocking until none is left. The count shows that the host,
        // not the plug-in, collected the programs.
        while (waitpid(-1, nullptr, 0) > 0)
            ++reaped;
        // CloseDevice runs after the host has reaped everything, so the plug-in has to let go of
        // whatever descriptors it still held.
        closeDevice();
        if (reaped == 0)
            return 2;
        return OpenDescriptorCount() == before ? 0 : 3;
    });
    if (code == 90)
        GTEST_SKIP() << "this system refuses PR_SET_CHILD_SUBREAPER";
    EXPECT_EQ(code, 0) << "1: a start failed, 2: the host found no program to reap, "
                          "3: the plug-in kept descriptors";
}

// ---- Standard descriptors -------------------------------------------------

struct ClosedCase {
    const char *name;
    // Descriptors that stay open must reach the program unchanged.
    std::set<int> closed;  // of 0, 1 and 2, the ones the host has closed
};

void PrintTo(const ClosedCase &c, std::ostream *out) { *out << c.name; }

class MacroTuneClosedTest : public MacroTuneTest, public ::testing::WithParamInterface<ClosedCase> {};

// A daemon host with standard descriptors closed: the program gets /dev/null
// for each, and the host's open ones as they are.
TEST_P(MacroTuneClosedTest, ProgramGetsDevNullForClosedStandardDescriptors)
{
    std::map<int, std::string> hostTargets;
    // The targets are read before the fork, while all three descriptors are still open in the test
    // process.
    for (int fd = 0; fd <= 2; ++fd)
        hostTargets[fd] = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    SetCommand(Recorder("%CHANNEL%"));
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // The descriptors are closed only in the forked host, so the test process keeps its own.
        for (int fd : GetParam().closed)
            close(fd);
        _exit(macroTune_(705));
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<Record> started = WaitForRecords(1);
    ASSERT_EQ(started.size(), 1u);
    for (int fd = 0; fd <= 2; ++fd) {
        ASSERT_TRUE(started[0].fdTargets.count(fd)) << "descriptor " << fd << " closed in the program";
        // A descriptor the host closed must be /dev/null in the program; one it kept must point at
        // the host's same target.
        EXPECT_EQ(started[0].fdTargets.at(fd), GetParam().closed.count(fd) ? "/dev/null" : hostTargets[fd])
            << "descriptor " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, MacroTuneClosedTest,
                         ::testing::Values(ClosedCase{"AllThreeClosed", {0, 1, 2}},
                                           ClosedCase{"OnlyOutputClosed", {1}},
                                           ClosedCase{"InputAndErrorClosed", {0, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
