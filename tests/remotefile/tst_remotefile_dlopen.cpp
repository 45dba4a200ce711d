// The remote file through the built plug-in, as a host uses it: quillet.so
// loaded with dlopen and its exports found with dlsym by their plain names.
#include "loadedplugin.h"
#include "quillet.h"
#include "remotemodel.h"
#include "syslogsink.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using kovra::test::LoadedPlugin;
using kovra::test::SyslogSink;

namespace {

// A fixture that, for each test, loads the plug-in, looks up its load, save and free exports, and
// makes a fresh temporary directory that TearDown removes.
class PluginRemoteFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The QUILLET_SO environment variable, when set, takes the place of the compiled-in
        // QUILLET_PATH.
        const char *path = std::getenv("QUILLET_SO");  // another build of the plug-in
        plugin_ = std::make_unique<LoadedPlugin>(path ? path : QUILLET_PATH);
        // A fatal assertion here returns only from SetUp, and gtest then skips the test body.
        ASSERT_NE(plugin_->Handle(), nullptr);
        load_ = plugin_->Get<QuilletLoadRemotesFn>("LoadRemotes");
        save_ = plugin_->Get<QuilletSaveRemotesFn>("SaveRemotes");
        freeRemotes_ = plugin_->Get<QuilletFreeRemotesFn>("FreeRemotes");
        // All three exports must be found before any test calls them through these pointers.
        ASSERT_TRUE(load_ && save_ && freeRemotes_);
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/tst_remotefile_dlopen.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The plug-in is released first, then the directory with every file the test made.
        plugin_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<LoadedPlugin> plugin_;
    QuilletLoadRemotesFn load_ = nullptr;
    QuilletSaveRemotesFn save_ = nullptr;
    QuilletFreeRemotesFn freeRemotes_ = nullptr;
    std::filesystem::path dir_;
};

