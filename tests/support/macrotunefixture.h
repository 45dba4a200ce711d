// A test of MacroTune in the built plug-in with a scratch configuration store,
// reading what it sends to the system log. The sink is made once per run,
// when the tests run (not when they are listed).
#pragma once

#include "loadedplugin.h"
#include "quillet.h"
#include "scratchconfigstore.h"
#include "syslogsink.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

class MacroTuneFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!sinkInstance)
            sinkInstance = std::make_unique<SyslogSink>();
    }
    // Finds MacroTune and makes the store "/tmp/<storePrefix>-XXXXXX". Call
    // under ASSERT_NO_FATAL_FAILURE.
    void StartWithStore(const std::string &storePrefix)
    {
        ASSERT_NE(plugin_.Handle(), nullptr) << dlerror();
        macroTune_ = plugin_.Get<QuilletMacroTuneFn>("MacroTune");
        store_.emplace(storePrefix);
        ASSERT_TRUE(store_->Made());
        // With the pid in every line, lines that other tests' hosts log
        // meanwhile are told apart from ours.
        openlog(nullptr, LOG_PID, LOG_USER);
        sink_.Clear();
    }
    void TearDown() override
    {
        closelog();
        store_.reset();
    }
    // The plug-in's lines from this process: waits up to `timeout` for `atLeast`.
    std::vector<std::string> QuilletLines(size_t atLeast,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return sink_.LinesWith("[" + std::to_string(getpid()) + "]: quillet: ", atLeast, timeout);
    }

    inline static std::unique_ptr<SyslogSink> sinkInstance;
    SyslogSink &sink_ = *sinkInstance;
    LoadedPlugin plugin_;
    QuilletMacroTuneFn macroTune_ = nullptr;
    std::optional<ScratchConfigStore> store_;
};

}  // namespace kovra::test
