// The one result of the plug-in's internal calls that can fail: success, or
// the call that failed with the error number it gave, captured right at the
// call. A check of our own that refuses what it was given (a value that is
// no regular file, a line too long) fails the same way: `call` then names
// the rule, one of the constants below, and `error` is 0.
#pragma once

#include "quillet.h"

#include <cerrno>
#include <cstddef>

namespace quillet {

struct [[nodiscard]] Result {
    const char *call = nullptr;  // the failing call or broken rule; null on success
    int error = 0;               // the call's errno; 0 for a broken rule

    bool Ok() const { return call == nullptr; }
    bool Broke(const char *rule) const { return call == rule; }
};

// The failure of system call `call`, with the errno it left (EIO if none).
inline Result SystemFailure(const char *call) { return {call, errno != 0 ? errno : EIO}; }
inline Result SystemFailure(const char *call, int error) { return {call, error != 0 ? error : EIO}; }
inline Result Refusal(const char *rule) { return {rule, 0}; }

// A rule's text with a limit in it, put together at compile time so that
// the number shown is the limit's own.
struct RuleText {
    char text[96] = {};
    std::size_t length = 0;

    constexpr RuleText &Add(const char *part)
    {
        while (*part)
            text[length++] = *part++;
        return *this;
    }
    constexpr RuleText &Add(std::size_t number)
    {
        char digits[20] = {};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0)
            text[length++] = digits[--count];
        return *this;
    }
};

// A template or command line's characters with the terminator.
inline constexpr std::size_t kLineSize = QUILLET_COMMAND_MAX + 1;
inline constexpr RuleText kValueTooLongText =
    RuleText().Add("more than ").Add(kLineSize).Add(" bytes, or ").Add(kLineSize).Add(" without a zero byte");
inline constexpr RuleText kLineTooLongText =
    RuleText().Add("command line over ").Add(std::size_t{QUILLET_COMMAND_MAX}).Add(" characters");

// The rules our own checks refuse by (Result::call, compared by address).
inline constexpr char kNotARegularFile[] = "not a regular file";
inline constexpr const char *kValueTooLong = kValueTooLongText.text;
inline constexpr char kChangeableByOthers[] = "changeable by others than root and the host's user";
inline constexpr char kNoChannelToken[] = "no %CHANNEL%";
inline constexpr const char *kLineTooLong = kLineTooLongText.text;
inline constexpr char kBadQuoting[] = "unterminated quote or trailing backslash";
inline constexpr char kTooManyBytes[] = "more bytes on a line than a code block can count";

}  // namespace quillet
