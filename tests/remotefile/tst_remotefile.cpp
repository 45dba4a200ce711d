// The remote file, in process: SaveRemotes and LoadRemotes against real files
// in a scratch directory. Built with AddressSanitizer and UBSan, so a leak, a
// double free or a read out of bounds fails the test that caused it.
#include "allocation.h"
#include "quillet.h"
#include "remotemodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/wait.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Makes the records of `data` the way a host and the loader make them.
Remote *Build(const ListData &data)
{
    // The list is later freed by FreeRemotes in List, so every part has to come from the same
    // allocators the loader uses; these are also the allocations that FailNextAllocations can make
    // fail.
    static constexpr RecordMakers kInProcess{.newBlock = quillet::AllocateCodeBlock,
                                             .newBytes = quillet::AllocateBytes,
                                             .duplicate = quillet::DuplicateText,
                                             .createRemote = CreateRemote,
                                             .createCommand = CreateCommand,
                                             .addRemote = AddRemote,
                                             .addCommand = AddCommand};
    return BuildList(data, kInProcess);
}

// Owns a loaded or built list for the length of a test.
struct List {
    // The head may stay null, as after a failed or empty load, and the destructor still passes it
    // to FreeRemotes.
    explicit List(Remote *first = nullptr) : head(first) {}
    ~List() { FreeRemotes(&head); }
    // Not copyable, so each list is freed exactly once.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    Remote *head;
};

class RemoteFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so `pattern` then holds the name of the
        // new directory.
        char pattern[] = "/tmp/tst_remotefile.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Each test starts with no quit request recorded, so the counts it checks are its own.
        quillet::CurrentQuitRequest() = {};
    }
    void TearDown() override
    {
        // Switches off any injected failure that a test left armed, for instance one that stopped
        // at a failed check, so none carries over into the next test.
        quillet::FailNextAllocations(0);
        fs::remove_all(dir_);
    }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no set order; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The loaded list is dumped before `loaded` goes out of scope and frees it.
    std::string LoadDump(const std::string &bytes)
    {
        WriteWholeFile(Path("in.rmt"), bytes);
        List loaded(LoadRemotes(Path("in.rmt").c_str()));
        return Dump(loaded.head);
    }
    fs::path dir_;
};

// ----------------------------------------------------------------- example --

