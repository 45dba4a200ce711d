// MacroTune starts a command only when nobody but its owner could have
// changed it: the file and every folder from the store's root down to it
// belong to root or to the host's user and are writable by their owner
// only. A marker program shows what ran; the system log says why not.
#include "macrotunefixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kovra::test::MacroTuneFixture;
using kovra::test::ScratchConfigStore;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

void Mode(const fs::path &path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }
void Owner(const fs::path &path, uid_t owner) { ASSERT_EQ(lchown(path.c_str(), owner, -1), 0) << path; }

class MacroTuneTrustTest : public MacroTuneFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithStore("quillet-trust"));
        marks_ = store_->scratch / "marks";
        fs::create_directory(marks_);
        Mode(marks_, 0777);  // a host of another user marks here too
        store_->SetCommand("touch '" + (marks_ / "ran-").string() + "%CHANNEL%'");
    }
    // Whether the marker program ran for `channel`: waits generously for a
    // start, briefly for the absence of one.
    bool Ran(int32_t channel, bool expected) const
    {
        const fs::path mark = marks_ / ("ran-" + std::to_string(channel));
        const auto deadline = std::chrono::steady_clock::now() + (expected ? 10s : 300ms);
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return fs::exists(mark);
    }

    fs::path marks_;
};

// One arrangement of the store. `arrange` returns the path the refusal must
// name, or nothing when the command must start.
struct TrustCase {
    const char *name;
    bool needsRoot;  // chown to another user
    std::optional<fs::path> (*arrange)(const ScratchConfigStore &store);
    const char *mode;  // the mode the line names, as printed
};

void PrintTo(const TrustCase &c, std::ostream *out) { *out << c.name; }

fs::path CommandFile(const ScratchConfigStore &store) { return store.key / "command"; }

// A file elsewhere in the store holding the same command, the value a
// symbolic link to it.
fs::path LinkedTarget(const ScratchConfigStore &store, const fs::path &folder)
{
    const fs::path target = folder / "command-target";
    fs::copy_file(CommandFile(store), target);
    fs::remove(CommandFile(store));
    fs::create_symlink(target, CommandFile(store));
    return target;
}

class MacroTuneTrustTableTest : public MacroTuneTrustTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(MacroTuneTrustTableTest, StartsOnlyWhatNobodyElseCouldChange)
{
    const TrustCase &c = GetParam();
    if (c.needsRoot && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const std::optional<fs::path> refused = c.arrange(*store_);
    if (HasFatalFailure())
        return;
    const int32_t channel = 705;
    EXPECT_EQ(macroTune_(channel), refused ? 0 : 1);
    EXPECT_EQ(Ran(channel, !refused), !refused) << (refused ? "an untrusted command ran" : "a trusted one did not");
    if (!sink_.Ready()) {
        std::cout << "log line not checked: " << sink_.WhyNot() << "\n";
        return;
    }
    if (!refused) {
        syslog(LOG_INFO, "marker after the call");
        ASSERT_EQ(sink_.LinesWith("marker after the call").size(), 1u);
        EXPECT_EQ(QuilletLines(0, 0ms), std::vector<std::string>{});
        return;
    }
    const std::vector<std::string> lines = QuilletLines(1);
    ASSERT_EQ(lines.size(), 1u);
    struct stat status {};
    ASSERT_EQ(stat(refused->c_str(), &status), 0);
    const std::string expected = "quillet: channel " + std::to_string(channel) + " not tuned: " +
                                 CommandFile(*store_).string() + " is not trusted: " + refused->string() +
                                 " (owner uid " + std::to_string(status.st_uid) + ", mode " + c.mode +
                                 ") could be changed by others than root and uid " + std::to_string(geteuid()) +
                                 "; make it owned by root and writable by its owner only: chown root '" +
                                 refused->string() + "'; chmod go-w '" + refused->string() + "'";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0] << "\nexpected: " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MacroTuneTrustTableTest,
    ::testing::Values(
        TrustCase{"File0644", false, [](const ScratchConfigStore &) -> std::optional<fs::path> { return {}; }, ""},
        TrustCase{"File0600",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(CommandFile(s), 0600);
                      return {};
                  },
                  ""},
        TrustCase{"File0664",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(CommandFile(s), 0664);
                      return CommandFile(s);
                  },
                  "0664"},
        TrustCase{"File0666",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(CommandFile(s), 0666);
                      return CommandFile(s);
                  },
                  "0666"},
        TrustCase{"FileOwnedByRoot",
                  true,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Owner(CommandFile(s), 0);
                      return {};
                  },
                  ""},
        TrustCase{"FileOwnedByAnotherUser",
                  true,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Owner(CommandFile(s), kNobody);
                      return CommandFile(s);
                  },
                  "0644"},
        TrustCase{"KeyFolderGroupWritable",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(s.key, 0775);
                      return s.key;
                  },
                  "0775"},
        TrustCase{"RootFolderOtherWritable",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(s.root, 01757);
                      return s.root;
                  },
                  "1757"},
        TrustCase{"FolderOnTheWayOwnedByAnotherUser",
                  true,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Owner(s.root / "Software", kNobody);
                      return s.root / "Software";
                  },
                  "0755"},
        TrustCase{"FolderAboveTheRootIsNotChecked",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      Mode(s.scratch, 0777);
                      return {};
                  },
                  ""},
        TrustCase{"LinkToAFileThatPasses",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      LinkedTarget(s, s.root);
                      return {};
                  },
                  ""},
        TrustCase{"LinkToAFileOthersCanWrite",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      const fs::path target = LinkedTarget(s, s.root);
                      Mode(target, 0646);
                      return target;
                  },
                  "0646"},
        // Out of the store, every folder counts: here the scratch's shared
        // parent, /tmp, or a folder of ours open to all below it.
        TrustCase{"LinkOutOfTheStoreIntoASharedFolder",
                  false,
                  [](const ScratchConfigStore &s) -> std::optional<fs::path> {
                      const fs::path shared = s.scratch / "shared";
                      fs::create_directory(shared);
                      Mode(shared, 0777);
                      LinkedTarget(s, shared);
                      struct stat tmp {};
                      stat("/tmp", &tmp);
                      return (tmp.st_mode & (S_IWGRP | S_IWOTH)) ? fs::path("/tmp") : shared;
                  },
                  "1777"}),
    [](const auto &info) { return std::string(info.param.name); });

