// MacroTune: reads the command template from the configuration store, puts
// the channel in, and starts the command detached; says in the system log
// why when it starts nothing.
#include "commandline.h"
#include "configstore.h"
#include "detachedstart.h"
#include "logline.h"
#include "quillet.h"
#include "startedprograms.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

// The moment of a tuning request: CLOCK_MONOTONIC in nanoseconds.
uint64_t RequestStamp()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Says in the system log why a request started nothing, without waiting for
// the logger: a stalled one loses the line.
__attribute__((format(printf, 2, 3))) void LogNotTuned(int32_t channel, const char *format, ...)
{
    char reason[1536];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    char message[1600];
    std::snprintf(message, sizeof message, "quillet: channel %d not tuned: %s", static_cast<int>(channel), reason);
    quillet::SendLogLine(message);
}

int32_t Tune(int32_t channel, uint64_t stamp)
{
    char directory[PATH_MAX];
    const int key = quillet::OpenConfigurationKey(directory);
    if (key < 0) {
        LogNotTuned(channel, "cannot open or create the configuration directory %s (%s)", directory,
                    std::strerror(-key));
        return -key;
    }
    char file[PATH_MAX + sizeof "/command"];
    std::snprintf(file, sizeof file, "%s/command", directory);
    char templateText[quillet::kLineSize];
    const quillet::TemplateRead read = quillet::ReadCommandTemplate(key, templateText);
    if (read.status != quillet::TemplateRead::kRead) {
        switch (read.status) {
        case quillet::TemplateRead::kMissing:
            LogNotTuned(channel, "no command: %s does not exist", file);
            break;
        case quillet::TemplateRead::kNotAFile:
            LogNotTuned(channel, "no command: %s is not a regular file", file);
            break;
        case quillet::TemplateRead::kTooLong:
            LogNotTuned(channel, "command too long: %s holds more than 511 characters", file);
            break;
        default:
            LogNotTuned(channel, "no command: %s cannot be read (%s)", file, std::strerror(read.error));
            break;
        }
        return close(key) == 0 ? 0 : (errno != 0 ? errno : EIO);
    }
    close(key);
    // The command runs with the host's rights: only one that nobody else
    // could have changed is started.
    const uid_t hostUser = geteuid();
    const quillet::CommandTrust trust = quillet::CheckCommandTrust(hostUser);
    if (!trust.trusted) {
        if (trust.error != 0)
            LogNotTuned(channel, "cannot check who may change %s: %s: %s", file, trust.path,
                        std::strerror(trust.error));
        else
            LogNotTuned(channel,
                        "%s is not trusted: %s (owner uid %u, mode %04o) could be changed by others than root and "
                        "uid %u; make it owned by root and writable by its owner only: chown root '%s'; "
                        "chmod go-w '%s'",
                        file, trust.path, static_cast<unsigned>(trust.owner), static_cast<unsigned>(trust.mode),
                        static_cast<unsigned>(hostUser), trust.path, trust.path);
        return 0;
    }

    char line[quillet::kLineSize];
    if (!std::strstr(templateText, quillet::kChannelToken)) {
        LogNotTuned(channel, "no %s in the command in %s", quillet::kChannelToken, file);
        return 0;
    }
    if (!quillet::BuildCommandLine(templateText, channel, line)) {
        LogNotTuned(channel, "command line too long: the command in %s with this channel exceeds 511 characters",
                    file);
        return 0;
    }
    char storage[quillet::kLineSize];
    char *words[quillet::kMaxWords + 1];
    const int count = quillet::SplitWords(line, storage, words);
    if (count < 0) {
        LogNotTuned(channel, "unterminated quote or trailing backslash in the command in %s", file);
        return 0;
    }
    if (count == 0) {
        LogNotTuned(channel, "the command in %s names no program", file);
        return 0;
    }
    char stampEntry[quillet::kStampEntrySize];
    char **environment = quillet::EnvironmentWithStamp(stamp, stampEntry);
    if (!environment) {
        LogNotTuned(channel, "out of memory");
        return 0;
    }
    const int error = quillet::StartDetached(words, environment);
    std::free(environment);
    if (error != 0) {
        LogNotTuned(channel, "cannot start %s (the command in %s): %s", words[0], file, std::strerror(error));
        return 0;
    }
    return 1;
}

}  // namespace

int32_t MacroTune(int32_t channel)
{
    const uint64_t stamp = RequestStamp();
    const int32_t result = Tune(channel, stamp);
    quillet::ReapEndedPrograms();
    return result;
}
