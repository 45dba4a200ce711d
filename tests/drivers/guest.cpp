/*
 * Runs a QEMU guest for tests and talks to it over three Unix sockets: a control serial line
 * carrying a line protocol of "@@" markers, a telnet-mode UART and a USB serial port. Each Box
 * owns one connected socket and a reader thread that appends incoming bytes to a mutex-guarded
 * buffer; callers wait with WaitFor and drain with Take. Guest::Boot forks QEMU, connects all
 * three sockets and waits for the guest's ready line. Run then exchanges single commands over the
 * control line, and PowerOff (also called by the destructor) stops QEMU and removes the sockets.
 */
#include "guest.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace drivers {
namespace {

using Clock = std::chrono::steady_clock;

// QEMU creates its server sockets only after it starts, so this retries every 50 ms until the
// deadline, using a new socket for each try; on timeout the error names the last connect failure.
int ConnectUnix(const std::string &path, std::chrono::milliseconds wait, std::string &error)
{
    const auto deadline = Clock::now() + wait;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL in sun_path, so a path of exactly sizeof
    // sun_path bytes is refused too.
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::strcpy(address.sun_path, path.c_str());
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        // errno is saved before close, which could overwrite it.
        const int err = errno;
        ::close(fd);
        if (Clock::now() >= deadline) {
            error = "connect " + path + ": " + std::strerror(err);
            return -1;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Loops until every byte is sent, retrying on EINTR; MSG_NOSIGNAL makes a closed peer return false
// instead of raising SIGPIPE.
bool WriteAll(int fd, const void *data, std::size_t size)
{
    const char *next = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, next, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

Box::Box(std::string socketPath, bool telnet) : path_(std::move(socketPath)), telnet_(telnet) {}

Box::~Box()
{
    Disconnect();
}

bool Box::Connect(std::chrono::milliseconds wait, std::string &error)
{
    // Joins any earlier reader before the descriptor is replaced; the new thread gets its
    // descriptor by value.
    Disconnect();
    fd_ = ConnectUnix(path_, wait, error);
    if (fd_ < 0)
        return false;
    reader_ = std::thread([this, fd = fd_] { ReadLoop(fd); });
    return true;
}

void Box::Disconnect()
{
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
    fd_ = -1;
}

void Box::ReadLoop(int fd)
{
    // In telnet mode the far end opens with option negotiation (IAC
    // command option); after that its data comes through as sent.
    bool negotiating = telnet_;
    Bytes head;
    for (;;) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        Bytes data(buffer, buffer + n);
        if (negotiating) {
            head.insert(head.end(), data.begin(), data.end());
            std::size_t at = 0;
            // Skips whole three-byte sequences that start with 0xff. Example: ff fb 01 ff fd 03 41
            // gives at = 6 and leaves data 41; ff fb alone stops at 0 and waits for more.
            while (at < head.size() && head[at] == 0xff && at + 3 <= head.size())
                at += 3;
            if (at < head.size() && head[at] == 0xff)
                continue;  // an unfinished option; wait for the rest
            data.assign(head.begin() + std::ptrdiff_t(at), head.end());
            head.clear();
            // The chunk held only options, so negotiation is still going on; once real data
            // arrives, later bytes are no longer examined.
            if (data.empty())
                continue;
            negotiating = false;
        }
        // Bytes are appended under the mutex and every waiter is woken.
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
        arrived_.notify_all();
    }
}

bool Box::WaitFor(std::size_t count, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // count is the total buffered since the last Take, not the number of new bytes; false means
    // the wait ran out.
    return arrived_.wait_for(lock, wait, [&] { return received_.size() >= count; });
}

Bytes Box::Take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
}

bool Box::Send(const Bytes &bytes)
{
    // In telnet mode {0x41, 0xff} goes out as {0x41, 0xff, 0xff}; nothing is sent when not
    // connected.
    Bytes out;
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (telnet_ && b == 0xff)
            out.push_back(b);  // a data byte 0xff is doubled in telnet mode
    }
    return fd_ >= 0 && WriteAll(fd_, out.data(), out.size());
}

bool Box::SendBreak()
{
    const std::uint8_t iacBreak[] = {0xff, 0xf3};
    // Sends IAC BRK, and only on a connected telnet-mode box; otherwise it returns false.
    return telnet_ && fd_ >= 0 && WriteAll(fd_, iacBreak, sizeof iacBreak);
}

Guest::~Guest()
{
    // PowerOff runs first, then deleting each Box disconnects it and joins its reader.
    PowerOff();
    delete uart;
    delete usb;
}

bool Guest::Boot(const std::string &kernel, const std::string &initramfs, const std::string &dir,
                 std::string &error)
{
    // Socket paths must be short; a build tree's may not be.
    char sockets[] = "/tmp/kovra-guest.XXXXXX";
    if (!::mkdtemp(sockets)) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    socketDir_ = sockets;
    const std::string control = socketDir_ + "/control";
    const std::string uartPath = socketDir_ + "/uart";
    const std::string usbPath = socketDir_ + "/usb";
    logPath_ = dir + "/qemu.log";

    // TCG: the guest must boot where no KVM is offered, and where /dev/kvm
    // is there but unusable.
    std::vector<std::string> args = {
        "qemu-system-x86_64", "-M", "pc", "-accel", "tcg", "-m", "512", "-smp", "1",
        "-display", "none", "-monitor", "none", "-no-reboot", "-nodefaults",
        "-kernel", kernel, "-initrd", initramfs,
        "-append", "console=ttyS0 quiet loglevel=1 panic=-1",
        "-chardev", "socket,id=control,path=" + control + ",server=on,wait=off",
        "-serial", "chardev:control",
        "-chardev", "socket,id=uart,path=" + uartPath + ",server=on,wait=off,telnet=on",
        "-device", "isa-serial,chardev=uart",
        "-chardev", "socket,id=usb,path=" + usbPath + ",server=on,wait=off",
        "-device", "qemu-xhci", "-device", "usb-serial,chardev=usb",
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
    };
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The log is opened before the fork so that the child's stdout and stderr go to it.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    qemu_ = ::fork();
    if (qemu_ == 0) {
        // QEMU must not outlive the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails; exit status 127 lets the parent's check below see an
        // early exit.
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (log >= 0)
        ::close(log);
    if (qemu_ < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    int status = 0;
    // A short pause, then a non-blocking wait catches a QEMU that exited at once, such as a
    // missing binary.
    std::this_thread::sleep_for(100ms);
    if (::waitpid(qemu_, &status, WNOHANG) == qemu_) {
        qemu_ = -1;
        error = "qemu-system-x86_64 did not start (scripts/setup installs qemu-system-x86); its output is in "
                + logPath_;
        return false;
    }

    control_ = ConnectUnix(control, 30s, error);
    uart = new Box(uartPath, true);
    usb = new Box(usbPath, false);
    if (control_ < 0 || !uart->Connect(30s, error) || !usb->Connect(30s, error)) {
        error += " (qemu's output is in " + logPath_ + ")";
        return false;
    }
    const auto deadline = Clock::now() + 180s;
    std::string line;
    // Control-line lines other than the two markers are skipped. "@@ready " is eight characters,
    // so bootInfo is what follows it; "@@fail " is seven.
    while (ReadLine(line, deadline)) {
        if (line.rfind("@@ready", 0) == 0) {
            bootInfo = line.substr(8);
            return true;
        }
        if (line.rfind("@@fail", 0) == 0) {
            error = "the guest could not set itself up: " + line.substr(7);
            return false;
        }
    }
    error = "the guest did not come up within 180 s (qemu's output is in " + logPath_ + ")";
    return false;
}

// Returns a buffered complete line first, without its trailing \r; otherwise polls for the time
// left. It returns false on timeout, poll error or EOF, and any partial line stays in pending_ for
// the next call.
bool Guest::ReadLine(std::string &line, Clock::time_point deadline)
{
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return false;
        pollfd pfd{control_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, std::size_t(n));
    }
}

RunResult Guest::Run(const std::string &command, std::chrono::seconds wait)
{
    RunResult result;
    // Each command is one line on the control socket, so an embedded newline would split it into
    // several.
    if (control_ < 0 || command.find('\n') != std::string::npos) {
        result.output = "no guest, or a command of several lines";
        return result;
    }
    const std::string line = command + "\n";
    if (!WriteAll(control_, line.data(), line.size())) {
        result.output = "the guest's control line is gone";
        return result;
    }
    const auto deadline = Clock::now() + wait;
    std::string got;
    // The guest answers with "@@o <text>" output lines and a final "@@rc <status>"; a bare "@@o"
    // is an empty output line.
    while (ReadLine(got, deadline)) {
        if (got.rfind("@@o ", 0) == 0) {
            result.output += got.substr(4) + "\n";
        } else if (got == "@@o") {
            result.output += "\n";
        } else if (got.rfind("@@rc ", 0) == 0) {
            result.status = std::atoi(got.c_str() + 5);
            return result;
        } else {
            // Unmarked lines are kept in the output, tagged as console noise.
            result.output += "[guest console] " + got + "\n";
        }
    }
    result.output += "(no answer within the time given)";
    // A command that never answers leaves the line out of step; later
    // commands are not trusted.
    ::close(control_);
    control_ = -1;
    return result;
}

// Can be called more than once: qemu_ and control_ are reset to -1 and socketDir_ is cleared. QEMU
// gets 100 polls of 50 ms, about 5 s, to exit after the power-off request before it is killed.
void Guest::PowerOff()
{
    if (qemu_ > 0 && control_ >= 0) {
        const char off[] = "@@poweroff\n";
        WriteAll(control_, off, sizeof off - 1);
    }
    int status = 0;
    for (int i = 0; qemu_ > 0 && i < 100; ++i) {
        if (::waitpid(qemu_, &status, WNOHANG) == qemu_) {
            qemu_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (qemu_ > 0) {
        ::kill(qemu_, SIGKILL);
        ::waitpid(qemu_, &status, 0);
        qemu_ = -1;
    }
    if (control_ >= 0)
        ::close(control_);
    control_ = -1;
    // An empty socketDir_ means Boot never created the directory, or it has already been removed.
    if (socketDir_.empty())
        return;
    for (const char *name : {"/control", "/uart", "/usb"})
        ::unlink((socketDir_ + name).c_str());
    ::rmdir(socketDir_.c_str());
    socketDir_.clear();
}

}  // namespace drivers
