// The command line of MacroTune (internal, not exported): the template with
// the channel put in, split into the program's words. Pure functions.
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>

namespace quillet {

// Template and command line: at most 511 characters and the terminator.
constexpr std::size_t kLineSize = 512;
// A line of 511 characters holds at most 256 words.
constexpr std::size_t kMaxWords = 256;
constexpr char kChannelToken[] = "%CHANNEL%";

// Copies `templateText` into `line` with its first "%CHANNEL%" replaced by
// `channel` in decimal. Refused: kNoChannelToken, or kLineTooLong when the
// result would need more than 511 characters.
Result BuildCommandLine(const char *templateText, int32_t channel, char (&line)[kLineSize]);

// Splits `line` into words by POSIX shell rules (blanks separate words;
// single quotes, double quotes and backslash quote; backslash-newline joins
// lines) without any expansion. The words are stored in `storage`, `words`
// ends with a null, `count` is their number. Refused: kBadQuoting for an
// unterminated quote or a trailing backslash.
Result SplitWords(const char *line, char (&storage)[kLineSize], char *(&words)[kMaxWords + 1], std::size_t &count);

}  // namespace quillet
