// The configuration store: the key is a directory, the value "command" a
// file in it, under $QUILLET_CONFIG_ROOT (/etc/quillet when unset or empty).
#include "configstore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

constexpr char kDefaultRoot[] = "/etc/quillet";
constexpr char kKeyPath[] = "/Software/Tavrin/DOROzoduVezuru";
constexpr char kValueName[] = "command";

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

Result OpenDirectory(const char *path, int &fd)
{
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? Result{} : SystemFailure("open");
}

// Fills `subject` from the status of `path`.
Result Examine(const char *path, uid_t hostUser, TrustSubject &subject)
{
    std::snprintf(subject.path, sizeof subject.path, "%s", path);
    struct stat status;
    if (stat(path, &status) != 0)
        return SystemFailure("stat");
    subject.owner = status.st_uid;
    subject.mode = status.st_mode & 07777;
    return OnlyOwnerCanChange(status.st_uid, status.st_mode, hostUser) ? Result{} : Refusal(kChangeableByOthers);
}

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
    const char *root = std::getenv("QUILLET_CONFIG_ROOT");
    return root && *root ? root : kDefaultRoot;
}

bool OnlyOwnerCanChange(uid_t owner, mode_t mode, uid_t hostUser)
{
    return (owner == 0 || owner == hostUser) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result CheckCommandTrust(uid_t hostUser, TrustSubject &subject)
{
    subject = {{}, 0, 0};
    // Resolved, so that no link on the way is left unexamined.
    char root[PATH_MAX];
    char file[PATH_MAX];
    char value[PATH_MAX];
    const int length = std::snprintf(value, sizeof value, "%s%s/%s", ConfigurationRoot(), kKeyPath, kValueName);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof value) {
        std::snprintf(subject.path, sizeof subject.path, "%s", ConfigurationRoot());
        return SystemFailure("snprintf", ENAMETOOLONG);
    }
    if (!realpath(ConfigurationRoot(), root)) {
        const Result failure = SystemFailure("realpath");
        std::snprintf(subject.path, sizeof subject.path, "%s", ConfigurationRoot());
        return failure;
    }
    if (!realpath(value, file)) {
        const Result failure = SystemFailure("realpath");
        std::snprintf(subject.path, sizeof subject.path, "%s", value);
        return failure;
    }
    // Folders above the root are the administrator's; a file outside the
    // root is checked from / down.
    const std::size_t rootLength = std::strlen(root);
    const bool inside = std::strncmp(file, root, rootLength) == 0 && (file[rootLength] == '/' || rootLength == 1);
    std::size_t start = inside ? rootLength : 1;
    char folder[PATH_MAX];
    std::memcpy(folder, file, start);
    folder[start] = '\0';
    if (const Result result = Examine(folder, hostUser, subject); !result.Ok())
        return result;
    for (const char *slash = std::strchr(file + start, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        const std::size_t end = static_cast<std::size_t>(slash - file);
        if (end == 0 || end == start)
            continue;
        std::memcpy(folder, file, end);
        folder[end] = '\0';
        if (const Result result = Examine(folder, hostUser, subject); !result.Ok())
            return result;
    }
    return Examine(file, hostUser, subject);
}

Result OpenConfigurationKey(char (&path)[PATH_MAX], int &key)
{
    key = -1;
    const int length = std::snprintf(path, sizeof path, "%s%s", ConfigurationRoot(), kKeyPath);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
        return SystemFailure("snprintf", ENAMETOOLONG);

    Result result = OpenDirectory(path, key);
    if (!result.Ok() && result.error == ENOENT) {
        result = CreateDirectories(path);
        if (!result.Ok())
            return result;
        result = OpenDirectory(path, key);
    }
    return result;
}

Result ReadCommandTemplate(int keyDirectory, char (&text)[kLineSize])
{
    // Non-blocking: a FIFO named "command" must not hang the host.
    const int file = openat(keyDirectory, kValueName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0)
        return SystemFailure("openat");
    Result result;
    struct stat status;
    std::size_t count = 0;
    if (fstat(file, &status) != 0)
        result = SystemFailure("fstat");
    else if (!S_ISREG(status.st_mode))
        result = Refusal(kNotARegularFile);
    else
        result = ReadFully(file, text, kLineSize, count);
    // More than 512 bytes counts as no value, whatever bytes they are.
    if (result.Ok() && count == kLineSize) {
        char beyond;
        std::size_t more = 0;
        result = ReadFully(file, &beyond, 1, more);
        if (result.Ok() && more != 0)
            result = Refusal(kValueTooLong);
    }
    close(file);
    if (!result.Ok() || std::memchr(text, '\0', count))
        return result;
    if (count == kLineSize)
        return Refusal(kValueTooLong);  // 512 bytes without a terminator
    text[count] = '\0';
    return result;
}

}  // namespace quillet
