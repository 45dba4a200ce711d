/* quillet-host: a small sample host for the quillet tuner-control plug-in.
 *
 *   quillet-host <path-to-quillet.so> info
 *   quillet-host <path-to-quillet.so> tune <channel>
 *   quillet-host <path-to-quillet.so> load <remote-file>
 *   quillet-host <path-to-quillet.so> save <remote-file>
 *   quillet-host --set-command <template>
 *   quillet-host --store-path
 *
 * It loads the plug-in with dlopen(), finds each export it needs with
 * dlsym() by its plain name, calls it through the function-pointer type
 * from quillet.h, and unloads the plug-in. A real host does the same. */
#define _POSIX_C_SOURCE 200809L

#include "quillet.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Where the plug-in reads its command: its rule (quillet.h). */
static const char *ConfigurationRoot(void)
{
    const char *root = getenv(QUILLET_ROOT_VARIABLE);
    return root && *root ? root : QUILLET_DEFAULT_ROOT;
}

/* dlsym() gives a data pointer; POSIX guarantees it converts to a function
 * pointer. Copying the bytes keeps ISO C compilers quiet about it. */
static int Resolve(void *library, const char *name, void *function, size_t size)
{
    void *symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "quillet-host: %s not found: %s\n", name, dlerror());
        return 0;
    }
    memcpy(function, &symbol, size);
    return 1;
}
#define QUILLET_RESOLVE(library, name, function) Resolve(library, name, &(function), sizeof(function))

static int ShowInfo(void *library)
{
    QuilletDeviceNameFn deviceName;
    QuilletCanMacroTuneFn canMacroTune;
    QuilletOpenDeviceFn openDevice;
    QuilletNeedBitrateFn needBitrate;
    QuilletNeedCarrierFrequencyFn needCarrierFrequency;
    if (!QUILLET_RESOLVE(library, "DeviceName", deviceName) ||
        !QUILLET_RESOLVE(library, "CanMacroTune", canMacroTune) ||
        !QUILLET_RESOLVE(library, "OpenDevice", openDevice) ||
        !QUILLET_RESOLVE(library, "NeedBitrate", needBitrate) ||
        !QUILLET_RESOLVE(library, "NeedCarrierFrequency", needCarrierFrequency))
        return 1;
    /* The name is the plug-in's static text: read it, never free it. */
    printf("DeviceName: %s\n", deviceName());
    printf("CanMacroTune: %d\n", canMacroTune());
    printf("OpenDevice: %d\n", openDevice());
    printf("NeedBitrate: %d\n", needBitrate());
    printf("NeedCarrierFrequency: %d\n", needCarrierFrequency());
    return 0;
}

static int Tune(void *library, const char *channelText)
{
    char *end;
    errno = 0;
    long channel = strtol(channelText, &end, 10);
    if (errno || end == channelText || *end || channel < INT32_MIN || channel > INT32_MAX) {
        fprintf(stderr, "quillet-host: not a channel number: %s\n", channelText);
        return 2;
    }
    QuilletMacroTuneFn macroTune;
    if (!QUILLET_RESOLVE(library, "MacroTune", macroTune))
        return 1;
    /* Returns at once: 1 when the configured command was started. */
    int32_t result = macroTune((int32_t)channel);
    printf("MacroTune(%ld) = %d\n", channel, (int)result);
    if (result == 1)
        return 0;
    if (result == 0) {
        fprintf(stderr,
                "quillet-host: nothing started; the command is read from %s" QUILLET_KEY_PATH "/" QUILLET_COMMAND_FILE "\n"
                "quillet-host: the system log says why (journalctl -t quillet-host, or /var/log/syslog)\n",
                ConfigurationRoot());
    } else
        fprintf(stderr, "quillet-host: configuration store: %s\n", strerror(result));
    return 1;
}

/* Prints the remote file's records, one per line, then frees them. */
static int LoadFile(void *library, const char *path)
{
    QuilletLoadRemotesFn loadRemotes;
    QuilletFreeRemotesFn freeRemotes;
    if (!QUILLET_RESOLVE(library, "LoadRemotes", loadRemotes) || !QUILLET_RESOLVE(library, "FreeRemotes", freeRemotes))
        return 1;
    Remote *list = loadRemotes(path); /* ours until FreeRemotes */
    if (!list)
        printf("no remotes in %s\n", path);
    for (const Remote *r = list; r; r = r->Next) {
        printf("remote %s %lu %lu\n", r->Name ? r->Name : "", (unsigned long)r->CarrierFrequency,
               (unsigned long)r->BitRate);
        for (const Command *c = r->Commands; c; c = c->Next) {
            printf("  command %s\n", c->Name ? c->Name : "");
            for (const CodeBlock *b = c->CodeBlocks; b; b = b->Next)
                printf("    block %lu kind 0x%02x, %lu bytes\n", (unsigned long)b->Number, (unsigned char)b->Kind,
                       (unsigned long)b->ByteCount);
        }
    }
    freeRemotes(&list);
    return 0;
}

