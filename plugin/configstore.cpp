// The configuration store: the key is a directory, the value "command" a
// file in it, under $QUILLET_CONFIG_ROOT (/etc/quillet when unset or empty).
#include "configstore.h"

#include "quillet.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

constexpr char kDefaultRoot[] = QUILLET_DEFAULT_ROOT;
constexpr char kKeyPath[] = QUILLET_KEY_PATH;
constexpr char kValueName[] = QUILLET_COMMAND_FILE;
constexpr int kMaxLinks = 40;  // as many as the kernel follows in one lookup

// mkdir -p; an existing directory on the way is fine.
Result CreateDirectories(char *path)
{
    for (char *slash = std::strchr(path + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        const int made = mkdir(path, 0755);
        const Result result = made != 0 && errno != EEXIST ? SystemFailure("mkdir") : Result{};
        *slash = '/';
        if (!result.Ok())
            return result;
    }
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return SystemFailure("mkdir");
    return {};
}

// Fills `subject` from `status`; refuses what others could have changed.
Result Check(const struct stat &status, uid_t hostUser, TrustSubject &subject)
{
    subject.owner = status.st_uid;
    subject.mode = status.st_mode & 07777;
    return OnlyOwnerCanChange(status.st_uid, status.st_mode, hostUser) ? Result{} : Refusal(kChangeableByOthers);
}

// Whether the absolute path `text` lies in `folder` (its trailing slashes
// aside); `rest` is then what follows the folder.
bool Inside(const char *text, const char *folder, const char *&rest)
{
    std::size_t length = std::strlen(folder);
    while (length > 0 && folder[length - 1] == '/')
        --length;
    if (std::strncmp(text, folder, length) != 0 || (text[length] != '/' && text[length] != '\0'))
        return false;
    rest = text + length;
    return true;
}

// The walk of OpenTrustedCommand: one folder open at a time (plus the
// root), the names still to walk in `pending_`.
class TrustedWalk {
public:
    TrustedWalk(uid_t hostUser, TrustSubject &subject) : hostUser_(hostUser), subject_(subject) {}
    ~TrustedWalk()
    {
        if (folder_ >= 0 && folder_ != root_)
            close(folder_);
        if (root_ >= 0)
            close(root_);
    }
    TrustedWalk(const TrustedWalk &) = delete;
    TrustedWalk &operator=(const TrustedWalk &) = delete;

    Result Open(int &file)
    {
        file = -1;
        const char *root = ConfigurationRoot();
        Describe(root);
        root_ = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0)
            return SystemFailure("open");
        if (const Result entered = Enter(root_, root, true); !entered.Ok())
            return entered;
        std::snprintf(pending_, sizeof pending_, "%s/%s", kKeyPath + 1, kValueName);
        for (;;) {
            char name[NAME_MAX + 1];
            bool got = false;
            bool last = false;
            if (const Result named = NextName(name, got, last); !named.Ok())
                return named;
            if (!got) {
                Describe(here_);
                return Refusal(kNotARegularFile);  // the path ends at a folder
            }
            Result step;
            if (std::strcmp(name, ".") == 0)
                continue;
            if (std::strcmp(name, "..") == 0)
                step = Up();
            else if (!last)
                step = Down(name);
            else
                step = OpenValue(name, file);
            if (!step.Ok() || file >= 0)
                return step;
        }
    }

private:
    void Describe(const char *path)
    {
        std::snprintf(subject_.path, sizeof subject_.path, "%s", *path ? path : "/");
        subject_.owner = 0;
        subject_.mode = 0;
    }

    // `here_` and `name` joined into `path`, which becomes the subject.
    Result Join(const char *name, char (&path)[PATH_MAX])
    {
        const int length = std::snprintf(path, sizeof path, "%s/%s", here_, name);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
            Describe(here_);
            return SystemFailure("snprintf", ENAMETOOLONG);
        }
        Describe(path);
        return {};
    }

    // Checks the folder open on `fd` (the subject) and goes on from it; the
    // walk owns `fd` from here on.
    Result Enter(int fd, const char *path, bool inStore)
    {
        if (folder_ >= 0 && folder_ != root_)
            close(folder_);
        folder_ = fd;
        std::snprintf(here_, sizeof here_, "%s", path);
        inStore_ = inStore;
        struct stat status;
        if (fstat(fd, &status) != 0)
            return SystemFailure("fstat");
        return Check(status, hostUser_, subject_);
    }

    // The next name of `pending_`; `last` when no name follows it.
    Result NextName(char (&name)[NAME_MAX + 1], bool &got, bool &last)
    {
        const char *start = pending_ + next_;
        while (*start == '/')
            ++start;
        got = *start != '\0';
        if (!got)
            return {};
        const char *end = start;
        while (*end != '\0' && *end != '/')
            ++end;
        const auto length = static_cast<std::size_t>(end - start);
        if (length > NAME_MAX)
            return SystemFailure("openat", ENAMETOOLONG);
        std::memcpy(name, start, length);
        name[length] = '\0';
        next_ = static_cast<std::size_t>(end - pending_);
        while (*end == '/')
            ++end;
        last = *end == '\0';
        return {};
    }

    Result Down(const char *name)
    {
        char path[PATH_MAX];
        if (const Result joined = Join(name, path); !joined.Ok())
            return joined;
        const int fd = openat(folder_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return SystemFailure("openat");
        struct stat status {};
        Result result;
        if (fstat(fd, &status) != 0)
            result = SystemFailure("fstat");
        else if (S_ISLNK(status.st_mode))
            result = Follow(fd, "");
        else if (!S_ISDIR(status.st_mode))
            result = SystemFailure("openat", ENOTDIR);
        if (!result.Ok() || !S_ISDIR(status.st_mode)) {
            close(fd);
            return result;
        }
        ++depth_;
        return Enter(fd, path, inStore_);
    }

    Result Up()
    {
        if (depth_ == 0 && !inStore_)
            return {};  // /.. is /
        if (depth_ == 0) {
            // Up out of the store: on from the folder that holds it, as a path from /.
            if (!RealRoot())
                return SystemFailure("realpath");
            const char *slash = std::strrchr(realRoot_, '/');
            if (slash == realRoot_ && realRoot_[1] == '\0')
                return {};  // the store is /
            char path[PATH_MAX];
            const int length = std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(slash - realRoot_),
                                             realRoot_, pending_ + next_);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
                return SystemFailure("snprintf", ENAMETOOLONG);
            std::memcpy(pending_, path, static_cast<std::size_t>(length) + 1);
            next_ = 0;
            return Restart();
        }
        char path[PATH_MAX];
        std::snprintf(path, sizeof path, "%s", here_);
        *std::strrchr(path, '/') = '\0';
        Describe(path);
        const int fd = openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return SystemFailure("openat");
        --depth_;
        return Enter(fd, path, inStore_);
    }

    // The value itself: read from the descriptor that was checked.
    Result OpenValue(const char *name, int &file)
    {
        char path[PATH_MAX];
        if (const Result joined = Join(name, path); !joined.Ok())
            return joined;
        // Non-blocking: a FIFO must not hang the host.
        const int fd = openat(folder_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP)
            return Follow(folder_, name);
        if (fd < 0)
            return SystemFailure("openat");
        struct stat status;
        Result result;
        if (fstat(fd, &status) != 0)
            result = SystemFailure("fstat");
        else if (!S_ISREG(status.st_mode))
            result = Refusal(kNotARegularFile);
        else
            result = Check(status, hostUser_, subject_);
        if (result.Ok())
            file = fd;
        else
            close(fd);
        return result;
    }

    // The link `name` in `folder` (itself when `name` is empty): its target
    // takes its place in the names still to walk.
    Result Follow(int folder, const char *name)
    {
        if (++links_ > kMaxLinks)
            return SystemFailure("openat", ELOOP);
        char target[PATH_MAX];
        const ssize_t length = readlinkat(folder, name, target, sizeof target);
        if (length < 0)
            return SystemFailure("readlinkat");
        if (length == 0 || static_cast<std::size_t>(length) == sizeof target)
            return SystemFailure("readlinkat", length == 0 ? ENOENT : ENAMETOOLONG);
        target[length] = '\0';
        char path[PATH_MAX];
        const int joined = std::snprintf(path, sizeof path, "%s/%s", target, pending_ + next_);
        if (joined < 0 || static_cast<std::size_t>(joined) >= sizeof path)
            return SystemFailure("snprintf", ENAMETOOLONG);
        std::memcpy(pending_, path, static_cast<std::size_t>(joined) + 1);
        next_ = 0;
        return target[0] == '/' ? Restart() : Result{};
    }

    // `pending_` is a path from /: a place in the store is walked from the
    // root, any other from / with every folder checked.
    Result Restart()
    {
        const char *rest = nullptr;
        if (Inside(pending_, ConfigurationRoot(), rest) || (RealRoot() && Inside(pending_, realRoot_, rest))) {
            std::memmove(pending_, rest, std::strlen(rest) + 1);
            next_ = 0;
            depth_ = 0;
            if (folder_ != root_)
                close(folder_);
            folder_ = root_;
            std::snprintf(here_, sizeof here_, "%s", ConfigurationRoot());
            inStore_ = true;
            return {};
        }
        Describe("/");
        const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top < 0)
            return SystemFailure("open");
        depth_ = 0;
        return Enter(top, "", false);
    }

    // The root as a path without links, to know links that name it.
    const char *RealRoot()
    {
        if (!realRootTried_) {
            realRootTried_ = true;
            haveRealRoot_ = realpath(ConfigurationRoot(), realRoot_) != nullptr;
        }
        return haveRealRoot_ ? realRoot_ : nullptr;
    }

    const uid_t hostUser_;
    TrustSubject &subject_;
    int root_ = -1;
    int folder_ = -1;            // where the walk stands: root_ or a folder of its own
    char here_[PATH_MAX] = {};   // the folder's path as walked ("" for /)
    bool inStore_ = true;        // walking from the root, not from /
    std::size_t depth_ = 0;      // folders below the root or /
    char pending_[PATH_MAX] = {};
    std::size_t next_ = 0;       // where the next name of pending_ starts
    int links_ = 0;
    char realRoot_[PATH_MAX] = {};
    bool realRootTried_ = false;
    bool haveRealRoot_ = false;
};

