// The detached start: the program is started without copying the host's
// memory and without becoming a child the host must reap.
#include "detachedstart.h"

#include "allocation.h"
#include "startedprograms.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char **environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quillet {

namespace {

// What the two start processes need, all prepared by the caller: they share
// the caller's memory and must not allocate. The kernel writes the pid and
// clears the two running flags (CLONE_PARENT_SETTID, CLONE_CHILD_CLEARTID):
// a flag becomes 0 when its process execs or ends, and waiters on it wake.
struct StartRequest {
    char *const *argv;
    char *const *envp;
    char *programStack;            // top of the program process's stack
    pid_t programPid = 0;          // set once the program process exists
    pid_t programRunning = 1;      // futex: cleared when it execs or ends
    pid_t intermediateRunning = 1; // cleared when the intermediate ends
    Result failure{};              // why the start failed
};

// Records why the start failed, before the kernel clears a running flag.
void SetFailure(StartRequest &request, Result failure)
{
    request.failure = failure;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Closes every descriptor from 3 up. close_range is missing before Linux 5.9
// and refused by some container seccomp profiles; then the descriptors that
// /proc/self/fd lists are closed one by one (a loop up to the descriptor
// limit could take minutes). No allocation: this runs on the caller's memory.
Result CloseDescriptorsFromThree()
{
    if (close_range(3, ~0U, 0) == 0)
        return {};
    const int list = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0)
        return SystemFailure("open");
    alignas(dirent64) char buffer[2048];
    ssize_t got;
    while ((got = getdents64(list, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            int fd = 0;
            const char *digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                fd = fd * 10 + (*digit - '0');
            if (*digit == '\0' && digit != entry->d_name && fd >= 3 && fd != list)
                close(fd);
        }
    }
    const Result result = got == 0 ? Result{} : SystemFailure("getdents64");
    close(list);
    return result;
}

// Runs in the process that becomes the program, on the caller's memory with
// every signal blocked. The program starts with default signal handling,
// nothing blocked, and only descriptors 0, 1 and 2 (hosts rarely mark every
// descriptor close-on-exec), each of them open: /dev/null stands in for one
// the host has closed, so that the program's first file of its own cannot
// become its standard error. The handlers are reset before anything is
// unblocked so that no host handler runs here; the C library refuses its own
// two signals, which exec resets anyway.
int ExecProgram(void *argument)
{
    auto &request = *static_cast<StartRequest *>(argument);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            sigaction(number, &defaults, nullptr);
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);  // the lowest free descriptor: this one
    const Result closed = CloseDescriptorsFromThree();
    if (!closed.Ok()) {
        SetFailure(request, closed);
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(request.argv[0], request.argv, request.envp);
    SetFailure(request, SystemFailure("execvpe"));
    _exit(127);
}

// Runs in the intermediate process: starts the program process and ends at
// once, so the program is left to init and never becomes the host's child.
int StartProgramProcess(void *argument)
{
    auto &request = *static_cast<StartRequest *>(argument);
    if (clone(ExecProgram, request.programStack, CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD,
              argument, &request.programPid, nullptr, &request.programRunning) < 0) {
        SetFailure(request, SystemFailure("clone"));
        __atomic_store_n(&request.programRunning, 0, __ATOMIC_RELEASE);
        syscall(SYS_futex, &request.programRunning, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    _exit(0);
}

// True when orphans of our processes come back to this process: it is a
// child subreaper or process 1 of its PID namespace.
bool OrphansComeBackHere()
{
    int subreaper = 0;
    return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

}  // namespace

Result EnvironmentWithStamp(uint64_t stamp, char (&entry)[requeststamp::kEntrySize], char **&environment)
{
    requeststamp::FormatStampEntry(stamp, entry);
    std::size_t count = 0;
    for (char **variable = environ; variable && *variable; ++variable)
        ++count;
    auto **result = static_cast<char **>(AllocateBlock((count + 2) * sizeof(char *)));
    environment = result;
    if (!result)
        return SystemFailure("malloc", ENOMEM);
    constexpr std::size_t kNameLength = sizeof requeststamp::kVariable - 1;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (std::strncmp(environ[i], requeststamp::kVariable, kNameLength) != 0 || environ[i][kNameLength] != '=')
            result[used++] = environ[i];
    result[used++] = entry;
    result[used] = nullptr;
    return {};
}

// The program must neither copy the host's memory (the host may hold
// gigabytes: fork() would copy its page tables) nor become a child the host
// must reap (we must not wait for it, nor touch the host's SIGCHLD handling,
// nor leave a thread behind in a library that may be unloaded). So an
// intermediate process shares the caller's memory (CLONE_VM) on a small
// stack of its own, starts the program process (also CLONE_VM, on a second
// stack) and exits at once; the program process is reparented to init (or
// to a subreaper above the host), resets its signals and descriptors and
// execs.
//
// The caller sleeps until the kernel clears the program's running flag at
// its exec (or its end): the one wake-up a bare posix_spawn has too. With
// posix_spawn inside a vfork-style intermediate instead, the intermediate
// itself only woke at the program's exec and had to run again (free its
// spawn stack, exit) before the caller could go on; it often queued for the
// CPU behind the freshly started program, about 1 ms on a small machine.
// Here the intermediate ends right after making the program process, while
// that one is still getting ready, and is reaped without waiting.
//
// The intermediate has no exit signal: the host gets no SIGCHLD from it, a
// host reaping "any child" cannot take it, and a host ignoring SIGCHLD
// does not make the kernel reap it before we do.
//
// Where orphans come back to the host (a subreaper, or process 1 of a PID
// namespace such as a container's main process) the program would end as
// the host's child all the same, one the host may never reap. There the
// caller starts the program as its own child and keeps its pidfd, and the
// plug-in reaps it once it has ended, at a later call (startedprograms.h).
// The host is told when it ends (SIGCHLD): exec makes SIGCHLD the exit
// signal of every program, and only a process of ours that outlived the
// call could stand between the host and the program. A host that reaps it
// first is no harm: a pidfd never names another process.
Result StartDetached(char *const argv[], char *const envp[])
{
    if (!argv || !argv[0] || !envp)
        return SystemFailure("execvpe", EINVAL);

    constexpr std::size_t kIntermediateStackSize = 16 * 1024;
    constexpr std::size_t kStackSize = kIntermediateStackSize + 64 * 1024;
    void *stacks = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED)
        return SystemFailure("mmap");
#if defined(__SANITIZE_ADDRESS__)
    // The processes exec or exit without leaving their frames, so their
    // scope marks stay in the shared shadow; a later call that gets the same
    // addresses back would trip over them.
    __asan_unpoison_memory_region(stacks, kStackSize);
#endif
    StartRequest request{argv, envp, static_cast<char *>(stacks) + kStackSize};
    const bool ownChild = OrphansComeBackHere();

    // The processes run on the caller's memory and thread-local data: no host
    // signal handler may run in them, and a cancellation must not unwind this
    // frame while they use it.
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);

    int pidfd = -1;
    pid_t started;
    if (ownChild) {
        request.programPid = 1;  // no intermediate to watch
        started = clone(ExecProgram, request.programStack, CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID, &request,
                        &pidfd, nullptr, &request.programRunning);
    } else {
        started = clone(StartProgramProcess, static_cast<char *>(stacks) + kIntermediateStackSize,
                        CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID, &request, &pidfd, nullptr,
                        &request.intermediateRunning);
    }
    if (started < 0) {
        request.failure = SystemFailure("clone");
    } else {
        // Until the flag is cleared the stacks and `request` are in use. The
        // processes write errno too, so the wait's own result is not looked
        // at. An intermediate that ended without making the program (only
        // SIGKILL can do that) must not leave us waiting.
        for (pid_t running; (running = __atomic_load_n(&request.programRunning, __ATOMIC_ACQUIRE)) != 0;) {
            if (__atomic_load_n(&request.intermediateRunning, __ATOMIC_ACQUIRE) == 0 &&
                __atomic_load_n(&request.programPid, __ATOMIC_ACQUIRE) == 0) {
                request.failure = SystemFailure("clone", ECHILD);
                break;
            }
            timespec patience{0, 100'000'000};
            syscall(SYS_futex, &request.programRunning, FUTEX_WAIT, running, &patience, nullptr, 0);
        }
        // The intermediate has ended or is about to; a program that failed
        // to exec has too. Either is reaped here, through its pidfd.
        if (!ownChild || !request.failure.Ok()) {
            siginfo_t info;
            while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL) < 0 &&
                   errno == EINTR) {
            }
            close(pidfd);
        } else {
            // Kept only to be reaped later: a program that could not be kept
            // (memory exhausted) has started all the same.
            (void)KeepStartedProgram(pidfd);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setcancelstate(cancelState, nullptr);
    munmap(stacks, kStackSize);
    return request.failure;
}

}  // namespace quillet