/* Makes a small remote list through the record exports and saves it. */
static int SaveSample(void *library, const char *path)
{
    QuilletCreateRemoteFn createRemote;
    QuilletCreateCommandFn createCommand;
    QuilletAddCommandFn addCommand;
    QuilletSaveRemotesFn saveRemotes;
    QuilletFreeRemotesFn freeRemotes;
    if (!QUILLET_RESOLVE(library, "CreateRemote", createRemote) ||
        !QUILLET_RESOLVE(library, "CreateCommand", createCommand) ||
        !QUILLET_RESOLVE(library, "AddCommand", addCommand) ||
        !QUILLET_RESOLVE(library, "SaveRemotes", saveRemotes) ||
        !QUILLET_RESOLVE(library, "FreeRemotes", freeRemotes))
        return 1;
    /* Names handed to the plug-in must come from malloc: FreeRemotes frees them. */
    Remote *list = createRemote(strdup("Sample"), 38000, 1200, NULL);
    if (!list)
        return 1;
    const char *names[] = {"Power", "Mute"};
    for (size_t i = 0; i < 2; ++i) {
        Command *command = createCommand(strdup(names[i]), NULL);
        if (command)
            addCommand(command, &list->Commands);
    }
    int32_t result = saveRemotes(list, path);
    freeRemotes(&list);
    printf("SaveRemotes(%s) = %d\n", path, (int)result);
    return result == 0 ? 0 : 1;
}

/* Writes the command the plug-in starts, so that the plug-in trusts it: the
 * folders it makes 0755 whatever the umask, the file 0644, both owned by
 * whoever runs this (root for the system's store). The file is replaced
 * whole: a host tuning meanwhile reads the old command or the new one. */
static int SetCommand(const char *templateText)
{
    if (strlen(templateText) > QUILLET_COMMAND_MAX) {
        fprintf(stderr, "quillet-host: the command is longer than %d characters\n", QUILLET_COMMAND_MAX);
        return 2;
    }
    char key[PATH_MAX];
    if (snprintf(key, sizeof key, "%s" QUILLET_KEY_PATH, ConfigurationRoot()) >= (int)sizeof key) {
        fprintf(stderr, "quillet-host: %s: %s\n", ConfigurationRoot(), strerror(ENAMETOOLONG));
        return 1;
    }
    for (char *slash = strchr(key + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash)
            *slash = '\0';
        if (mkdir(key, 0755) == 0) {
            if (chmod(key, 0755) != 0) {
                fprintf(stderr, "quillet-host: chmod %s: %s\n", key, strerror(errno));
                return 1;
            }
        } else if (errno != EEXIST) {
            fprintf(stderr, "quillet-host: mkdir %s: %s\n", key, strerror(errno));
            return 1;
        }
        if (!slash)
            break;
        *slash = '/';
    }
    char file[PATH_MAX + sizeof "/" QUILLET_COMMAND_FILE ".new"];
    char aside[PATH_MAX + sizeof "/" QUILLET_COMMAND_FILE ".new"];
    snprintf(file, sizeof file, "%s/" QUILLET_COMMAND_FILE, key);
    snprintf(aside, sizeof aside, "%s/" QUILLET_COMMAND_FILE ".new", key);
    int fd = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const char *failed = fd < 0 ? "open" : NULL;
    if (!failed && fchmod(fd, 0644) != 0)
        failed = "fchmod";
    if (!failed && dprintf(fd, "%s\n", templateText) < 0)
        failed = "write";
    if (!failed && fsync(fd) != 0)
        failed = "fsync";
    if (fd >= 0 && close(fd) != 0 && !failed)
        failed = "close";
    if (!failed && rename(aside, file) != 0)
        failed = "rename";
    if (failed) {
        fprintf(stderr, "quillet-host: %s %s: %s\n", failed, aside, strerror(errno));
        unlink(aside);
        return 1;
    }
    printf("%s: %s\n", file, templateText);
    return 0;
}

/* The folder whose file the plug-in reads its command from, for scripts
 * and tests that set one up by hand. */
static int StorePath(void)
{
    printf("%s" QUILLET_KEY_PATH "\n", ConfigurationRoot());
    return fflush(stdout) == 0 ? 0 : 1;
}

static const char kUsage[] = "usage: quillet-host <path-to-quillet.so> info\n"
                             "       quillet-host <path-to-quillet.so> tune <channel>\n"
                             "       quillet-host <path-to-quillet.so> load <remote-file>\n"
                             "       quillet-host <path-to-quillet.so> save <remote-file>\n"
                             "       quillet-host --set-command <template>\n"
                             "       quillet-host --store-path\n"
                             "       quillet-host --help\n";

static int Usage(void)
{
    fputs(kUsage, stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--store-path") == 0)
        return StorePath();
    if (argc == 3 && strcmp(argv[1], "--set-command") == 0)
        return SetCommand(argv[2]);
    if (argc < 3)
        return Usage();
    const char *command = argv[2];

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "quillet-host: %s\n", dlerror());
        return 1;
    }
    int status;
    if (strcmp(command, "info") == 0 && argc == 3)
        status = ShowInfo(library);
    else if (strcmp(command, "tune") == 0 && argc == 4)
        status = Tune(library, argv[3]);
    else if (strcmp(command, "load") == 0 && argc == 4)
        status = LoadFile(library, argv[3]);
    else if (strcmp(command, "save") == 0 && argc == 4)
        status = SaveSample(library, argv[3]);
    else
        status = Usage();
    /* Every record from the plug-in must be freed (FreeRemotes) before this. */
    dlclose(library);
    return status;
}
