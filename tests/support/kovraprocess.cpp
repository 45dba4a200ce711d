/*
 * Starts a program as a child process with a filtered environment, its standard output and error
 * in fresh /tmp files, and optionally as the user nobody from a world-readable copy. A
 * close-on-exec pipe tells the constructor whether execve was reached or which earlier step
 * failed. Finish then polls for the end, reading a PtyLine meanwhile or sleeping, kills the child
 * after a limit, and reads both files back. NextOutputLine reads standard output incrementally
 * while the child still runs. Release kills, reaps and unlinks whatever the object still owns, and
 * is shared by the destructor, move assignment and every failed start.
 */
#include "kovraprocess.h"

#include "requeststamp.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace kovra::test {
namespace {

// The uid and gid the child switches to when running as nobody.
constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string &path)
{
    // A missing or unreadable file yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh file in /tmp for one standard stream; -1 if none can be made.
int MakeOutputFile(const char *kind, std::string &path)
{
    std::string pattern = std::string("/tmp/kovra-") + kind + "-XXXXXX";
    // mkostemp rewrites the XXXXXX in `pattern` in place. O_CLOEXEC keeps the descriptor out of
    // the program except where the child dup2s it onto 1 or 2, since dup2 clears close-on-exec on
    // the new descriptor.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    path = fd >= 0 ? pattern : std::string();
    return fd;
}

// What a child that could not become the program reports through its pipe.
struct StartFailure {
    int step;  // index into kStartSteps
    int error;
};
constexpr const char *kStartSteps[] = {"dup2", "setgroups", "setgid", "setuid", "execve"};

bool HasEnded(int pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so Wait or Release can still reap it and read its status.
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

KovraProcess::KovraProcess(const RunSpec &spec, const std::string &configHome)
{
    std::string program = spec.program.empty() ? std::string(KOVRA_BINARY) : spec.program;
    // Switching users needs root; for any other caller the program runs as the test's own user,
    // from its built path.
    const bool asNobody = spec.asNobody && ::getuid() == 0;
    if (asNobody) {
        copy_ = std::make_unique<ReachableCopy>(program);
        // An empty copy path means ReachableCopy failed, and its Error() becomes the start error.
        if (copy_->Path().empty()) {
            startError_ = copy_->Error();
            return;
        }
        program = copy_->Path();
    }
    // The copy comes first: a request stamp is taken right before the start.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string var = *e;
        // With no '=', find gives npos and the whole entry is taken as the name.
        const std::string name = var.substr(0, var.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" || name == "XDG_RUNTIME_DIR"
            || name == requeststamp::kVariable)
            continue;
        // These two are replaced by `configHome` below, so the inherited values are dropped.
        if (!configHome.empty() && (name == "XDG_CONFIG_HOME" || name == "HOME"))
            continue;
        env.push_back(var);
    }
    if (!configHome.empty()) {
        env.push_back("XDG_CONFIG_HOME=" + configHome);
        env.push_back("HOME=" + configHome);
    }
    env.insert(env.end(), spec.env.begin(), spec.env.end());
    if (spec.stampAtStart)
        env.push_back(RequestStamp(requeststamp::MonotonicNow()));
    std::vector<char *> envp, argv;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // argv needs non-const char pointers, so the const args are copied into strings that outlive
    // the exec.
    std::vector<std::string> copies = spec.args;
    argv.push_back(program.data());
    for (auto &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Both files are made even when standard error goes elsewhere, so Wait always has two paths to
    // read.
    const int outFd = MakeOutputFile("out", outPath_), errFd = MakeOutputFile("err", errPath_);
    if (outFd < 0 || errFd < 0) {
        startError_ = std::string("mkostemp /tmp/kovra-*: ") + std::strerror(errno);
        if (outFd >= 0)
            ::close(outFd);
        Release();
        return;
    }
    // The child reports a failed step here; a successful execve closes it empty.
    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) < 0) {
        startError_ = std::string("pipe2: ") + std::strerror(errno);
        ::close(outFd);
        ::close(errFd);
        Release();
        return;
    }
    // Only async-signal-safe calls between fork and exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto fail = [&](int step) {
            const StartFailure failure{step, errno};
            [[maybe_unused]] const ssize_t n = ::write(failurePipe[1], &failure, sizeof failure);
            ::_exit(127);
        };
        // kOwnFile (-1) maps to the error file. kClosed (-2) stays negative, so dup2 is skipped
        // and descriptor 2 is closed below. A test's descriptor of 0 or more is duplicated onto 2.
        const int errTo = spec.standardError == RunSpec::kOwnFile ? errFd : spec.standardError;
        if (spec.standardClosed) {
            ::close(0);
            ::close(1);
            ::close(2);
        } else if (::dup2(outFd, 1) < 0 || (errTo >= 0 && ::dup2(errTo, 2) < 0)) {
            fail(0);
        } else if (errTo == RunSpec::kClosed) {
            ::close(2);
        }
        // Supplementary groups and the gid must change first; after setuid the child no longer has
        // the privilege to change them.
        if (asNobody) {
            const gid_t group = kNobody;
            if (::setgroups(1, &group) < 0)
                fail(1);
            if (::setgid(kNobody) < 0)
                fail(2);
            if (::setuid(kNobody) < 0)
                fail(3);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(4);
    }
    // errno is saved before the closes below can overwrite it. The parent must close its write
    // end, or the read could never see end of file.
    const int forkError = errno;
    ::close(failurePipe[1]);
    ::close(outFd);
    ::close(errFd);
    if (pid < 0) {
        ::close(failurePipe[0]);
        startError_ = std::string("fork: ") + std::strerror(forkError);
        Release();
        return;
    }
    StartFailure failure{};
    ssize_t n;
    do
        n = ::read(failurePipe[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(failurePipe[0]);
    // A whole record means the child failed a step and exited 127. Zero bytes mean execve closed
    // the pipe on success.
    if (n == ssize_t(sizeof failure)) {
        ::waitpid(pid, nullptr, 0);
        // For example, {3, EPERM} gives "setuid <program> (as nobody): " followed by EPERM's text.
        startError_ = std::string(kStartSteps[failure.step]) + " " + program
                      + (asNobody ? " (as nobody)" : "") + ": " + std::strerror(failure.error);
        Release();
        return;
    }
    pid_ = pid;
}

// Members start default-initialized, so the Release inside the assignment finds nothing to kill or
// unlink.
KovraProcess::KovraProcess(KovraProcess &&other) noexcept
{
    *this = std::move(other);
}

KovraProcess &KovraProcess::operator=(KovraProcess &&other) noexcept
{
    if (this != &other) {
        // This object's own child and files go first, before it takes over the other's.
        Release();
        pid_ = std::exchange(other.pid_, -1);
        startError_ = std::exchange(other.startError_, {});
        copy_ = std::move(other.copy_);
        outPath_ = std::exchange(other.outPath_, {});
        errPath_ = std::exchange(other.errPath_, {});
        pending_ = std::exchange(other.pending_, {});
        outOffset_ = std::exchange(other.outOffset_, 0);
    }
    return *this;
}

KovraProcess::~KovraProcess()
{
    Release();
}

void KovraProcess::Release()
{
    // The child is killed and reaped before the copy is removed, so the program's folder is not
    // deleted under a running process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    for (std::string *path : {&outPath_, &errPath_}) {
        if (!path->empty())
            ::unlink(path->c_str());
        path->clear();
    }
    copy_.reset();
}

