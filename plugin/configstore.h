// The configuration store of MacroTune (internal, not exported): the key
// "Software/Tavrin/DOROzoduVezuru" is a directory under $QUILLET_CONFIG_ROOT
// (/etc/quillet when unset or empty), its value "command" a file in it.
#pragma once

#include "commandline.h"
#include "result.h"

#include <climits>

#include <sys/types.h>

namespace quillet {

// The store's root: $QUILLET_CONFIG_ROOT, or /etc/quillet when unset or empty.
const char *ConfigurationRoot();

// Opens the directory of the configuration key for reading into `key`,
// creating it and its parents (mode 0755) when missing, and puts its path in
// `path`.
Result OpenConfigurationKey(char (&path)[PATH_MAX], int &key);

// Reads the value "command" of the open key: the file's bytes up to the
// first zero byte. No value is ENOENT from "openat"; the rules broken are
// kNotARegularFile and kValueTooLong (more than 512 bytes, or 512 and no
// zero byte).
Result ReadCommandTemplate(int keyDirectory, char (&text)[kLineSize]);

// Nobody but its owner could have changed a file or folder with this owner
// and mode: the owner is root or the host's user, and neither group nor
// others may write it.
bool OnlyOwnerCanChange(uid_t owner, mode_t mode, uid_t hostUser);

// The file or folder a trust check looked at last: the first that failed,
// or the one that could not be examined.
struct TrustSubject {
    char path[PATH_MAX];
    uid_t owner;
    mode_t mode;
};

// Whether the value "command" may be started: the file, resolved through
// any symbolic link, and every folder from the store's root down to it pass
// OnlyOwnerCanChange (every folder from / down when the file lies outside
// the root); kChangeableByOthers when one does not.
Result CheckCommandTrust(uid_t hostUser, TrustSubject &subject);

}  // namespace quillet