TEST_F(PluginRemoteFile, LoadsAndSavesTheExampleFile)
{
    const std::string in = (dir_ / "in.rmt").string(), out = (dir_ / "out.rmt").string();
    WriteWholeFile(in, kExampleFile);
    Remote *list = load_(in.c_str());
    EXPECT_EQ(Dump(list), Dump(ExampleList()));
    // A save returns 0 when it succeeds, and the bytes written must match the example file
    // exactly, not just parse back to the same list.
    EXPECT_EQ(save_(list, out.c_str()), 0);
    EXPECT_EQ(ReadWholeFile(out), kExampleFile);
    // FreeRemotes takes the list's address and is expected to leave the pointer null.
    freeRemotes_(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(PluginRemoteFile, LoadingAMissingPathCreatesAnEmptyFile)
{
    const std::string path = (dir_ / "new.rmt").string();
    // A path that does not exist yet loads as no list (null) and leaves behind an empty file of
    // size 0. A null path also gives null.
    EXPECT_EQ(load_(path.c_str()), nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(load_(nullptr), nullptr);
}

// ------------------------------------------- what the file cannot hold --

// Builds `data` as a host does: records through the exports, texts and
// blocks from malloc (FreeRemotes frees them).
Remote *BuildThroughExports(const LoadedPlugin &plugin, const ListData &data)
{
    // Blocks and byte arrays come from malloc and texts from strdup, and the records from the
    // plug-in's own exports. newBytes asks for at least one byte, so a block with no bytes still
    // gets an allocation: count 0 gives malloc(1) instead of malloc(0), which may return null.
    const RecordMakers throughExports{
        .newBlock = [] { return static_cast<CodeBlock *>(malloc(sizeof(CodeBlock))); },
        .newBytes = [](uint32_t count) { return malloc(std::max<size_t>(1, count)); },
        .duplicate = [](const char *text) { return strdup(text); },
        .createRemote = plugin.Get<QuilletCreateRemoteFn>("CreateRemote"),
        .createCommand = plugin.Get<QuilletCreateCommandFn>("CreateCommand"),
        .addRemote = plugin.Get<QuilletAddRemoteFn>("AddRemote"),
        .addCommand = plugin.Get<QuilletAddCommandFn>("AddCommand"),
    };
    return BuildList(data, throughExports);
}

class PluginRemoteFileLimits : public PluginRemoteFile {
protected:
    static void SetUpTestSuite()
    {
        // Each derived suite calls this, but they all share the one static sink, so it is made
        // only once and then kept for the rest of the run.
        if (!sinkInstance)
            sinkInstance = std::make_unique<SyslogSink>();
    }
    void SetUp() override
    {
        PluginRemoteFile::SetUp();
        // Clearing the sink lets each test see only the log lines it caused.
        sink_.Clear();
    }
    inline static std::unique_ptr<SyslogSink> sinkInstance;
    // gtest runs SetUpTestSuite before it constructs the fixture, so sinkInstance is already set
    // when this reference is bound.
    SyslogSink &sink_ = *sinkInstance;
};

struct RefusedCase {
    const char *title;
    ListData list;
    std::string fault;  // what the log line says after the path
};

// Lets gtest print a case by its title instead of dumping the struct's bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.title; }

class RefusedLists : public PluginRemoteFileLimits, public ::testing::WithParamInterface<RefusedCase> {};

// Not saved: -1, the old file as it was, nothing left beside it, and one
// log line naming the record at fault.
TEST_P(RefusedLists, AreNotSavedAndTheLogSaysWhich)
{
    const std::string path = (dir_ / "remotes.rmt").string();
    // The file starts out holding the example, so the test can check that a refused save leaves it
    // byte for byte as it was.
    WriteWholeFile(path, kExampleFile);
    Remote *list = BuildThroughExports(*plugin_, GetParam().list);
    EXPECT_EQ(save_(list, path.c_str()), -1);
    freeRemotes_(&list);
    EXPECT_EQ(ReadWholeFile(path), kExampleFile);
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
        entries.push_back(entry.path().filename().string());
    // The directory must list only this one name, so a refused save may leave no temporary or
    // partial file beside it.
    EXPECT_EQ(entries, std::vector<std::string>{"remotes.rmt"});
    // When the sink cannot read the log, only the log check is skipped; the checks above still
    // count.
    if (!sink_.Ready()) {
        std::cout << "log line not checked: " << sink_.WhyNot() << "\n";
        return;
    }
    // Faults number records from 1 when they have no usable name ("remote 2"), and otherwise quote
    // the name with control bytes escaped as \xNN, so a tab shows as \x09.
    const std::string expected = "[" + std::to_string(getpid()) + "]: quillet: remotes not saved to " + path +
                                 ": " + GetParam().fault + "; the file is unchanged";
    // Exactly one matching line is required, so a fault logged twice fails as well.
    const std::vector<std::string> lines = sink_.LinesWith(expected);
    EXPECT_EQ(lines.size(), 1u) << "no line ending in: " << expected;
}

std::vector<RefusedCase> RefusedCases()
{
    // A remote R with one command C and two blocks, where only the second has the kind under test,
    // so every fault names code block 2.
    const auto withKind = [](char kind) {
        return ListData{{"R", 1, 2, {{"C", {{1, 'A', {0x01}}, {2, kind, {0x0c}}}}}}};
    };
    // The fault shows the kind as two lower-case hex digits: ' ' gives "20" and '\xe9' gives "e9".
    const std::string kindFault = " has kind 0x";
    const std::string kindTail = ", not a printable character other than a blank";
    return {
        {"NullRemoteName", {{"Good", 1, 2, {}}, {std::nullopt, 1, 2, {}}}, "remote 2 has no name (null)"},
        {"EmptyRemoteName", {{"", 1, 2, {}}}, "remote 1 has an empty name"},
        {"BlankInRemoteName", {{"Living Room", 38000, 1200, {}}}, "remote \"Living Room\" has a blank in its name"},
        {"TabInRemoteName", {{"Living\tRoom", 38000, 1200, {}}}, "remote \"Living\\x09Room\" has a tab in its name"},
        {"LineEndInRemoteName", {{"TV\n", 1, 2, {}}}, "remote \"TV\\x0a\" has a line end in its name"},
        {"CarriageReturnInRemoteName", {{"TV\r", 1, 2, {}}}, "remote \"TV\\x0d\" has a line end in its name"},
        {"NullCommandName", {{"R", 1, 2, {{"Ok", {{1, 'A', {}}}}, {std::nullopt, {{1, 'A', {}}}}}}},
         "command 2 of remote \"R\" has no name (null)"},
        {"EmptyCommandName", {{"R", 1, 2, {{"", {{1, 'A', {}}}}}}}, "command 1 of remote \"R\" has an empty name"},
        {"BlankInCommandName", {{"R", 1, 2, {{"Vol Up", {}}}}}, "command \"Vol Up\" of remote \"R\" has a blank in its name"},
        {"LineEndInCommandName", {{"R", 1, 2, {{"Power\n", {{1, 'A', {}}}}}}},
         "command \"Power\\x0a\" of remote \"R\" has a line end in its name"},
        {"BlankKind", withKind(' '), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "20" + kindTail},
        {"ZeroKind", withKind('\0'), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "00" + kindTail},
        {"LineEndKind", withKind('\n'), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "0a" + kindTail},
        {"TabKind", withKind('\t'), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "09" + kindTail},
        {"DeleteKind", withKind('\x7f'), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "7f" + kindTail},
        {"HighKind", withKind('\xe9'), "code block 2 of command \"C\" of remote \"R\"" + kindFault + "e9" + kindTail},
        // A fault in the last record keeps every record before it out too.
        {"FaultAfterGoodRemotes",
         {{"Cable", 38000, 1200, {{"Power", {{1, 'A', {0x0c}}}}}}, {"Amp", 1, 2, {{"Mute", {{1, ' ', {}}}}}}},
         "code block 1 of command \"Mute\" of remote \"Amp\"" + kindFault + "20" + kindTail},
    };
}

// Test names come from the titles, which gtest needs to be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(RemoteFile, RefusedLists, ::testing::ValuesIn(RefusedCases()),
                         [](const auto &info) { return std::string(info.param.title); });

struct KeptCase {
    const char *title;
    ListData list;
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.title; }

class KeptLists : public PluginRemoteFileLimits, public ::testing::WithParamInterface<KeptCase> {};

// Saved, loaded back equal, and saved again byte for byte the same.
TEST_P(KeptLists, RoundTripByteForByte)
{
    // Each list is saved, freed, loaded back and saved again under a second name, so both the
    // parse and the repeated output are checked.
    const std::string first = (dir_ / "first.rmt").string(), second = (dir_ / "second.rmt").string();
    Remote *list = BuildThroughExports(*plugin_, GetParam().list);
    EXPECT_EQ(save_(list, first.c_str()), 0);
    freeRemotes_(&list);
    Remote *loaded = load_(first.c_str());
    // The loaded list must dump the same as the data it was built from.
    EXPECT_EQ(Dump(loaded), Dump(GetParam().list));
    EXPECT_EQ(save_(loaded, second.c_str()), 0);
    freeRemotes_(&loaded);
    EXPECT_EQ(ReadWholeFile(second), ReadWholeFile(first));
}

// These are edge inputs the save must accept: '!' and '~' are the lowest and highest printable
// non-blank ASCII kinds, names may carry high bytes and control bytes other than tab and line
// ends, and numbers may reach 4294967295, the uint32_t maximum.
INSTANTIATE_TEST_SUITE_P(
    RemoteFile, KeptLists,
    ::testing::Values(
        KeptCase{"EmptyList", {}},
        KeptCase{"OneCharacterNames", {{"x", 0, 0, {{"y", {}}, {"z", {{0, '!', {}}}}}}}},
        KeptCase{"KindsAtTheEdges", {{"R", 1, 2, {{"C", {{1, '!', {0x00}}, {2, '~', {0xff}}}}}}}},
        KeptCase{"BytesAboveAsciiInNames", {{"Fernbedienung-\xc3\xa4", 1, 2, {{"\xe9t\xe9", {{1, 'A', {}}}}}}}},
        KeptCase{"OtherControlBytesInNames", {{"a\vb\fc", 1, 2, {{"d\x01" "e", {{1, 'A', {}}}}}}}},
        KeptCase{"NamesThatLookLikeNumbers", {{"705", 4294967295u, 0, {{"-1", {{4294967295u, '0', {}}}}}}}},
        KeptCase{"LongNamesAndManyBytes",
                 {{std::string(300, 'r'), 1, 2, {{std::string(300, 'c'), {{7, 'Z', std::vector<uint8_t>(200, 0xab)}}}}}}}),
    [](const auto &info) { return std::string(info.param.title); });

// ------------------------------------------------ saves written in place --
// A hard-linked file is saved in place (a rename would split its names):
// saves take turns on a lock on the file itself, and loads wait for them.

// `remotes` remotes named `tag`0, `tag`1, ..., about 4 KB each, so that a
// save takes a while.
ListData NumberedList(int remotes, const std::string &tag)
{
    ListData list;
    for (int r = 0; r < remotes; ++r) {
        RemoteData remote{tag + std::to_string(r), 38000, 1200, {}};
        // Each remote has 20 commands with one 60-byte block apiece, 1200 code bytes in all. Every
        // byte of remote r is r, so each remote's blocks differ from the others'.
        for (int c = 0; c < 20; ++c)
            remote.commands.push_back(
                {"Key" + std::to_string(c), {{static_cast<uint32_t>(c), 'A', std::vector<uint8_t>(60, uint8_t(r))}}});
        list.push_back(remote);
    }
    return list;
}

class SavesInPlace : public PluginRemoteFileLimits {
protected:
    void SetUp() override
    {
        PluginRemoteFileLimits::SetUp();
        // A fatal failure in the base SetUp returns only from that call, so this stops the rest of
        // the setup here.
        if (HasFatalFailure())
            return;
        names_[0] = (dir_ / "remotes.rmt").string();
        names_[1] = (dir_ / "same.rmt").string();
        ten_ = BuildThroughExports(*plugin_, NumberedList(10, "A"));
        forty_ = BuildThroughExports(*plugin_, NumberedList(40, "B"));
        dumps_[0] = Dump(ten_);
        dumps_[1] = Dump(forty_);
        // Saving each list to its own reference file records the exact bytes a whole save
        // produces, for ExpectOneListWhole to compare against.
        for (int i = 0; i < 2; ++i) {
            const std::string reference = (dir_ / ("reference" + std::to_string(i))).string();
            ASSERT_EQ(save_(i == 0 ? ten_ : forty_, reference.c_str()), 0);
            files_[i] = ReadWholeFile(reference);
        }
        ASSERT_EQ(save_(ten_, names_[0].c_str()), 0);
        // Both names now refer to one inode, which starts out holding the ten-remote list.
        std::filesystem::create_hard_link(names_[0], names_[1]);
    }
    void TearDown() override
    {
        freeRemotes_(&ten_);
        freeRemotes_(&forty_);
        PluginRemoteFileLimits::TearDown();
    }
    // Whether `list` is one of the two lists whole.
    bool Whole(const Remote *list) const { return Dump(list) == dumps_[0] || Dump(list) == dumps_[1]; }
    // The file under both its names holds one list's bytes whole.
    void ExpectOneListWhole(const std::string &when) const
    {
        const std::string held = ReadWholeFile(names_[0]);
        EXPECT_TRUE(held == files_[0] || held == files_[1])
            << when << ": the file holds " << held.size() << " bytes, neither list whole";
        EXPECT_EQ(ReadWholeFile(names_[1]), held) << when;
        // A link count that is still 2 shows the save wrote into the same inode and did not rename
        // a new file over one of the names.
        EXPECT_EQ(std::filesystem::hard_link_count(names_[0]), 2u) << when;
    }

    Remote *ten_ = nullptr;
    Remote *forty_ = nullptr;
    std::string dumps_[2], files_[2];
    std::string names_[2];  // the file's two names
};

// What the savers and loaders of a round did, in memory shared across fork().
struct Tally {
    // Counters updated atomically in a MAP_SHARED mapping, so threads and forked children add to
    // the same values. saversLeft tells loaders when to stop.
    std::atomic<long> saves, failedSaves, loads, wrongLoads;
    std::atomic<int> saversLeft;
};

// Threads and processes save the two lists to both names of the file while
// others load it: the file holds one list whole after every round, and every
// load gives one list whole.
TEST_F(SavesInPlace, TakeTurnsAcrossThreadsAndProcessesAndLoadsSeeWholeLists)
{
    // Each round has four savers making 10 saves each, 40 in all, so the whole test makes 800
    // saves.
    constexpr int kRounds = 20, kSavesEach = 10;
    void *shared = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    // Placement new zero-initialises the counters inside the shared mapping. They are never
    // destroyed, only unmapped at the end.
    Tally &tally = *new (shared) Tally{};
    const auto saver = [&](int which) {
        for (int n = 0; n < kSavesEach; ++n) {
            // Even savers save the ten-remote list and odd ones the forty-remote list. The name
            // alternates each save, starting from which / 2: saver 0 starts on remotes.rmt and
            // saver 2 starts on same.rmt.
            const int32_t result = save_(which % 2 ? forty_ : ten_, names_[(which / 2 + n) % 2].c_str());
            tally.saves++;
            tally.failedSaves += result != 0;
        }
        // The do-while makes each loader load at least once, then keep loading until all four
        // savers have finished.
        tally.saversLeft--;
    };
    const auto loader = [&](int which) {
        do {
            Remote *list = load_(names_[which % 2].c_str());
            tally.loads++;
            tally.wrongLoads += !Whole(list);
            freeRemotes_(&list);
        } while (tally.saversLeft.load() > 0);
    };
    for (int round = 0; round < kRounds; ++round) {
        // Two of the savers are child processes and two are threads in this process, so the lock
        // is contended both within and across processes.
        tally.saversLeft = 4;
        // Forked while this process runs one thread: the children may allocate.
        std::vector<pid_t> children;
        for (int which : {0, 1, 2}) {
            const pid_t child = fork();
            if (child == 0) {
                // Children 0 and 1 become savers 2 and 3, and child 2 loads through same.rmt.
                which < 2 ? saver(which + 2) : loader(1);
                // _exit ends the child without running exit handlers or the rest of the test in
                // it.
                _exit(0);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        std::vector<std::thread> threads;
        threads.emplace_back(saver, 0);
        threads.emplace_back(saver, 1);
        threads.emplace_back(loader, 0);
        threads.emplace_back(loader, 1);
        for (std::thread &thread : threads)
            thread.join();
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // The file is checked between rounds, once every saver and loader has stopped.
        ExpectOneListWhole("after round " + std::to_string(round));
    }
    EXPECT_EQ(tally.failedSaves.load(), 0) << "of " << tally.saves.load() << " saves";
    EXPECT_EQ(tally.wrongLoads.load(), 0) << "of " << tally.loads.load() << " loads gave no list or not one whole";
    std::cout << kRounds << " rounds: " << tally.saves.load() << " saves in place, " << tally.loads.load()
              << " loads meanwhile, " << tally.wrongLoads.load() << " of them wrong\n";
    munmap(shared, sizeof(Tally));
}

// Another program's lock on the file (here this test's, on a descriptor of
// its own): a save and a load wait for it to be let go, then go on.
TEST_F(SavesInPlace, WaitForALockToBeLetGo)
{
    // flock locks belong to an open file description, so this descriptor's lock also blocks the
    // plug-in's own opens within this process.
    const int held = open(names_[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<bool> saved{false};
    // -2 is neither result a save returns, so it shows the save had not finished.
    int32_t saveResult = -2;
    Remote *loaded = nullptr;
    std::thread save([&] {
        // The save goes through same.rmt while the lock is held through remotes.rmt; both names
        // are one inode, so the lock applies to it.
        saveResult = save_(forty_, names_[1].c_str());
        saved = true;
    });
    std::thread load([&] { loaded = load_(names_[0].c_str()); });
    // After 300 ms with the lock still held, the save must not have finished and the file must
    // still hold the ten-remote list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(saved.load()) << "the save did not wait for the lock";
    EXPECT_EQ(ReadWholeFile(names_[0]), files_[0]) << "the file changed under the lock";
    // Closing the only descriptor that holds the lock releases it, and then both the save and the
    // load can go on.
    close(held);
    save.join();
    load.join();
    EXPECT_EQ(saveResult, 0);
    EXPECT_EQ(ReadWholeFile(names_[0]), files_[1]);
    // The load may finish before or after the save, so either list is accepted, but it must be
    // whole.
    EXPECT_TRUE(Whole(loaded)) << "the load gave no list or not one whole";
    freeRemotes_(&loaded);
}

// A lock that is never let go holds nobody for ever: after a few seconds
// the save gives up with -1, the file unchanged and a line in the log, and
// the load gives nothing.
TEST_F(SavesInPlace, ALockNeverLetGoEndsTheWaitAndChangesNothing)
{
    const int held = open(names_[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    int32_t saveResult = -2;
    Remote *loaded = nullptr;
    std::thread save([&] { saveResult = save_(forty_, names_[1].c_str()); });
    std::thread load([&] { loaded = load_(names_[0].c_str()); });
    // These joins return only after the plug-in stops waiting, which the expected log line puts at
    // 5 s.
    save.join();
    load.join();
    close(held);
    EXPECT_EQ(saveResult, -1);
    EXPECT_EQ(loaded, nullptr);
    freeRemotes_(&loaded);
    ExpectOneListWhole("after the wait");
    // The file still holds the ten-remote list it had before the wait.
    EXPECT_EQ(ReadWholeFile(names_[0]), files_[0]);
    if (!sink_.Ready()) {
        std::cout << "log line not checked: " << sink_.WhyNot() << "\n";
        return;
    }
    const std::string expected = "[" + std::to_string(getpid()) + "]: quillet: remotes not saved to " + names_[1] +
                                 ": another program has held the file locked for 5 s; the file is unchanged";
    EXPECT_EQ(sink_.LinesWith(expected).size(), 1u) << "no line ending in: " << expected;
}

}  // namespace
