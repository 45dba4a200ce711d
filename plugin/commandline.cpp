// The command line: the template with the channel put in, split into words.
// Pure functions of their arguments.
#include "commandline.h"

#include <cstdio>
#include <cstring>

namespace quillet {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result BuildCommandLine(const char *templateText, int32_t channel, char (&line)[kLineSize])
{
    const char *token = std::strstr(templateText, kChannelToken);
    if (!token)
        return Refusal(kNoChannelToken);
    const int length = std::snprintf(line, sizeof line, "%.*s%d%s", static_cast<int>(token - templateText),
                                     templateText, static_cast<int>(channel), token + sizeof kChannelToken - 1);
    // A cut-off command line could tune a wrong channel: refuse it.
    return length >= 0 && static_cast<std::size_t>(length) < kLineSize ? Result{} : Refusal(kLineTooLong);
}

Result SplitWords(const char *line, char (&storage)[kLineSize], char *(&words)[kMaxWords + 1], std::size_t &count)
{
    // Running out of room cannot happen with a line that fits kLineSize; it
    // is refused all the same rather than trusted.
    const Result refused = Refusal(kBadQuoting);
    std::size_t used = 0;
    count = 0;
    auto put = [&](char c) {
        if (used >= kLineSize)
            return false;
        storage[used++] = c;
        return true;
    };
    const char *p = line;
    for (;;) {
        while (IsBlank(*p) || (p[0] == '\\' && p[1] == '\n'))
            p += IsBlank(*p) ? 1 : 2;
        if (!*p)
            break;
        if (count == kMaxWords)
            return refused;
        words[count++] = storage + used;
        while (*p && !IsBlank(*p)) {
            const char c = *p++;
            if (c == '\'') {
                while (*p && *p != '\'')
                    if (!put(*p++))
                        return refused;
                if (!*p++)
                    return refused;
            } else if (c == '"') {
                while (*p && *p != '"') {
                    if (p[0] == '\\' && p[1] == '\n') {
                        p += 2;
                        continue;
                    }
                    if (p[0] == '\\' && p[1] && std::strchr("\"\\$`", p[1]))
                        ++p;
                    if (!put(*p++))
                        return refused;
                }
                if (!*p++)
                    return refused;
            } else if (c == '\\') {
                if (!*p)
                    return refused;
                if (*p == '\n') {
                    ++p;
                    continue;
                }
                if (!put(*p++))
                    return refused;
            } else if (!put(c)) {
                return refused;
            }
        }
        if (!put('\0'))
            return refused;
    }
    words[count] = nullptr;
    return {};
}

}  // namespace quillet
