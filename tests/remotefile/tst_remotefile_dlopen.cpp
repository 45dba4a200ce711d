// The remote file through the built plug-in, as a host uses it: quillet.so
// loaded with dlopen and its exports found with dlsym by their plain names.
#include "loadedplugin.h"
#include "quillet.h"
#include "remotemodel.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

using kovra::test::LoadedPlugin;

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

}  // namespace
