// The command line: the template with the channel put in, split into words.
// Pure functions of their arguments.
#include "commandline.h"

#include <cstdio>
#include <cstring>

namespace quillet {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool BuildCommandLine(const char *templateText, int32_t channel, char (&line)[kLineSize])
{
    const char *token = std::strstr(templateText, kChannelToken);
    if (!token)
        return false;
    const int length = std::snprintf(line, sizeof line, "%.*s%d%s", static_cast<int>(token - templateText),
                                     templateText, static_cast<int>(channel), token + sizeof kChannelToken - 1);
    // A cut-off command line could tune a wrong channel: refuse it.
    return length >= 0 && static_cast<std::size_t>(length) < kLineSize;
}

int SplitWords(const char *line, char (&storage)[kLineSize], char *(&words)[kMaxWords + 1])
{
    std::size_t used = 0;
    std::size_t count = 0;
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
            return -1;
        words[count++] = storage + used;
        while (*p && !IsBlank(*p)) {
            const char c = *p++;
            if (c == '\'') {
                while (*p && *p != '\'')
                    if (!put(*p++))
                        return -1;
                if (!*p++)
                    return -1;
            } else if (c == '"') {
                while (*p && *p != '"') {
                    if (p[0] == '\\' && p[1] == '\n') {
                        p += 2;
                        continue;
                    }
                    if (p[0] == '\\' && p[1] && std::strchr("\"\\$`", p[1]))
                        ++p;
                    if (!put(*p++))
                        return -1;
                }
                if (!*p++)
                    return -1;
            } else if (c == '\\') {
                if (!*p)
                    return -1;
                if (*p == '\n') {
                    ++p;
                    continue;
                }
                if (!put(*p++))
                    return -1;
            } else if (!put(c)) {
                return -1;
            }
        }
        if (!put('\0'))
            return -1;
    }
    words[count] = nullptr;
    return static_cast<int>(count);
}

}  // namespace quillet
