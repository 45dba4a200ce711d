// The plug-in's boundary as a host sees it: the 19 exports and their fixed
// answers, whatever arguments the host passes.
#include "loadedplugin.h"
#include "quillet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using kovra::test::LoadedPlugin;

namespace {

// EveryExportResolvesByPlainName looks up each of these 19 names with dlsym exactly as written, so
// every export must appear in the library under its undecorated name.
constexpr const char *kExportNames[] = {
    "AddCommand", "AddRemote", "CanMacroTune", "CloseDevice", "CreateCommand",
    "CreateRemote", "DeviceName", "FindBitRate", "FindCarrierFrequency", "FreeRemotes",
    "InitDevice", "LoadRemotes", "MacroTune", "NeedBitrate", "NeedCarrierFrequency",
    "OpenDevice", "PlayCommand", "RecordCommand", "SaveRemotes",
};

// A host prototype with arguments the bodies never read.
using BoolWithArguments = uint8_t (*)(int, const char *, double, void *);
using IntWithArguments = int32_t (*)(int, const char *, double, void *);
using VoidWithArguments = void (*)(int, const char *, double, void *);

// One export whose result must not depend on its input; `kind` picks which of the three prototypes
// it is called through, and `expected` is not read for kVoid.
struct FixedAnswer {
    const char *name;
    enum { kBool, kInt, kVoid } kind;
    int expected;
};

constexpr FixedAnswer kFixedAnswers[] = {
    {"CanMacroTune", FixedAnswer::kBool, 1},   {"OpenDevice", FixedAnswer::kBool, 1},
    {"NeedBitrate", FixedAnswer::kBool, 0},    {"NeedCarrierFrequency", FixedAnswer::kBool, 0},
    {"FindBitRate", FixedAnswer::kInt, 0},     {"FindCarrierFrequency", FixedAnswer::kInt, 0},
    {"RecordCommand", FixedAnswer::kInt, 0},   {"InitDevice", FixedAnswer::kVoid, 0},
    {"CloseDevice", FixedAnswer::kVoid, 0},    {"PlayCommand", FixedAnswer::kVoid, 0},
};

// Calls every fixed-answer export with arbitrary arguments and checks its
// answer, and that nothing passed to it changed.
void ExpectFixedAnswers(const LoadedPlugin &plugin, const char *when)
{
    // Each export gets a fresh copy of the host's text and is called three times, so its answer
    // has to hold on repeated calls, and the check at the end catches any write through the
    // pointer argument.
    for (const FixedAnswer &answer : kFixedAnswers) {
        SCOPED_TRACE(std::string(answer.name) + " " + when);
        char hostData[] = "host data";
        for (int call = 0; call < 3; ++call) {
            switch (answer.kind) {
            case FixedAnswer::kBool:
                // Each kind passes different values, a null text among them, so an answer that
                // read any argument would show here.
                EXPECT_EQ(plugin.Get<BoolWithArguments>(answer.name)(-7, "x", 2.5, hostData), answer.expected);
                break;
            case FixedAnswer::kInt:
                EXPECT_EQ(plugin.Get<IntWithArguments>(answer.name)(42, nullptr, -1.0, hostData), answer.expected);
                break;
            case FixedAnswer::kVoid:
                plugin.Get<VoidWithArguments>(answer.name)(1, "y", 0.0, hostData);
                break;
            }
        }
        EXPECT_STREQ(hostData, "host data");
    }
}

TEST(PluginExports, EveryExportResolvesByPlainName)
{
    LoadedPlugin plugin;
    ASSERT_NE(plugin.Handle(), nullptr) << dlerror();
    for (const char *name : kExportNames)
        EXPECT_NE(dlsym(plugin.Handle(), name), nullptr) << name;
}

TEST(PluginExports, DeviceNameIsOneStaticText)
{
    LoadedPlugin plugin;
    auto deviceName = plugin.Get<QuilletDeviceNameFn>("DeviceName");
    const char *first = deviceName();
    // The same pointer on the second call: the text is one static buffer, not one made per call.
    EXPECT_EQ(deviceName(), first);
    EXPECT_EQ(std::strlen(first), 16u);
    // Seventeen bytes, so the terminating zero is compared as well.
    EXPECT_EQ(std::memcmp(first, "DOR Ozodu Vezuru", 17), 0);
    // Called with arguments too, as by another host prototype.
    EXPECT_EQ(plugin.Get<const char *(*)(int, void *)>("DeviceName")(3, nullptr), first);
}

TEST(PluginExports, FixedAnswersWhateverTheOrder)
{
    LoadedPlugin plugin;
    ASSERT_NE(plugin.Handle(), nullptr) << dlerror();
    // The same checks before InitDevice, after it, after CloseDevice, and after a second
    // CloseDevice followed by OpenDevice: no call order may change an answer.
    ExpectFixedAnswers(plugin, "before InitDevice");
    plugin.Get<QuilletInitDeviceFn>("InitDevice")();
    ExpectFixedAnswers(plugin, "after InitDevice");
    plugin.Get<QuilletCloseDeviceFn>("CloseDevice")();
    ExpectFixedAnswers(plugin, "after CloseDevice");
    plugin.Get<QuilletCloseDeviceFn>("CloseDevice")();
    plugin.Get<QuilletOpenDeviceFn>("OpenDevice")();
    ExpectFixedAnswers(plugin, "after CloseDevice twice and OpenDevice");
}

TEST(PluginExports, LoadUnloadAndLoadAgain)
{
    std::string firstName;
    {
        LoadedPlugin plugin;
        ASSERT_NE(plugin.Handle(), nullptr) << dlerror();
        firstName = plugin.Get<QuilletDeviceNameFn>("DeviceName")();
        ExpectFixedAnswers(plugin, "first load");
    }
    // Really unloaded: nothing in the plug-in keeps it in the process.
    EXPECT_EQ(dlopen(QUILLET_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    {
        LoadedPlugin plugin;
        ASSERT_NE(plugin.Handle(), nullptr) << dlerror();
        // The reloaded library gives the same text as the first load.
        EXPECT_EQ(plugin.Get<QuilletDeviceNameFn>("DeviceName")(), firstName);
        ExpectFixedAnswers(plugin, "second load");
        Remote *list = nullptr;
        // A remote made by the second load is appended to an empty list, which is then freed;
        // FreeRemotes has to set the head back to null.
        plugin.Get<QuilletAddRemoteFn>("AddRemote")(
            plugin.Get<QuilletCreateRemoteFn>("CreateRemote")(nullptr, 1, 2, nullptr), &list);
        EXPECT_NE(list, nullptr);
        plugin.Get<QuilletFreeRemotesFn>("FreeRemotes")(&list);
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace
