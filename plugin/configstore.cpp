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

}  // namespace

int OpenConfigurationKey(char (&path)[PATH_MAX])
{
    const char *root = std::getenv("QUILLET_CONFIG_ROOT");
    if (!root || !*root)
        root = kDefaultRoot;
    const int length = std::snprintf(path, sizeof path, "%s%s", root, kKeyPath);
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
