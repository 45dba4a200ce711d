// The remote file through the built plug-in, as a host uses it: quillet.so
// loaded with dlopen and its exports found with dlsym by their plain names.
#include "loadedplugin.h"
#include "quillet.h"
#include "remotemodel.h"
#include "syslogsink.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

using kovra::test::LoadedPlugin;
using kovra::test::SyslogSink;

namespace {

class PluginRemoteFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *path = std::getenv("QUILLET_SO");  // another build of the plug-in
        plugin_ = std::make_unique<LoadedPlugin>(path ? path : QUILLET_PATH);
        ASSERT_NE(plugin_->Handle(), nullptr);
        load_ = plugin_->Get<QuilletLoadRemotesFn>("LoadRemotes");
        save_ = plugin_->Get<QuilletSaveRemotesFn>("SaveRemotes");
        freeRemotes_ = plugin_->Get<QuilletFreeRemotesFn>("FreeRemotes");
        ASSERT_TRUE(load_ && save_ && freeRemotes_);
        char pattern[] = "/tmp/tst_remotefile_dlopen.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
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
    EXPECT_EQ(save_(list, out.c_str()), 0);
    EXPECT_EQ(ReadWholeFile(out), kExampleFile);
    freeRemotes_(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(PluginRemoteFile, LoadingAMissingPathCreatesAnEmptyFile)
{
    const std::string path = (dir_ / "new.rmt").string();
    EXPECT_EQ(load_(path.c_str()), nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(load_(nullptr), nullptr);
}

// ------------------------------------------- what the file cannot hold --

// Builds `data` as a host does: records through the exports, texts and
// blocks from malloc (FreeRemotes frees them).
Remote *BuildThroughExports(const LoadedPlugin &plugin, const ListData &data)
{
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
        if (!sinkInstance)
            sinkInstance = std::make_unique<SyslogSink>();
    }
    void SetUp() override
    {
        PluginRemoteFile::SetUp();
        sink_.Clear();
    }
    inline static std::unique_ptr<SyslogSink> sinkInstance;
    SyslogSink &sink_ = *sinkInstance;
};

struct RefusedCase {
    const char *title;
    ListData list;
    std::string fault;  // what the log line says after the path
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.title; }

class RefusedLists : public PluginRemoteFileLimits, public ::testing::WithParamInterface<RefusedCase> {};

// Not saved: -1, the old file as it was, nothing left beside it, and one
// log line naming the record at fault.
TEST_P(RefusedLists, AreNotSavedAndTheLogSaysWhich)
{
    const std::string path = (dir_ / "remotes.rmt").string();
    WriteWholeFile(path, kExampleFile);
    Remote *list = BuildThroughExports(*plugin_, GetParam().list);
    EXPECT_EQ(save_(list, path.c_str()), -1);
    freeRemotes_(&list);
    EXPECT_EQ(ReadWholeFile(path), kExampleFile);
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"remotes.rmt"});
    if (!sink_.Ready()) {
        std::cout << "log line not checked: " << sink_.WhyNot() << "\n";
        return;
    }
    const std::string expected = "[" + std::to_string(getpid()) + "]: quillet: remotes not saved to " + path +
                                 ": " + GetParam().fault + "; the file is unchanged";
    const std::vector<std::string> lines = sink_.LinesWith(expected);
    EXPECT_EQ(lines.size(), 1u) << "no line ending in: " << expected;
}

std::vector<RefusedCase> RefusedCases()
{
    const auto withKind = [](char kind) {
        return ListData{{"R", 1, 2, {{"C", {{1, 'A', {0x01}}, {2, kind, {0x0c}}}}}}};
    };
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
    const std::string first = (dir_ / "first.rmt").string(), second = (dir_ / "second.rmt").string();
    Remote *list = BuildThroughExports(*plugin_, GetParam().list);
    EXPECT_EQ(save_(list, first.c_str()), 0);
    freeRemotes_(&list);
    Remote *loaded = load_(first.c_str());
    EXPECT_EQ(Dump(loaded), Dump(GetParam().list));
    EXPECT_EQ(save_(loaded, second.c_str()), 0);
    freeRemotes_(&loaded);
    EXPECT_EQ(ReadWholeFile(second), ReadWholeFile(first));
}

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

}  // namespace
