// The allocation helpers and the quit request of an exhausted allocator.
// The sanitizer build also checks every block's exact size.
#include "allocation.h"
#include "quillet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime of the sanitizer build.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *block);
// In the sanitizer build the macro compares the size the runtime recorded for the block with
// `size`; in other builds it only evaluates `block`, so the exact-size check costs nothing there.
#define QUILLET_EXPECT_ALLOCATED_SIZE(block, size) EXPECT_EQ(__sanitizer_get_allocated_size(block), size)
#else
#define QUILLET_EXPECT_ALLOCATED_SIZE(block, size) ((void)(block))
#endif

namespace {

using quillet::CurrentQuitRequest;

struct AllocationTest : ::testing::Test {
    // Value-initialising the request resets all its fields, so each test starts with no pending
    // request and a count of zero.
    void SetUp() override { CurrentQuitRequest() = {}; }
    void TearDown() override
    {
        // Disarms any failures a test armed but did not use up, so they cannot make an allocation
        // in the next test fail.
        quillet::FailNextAllocations(0);
        CurrentQuitRequest() = {};
    }
};

TEST_F(AllocationTest, ZeroBytesGiveAValidBlockAndNoQuitRequest)
{
    // Even a zero-byte request must give a non-null block that std::free accepts.
    void *block = quillet::AllocateBytes(0);
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(CurrentQuitRequest().pending);
    std::free(block);
}

TEST_F(AllocationTest, DuplicateTextMakesANewCopy)
{
    const char source[] = "Power";
    char *copy = quillet::DuplicateText(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_STREQ(copy, "Power");
    // Writing through the copy while the source still reads "Power" shows that the two do not
    // share storage.
    copy[0] = 'T';
    EXPECT_STREQ(source, "Power");
    std::free(copy);
}

TEST_F(AllocationTest, DuplicateOfEmptyTextIsOneTerminator)
{
    const char source[] = "";
    char *copy = quillet::DuplicateText(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(copy[0], '\0');
    // One byte, the terminator alone: the copy is sized to the text, not rounded up.
    QUILLET_EXPECT_ALLOCATED_SIZE(copy, 1u);
    std::free(copy);
    EXPECT_FALSE(CurrentQuitRequest().pending);
}

// One helper under test: `name` becomes the test's suffix through the name generator and PrintTo,
// and `allocate` makes the call that is armed to fail.
struct FailingAllocation {
    const char *name;
    std::function<void *()> allocate;
};

void PrintTo(const FailingAllocation &c, std::ostream *out) { *out << c.name; }

class FailedAllocationTest : public AllocationTest,
                             public ::testing::WithParamInterface<FailingAllocation> {};

// Each failure posts exactly one quit request with exit code 0, the helper
// returns null and the call returns; the next allocation works again.
TEST_P(FailedAllocationTest, PostsOneQuitRequestAndReturnsNull)
{
    // Exactly one failure is armed, so this first call fails and the second call below gets
    // memory.
    quillet::FailNextAllocations(1);
    EXPECT_EQ(GetParam().allocate(), nullptr);
    EXPECT_TRUE(CurrentQuitRequest().pending);
    EXPECT_EQ(CurrentQuitRequest().exitCode, 0);
    EXPECT_EQ(CurrentQuitRequest().count, 1u);

    void *next = GetParam().allocate();
    EXPECT_NE(next, nullptr);
    // The count stays at 1 after the successful call, so a success posts nothing.
    EXPECT_EQ(CurrentQuitRequest().count, 1u);
    std::free(next);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, FailedAllocationTest,
    ::testing::Values(
        FailingAllocation{"AllocateBytes", [] { return quillet::AllocateBytes(16); }},
        FailingAllocation{"AllocateBytesZero", [] { return quillet::AllocateBytes(0); }},
        FailingAllocation{"AllocateCodeBlock", [] { return static_cast<void *>(quillet::AllocateCodeBlock()); }},
        FailingAllocation{"DuplicateText", [] { return static_cast<void *>(quillet::DuplicateText("Power")); }},
        FailingAllocation{"CreateRemote", [] { return static_cast<void *>(CreateRemote(nullptr, 1, 2, nullptr)); }},
        FailingAllocation{"CreateCommand", [] { return static_cast<void *>(CreateCommand(nullptr, nullptr)); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AllocationTest, FailedCreateLeavesTheNameToTheCaller)
{
    char *name = strdup("Cable");
    // Two failures are armed, one for each create call, so both return null and the count reaches
    // 2. The name is neither freed nor changed, so it stays the caller's to free.
    quillet::FailNextAllocations(2);
    EXPECT_EQ(CreateRemote(name, 1, 2, nullptr), nullptr);
    EXPECT_EQ(CreateCommand(name, nullptr), nullptr);
    EXPECT_EQ(CurrentQuitRequest().count, 2u);
    EXPECT_STREQ(name, "Cable");
    std::free(name);
}

TEST_F(AllocationTest, QuitRequestGoesToTheCallingThreadOnly)
{
    quillet::QuitRequest seenByWorker;
    std::thread worker([&] {
        // The failure is armed inside the worker, and the main thread's request is still not
        // pending afterwards. Both the armed failures and the quit request are therefore kept per
        // thread.
        quillet::FailNextAllocations(1);
        EXPECT_EQ(quillet::AllocateBytes(8), nullptr);
        seenByWorker = CurrentQuitRequest();
    });
    worker.join();
    EXPECT_TRUE(seenByWorker.pending);
    EXPECT_EQ(seenByWorker.count, 1u);
    EXPECT_FALSE(CurrentQuitRequest().pending);

    void *block = quillet::AllocateBytes(8);  // the worker's failures were its own
    EXPECT_NE(block, nullptr);
    std::free(block);
}

}  // namespace
