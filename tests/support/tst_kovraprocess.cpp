// Starting our programs as tests do: as another user from a build tree that
// user cannot enter, and a program that cannot start reported at once.
#include "kovraprocess.h"
#include "reachablecopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovra::test;
namespace fs = std::filesystem;

namespace {

// A folder of mode 0700, as a home on Debian 12 is: only its owner enters it.
class PrivateFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = fs::temp_directory_path().string() + "/kovra-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
        folder_ = pattern;
        ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // `from` copied into the private folder, executable.
    std::string Inside(const std::string &from)
    {
        const std::string to = folder_ + "/" + fs::path(from).filename().string();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
        return to;
    }

    std::string folder_;
};

TEST_F(PrivateFolder, ABuiltProgramInsideRunsAsNobody)
{
    if (const std::string why = WhyNobodyCannotRun(); !why.empty())
        GTEST_SKIP() << why;
    const RunSpec spec{.args = {"--version"}, .asNobody = true, .program = Inside(KOVRA_BINARY)};
    const RunResult result = KovraProcess(spec, "").Finish();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.rfind("kovra ", 0), 0u) << result.out;
}

TEST_F(PrivateFolder, TheRunIsNobodysAndItsCopyIsGoneAfterwards)
{
    if (const std::string why = WhyNobodyCannotRun(); !why.empty())
        GTEST_SKIP() << why;
    std::string copyFolder;
    {
        // The shell stays while its sleep runs, so its copy can be looked up.
        KovraProcess process(
            RunSpec{.args = {"-c", "id -u; sleep 3"}, .asNobody = true, .program = Inside("/bin/sh")}, "");
        ASSERT_GT(process.Pid(), 0) << process.StartError();
        copyFolder = fs::read_symlink("/proc/" + std::to_string(process.Pid()) + "/exe").parent_path().string();
        const RunResult result = process.Finish();
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, std::to_string(::getuid() == 0 ? 65534 : ::getuid()) + "\n");
    }
    if (::getuid() == 0) {
        EXPECT_NE(copyFolder, folder_);
        EXPECT_FALSE(fs::exists(copyFolder)) << copyFolder << " left behind";
    }
}

struct UnstartableCase {
    const char *label;
    const char *file;  // in the private folder; "" for none
    fs::perms mode;
    const char *error;
};

class Unstartable : public PrivateFolder, public testing::WithParamInterface<UnstartableCase> {};

// Reported by the start with the call and the system's text, and Finish
// returns without waiting for a process that never ran.
TEST_P(Unstartable, IsReportedWithItsErrnoAtOnce)
{
    const UnstartableCase &c = GetParam();
    const std::string program = folder_ + "/" + c.file;
    if (*c.file) {
        std::ofstream(program) << "not a program\n";
        fs::permissions(program, c.mode);
    }
    KovraProcess process(RunSpec{.args = {"705"}, .program = *c.file ? program : folder_ + "/missing"}, "");
    EXPECT_EQ(process.Pid(), -1);
    EXPECT_EQ(process.StartError().rfind("execve " + folder_ + "/", 0), 0u) << process.StartError();
    EXPECT_NE(process.StartError().find(c.error), std::string::npos) << process.StartError();
    const RunResult result = process.Finish(std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "could not start: " + process.StartError());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, Unstartable, testing::Values(
    UnstartableCase{"missing", "", fs::perms::none, "No such file or directory"},
    UnstartableCase{"not_executable", "plain", fs::perms(0644), "Permission denied"},
    UnstartableCase{"no_format", "text", fs::perms(0755), "Exec format error"}
), [](const testing::TestParamInfo<UnstartableCase> &info) { return std::string(info.param.label); });
// clang-format on

TEST(ReachableCopy, IsOpenToAllAndRemovedWithItsFolder)
{
    std::string folder;
    {
        const ReachableCopy copy(KOVRA_BINARY);
        ASSERT_FALSE(copy.Path().empty()) << copy.Error();
        folder = fs::path(copy.Path()).parent_path().parent_path().string();
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(folder + "/bin").permissions(), fs::perms(0755));
        // kovra's keypad program comes along, where kovra looks for it.
        EXPECT_EQ(fs::status(folder + "/lib/kovra/kovra-keypad").permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(copy.Path()).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::file_size(copy.Path()), fs::file_size(KOVRA_BINARY));
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ReachableCopy, NamesTheCallThatFailed)
{
    const ReachableCopy copy("/nonexistent/kovra");
    EXPECT_EQ(copy.Path(), "");
    EXPECT_EQ(copy.Error().rfind("copy /nonexistent/kovra to ", 0), 0u) << copy.Error();
}

}  // namespace