TEST_F(RemoteFile, SavingTheExampleListWritesItsSevenLines)
{
    List list(Build(ExampleList()));
    EXPECT_EQ(SaveRemotes(list.head, Path("out.rmt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Path("out.rmt")), kExampleFile);
}

TEST_F(RemoteFile, LoadingTheSevenLinesGivesTheExampleList)
{
    EXPECT_EQ(LoadDump(kExampleFile), Dump(ExampleList()));
}

TEST_F(RemoteFile, LoadedBlocksOwnExactlyTheirBytes)
{
    WriteWholeFile(Path("in.rmt"), kExampleFile);
    List loaded(LoadRemotes(Path("in.rmt").c_str()));
    ASSERT_NE(loaded.head, nullptr);
    // The first remote's second command, which has one block with no bytes.
    const CodeBlock *mute = loaded.head->Commands->Next->CodeBlocks;
    EXPECT_EQ(mute->ByteCount, 0u);
    EXPECT_NE(mute->Bytes, nullptr);  // an array of its own, even when empty
    EXPECT_EQ(loaded.head->Next->Commands, nullptr);
}

// --------------------------------------------------------------- loading --

struct LoadCase {
    const char *title;
    std::string file;
    ListData expected;
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.title; }

std::vector<uint8_t> CountingBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    // Byte i is (i * 7 + 3) mod 256, e.g. i = 1 gives 0x0a and i = 37 gives 262 - 256 = 0x06, so
    // neighbouring bytes differ and an offset or shift in the read shows.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

std::string HexFields(const std::vector<uint8_t> &bytes)
{
    std::string out;
    for (uint8_t b : bytes) {
        char hex[4];
        // " %02x" writes three characters plus the terminating zero, which exactly fills the four
        // bytes.
        std::snprintf(hex, sizeof hex, " %02x", b);
        out += hex;
    }
    return out;
}

std::vector<LoadCase> LoadCases()
{
    using namespace std::string_literals;
    // At three characters a byte, each block line is over 900 characters long, so the reader must
    // not split or cut a long line.
    const auto long300 = CountingBytes(300);
    // The table shows the reader's rules: a line starting with a space continues the previous
    // command with another block; a blank or all-blank line ends a remote; a missing or
    // unscannable number reads as 0; numbers wrap at their field width, so 4294967296 gives 0, -1
    // gives 4294967295, byte field 100 gives 0x00 and 1ff gives 0xff.
    return {
        {"EmptyFile", "", {}},
        {"RemoteWithoutCommands", "Amp 40000 600\n\n", {{"Amp", 40000, 600, {}}}},
        {"BlockOf300BytesOnOneLine",
         "R 1 2\nC 7 K" + HexFields(long300) + "\n 8 L" + HexFields(long300) + "\n\n",
         {{"R", 1, 2, {{"C", {{7, 'K', long300}, {8, 'L', long300}}}}}}},
        {"LastLineWithoutLineEnd", "R 1 2\nC 1 A 0c 40", {{"R", 1, 2, {{"C", {{1, 'A', {0x0c, 0x40}}}}}}}},
        {"HeaderAtEndWithoutLineEnd", "R 1 2\n\nAmp 40000 600", {{"R", 1, 2, {}}, {"Amp", 40000, 600, {}}}},
        {"NoClosingEmptyLine", "R 1 2\nC 1 A\n 2 B ff\n", {{"R", 1, 2, {{"C", {{1, 'A', {}}, {2, 'B', {0xff}}}}}}}},
        {"CommandWithOnlyAName", "R 1 2\nPower\nMute 1 A\n\n", {{"R", 1, 2, {{"Power", {}}, {"Mute", {{1, 'A', {}}}}}}}},
        {"BlankHeaderLinesAreSkipped", "\n  \n\t\nR 1 2\n\n\n \t \nS 3 4\n\n", {{"R", 1, 2, {}}, {"S", 3, 4, {}}}},
        {"BlankLineEndsTheRemote", "R 1 2\nC 1 A\n  \nS 3 4\n", {{"R", 1, 2, {{"C", {{1, 'A', {}}}}}}, {"S", 3, 4, {}}}},
        {"MissingNumbersAndKindReadAsZero", "R\nC 5\n 6\n\nS 9\n\n",
         {{"R", 0, 0, {{"C", {{5, 0, {}}, {6, 0, {}}}}}}, {"S", 9, 0, {}}}},
        {"UnscannableNumbersReadAsZero", "R x 12y\nC z Q zz 1g -\n\n",
         {{"R", 0, 12, {{"C", {{0, 'Q', {0x00, 0x01, 0x00}}}}}}}},
        {"UpperCaseHexDigits", "R 1 2\nC 1 A 0C FF Ab\n\n", {{"R", 1, 2, {{"C", {{1, 'A', {0x0c, 0xff, 0xab}}}}}}}},
        {"NumbersWrapAtTheFieldWidth", "R 4294967296 -1\nC 4294967297 A 100 1ff -1 0x1f +7\n\n",
         {{"R", 0, 4294967295u, {{"C", {{1, 'A', {0x00, 0xff, 0xff, 0x1f, 0x07}}}}}}}},
        {"KindIsTheFirstCharacterOfItsToken", "R 1 2\nC 1 Abc 01\n\n", {{"R", 1, 2, {{"C", {{1, 'A', {0x01}}}}}}}},
        {"TokensAfterTheThirdOnAHeaderAreIgnored", "R 1 2 3 4\n\n", {{"R", 1, 2, {}}}},
        {"TabsSeparateTokens", "R\t1\t\t2\nC\t1\tA\t0c\n\n", {{"R", 1, 2, {{"C", {{1, 'A', {0x0c}}}}}}}},
        {"LineBeginningWithATabIsNoContinuation", "R 1 2\nA 1 X\n\t2 Y 0c\n\n",
         {{"R", 1, 2, {{"A", {{1, 'X', {}}}}, {"2", {{0, '0', {}}}}}}}},
        {"CrLfLineEnds", "R 1 2\r\nC 1 A 0c\r\n 2 B\r\n\r\nS 3 4\r\n\r\n",
         {{"R", 1, 2, {{"C", {{1, 'A', {0x0c}}, {2, 'B', {}}}}}}, {"S", 3, 4, {}}}},
        {"NameEndsAtAZeroByte", "R\0x 1 2\n\n"s, {{"R", 1, 2, {}}}},
        // Outside the format's limits: read as the file's rules give it.
        {"RemoteNameOfTwoWords", "Two Words 38000 1200\n\n", {{"Two", 0, 38000, {}}}},
        {"BlankKindTakesTheFirstByteFieldsCharacter", "R 1 2\nC 1   0c 40\n\n", {{"R", 1, 2, {{"C", {{1, '0', {0x40}}}}}}}},
        {"EmptyCommandNameJoinsThePrecedingCommand", "R 1 2\nA 1 X\n 2 Y 0c\n\n",
         {{"R", 1, 2, {{"A", {{1, 'X', {}}, {2, 'Y', {0x0c}}}}}}}},
        {"EmptyRemoteNameShiftsTheNumbers", " 38000 1200\n\n", {{"38000", 1200, 0, {}}}},
    };
}

class Loading : public RemoteFile, public ::testing::WithParamInterface<LoadCase> {};

// Besides the records, no input in the table, however malformed, may post a quit request; only an
// allocation failure does.
TEST_P(Loading, GivesTheRecordsTheLinesHold)
{
    EXPECT_EQ(LoadDump(GetParam().file), Dump(GetParam().expected));
    EXPECT_EQ(quillet::CurrentQuitRequest().count, 0u);
}

// Each case's title becomes its test name, so titles must use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(RemoteFile, Loading, ::testing::ValuesIn(LoadCases()),
                         [](const auto &info) { return std::string(info.param.title); });

// ---------------------------------------------------------------- saving --

struct SaveCase {
    const char *title;
    ListData list;
    std::string file;
};

void PrintTo(const SaveCase &c, std::ostream *os) { *os << c.title; }

std::vector<SaveCase> SaveCases()
{
    using namespace std::string_literals;
    // In the written format, each remote is a header line, then one line per command with its
    // blocks, then a blank line; bytes are written as two lower-case hex digits, and the largest
    // 32-bit numbers are written in full.
    return {
        {"EmptyListGivesAnEmptyFile", {}, ""},
        {"RemoteWithoutCommands", {{"Amp", 40000, 600, {}}}, "Amp 40000 600\n\n"},
        {"CommandWithoutBlocksEndsItsLine", {{"R", 1, 2, {{"Power", {}}, {"Mute", {{1, 'A', {}}}}}}},
         "R 1 2\nPower\nMute 1 A\n\n"},
        {"BytesAsTwoLowerCaseDigits", {{"R", 1, 2, {{"C", {{3, 'Z', {0x0c, 0x00, 0xab, 0xff}}}}}}},
         "R 1 2\nC 3 Z 0c 00 ab ff\n\n"},
        {"LargestNumbers", {{"R", 4294967295u, 4294967295u, {{"C", {{4294967295u, 'A', {}}}}}}},
         "R 4294967295 4294967295\nC 4294967295 A\n\n"},
    };
}

class Saving : public RemoteFile, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(Saving, WritesTheList)
{
    List list(Build(GetParam().list));
    EXPECT_EQ(SaveRemotes(list.head, Path("out.rmt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Path("out.rmt")), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(RemoteFile, Saving, ::testing::ValuesIn(SaveCases()),
                         [](const auto &info) { return std::string(info.param.title); });

// A save has to leave every record as it was, even though it is given a non-const list.
TEST_F(RemoteFile, SavingLeavesTheListUnchanged)
{
    List list(Build(ExampleList()));
    SaveRemotes(list.head, Path("out.rmt").c_str());
    EXPECT_EQ(Dump(list.head), Dump(ExampleList()));
}

// ------------------------------------------------------------ round trip --

// Random lists within the format's limits: names of printable non-blank
// bytes (also above 0x7f), kinds printable and non-blank, 0-300 bytes per
// block, 0-5 blocks per command, numbers over their whole range.
ListData RandomList(std::mt19937 &random)
{
    // A uniform number from 0 to n - 1; n must be at least 1.
    auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random); };
    auto name = [&] {
        std::string text(1 + below(12), 'x');
        for (char &c : text) {
            // Of 222 equally likely picks, 0 to 93 map to 0x21 to 0x7e and 94 to 221 map to 0x80
            // to 0xff; for example pick 93 gives 0x7e and pick 94 gives 0x80. Space and control
            // bytes never occur, so a name stays one token.
            const unsigned pick = below(94 + 128);
            c = static_cast<char>(pick < 94 ? 0x21 + pick : 0x80 + (pick - 94));
        }
        return text;
    };
    // 0 and 4294967295 each come up a quarter of the time, so both ends of the range are tested on
    // almost every seed.
    auto number = [&]() -> uint32_t {
        switch (below(4)) {
        case 0: return 0;
        case 1: return 4294967295u;
        default: return static_cast<uint32_t>(random());
        }
    };
    // Zero to four remotes, zero to six commands each, zero to five blocks per command; kinds run
    // from '!' to '~'.
    ListData list(below(5));
    for (RemoteData &r : list) {
        r = {name(), number(), number(), std::vector<CommandData>(below(7))};
        for (CommandData &c : r.commands) {
            c = {name(), std::vector<BlockData>(below(6))};
            for (BlockData &b : c.blocks) {
                b = {number(), static_cast<char>(0x21 + below(94)), std::vector<uint8_t>(below(301))};
                for (uint8_t &byte : b.bytes)
                    byte = static_cast<uint8_t>(random());
            }
        }
    }
    return list;
}

TEST_F(RemoteFile, RandomListsReadBackUnchanged)
{
    // Fixed seeds 1 to 60 make every failure reproducible, and the trace names the seed that
    // failed.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const ListData data = RandomList(random);
        List list(Build(data));
        ASSERT_EQ(SaveRemotes(list.head, Path("round.rmt").c_str()), 0);
        List loaded(LoadRemotes(Path("round.rmt").c_str()));
        ASSERT_EQ(Dump(loaded.head), Dump(data));
    }
}

// ------------------------------------------------------ files and paths --

TEST_F(RemoteFile, SavingToAPathThatCannotBeOpenedGivesZeroAndCreatesNothing)
{
    WriteWholeFile(Path("plain"), "x");
    const fs::path workingDirectory = fs::current_path();
    fs::current_path(dir_);  // an empty path must not become a file in the working directory
    // The paths are a folder that does not exist, a plain file used as a folder, the scratch
    // directory itself, and an empty path.
    for (const std::string &path : {Path("missing/out.rmt"), Path("plain/out.rmt"), dir_.string(), std::string()}) {
        SCOPED_TRACE(path);
        List list(Build(ExampleList()));
        EXPECT_EQ(SaveRemotes(list.head, path.c_str()), 0);
    }
    // A null list and a null path also give 0 rather than failing.
    EXPECT_EQ(SaveRemotes(nullptr, nullptr), 0);
    EXPECT_EQ(LoadRemotes(""), nullptr);
    fs::current_path(workingDirectory);
    // None of the failed saves left a file, and the plain file keeps its content.
    EXPECT_EQ(Entries(), std::vector<std::string>{"plain"});
    EXPECT_EQ(ReadWholeFile(Path("plain")), "x");
}

TEST_F(RemoteFile, SavingToAReadOnlyPlaceGivesZeroAndChangesNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    WriteWholeFile(Path("old.rmt"), kExampleFile);
    // The scratch directory itself stays writable, so a save could put a new file in place of
    // old.rmt; the checks show that it leaves a read-only target alone and still gives 0.
    chmod(Path("old.rmt").c_str(), 0444);
    fs::create_directory(dir_ / "locked");
    chmod((dir_ / "locked").c_str(), 0555);
    List list(Build({{"New", 1, 2, {}}}));
    EXPECT_EQ(SaveRemotes(list.head, Path("old.rmt").c_str()), 0);
    EXPECT_EQ(SaveRemotes(list.head, Path("locked/new.rmt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Path("old.rmt")), kExampleFile);
    EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
    // Makes the folder writable again so TearDown's remove_all can empty it.
    chmod((dir_ / "locked").c_str(), 0755);
}

TEST_F(RemoteFile, SavingReplacesTheFileKeepingItsModeAndLeavesNothingElse)
{
    // The old file is far longer than the new content, so a save that wrote over it without
    // shortening it would leave the '#' tail behind.
    WriteWholeFile(Path("remotes.rmt"), "Old 1 2\n\n" + std::string(10000, '#'));
    chmod(Path("remotes.rmt").c_str(), 0640);
    List list(Build(ExampleList()));
    EXPECT_EQ(SaveRemotes(list.head, Path("remotes.rmt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Path("remotes.rmt")), kExampleFile);
    struct stat status {};
    ASSERT_EQ(stat(Path("remotes.rmt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Only the target is left: no temporary or backup file remains next to it.
    EXPECT_EQ(Entries(), std::vector<std::string>{"remotes.rmt"});
}

TEST_F(RemoteFile, SavingThroughASymbolicLinkWritesItsTarget)
{
    WriteWholeFile(Path("target.rmt"), "Old 1 2\n\n");
    fs::create_symlink("target.rmt", dir_ / "link.rmt");
    List list(Build(ExampleList()));
    EXPECT_EQ(SaveRemotes(list.head, Path("link.rmt").c_str()), 0);
    // The link stays a link and its target gets the new content, so the save follows the link
    // instead of replacing it with a file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.rmt"));
    EXPECT_EQ(ReadWholeFile(Path("target.rmt")), kExampleFile);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"link.rmt", "target.rmt"}));
}

TEST_F(RemoteFile, SavingAHardLinkedFileWritesItForEveryName)
{
    WriteWholeFile(Path("a.rmt"), "Old 1 2\n\n");
    fs::create_hard_link(dir_ / "a.rmt", dir_ / "b.rmt");
    List list(Build(ExampleList()));
    EXPECT_EQ(SaveRemotes(list.head, Path("a.rmt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Path("b.rmt")), kExampleFile);
    // The second name reads the new content and both names are still one file, so the save changed
    // that file's content rather than putting a new file in place of a.rmt.
    EXPECT_EQ(fs::hard_link_count(dir_ / "a.rmt"), 2u);
}

TEST_F(RemoteFile, AWriteThatFailsGivesMinusOne)
{
    List list(Build(ExampleList()));
    // Every write to /dev/full fails, which gives -1; a path that cannot be opened gives 0
    // instead.
    EXPECT_EQ(SaveRemotes(list.head, "/dev/full"), -1);
}

// A write that fails half-way (here: the file size limit, as on a full disk)
// must not cost the user the file that was there.
TEST_F(RemoteFile, AFailedSaveKeepsTheOldFile)
{
    WriteWholeFile(Path("remotes.rmt"), kExampleFile);
    List big(Build({{"Big", 1, 2, {{"C", {{1, 'A', CountingBytes(20000)}}}}}}));
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Going past RLIMIT_FSIZE sends SIGXFSZ, whose default action ends the process; ignoring it
    // makes the write fail with an error instead. 20000 bytes, about 60000 characters, are well
    // over the 4096-byte limit.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const int32_t result = SaveRemotes(big.head, Path("remotes.rmt").c_str());
    // The limit and the handler are put back before the checks, so later writes in this process
    // are not cut short.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadWholeFile(Path("remotes.rmt")), kExampleFile);
    EXPECT_EQ(Entries(), std::vector<std::string>{"remotes.rmt"});
}

// A list whose file takes a while to write: a few megabytes.
ListData LargeList(unsigned seed)
{
    std::mt19937 random(seed);
    ListData list;
    // 150 remotes with 20 commands each, every command one block of 300 random bytes: over 900
    // characters a line, about 2.7 MB in all.
    for (int r = 0; r < 150; ++r) {
        RemoteData remote{"Remote" + std::to_string(r), 38000, 1200, {}};
        for (int c = 0; c < 20; ++c) {
            std::vector<uint8_t> bytes(300);
            for (uint8_t &byte : bytes)
                byte = static_cast<uint8_t>(random());
            remote.commands.push_back({"Command" + std::to_string(c), {{1, 'A', bytes}}});
        }
        list.push_back(remote);
    }
    return list;
}

// Saves `list` to `path` over and over in a child process, until killed;
// it also ends with the test's process, should a failed check return early.
pid_t SaveForever(const Remote *list, const std::string &path)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // If the parent died before prctl, the child would already have a new parent and would
        // never get the signal; checking getppid closes that gap.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        // The loop never ends by itself; only a signal stops the child, so `child` is returned
        // only in the parent.
        for (;;)
            SaveRemotes(const_cast<Remote *>(list), path.c_str());
    }
    return child;
}

// Saves killed at random moments (SIGKILL) leave at most one temporary
// file, named after its target, which the next save removes; the target is
// never a partial file.
TEST_F(RemoteFile, KilledSavesLeaveOneTemporaryThatTheNextSaveRemoves)
{
    List list(Build(LargeList(1)));
    // A save with nothing interrupting it gives the full text that every later check compares
    // against.
    ASSERT_EQ(SaveRemotes(list.head, Path("reference.rmt").c_str()), 0);
    const std::string whole = ReadWholeFile(Path("reference.rmt"));
    fs::remove(dir_ / "reference.rmt");
    const std::string target = Path("remotes.rmt");
    // The temporary name the saver uses next to its target: a dot, the target's name, then
    // ".quillet-save".
    const std::string temporary = ".remotes.rmt.quillet-save";

    // Twelve kills at random moments; then, should none of them have met a
    // save midway (a busy machine can keep the saver from running at all),
    // kills as soon as a temporary file shows.
    std::mt19937 random(7);
    bool sawTemporary = false;
    // Always twelve rounds; after those, more rounds up to 100 only while no temporary file has
    // been seen.
    for (int round = 0; round < 12 || (!sawTemporary && round < 100); ++round) {
        const pid_t saver = SaveForever(list.head, target);
        ASSERT_GT(saver, 0);
        if (round < 12) {
            // Waits between 5 and 64 ms before the kill.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        } else {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!fs::exists(dir_ / temporary) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(saver, SIGKILL);
        ASSERT_EQ(waitpid(saver, nullptr, 0), saver);
        std::vector<std::string> entries = Entries();
        std::sort(entries.begin(), entries.end());
        for (const std::string &name : entries) {
            EXPECT_TRUE(name == "remotes.rmt" || name == temporary) << "round " << round << ": " << name;
        }
        sawTemporary = sawTemporary || std::count(entries.begin(), entries.end(), temporary) == 1;
        if (fs::exists(target)) {
            // Whenever the target exists after a kill, it has the full size, so a kill during a
            // save never leaves a partial target.
            EXPECT_EQ(ReadWholeFile(target).size(), whole.size()) << "round " << round;
        }
    }
    EXPECT_TRUE(sawTemporary) << "no kill met a save midway";
    // The next save removes whatever temporary an earlier kill left behind.
    ASSERT_EQ(SaveRemotes(list.head, target.c_str()), 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"remotes.rmt"});
    EXPECT_EQ(ReadWholeFile(target), whole);
}

// Two processes saving different lists to one file take turns: every load
// between them finds one list whole, never a mix.
TEST_F(RemoteFile, SavesToOneFileAtTheSameTimeNeverMix)
{
    const ListData first = LargeList(1);
    const ListData second = LargeList(2);
    List one(Build(first));
    List two(Build(second));
    const std::string target = Path("remotes.rmt");
    ASSERT_EQ(SaveRemotes(one.head, target.c_str()), 0);
    // Four savers: more chances for one to find another's file before it is locked.
    const pid_t savers[] = {SaveForever(one.head, target), SaveForever(two.head, target),
                            SaveForever(one.head, target), SaveForever(two.head, target)};
    // The dump of each list gives the only two results a load may find.
    const std::string dumps[] = {Dump(first), Dump(second)};
    int loads = 0;
    // Loads run for 1.5 s while all four savers keep writing.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
         std::chrono::steady_clock::now() < end; ++loads) {
        List loaded(LoadRemotes(target.c_str()));
        const std::string dump = Dump(loaded.head);
        ASSERT_TRUE(dump == dumps[0] || dump == dumps[1]) << "load " << loads << " found a mixed or partial list";
    }
    for (pid_t saver : savers) {
        kill(saver, SIGKILL);
        waitpid(saver, nullptr, 0);
    }
    // A save after all savers are gone leaves only the target, whatever temporaries the kills
    // left.
    ASSERT_EQ(SaveRemotes(one.head, target.c_str()), 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"remotes.rmt"});
}

TEST_F(RemoteFile, LoadingAMissingFileCreatesItEmptyAndGivesNull)
{
    // A missing file is created empty and the load gives null, the same as for an empty file.
    EXPECT_EQ(LoadRemotes(Path("new.rmt").c_str()), nullptr);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new.rmt"));
    EXPECT_EQ(fs::file_size(dir_ / "new.rmt"), 0u);
}

TEST_F(RemoteFile, LoadingANullPathGivesNullAndTouchesNothing)
{
    EXPECT_EQ(LoadRemotes(nullptr), nullptr);
    // A null path creates nothing in the directory.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RemoteFile, LoadingWhatIsNoRegularFileGivesNull)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoadRemotes(dir_.c_str()), nullptr);
    EXPECT_EQ(LoadRemotes(Path("fifo").c_str()), nullptr);  // and does not wait for a writer
    // A missing folder gives null and creates neither the folder nor the file.
    EXPECT_EQ(LoadRemotes(Path("missing/new.rmt").c_str()), nullptr);
    EXPECT_EQ(Entries(), std::vector<std::string>{"fifo"});
}

TEST_F(RemoteFile, LoadingAnUnreadableFileGivesNullAndLeavesIt)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    WriteWholeFile(Path("secret.rmt"), kExampleFile);
    // Mode 0200 lets the owner write but not read, so opening the file for reading fails.
    chmod(Path("secret.rmt").c_str(), 0200);
    EXPECT_EQ(LoadRemotes(Path("secret.rmt").c_str()), nullptr);
    // Read permission is given back so the content can be checked.
    chmod(Path("secret.rmt").c_str(), 0600);
    EXPECT_EQ(ReadWholeFile(Path("secret.rmt")), kExampleFile);
}

// ------------------------------------------------------ allocation failure --

// Whichever allocation fails, the load gives null, frees what it had made
// (the sanitizer's leak check fails otherwise) and posts one quit request.
TEST_F(RemoteFile, AnAllocationFailureGivesNullAndOneQuitRequest)
{
    WriteWholeFile(Path("in.rmt"), kExampleFile);
    // `succeeding` rises by one each round, letting one more allocation through before the failing
    // one, until a load completes without posting a quit request.
    unsigned succeeding = 0;
    for (;; ++succeeding) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(succeeding));
        quillet::CurrentQuitRequest() = {};
        quillet::FailNextAllocations(1, succeeding);
        List loaded(LoadRemotes(Path("in.rmt").c_str()));
        if (quillet::CurrentQuitRequest().count == 0) {  // the load needed fewer allocations
            EXPECT_EQ(Dump(loaded.head), Dump(ExampleList()));
            break;
        }
        EXPECT_EQ(loaded.head, nullptr);
        EXPECT_EQ(quillet::CurrentQuitRequest().count, 1u);
        EXPECT_EQ(quillet::CurrentQuitRequest().exitCode, 0);
        // A stop in case every load keeps failing, so the loop cannot run forever.
        ASSERT_LT(succeeding, 100u);
    }
    EXPECT_GE(succeeding, 10u);  // records, names, blocks and byte arrays were all reached
}

}  // namespace
