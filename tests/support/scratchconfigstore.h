// MacroTune's configuration store in a scratch folder: "/tmp/<prefix>-XXXXXX"
// whose root/ is QUILLET_CONFIG_ROOT while the object lives, with the key's
// folder made and empty. The store passes MacroTune's trust rule whatever the
// umask: its folders are 0755 and the command file 0644, owned by whoever
// runs the test. The folder goes with the object.
#pragma once

#include "quillet.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kovra::test {

struct ScratchConfigStore {
    explicit ScratchConfigStore(const std::string &prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        scratch = pattern;
        root = scratch / "root";
        key = root.string() + QUILLET_KEY_PATH;
        std::filesystem::create_directories(key);
        for (std::filesystem::path folder = key; folder != scratch; folder = folder.parent_path())
            std::filesystem::permissions(folder, kFolderMode);
        setenv(QUILLET_ROOT_VARIABLE, root.c_str(), 1);
    }
    ~ScratchConfigStore()
    {
        unsetenv(QUILLET_ROOT_VARIABLE);
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
    }
    ScratchConfigStore(const ScratchConfigStore &) = delete;
    ScratchConfigStore &operator=(const ScratchConfigStore &) = delete;

    bool Made() const { return !scratch.empty(); }
    // The stored command template, byte for byte.
    void SetCommand(const std::string &bytes) const
    {
        std::ofstream(key / QUILLET_COMMAND_FILE, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::permissions(key / QUILLET_COMMAND_FILE, kFileMode);
    }

    static constexpr auto kFolderMode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec;
    static constexpr auto kFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                      std::filesystem::perms::group_read | std::filesystem::perms::others_read;

    std::filesystem::path scratch, root, key;
};

}  // namespace kovra::test
