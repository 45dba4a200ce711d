// The request stamp: the moment a tuning request was made, handed from
// whoever made it (quillet's MacroTune, a test, a script) to the kovra that
// serves it, in the environment variable KOVRA_REQUEST_STAMP. Its value is
// the CLOCK_MONOTONIC time in nanoseconds as decimal digits only. The
// plug-in and the program share no code at run time: this header is the
// one definition both build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace requeststamp {

inline constexpr char kVariable[] = "KOVRA_REQUEST_STAMP";
inline constexpr clockid_t kClock = CLOCK_MONOTONIC;
// The digits of the largest stamp, UINT64_MAX.
inline constexpr std::size_t kMaxDigits = 20;
// "KOVRA_REQUEST_STAMP=", the digits and the terminator.
inline constexpr std::size_t kEntrySize = sizeof kVariable + kMaxDigits + 1;

// Now on the stamps' clock, in nanoseconds.
inline std::uint64_t MonotonicNow()
{
    timespec now{};
    clock_gettime(kClock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// A stamp text is 1 to 20 decimal digits, nothing else, of a value not later
// than `now` (a later one cannot have been taken on this clock). False, and
// `stamp` untouched, for anything else.
constexpr bool ParseRequestStamp(const char *text, std::uint64_t now, std::uint64_t &stamp)
{
    if (!text || !*text)
        return false;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || ++digits > kMaxDigits)
            return false;
        const auto digit = static_cast<std::uint64_t>(*c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (value > now)
        return false;
    stamp = value;
    return true;
}

// Writes the environment entry "KOVRA_REQUEST_STAMP=<stamp>" into `entry`.
// Allocates nothing and calls nothing: fit for a process that must not.
constexpr void FormatStampEntry(std::uint64_t stamp, char (&entry)[kEntrySize])
{
    std::size_t at = 0;
    for (const char c : kVariable)
        if (c != '\0')
            entry[at++] = c;
    entry[at++] = '=';
    char digits[kMaxDigits];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + stamp % 10);
        stamp /= 10;
    } while (stamp != 0);
    while (count > 0)
        entry[at++] = digits[--count];
    entry[at] = '\0';
}

}  // namespace requeststamp