RunResult KovraProcess::Finish(PtyLine &line, std::chrono::seconds limit)
{
    return Wait(&line, limit);
}

RunResult KovraProcess::Finish(std::chrono::seconds limit)
{
    return Wait(nullptr, limit);
}

RunResult KovraProcess::Wait(PtyLine *line, std::chrono::seconds limit)
{
    RunResult result;
    result.pid = pid_;
    if (pid_ <= 0) {
        // pid_ is also -1 after a Finish or a move, so a second Finish reports "not started".
        result.err = startError_.empty() ? "not started" : "could not start: " + startError_;
        return result;
    }
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // With a line, ReadFor doubles as the pause and drains the pty while the program runs.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (line)
            line->ReadFor(std::chrono::milliseconds(20));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A hang ends with SIGKILL: exitStatus becomes -1 and signal becomes SIGKILL.
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            result.timedOut = true;
            break;
        }
    }
    // The child is already reaped; -1 keeps Release from killing a pid that may be reused. The
    // files stay until Release unlinks them.
    pid_ = -1;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = ReadFile(outPath_);
    result.err = ReadFile(errPath_);
    return result;
}

std::string KovraProcess::NextOutputLine()
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return text;
        }
        // Ended before the read: what the read finds is all there is.
        const bool ended = pid_ <= 0 || HasEnded(pid_);
        std::ifstream in(outPath_, std::ios::binary);
        in.seekg(outOffset_);
        const std::string more{std::istreambuf_iterator<char>(in), {}};
        // outOffset_ counts bytes already taken from the file, so each pass reads only what was
        // appended since.
        outOffset_ += long(more.size());
        pending_ += more;
        if (pending_.find('\n') != std::string::npos)
            continue;
        // The 10 s deadline counts from entry to this call, not from the process start.
        if (ended || Clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RunResult RunKovra(const RunSpec &spec, const std::string &configHome, PtyLine &line)
{
    KovraProcess process(spec, configHome);
    RunResult result = process.Finish(line);
    line.ReadFor(std::chrono::milliseconds(100));  // anything still on its way
    return result;
}

namespace {

constexpr char kLogLinePrefix[] = "kovra: request=";

// A trailing newline adds no empty last line, a final line without one is kept, and "a\n\nb" gives
// "a", "", "b".
std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

// rfind(prefix, 0) == 0 is a prefix test. Lines starting "kovra: " are kept unless they start with
// the log line's prefix.
std::vector<std::string> MessageLines(const std::string &err)
{
    std::vector<std::string> found;
    for (const std::string &line : LinesOf(err))
        if (line.rfind("kovra: ", 0) == 0 && line.rfind(kLogLinePrefix, 0) != 0)
            found.push_back(line);
    return found;
}

std::string LogLineOnStderr(const std::string &err)
{
    for (const std::string &line : LinesOf(err))
        if (line.rfind(kLogLinePrefix, 0) == 0)
            return line;
    return {};
}

std::string RequestStamp(std::uint64_t stamp)
{
    char entry[requeststamp::kEntrySize];
    requeststamp::FormatStampEntry(stamp, entry);
    // The string takes the buffer's characters up to its first zero byte.
    return entry;
}

std::string WhyNobodyCannotRun()
{
    // A caller that is not root runs as itself, so there is nothing to check.
    if (::getuid() != 0)
        return {};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0)
        return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const gid_t group = kNobody;
        int step = 0;
        // The comma expressions raise `step` before each later call, so step is 0, 1 or 2 for
        // setgroups, setgid or setuid. Adding 1 maps it to that entry of kStartSteps, e.g. a
        // failed setgid gives step 1 and index 2.
        if (::setgroups(1, &group) < 0 || (++step, ::setgid(kNobody) < 0) || (++step, ::setuid(kNobody) < 0)) {
            const StartFailure failure{step + 1, errno};
            (void)!::write(report[1], &failure, sizeof failure);
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    StartFailure failure{};
    // End of file, with no record, means the child switched users and exited 0.
    const bool failed = child > 0 && ::read(report[0], &failure, sizeof failure) == sizeof failure;
    ::close(report[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    if (child < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (!failed)
        return {};
    return std::string("root cannot become nobody here: ") + kStartSteps[failure.step] + ": " +
           std::strerror(failure.error);
}

}  // namespace kovra::test
