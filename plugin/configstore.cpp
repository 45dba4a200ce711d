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

int ErrorNumber() { return errno != 0 ? errno : EIO; }

// mkdir -p; an existing directory on the way is fine.
int CreateDirectories(char *path)
{
    for (char *slash = std::strchr(path + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        const int made = mkdir(path, 0755);
        *slash = '/';
        if (made != 0 && errno != EEXIST)
            return ErrorNumber();
    }
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return ErrorNumber();
    return 0;
}

int OpenDirectory(const char *path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Fills `trust` from the status of `path`; false when it fails the rule or
// cannot be examined.
bool Passes(const char *path, uid_t hostUser, CommandTrust &trust)
{
    std::snprintf(trust.path, sizeof trust.path, "%s", path);
    struct stat status;
    if (stat(path, &status) != 0) {
        trust.error = ErrorNumber();
        return false;
    }
    trust.owner = status.st_uid;
    trust.mode = status.st_mode & 07777;
    return OnlyOwnerCanChange(status.st_uid, status.st_mode, hostUser);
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

CommandTrust CheckCommandTrust(uid_t hostUser)
{
    CommandTrust trust{false, 0, {}, 0, 0};
    // Resolved, so that no link on the way is left unexamined.
    char root[PATH_MAX];
    char file[PATH_MAX];
    char value[PATH_MAX];
    const int length = std::snprintf(value, sizeof value, "%s%s/%s", ConfigurationRoot(), kKeyPath, kValueName);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof value) {
        std::snprintf(trust.path, sizeof trust.path, "%s", ConfigurationRoot());
        trust.error = ENAMETOOLONG;
        return trust;
    }
    if (!realpath(ConfigurationRoot(), root)) {
        trust.error = ErrorNumber();
        std::snprintf(trust.path, sizeof trust.path, "%s", ConfigurationRoot());
        return trust;
    }
    if (!realpath(value, file)) {
        trust.error = ErrorNumber();
        std::snprintf(trust.path, sizeof trust.path, "%s", value);
        return trust;
    }
    // Folders above the root are the administrator's; a file outside the
    // root is checked from / down.
    const std::size_t rootLength = std::strlen(root);
    const bool inside = std::strncmp(file, root, rootLength) == 0 && (file[rootLength] == '/' || rootLength == 1);
    std::size_t start = inside ? rootLength : 1;
    char folder[PATH_MAX];
    std::memcpy(folder, file, start);
    folder[start] = '\0';
    if (!Passes(folder, hostUser, trust))
        return trust;
    for (const char *slash = std::strchr(file + start, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        const std::size_t end = static_cast<std::size_t>(slash - file);
        if (end == 0 || end == start)
            continue;
        std::memcpy(folder, file, end);
        folder[end] = '\0';
        if (!Passes(folder, hostUser, trust))
            return trust;
    }
    trust.trusted = Passes(file, hostUser, trust);
    return trust;
}

int OpenConfigurationKey(char (&path)[PATH_MAX])
{
    const int length = std::snprintf(path, sizeof path, "%s%s", ConfigurationRoot(), kKeyPath);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
        return -ENAMETOOLONG;

    int key = OpenDirectory(path);
    if (key < 0 && errno == ENOENT) {
        if (const int error = CreateDirectories(path))
            return -error;
        key = OpenDirectory(path);
    }
    return key >= 0 ? key : -ErrorNumber();
}

TemplateRead ReadCommandTemplate(int keyDirectory, char (&text)[kLineSize])
{
    // Non-blocking: a FIFO named "command" must not hang the host.
    const int file = openat(keyDirectory, kValueName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0)
        return {errno == ENOENT ? TemplateRead::kMissing : TemplateRead::kUnreadable, ErrorNumber()};
    TemplateRead result{TemplateRead::kRead, 0};
    struct stat status;
    if (fstat(file, &status) != 0)
        result = {TemplateRead::kUnreadable, ErrorNumber()};
    else if (!S_ISREG(status.st_mode))
        result = {TemplateRead::kNotAFile, 0};
    std::size_t count = 0;
    while (result.status == TemplateRead::kRead && count < kLineSize) {
        const ssize_t got = read(file, text + count, kLineSize - count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = {TemplateRead::kUnreadable, ErrorNumber()};
        if (got <= 0)
            break;
        count += static_cast<std::size_t>(got);
    }
    // More than 512 bytes counts as no value, whatever bytes they are.
    char beyond;
    while (result.status == TemplateRead::kRead && count == kLineSize) {
        const ssize_t got = read(file, &beyond, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 0)
            result = got > 0 ? TemplateRead{TemplateRead::kTooLong, 0}
                             : TemplateRead{TemplateRead::kUnreadable, ErrorNumber()};
        break;
    }
    close(file);
    if (result.status != TemplateRead::kRead || std::memchr(text, '\0', count))
        return result;
    if (count == kLineSize)
        return {TemplateRead::kTooLong, 0};  // 512 bytes without a terminator
    text[count] = '\0';
    return result;
}

}  // namespace quillet
