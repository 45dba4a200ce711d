// Test helper: a private mount namespace for the calling test process, so
// that the mounts a test makes (a bind mount, a small full file system) are
// its own and its children's, and vanish with it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kovra::test {

// True once the process has a mount namespace of its own whose mounts do
// not propagate back; otherwise `why` says why it cannot have one (not
// root, no CAP_SYS_ADMIN, a chroot whose root is no mount point), for a
// skip message.
inline bool EnterPrivateMountNamespace(std::string &why)
{
    if (::geteuid() != 0) {
        why = "needs root for a private mount namespace";
        return false;
    }
    if (::unshare(CLONE_NEWNS) < 0) {
        why = std::string("no private mount namespace here: unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        why = std::string("no private mount namespace here (a chroot whose root is not a mount point?): "
                          "mount MS_PRIVATE on /: ")
              + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kovra::test
