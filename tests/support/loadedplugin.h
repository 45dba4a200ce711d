// The built quillet.so, loaded as a host loads it: dlopen by path, dlsym by
// plain name. QUILLET_PATH, the built module, is defined by each test target.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace kovra::test {

class LoadedPlugin {
public:
    explicit LoadedPlugin(const char *path = QUILLET_PATH) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    ~LoadedPlugin()
    {
        if (handle_)
            dlclose(handle_);
    }
    LoadedPlugin(const LoadedPlugin &) = delete;
    LoadedPlugin &operator=(const LoadedPlugin &) = delete;

    void *Handle() const { return handle_; }

    // The export `name` called through the function type `Function`, which
    // need not be its own: a host may have a prototype of its own.
    template <typename Function>
    Function Get(const char *name) const
    {
        void *symbol = handle_ ? dlsym(handle_, name) : nullptr;
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Function>(symbol);
    }

private:
    void *handle_;
};

}  // namespace kovra::test
