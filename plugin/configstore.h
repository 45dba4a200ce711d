// The configuration store of MacroTune (internal, not exported): the key
// "Software/Tavrin/DOROzoduVezuru" is a directory under $QUILLET_CONFIG_ROOT
// (/etc/quillet when unset or empty), its value "command" a file in it.
#pragma once

#include "commandline.h"

#include <climits>

#include <sys/types.h>

namespace quillet {

// The store's root: $QUILLET_CONFIG_ROOT, or /etc/quillet when unset or empty.
const char *ConfigurationRoot();

// Opens the directory of the configuration key for reading, creating it and
// its parents (mode 0755) when missing, and puts its path in `path`.
// Returns the descriptor, or -errno.
int OpenConfigurationKey(char (&path)[PATH_MAX]);

// What reading the value "command" gave; `error` is the errno of kUnreadable.
struct TemplateRead {
    enum Status { kRead, kMissing, kNotAFile, kUnreadable, kTooLong } status;
    int error;
};

// Reads the value "command" of the open key: the file's bytes up to the
// first zero byte. kTooLong: more than 512 bytes, or 512 and no zero byte.
TemplateRead ReadCommandTemplate(int keyDirectory, char (&text)[kLineSize]);

// Nobody but its owner could have changed a file or folder with this owner
// and mode: the owner is root or the host's user, and neither group nor
// others may write it.
bool OnlyOwnerCanChange(uid_t owner, mode_t mode, uid_t hostUser);

// Whether the value "command" may be started: the file, resolved through
// any symbolic link, and every folder from the store's root down to it pass
// OnlyOwnerCanChange (every folder from / down when the file lies outside
// the root). Otherwise `path` is the first that fails, with its owner and
// mode, or the one that could not be examined, with `error`.
struct CommandTrust {
    bool trusted;
    int error;
    char path[PATH_MAX];
    uid_t owner;
    mode_t mode;
};
CommandTrust CheckCommandTrust(uid_t hostUser);

}  // namespace quillet
