// Process start to exit of each program given, median of N runs, the
// programs taking turns so that load changes hit them alike. Headless: no
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM reaches them.
// Usage: kovra_start_exit_bench <runs> <program>...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// The bench's own environment; main copies it, without the display variables, into the environment
// every timed program gets.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Times one start-to-exit in milliseconds, from just before posix_spawn to the return of waitpid,
// so the fork and exec cost is included. A spawn failure, a signal or a non-zero exit ends the
// whole bench with status 1, so no failed run enters a median.
double StartToExit(const std::string &program, char **envp)
{
    std::string copy = program;
    char *argv[] = {copy.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's stderr goes to /dev/null; its stdout is still the bench's.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto started = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto ended = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", program.c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(ended - started).count();
}

// Returns the first three fields of /proc/loadavg joined by spaces; if the file cannot be read,
// the fields stay empty.
std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <runs> <program>...\n", argv[0]);
        return 2;
    }
    // A zero, negative or non-numeric count gives 1, so every times vector below has at least one
    // value.
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        // rfind(prefix, 0) returns 0 only when v starts with that prefix, so an entry is kept only
        // when it starts with none of the three.
        if (v.rfind("DISPLAY=", 0) && v.rfind("WAYLAND_DISPLAY=", 0) && v.rfind("QT_QPA_PLATFORM=", 0))
            env.push_back(v);
    }
    // The pointers point into env's strings, so env must stay unchanged while any program is
    // spawned.
    std::vector<char *> envp;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    std::printf("process start to exit, %d runs each, taking turns; load average at start: %s\n", runs,
                LoadAverage().c_str());
    std::vector<std::vector<double>> times(std::size_t(argc - 2));
    for (int i = 0; i < runs; ++i)
        for (int p = 2; p < argc; ++p)
            times[std::size_t(p - 2)].push_back(StartToExit(argv[p], envp.data()));
    for (int p = 2; p < argc; ++p) {
        auto &v = times[std::size_t(p - 2)];
        std::sort(v.begin(), v.end());
        // Sorted values, so an odd count takes the middle one and an even count averages the two
        // middle ones: for {1, 2, 3, 5} it gives (2 + 3) / 2 = 2.5.
        const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole argument is
        // printed; "/usr/bin/true" prints "true".
        const std::string name = std::string(argv[p]).substr(std::string(argv[p]).rfind('/') + 1);
        std::printf("  %-36s median %8.2f  min %8.2f  max %8.2f ms\n", name.c_str(), median, v.front(), v.back());
    }
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return 0;
}
