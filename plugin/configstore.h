// The configuration store of MacroTune (internal, not exported): the key
// "Software/Tavrin/DOROzoduVezuru" is a directory under $QUILLET_CONFIG_ROOT
// (/etc/quillet when unset or empty), its value "command" a file in it.
#pragma once

#include "commandline.h"

#include <climits>

namespace quillet {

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

}  // namespace quillet
