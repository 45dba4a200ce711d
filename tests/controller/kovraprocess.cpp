/*
 * Starts the built kovra with posix_spawn, its environment filtered of display variables and given
 * the test's settings directory. Its standard output and error go to temporary files that are read
 * back once it ends. While it runs, the pty line is read in 20 ms slices between non-blocking
 * waits, and a 20-second deadline kills it.
 */
#include "kovraprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kovra::test {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

KovraProcess RunKovra(const std::vector<std::string> &args, const std::string &configHome, PtyLine &line)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        // Dropping the display variables keeps the run headless; dropping XDG_CONFIG_HOME leaves
        // the one appended below as the only one.
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "XDG_CONFIG_HOME")
            env.push_back(var);
    }
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    // The argv and envp pointers point into the strings of env and copies, so those vectors must
    // stay unchanged until posix_spawn returns.
    std::vector<char *> envp, argv;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = KOVRA_BINARY;
    std::vector<std::string> copies = args;
    argv.push_back(program.data());
    for (auto &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Kept outside the settings directory, which the tests compare.
    char outPath[] = "/tmp/kovra-out-XXXXXX", errPath[] = "/tmp/kovra-err-XXXXXX";
    const int outFd = ::mkstemp(outPath), errFd = ::mkstemp(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    KovraProcess result;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    ::close(errFd);
    // When the spawn failed, nothing is waited for, and the output files are still read back
    // (empty) below.
    if (rc == 0) {
        result.pid = pid;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The line is read between waits, so the keys kovra writes are drained as they come.
            line.readFor(std::chrono::milliseconds(20));
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // A death by signal is recorded as -1, the same as a hang.
                result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            // After the kill, the blocking waitpid reaps the child, so no zombie is left.
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                result.timedOut = true;
                break;
            }
        }
        line.readFor(std::chrono::milliseconds(100));  // anything still on its way
    }
    // The files are read only after the child has ended, so they hold its whole output.
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    ::unlink(outPath);
    ::unlink(errPath);
    return result;
}

}  // namespace kovra::test
