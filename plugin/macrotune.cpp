// MacroTune: reads the command template from the configuration store, puts
// the channel in, and starts the command detached; says in the system log
// why when it starts nothing.
#include "commandline.h"
#include "configstore.h"
#include "detachedstart.h"
#include "logline.h"
#include "quillet.h"
#include "requeststamp.h"
#include "startedprograms.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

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
    (void)quillet::SendLogLine(message);  // a lost line must not hold the host
}

// MacroTune's results (quillet.h): 1, 0, or the error number that kept the
// configuration directory from being opened or created.
constexpr int32_t kStarted = 1;
constexpr int32_t kNothingStarted = 0;

// An error number of 1 (EPERM) would read as a start: the host is given
// EACCES, the nearest number that cannot.
int32_t DirectoryErrorNumber(int error) { return error == kStarted ? EACCES : error; }

int32_t Tune(int32_t channel, uint64_t stamp)
{
    char directory[PATH_MAX];
    if (const quillet::Result made = quillet::MakeConfigurationKey(directory); !made.Ok()) {
        LogNotTuned(channel, "cannot open or create the configuration directory %s (%s)", directory,
                    std::strerror(made.error));
        return DirectoryErrorNumber(made.error);
    }
    char file[PATH_MAX + sizeof "/command"];
    std::snprintf(file, sizeof file, "%s/command", directory);
    // The command runs with the host's rights: only one that nobody else
    // could have changed is started, read from the very file that was checked.
    const uid_t hostUser = geteuid();
    quillet::TrustSubject subject;
    int value = -1;
    if (const quillet::Result opened = quillet::OpenTrustedCommand(hostUser, value, subject); !opened.Ok()) {
        if (opened.Broke(quillet::kChangeableByOthers))
            LogNotTuned(channel,
                        "%s is not trusted: %s (owner uid %u, mode %04o) could be changed by others than root and "
                        "uid %u; make it owned by root and writable by its owner only: chown root '%s'; "
                        "chmod go-w '%s'",
                        file, subject.path, static_cast<unsigned>(subject.owner), static_cast<unsigned>(subject.mode),
                        static_cast<unsigned>(hostUser), subject.path, subject.path);
        else if (opened.Broke(quillet::kNotARegularFile))
            LogNotTuned(channel, "no command: %s is not a regular file", file);
        else if (opened.error == ENOENT)
            LogNotTuned(channel, "no command: %s does not exist", file);
        else if (std::strcmp(subject.path, file) == 0)
            LogNotTuned(channel, "no command: %s cannot be read (%s)", file, std::strerror(opened.error));
        else
            LogNotTuned(channel, "cannot check who may change %s: %s: %s", file, subject.path,
                        std::strerror(opened.error));
        return kNothingStarted;
    }
    char templateText[quillet::kLineSize];
    const quillet::Result read = quillet::ReadCommandTemplate(value, templateText);
    close(value);  // only read from: nothing a failed close could lose
    if (!read.Ok()) {
        if (read.Broke(quillet::kValueTooLong))
            LogNotTuned(channel, "command too long: %s holds more than %d characters", file, QUILLET_COMMAND_MAX);
        else
            LogNotTuned(channel, "no command: %s cannot be read (%s)", file, std::strerror(read.error));
        return kNothingStarted;
    }

    char line[quillet::kLineSize];
    if (const quillet::Result built = quillet::BuildCommandLine(templateText, channel, line); !built.Ok()) {
        if (built.Broke(quillet::kNoChannelToken))
            LogNotTuned(channel, "no %s in the command in %s", quillet::kChannelToken, file);
        else
            LogNotTuned(channel, "command line too long: the command in %s with this channel exceeds %d characters",
                        file, QUILLET_COMMAND_MAX);
        return kNothingStarted;
    }
    char storage[quillet::kLineSize];
    char *words[quillet::kMaxWords + 1];
    std::size_t count = 0;
    if (!quillet::SplitWords(line, storage, words, count).Ok()) {
        LogNotTuned(channel, "unterminated quote or trailing backslash in the command in %s", file);
        return kNothingStarted;
    }
    if (count == 0) {
        LogNotTuned(channel, "the command in %s names no program", file);
        return kNothingStarted;
    }
    char stampEntry[requeststamp::kEntrySize];
    char **environment = nullptr;
    if (!quillet::EnvironmentWithStamp(stamp, stampEntry, environment).Ok()) {
        LogNotTuned(channel, "out of memory");
        return kNothingStarted;
    }
    const quillet::Result started = quillet::StartDetached(words, environment);
    std::free(environment);
    if (!started.Ok()) {
        LogNotTuned(channel, "cannot start %s (the command in %s): %s", words[0], file, std::strerror(started.error));
        return kNothingStarted;
    }
    return kStarted;
}

}  // namespace

int32_t MacroTune(int32_t channel)
{
    const uint64_t stamp = requeststamp::MonotonicNow();  // before anything else
    const int32_t result = Tune(channel, stamp);
    quillet::ReapEndedPrograms();
    return result;
}
