// The one result of the plug-in's internal calls that can fail: success, or
// the call that failed with the error number it gave, captured right at the
// call. A check of our own that refuses what it was given (a value that is
// no regular file, a line too long) fails the same way: `call` then names
// the rule, one of the constants below, and `error` is 0.
#pragma once

#include <cerrno>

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

// The rules our own checks refuse by (Result::call, compared by address).
inline constexpr char kNotARegularFile[] = "not a regular file";
inline constexpr char kValueTooLong[] = "more than 512 bytes, or 512 without a zero byte";
inline constexpr char kChangeableByOthers[] = "changeable by others than root and the host's user";
inline constexpr char kNoChannelToken[] = "no %CHANNEL%";
inline constexpr char kLineTooLong[] = "command line over 511 characters";
inline constexpr char kBadQuoting[] = "unterminated quote or trailing backslash";
inline constexpr char kTooManyBytes[] = "more bytes on a line than a code block can count";

}  // namespace quillet