// Folders the store makes for itself are owner-writable only, whatever the
// host's umask.
TEST_F(MacroTuneTrustTest, FoldersMadeUnderUmaskZeroAreOwnerWritableOnly)
{
    fs::remove_all(store_->root);
    const mode_t previous = umask(0);
    const int32_t result = macroTune_(705);
    umask(previous);
    EXPECT_EQ(result, 0);  // an empty key: no command yet
    for (fs::path folder = store_->key; folder != store_->scratch; folder = folder.parent_path()) {
        struct stat status {};
        ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 0777, 0755u) << folder;
    }
}

// A host that runs as a user of its own, with a store of its own: that
// user's 0644 file starts; one of another user in the same store does not.
TEST_F(MacroTuneTrustTest, HostOfAnotherUserStartsItsOwnCommand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running a host as nobody needs root";
    Mode(store_->scratch, 0755);  // above the root: lets nobody reach it
    for (fs::path path : fs::recursive_directory_iterator(store_->root))
        Owner(path, kNobody);
    Owner(store_->root, kNobody);
    // The host: this process, its plug-in already loaded, as nobody.
    const auto hostAsNobody = [this](int32_t channel) {
        const pid_t host = fork();
        if (host == 0) {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(100);
            _exit(macroTune_(channel));
        }
        int status = 0;
        waitpid(host, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int result = hostAsNobody(705);
    if (result == 100)
        GTEST_SKIP() << "this system does not let root become nobody (setuid refused)";
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Ran(705, true));
    struct stat mark {};
    ASSERT_EQ(stat((marks_ / "ran-705").c_str(), &mark), 0);
    EXPECT_EQ(mark.st_uid, kNobody) << "the command ran with the host's rights";

    Owner(CommandFile(*store_), 1);  // daemon: neither root nor the host's user
    EXPECT_EQ(hostAsNobody(706), 0);
    EXPECT_FALSE(Ran(706, false));
}

// A user who can flip a link on the way to the value: the store's Software
// folder is root's link to a link in that user's folder, which the user
// points now at the trusted folder, now at a store of their own. The walk
// meets the user's folder on every call, so a root host starts nothing,
// above all not the user's command.
TEST_F(MacroTuneTrustTest, AUserFlippingALinkOnTheWayNeverGetsACommandRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a root host and another user's link need root";
    constexpr uid_t kUser = 5001;
    constexpr int kCalls = 4000;
    Mode(store_->scratch, 0755);  // above the root: lets the user reach it
    const fs::path home = store_->root / "home5001";
    const fs::path own = home / "own/Tavrin/DOROzoduVezuru";
    fs::create_directories(own);
    std::ofstream(own / "command") << "touch '" << (marks_ / "evil-").string() << "%CHANNEL%'";
    fs::rename(store_->root / "Software", store_->root / "Software.real");
    fs::create_symlink("../Software.real", home / "flip");
    fs::create_symlink(home / "flip", store_->root / "Software");
    for (const fs::path &path : fs::recursive_directory_iterator(home))
        Owner(path, kUser);
    Owner(home, kUser);

    // The user, flipping the link by renaming a new one over it.
    auto *flips = static_cast<std::atomic<long> *>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(flips, MAP_FAILED);
    new (flips) std::atomic<long>(0);
    const pid_t parent = getpid();
    const pid_t user = fork();
    if (user == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setgid(kUser) != 0 ||
            setuid(kUser) != 0)
            _exit(100);
        const std::string fresh = (home / ".flip-new").string(), flip = (home / "flip").string();
        for (long n = 0;; ++n) {
            unlink(fresh.c_str());
            if (symlink(n % 2 ? "own" : "../Software.real", fresh.c_str()) != 0 ||
                rename(fresh.c_str(), flip.c_str()) != 0)
                _exit(101);
            flips->fetch_add(1);
        }
    }
    ASSERT_GT(user, 0);
    while (flips->load() < 10 && waitpid(user, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(1ms);

    const long flipsBefore = flips->load();
    int started = 0;
    for (int call = 0; call < kCalls; ++call)
        started += macroTune_(call) != 0;
    const long flipsDuring = flips->load() - flipsBefore;
    kill(user, SIGKILL);
    int status = 0;
    waitpid(user, &status, 0);
    munmap(flips, sizeof(std::atomic<long>));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the user's flipper stopped by itself, exit status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ASSERT_GT(flipsDuring, 0) << "the link never changed while the host called";

    std::this_thread::sleep_for(500ms);  // time for a command that did start to leave its mark
    std::vector<std::string> evil;
    for (const auto &entry : fs::directory_iterator(marks_))
        if (entry.path().filename().string().rfind("evil-", 0) == 0)
            evil.push_back(entry.path().filename().string());
    EXPECT_EQ(evil.size(), 0u) << "the user's command ran as root, e.g. " << (evil.empty() ? "" : evil[0]);
    EXPECT_EQ(started, 0) << "of " << kCalls << " calls, with " << flipsDuring << " flips";
    std::cout << kCalls << " calls while the link flipped " << flipsDuring << " times; " << started
              << " started, " << evil.size() << " of them the user's\n";
}

}  // namespace
