// The command line of MacroTune (internal, not exported): the template with
// the channel put in, split into the program's words. Pure functions.
#pragma once

#include "quillet.h"
#include "result.h"

#include <cstddef>
#include <cstdint>

namespace quillet {

// A full line holds at most this many words (one character and a blank each).
constexpr std::size_t kMaxWords = (QUILLET_COMMAND_MAX + 1) / 2;
constexpr char kChannelToken[] = "%CHANNEL%";

// Copies `templateText` into `line` with its first "%CHANNEL%" replaced by
// `channel` in decimal. Refused: kNoChannelToken, or kLineTooLong when the
// result would need more than QUILLET_COMMAND_MAX characters.
Result BuildCommandLine(const char *templateText, int32_t channel, char (&line)[kLineSize]);

// Splits `line` into words by POSIX shell rules (blanks separate words;
// single quotes, double quotes and backslash quote; backslash-newline joins
// lines) without any expansion. The words are stored in `storage`, `words`
// ends with a null, `count` is their number. Refused: kBadQuoting for an
// unterminated quote or a trailing backslash.
Result SplitWords(const char *line, char (&storage)[kLineSize], char *(&words)[kMaxWords + 1], std::size_t &count);

}  // namespace quillet
