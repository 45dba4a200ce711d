// Stands in for the tuner program that MacroTune starts. Usage:
//   quillet_argv_recorder <directory> [arguments...]
// Writes <directory>/<pid>.rec with lines "pid N", "ppid N", "arg TEXT" for
// each further argument, "fd N TARGET" for each descriptor open at start and
// "env NAME=VALUE" for each environment entry (a line end in it written as
// a backslash and "n"), then ends. The file appears whole (written aside, then renamed).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::vector<int> fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                fds.push_back(fd);
        }
        closedir(dir);
    }
    const std::string base = std::string(argv[1]) + "/" + std::to_string(getpid());
    const std::string temporary = base + ".tmp";
    FILE *out = std::fopen(temporary.c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "pid %d\nppid %d\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
    for (int i = 2; i < argc; ++i)
        std::fprintf(out, "arg %s\n", argv[i]);
    for (int fd : fds) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            target[0] = '?';
        std::fprintf(out, "fd %d %s\n", fd, target);
    }
    for (char **entry = environ; *entry; ++entry) {
        std::fputs("env ", out);
        for (const char *c = *entry; *c; ++c)
            *c == '\n' ? std::fputs("\\n", out) : std::fputc(*c, out);
        std::fputc('\n', out);
    }
    if (std::fclose(out) != 0)
        return 1;
    return std::rename(temporary.c_str(), (base + ".rec").c_str()) == 0 ? 0 : 1;
}
