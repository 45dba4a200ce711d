// The remote file replaced: written beside the old one and renamed over it,
// saves to one file taking turns; in place where that cannot be done.
#include "remotefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

// Writes straight into the file at `path`. Used where a replacement by
// rename is not possible or not wanted. The file is emptied only once this
// save has its turn, so no load or other save ever meets it half written.
Result SaveInPlace(const Remote *list, const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return SystemFailure("open");
    Result result = TakeTurn(fd, LOCK_EX);
    struct stat status;
    if (result.Ok() && fstat(fd, &status) != 0)
        result = SystemFailure("fstat");
    if (result.Ok() && S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0)
        result = SystemFailure("ftruncate");  // a device or FIFO has nothing to empty
    FILE *file = result.Ok() ? fdopen(fd, "w") : nullptr;
    if (result.Ok() && file == nullptr)
        result = SystemFailure("fdopen");
    if (file == nullptr) {
        close(fd);
        return result;
    }
    const Result written = WriteList(file, list);
    const Result closed = std::fclose(file) == 0 ? Result{} : SystemFailure("fclose");  // ends the turn
    return written.Ok() ? closed : written;
}

// Makes a new file, locks it and gives it `name`, which must not exist yet;
// the file's descriptor in `fd` (-1 on failure; EEXIST: the name is taken). The file is made without a name where the file system can
// (nothing is left behind if the process is killed meanwhile), else under a
// name of its own that is removed at once.
Result ClaimSaveName(const std::string &name, std::atomic<unsigned> &saves, int &fd)
{
    const std::string directory = name.substr(0, name.rfind('/') + 1);
    fd = open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        flock(fd, LOCK_EX);  // unnamed: never contended
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return {};
        const Result linked = SystemFailure("linkat");
        close(fd);
        fd = -1;
        if (linked.error == EEXIST)
            return linked;
    }
    const std::string own = name + "." + std::to_string(getpid()) + "." + std::to_string(saves++);
    fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return SystemFailure("open");  // e.g. a read-only directory
    flock(fd, LOCK_EX);  // named only to us so far: never contended
    Result claimed = link(own.c_str(), name.c_str()) == 0 ? Result{} : SystemFailure("link");
    if (!claimed.Ok() && claimed.error != EEXIST) {
        // A file system without hard links: a rename that replaces nothing.
        claimed = renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0
                      ? Result{}
                      : SystemFailure("renameat2");
    }
    unlink(own.c_str());  // after a rename, a name that is no longer there
    if (claimed.Ok())
        return claimed;
    close(fd);
    fd = -1;
    return claimed;
}

// The one temporary file of saves to `target`: ".<name>.quillet-save" in
// the same directory (so a rename can replace the target). Saves to one
// target at the same time take turns on its lock (flock, held until the
// rename), so none writes into another's file. A save locks its file before
// the file takes the shared name (ClaimSaveName), so no other save ever finds
// the name unlocked while its save runs; a save killed midway leaves the file
// behind, and the next save finds it unlocked and removes it. The new,
// locked file's descriptor goes to `fd`; where none can be made the caller
// writes in place.
Result OpenSaveTemporary(const std::string &target, std::string &name, int &fd)
{
    static std::atomic<unsigned> saves{0};
    const size_t slash = target.rfind('/');
    name = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".quillet-save";
    bool clearedOther = false;
    // No bound: every round waits for a save that holds the name to end, or
    // finds the name gone or a leftover removed.
    for (;;) {
        const Result claimed = ClaimSaveName(name, saves, fd);
        if (claimed.Ok() || claimed.error != EEXIST)
            return claimed;

        // The name is another save's (wait for it to end) or a leftover.
        const int other = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (other < 0 && errno == ENOENT)
            continue;  // renamed or removed meanwhile
        int locked = -1;
        if (other >= 0)
            while ((locked = flock(other, LOCK_EX)) != 0 && errno == EINTR) {
            }
        struct stat held, named;
        const bool regular = other >= 0 && locked == 0 && fstat(other, &held) == 0 && S_ISREG(held.st_mode);
        if (!regular) {
            // Something that is no save of ours (a link, a FIFO, another
            // user's file): clear that once.
            if (other >= 0)
                close(other);
            if (clearedOther)
                return claimed;
            if (unlink(name.c_str()) != 0)
                return SystemFailure("unlink");
            clearedOther = true;
            continue;
        }
        // A running save holds its lock until it has renamed its file: a file
        // still under the name once we have the lock is a killed save's.
        if (lstat(name.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            unlink(name.c_str());
        close(other);
    }
}

}  // namespace

Result TakeTurn(int fd, int operation)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + seconds(kTurnWaitSeconds);
    auto pause = milliseconds(1);
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return {};  // no locks here (ENOLCK, EINVAL): on without, as before
        if (steady_clock::now() >= end)
            return SystemFailure("flock", EWOULDBLOCK);
        // Polled, not blocked on: no signal may cut the host's wait short.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(50));
    }
}

// Writes the list into the temporary file beside the target and renames it
// over the target only once everything is written and on disk, so a full
// disk or a failed write never leaves the user's old file truncated.
Result SaveReplacing(const Remote *list, const char *path)
{
    std::string target = path;
    if (char *resolved = realpath(path, nullptr)) {  // write through symbolic links
        target = resolved;
        std::free(resolved);
    }
    struct stat status;
    const bool exists = stat(target.c_str(), &status) == 0;
    if (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1))
        return SaveInPlace(list, path);  // a device, FIFO or hard-linked file; a directory fails to open
    struct stat link;
    if (!exists && lstat(path, &link) == 0)
        return SaveInPlace(list, path);  // a dangling link: create its target
    if (exists) {
        // An existing file that cannot be opened for writing stays untouched.
        const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0)
            return SystemFailure("open");
        close(probe);
    }

    std::string temporary;
    int fd = -1;
    if (!OpenSaveTemporary(target, temporary, fd).Ok())
        return SaveInPlace(list, path);  // e.g. a writable file in a read-only directory
    // The temporary is removed while its lock is still held: once the lock
    // is let go, the name may already be another save's.
    if (exists && (fchown(fd, status.st_uid, status.st_gid) != 0 || fchmod(fd, status.st_mode & 07777) != 0)) {
        // Someone else's file that we may write: keep its owner by writing in place.
        unlink(temporary.c_str());
        close(fd);
        return SaveInPlace(list, path);
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        const Result failure = SystemFailure("fdopen");
        unlink(temporary.c_str());
        close(fd);
        return failure;
    }
    Result saved = WriteList(file, list);
    if (saved.Ok() && fsync(fileno(file)) != 0)
        saved = SystemFailure("fsync");
    if (saved.Ok() && std::rename(temporary.c_str(), target.c_str()) != 0)
        saved = SystemFailure("rename");
    if (!saved.Ok())
        unlink(temporary.c_str());
    if (std::fclose(file) != 0 && saved.Ok())
        saved = SystemFailure("fclose");
    return saved;
}

}  // namespace quillet