// Reads into `buffer` what is left of it, up to the end of the file.
Result ReadFully(int file, char *buffer, std::size_t size, std::size_t &count)
{
    while (count < size) {
        const ssize_t got = read(file, buffer + count, size - count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return SystemFailure("read");
        if (got == 0)
            break;
        count += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

const char *ConfigurationRoot()
{
    const char *root = std::getenv(QUILLET_ROOT_VARIABLE);
    return root && *root ? root : kDefaultRoot;
}

bool OnlyOwnerCanChange(uid_t owner, mode_t mode, uid_t hostUser)
{
    return (owner == 0 || owner == hostUser) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result OpenTrustedCommand(uid_t hostUser, int &file, TrustSubject &subject)
{
    subject = {{}, 0, 0};
    return TrustedWalk(hostUser, subject).Open(file);
}

Result MakeConfigurationKey(char (&path)[PATH_MAX])
{
    const int length = std::snprintf(path, sizeof path, "%s%s", ConfigurationRoot(), kKeyPath);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
        return SystemFailure("snprintf", ENAMETOOLONG);
    const int key = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (key >= 0) {
        close(key);
        return {};
    }
    return errno == ENOENT ? CreateDirectories(path) : SystemFailure("open");
}

Result ReadCommandTemplate(int file, char (&text)[kLineSize])
{
    std::size_t count = 0;
    Result result = ReadFully(file, text, kLineSize, count);
    // More than kLineSize bytes counts as no value, whatever bytes they are.
    if (result.Ok() && count == kLineSize) {
        char beyond;
        std::size_t more = 0;
        result = ReadFully(file, &beyond, 1, more);
        if (result.Ok() && more != 0)
            result = Refusal(kValueTooLong);
    }
    if (!result.Ok() || std::memchr(text, '\0', count))
        return result;
    if (count == kLineSize)
        return Refusal(kValueTooLong);  // kLineSize bytes without a terminator
    text[count] = '\0';
    return result;
}

}  // namespace quillet
