#include "serialport.h"

#include "linecounters.h"
#include "termiossettings.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kovra {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whole seconds: the messages name them.
constexpr std::chrono::seconds kOpenWait = 5s;   // how long Open waits for a held port
constexpr auto kOpenRetry = 50ms;
constexpr std::chrono::seconds kWriteStall = 2s;  // no byte taken or sent for this long: Write fails
constexpr int kCounterPollMs = 50;      // line-error and modem-line counters
constexpr int kCloseDrainMs = 1000;
constexpr auto kShiftOutWait = 100ms;   // a 16-byte FIFO takes 17 ms at 9600 baud

QString Describe(const QString &call, const QString &device, int port, int err,
                 const QString &hint = {})
{
    QString text = QStringLiteral("%1 %2 (port %3): %4")
                       .arg(call, device).arg(port).arg(QString::fromLocal8Bit(std::strerror(err)));
    if (!hint.isEmpty())
        text += QStringLiteral("; ") + hint;
    return text;
}

// How a failing open() is reported: a missing device is "no port", a device
// the user may not use says so, anything else is an I/O failure.
int OpenFailureNumber(int err)
{
    switch (err) {
    case ENOENT: case ENODEV: case ENXIO: case EIO: case ENOTDIR: case EISDIR:
        return kNoPort;
    case EACCES: case EPERM: case EROFS:
        return kPermissionDenied;
    case EBUSY:
        return kPortInUse;
    default:
        return kSerialIoError;
    }
}

// Errors of an open tty whose device has gone: a hung-up line answers EIO,
// a removed USB adapter also ENODEV or ENXIO.
bool DeviceGone(int err)
{
    return err == EIO || err == ENODEV || err == ENXIO;
}

const QString kGoneHint = QStringLiteral("the device was disconnected");

// Unix98 pseudo-terminal slaves (majors 136..143). Their exclusive mode
// outlives a killed holder for as long as the other side keeps the line
// open, so on them the flock alone keeps runs apart.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// Bytes the kernel still holds for the line; 0 or errno.
int QueuedBytes(int fd, int &queued)
{
    return ::ioctl(fd, TIOCOUTQ, &queued) < 0 ? errno : 0;
}

// Whether the UART's FIFO and shift register have emptied too. Drivers that
// cannot tell refuse the ioctl; a USB adapter's may answer from status it is
// never sent, so this is only ever waited for briefly.
bool TransmitterEmpty(int fd)
{
    unsigned int lsr = 0;
    return ::ioctl(fd, TIOCSERGETLSR, &lsr) < 0 || (lsr & TIOCSER_TEMT);
}

}  // namespace

struct SerialPort::Private {
    QString portDevice = QStringLiteral("/dev/ttyS0");  // named by portNumber
    std::function<void()> busyNotice;
    qint16 portNumber = 1;
    LineSettings line;
    FlowControl flow = FlowControl::None;
    quint16 readSize = 0;
    int interruptFd = -1;

    int fd = -1;
    QString device;  // of the open port
    quint64 generation = 0;  // counts opens, so handlers notice a close/reopen
    QSocketNotifier *notifier = nullptr;
    QTimer *counterTimer = nullptr;
    serial_icounter_struct counters{};
    bool inReceiveEvent = false;
    bool readSinceEvent = false;
    bool disconnectRaised = false;

    Outcome Failure(int number, const QString &call, int err, const QString &hint = {}) const
    {
        return {number, Describe(call, device, portNumber, err, hint), err};
    }
    // A failing call on the open port: kPortDisconnected when the device
    // has gone, kSerialIoError otherwise.
    Outcome IoFailure(const QString &call, int err, const QString &hint = {}) const
    {
        if (DeviceGone(err))
            return Failure(kPortDisconnected, call, err,
                           hint.isEmpty() ? kGoneHint : kGoneHint + QStringLiteral("; ") + hint);
        return Failure(kSerialIoError, call, err, hint);
    }
    Outcome NotOpen(const char *what) const
    {
        return {kPortNotOpen, QStringLiteral("%1: port %2 is not open").arg(QLatin1String(what)).arg(portNumber), 0};
    }
};

SerialPort::SerialPort(QObject *parent) : QObject(parent), d_(std::make_unique<Private>())
{
    d_->counterTimer = new QTimer(this);
    d_->counterTimer->setInterval(kCounterPollMs);
    connect(d_->counterTimer, &QTimer::timeout, this, [this] {
        const quint64 generation = d_->generation;
        serial_icounter_struct now{};
        if (::ioctl(d_->fd, TIOCGICOUNT, &now) < 0) {
            const int err = errno;
            d_->counterTimer->stop();
            if (DeviceGone(err))
                RaiseDisconnected(QStringLiteral("ioctl TIOCGICOUNT"), err);
            return;
        }
        const serial_icounter_struct before = d_->counters;
        d_->counters = now;  // before emitting: a handler may run a nested event loop
        QPointer<SerialPort> self(this);
        for (const qint16 code : LineEvents(before, now)) {
            emit SerialEvent(code);
            if (!self || d_->fd < 0 || d_->generation != generation)
                return;
        }
    });
}

SerialPort::~SerialPort()
{
    (void)Close();
}

void SerialPort::SetInterruptFd(int fd)
{
    d_->interruptFd = fd;
}

void SerialPort::SetBusyNotice(std::function<void()> notice)
{
    d_->busyNotice = std::move(notice);
}

QString SerialPort::DevicePath() const
{
    return d_->portDevice;
}

Outcome SerialPort::SetPortNumber(qint16 number, const QString &device)
{
    if (d_->fd >= 0)
        return {kPortOpen, QStringLiteral("cannot change the port number to %1 while port %2 is open")
                               .arg(number).arg(d_->portNumber), 0};
    d_->portNumber = number;
    d_->portDevice = device;
    return Outcome::Success();
}

Outcome SerialPort::SetLineSettings(const QString &settings)
{
    return ParseLineSettings(settings, d_->line);
}

Outcome SerialPort::SetReadSize(quint16 count)
{
    d_->readSize = count;
    return Outcome::Success();
}

Outcome SerialPort::SetFlowControl(FlowControl flow)
{
    d_->flow = flow;
    return Outcome::Success();
}

bool SerialPort::IsOpen() const
{
    return d_->fd >= 0;
}

Outcome SerialPort::Open()
{
    if (d_->fd >= 0)
        return {kPortOpen, QStringLiteral("port %1 is already open").arg(d_->portNumber), 0};
    d_->device = DevicePath();
    if (d_->device.isEmpty())
        return {kNoPort, QStringLiteral("port %1 names no serial port").arg(d_->portNumber), 0};

    int fd = -1;
    if (Outcome opened = OpenExclusively(fd); !opened.Ok())
        return opened;
    if (Outcome applied = ApplyAndVerify(fd); !applied.Ok()) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return applied;
    }
    // The descriptor stays non-blocking: Write waits with poll and a bound,
    // so a box that holds XOFF cannot stop the program for good.
    d_->fd = fd;
    ++d_->generation;
    d_->disconnectRaised = false;
    StartWatching();
    return Outcome::Success();
}

// Opens the device as a terminal and takes its flock, waiting up to 5 s
// while another process holds it (its TIOCEXCL or its flock).
Outcome SerialPort::OpenExclusively(int &fd)
{
    const QByteArray path = QFile::encodeName(d_->device);
    const auto deadline = Clock::now() + kOpenWait;
    const QString inUse = QStringLiteral("the port is in use by another program");
    bool noticed = false;
    for (;;) {
        Outcome busy;
        // O_NONBLOCK so that open does not wait for a modem's carrier.
        fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            const int number = OpenFailureNumber(err);
            if (number == kPermissionDenied)
                return d_->Failure(number, QStringLiteral("open"), err,
                                  QStringLiteral("the user needs read and write access to the device "
                                                 "(on Debian: membership of the dialout group)"));
            if (number != kPortInUse)  // EBUSY: TIOCEXCL of another process; wait for it
                return d_->Failure(number, QStringLiteral("open"), err);
            busy = d_->Failure(kPortInUse, QStringLiteral("open"), err, inUse);
        } else {
            if (!::isatty(fd)) {
                const int err = errno;
                ::close(fd);
                return d_->Failure(kNoPort, QStringLiteral("isatty"), err,
                                  QStringLiteral("not a serial device"));
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                return Outcome::Success();
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK && err != EINTR)
                return d_->Failure(kSerialIoError, QStringLiteral("flock"), err);
            busy = d_->Failure(kPortInUse, QStringLiteral("flock"), err, inUse);
        }
        if (Clock::now() >= deadline) {
            busy.text += QStringLiteral(" (waited %1 s)").arg(kOpenWait.count());
            return busy;
        }
        if (!noticed && d_->busyNotice)
            d_->busyNotice();
        noticed = true;
        // A signal cuts the pause short (nanosleep is never restarted), and
        // its handler has made the interrupt descriptor readable by then.
        const timespec pause{0, std::chrono::nanoseconds(kOpenRetry).count()};
        ::nanosleep(&pause, nullptr);
        pollfd interrupt{d_->interruptFd, POLLIN, 0};
        if (d_->interruptFd >= 0 && ::poll(&interrupt, 1, 0) > 0)
            return {kEndedBySignal, QStringLiteral("open %1 (port %2): interrupted while waiting for the port")
                                        .arg(d_->device).arg(d_->portNumber), EINTR};
    }
}

// Makes the port exclusive, applies the line settings once and reads them
// back: a device that does not keep them is refused.
Outcome SerialPort::ApplyAndVerify(int fd)
{
    // Root ignores TIOCEXCL; the flock taken on opening keeps root processes apart.
    if (!IsPseudoTerminal(fd) && ::ioctl(fd, TIOCEXCL) < 0)
        return d_->Failure(kSerialIoError, QStringLiteral("ioctl TIOCEXCL"), errno);
    const termios wanted = MakeTermios(d_->line, d_->flow);
    if (::tcsetattr(fd, TCSANOW, &wanted) < 0)
        return d_->Failure(kSerialIoError, QStringLiteral("tcsetattr"), errno);
    termios got{};
    if (::tcgetattr(fd, &got) < 0)
        return d_->Failure(kSerialIoError, QStringLiteral("tcgetattr"), errno);
    const QString difference = TermiosDifference(wanted, got);
    if (!difference.isEmpty())
        return d_->Failure(kSettingsNotApplied, QStringLiteral("tcgetattr"), 0,
                          QStringLiteral("the device did not keep the line settings: ") + difference);
    return Outcome::Success();
}

// Received data through a notifier; line errors and modem-line changes by
// polling the interrupt counters, where the device has them.
void SerialPort::StartWatching()
{
    d_->notifier = new QSocketNotifier(d_->fd, QSocketNotifier::Read, this);
    connect(d_->notifier, &QSocketNotifier::activated, this, [this] {
        // Level-triggered: stay quiet until someone has read, so that data
        // nobody reads does not raise events in a busy loop.
        QPointer<QSocketNotifier> notifier(d_->notifier);
        notifier->setEnabled(false);
        // A hung-up line (a USB adapter pulled, the other end of a
        // pseudo-terminal gone) polls readable for good: say so once, and
        // stay quiet.
        pollfd pfd{d_->fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return RaiseDisconnected(QStringLiteral("poll"), 0);
        int waiting = 0;
        if (::ioctl(d_->fd, FIONREAD, &waiting) < 0) {
            if (DeviceGone(errno))
                RaiseDisconnected(QStringLiteral("ioctl FIONREAD"), errno);
            return;
        }
        if (waiting == 0)
            return;
        d_->readSinceEvent = false;
        d_->inReceiveEvent = true;
        QPointer<SerialPort> self(this);
        emit SerialEvent(kEventReceive);
        if (!self)
            return;
        d_->inReceiveEvent = false;
        if (notifier && notifier == d_->notifier && d_->readSinceEvent)
            notifier->setEnabled(true);
    });
    // Real UARTs and USB adapters count line errors and modem-line changes;
    // a pseudo-terminal refuses TIOCGICOUNT, and then there is nothing to poll.
    if (::ioctl(d_->fd, TIOCGICOUNT, &d_->counters) == 0)
        d_->counterTimer->start();
}

Outcome SerialPort::Close()
{
    if (d_->fd < 0)
        return Outcome::Success();
    d_->counterTimer->stop();
    // Close may run inside the notifier's own signal (a handler reacting to
    // received data), so it is not deleted on the spot.
    d_->notifier->setEnabled(false);
    d_->notifier->deleteLater();
    d_->notifier = nullptr;
    d_->inReceiveEvent = false;

    // The kernel waits up to 30 s on close for queued output; a box holding
    // XOFF must not keep us that long.
    if (!Drain(kCloseDrainMs).Ok())
        ::tcflush(d_->fd, TCOFLUSH);
    ::ioctl(d_->fd, TIOCNXCL);  // the tty may outlive us (a pty whose slave stays open)
    const int fd = d_->fd;
    d_->fd = -1;
    if (::close(fd) < 0 && errno != EINTR)
        return d_->Failure(kSerialIoError, QStringLiteral("close"), errno);
    return Outcome::Success();
}

Outcome SerialPort::Write(const QByteArray &bytes)
{
    if (d_->fd < 0)
        return d_->NotOpen("write");
    const char *next = bytes.constData();
    qsizetype left = bytes.size();
    // Progress is a byte taken by write or a byte leaving the kernel's queue:
    // a UART stopped by XOFF takes bytes into its buffer and sends none.
    auto lastProgress = Clock::now();
    int queuedBefore = INT_MAX;
    const auto progress = [&] {
        return QStringLiteral("%1 of %2 bytes taken, %3 still queued")
            .arg(bytes.size() - left).arg(bytes.size()).arg(queuedBefore == INT_MAX ? 0 : queuedBefore);
    };
    for (;;) {
        while (left > 0) {
            const ssize_t n = ::write(d_->fd, next, size_t(left));
            if (n > 0) {
                next += n;
                left -= n;
                lastProgress = Clock::now();
                continue;
            }
            const int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR)
                continue;
            if (err != EAGAIN)
                return d_->IoFailure(QStringLiteral("write"), err, progress());
            break;
        }
        int queued = 0;
        if (const int err = QueuedBytes(d_->fd, queued))
            return d_->IoFailure(QStringLiteral("ioctl TIOCOUTQ"), err, progress());
        if (left == 0 && queued == 0)
            return Outcome::Success();
        if (queued < queuedBefore)
            lastProgress = Clock::now();
        queuedBefore = queued;
        if (Clock::now() - lastProgress >= kWriteStall)
            return d_->Failure(kSerialIoError, QStringLiteral("write"), ETIMEDOUT,
                              QStringLiteral("the box held the line: no byte left for %1 s (XOFF?); ")
                                      .arg(kWriteStall.count())
                                  + progress());
        // A tty stopped by XOFF still polls writable, and a queue draining
        // raises nothing: look again shortly.
        pollfd pfd{d_->fd, POLLOUT, 0};
        if (::poll(&pfd, left > 0 ? 1 : 0, 2) < 0 && errno != EINTR)
            return d_->Failure(kSerialIoError, QStringLiteral("poll"), errno, progress());
    }
}

Outcome SerialPort::WaitingCount(qint16 &count)
{
    if (d_->fd < 0)
        return d_->NotOpen("waiting count");
    int waiting = 0;
    if (::ioctl(d_->fd, FIONREAD, &waiting) < 0)
        return d_->IoFailure(QStringLiteral("ioctl FIONREAD"), errno);
    count = qint16(qBound(0, waiting, 32767));
    return Outcome::Success();
}

Outcome SerialPort::ReadWaiting(QByteArray &data)
{
    if (d_->fd < 0)
        return d_->NotOpen("read");
    data.clear();
    // What is waiting now, not what keeps arriving: a box that floods the
    // line must not hold the caller here.
    int waiting = 0;
    if (::ioctl(d_->fd, FIONREAD, &waiting) < 0)
        return d_->IoFailure(QStringLiteral("ioctl FIONREAD"), errno);
    const qsizetype limit = qMin<qsizetype>(d_->readSize ? qsizetype(d_->readSize) : qsizetype(INT_MAX),
                                            qMax(waiting, 1));
    char buffer[4096];
    while (data.size() < limit) {
        const size_t want = size_t(qMin<qsizetype>(sizeof buffer, limit - data.size()));
        const ssize_t n = ::read(d_->fd, buffer, want);
        if (n > 0) {
            data.append(buffer, n);
            continue;
        }
        if (n == 0 || errno == EAGAIN)
            break;
        if (errno == EINTR)
            continue;
        return d_->IoFailure(QStringLiteral("read"), errno);
    }
    d_->readSinceEvent = true;
    if (!d_->inReceiveEvent && d_->notifier)
        d_->notifier->setEnabled(true);
    return Outcome::Success();
}

Outcome SerialPort::SendThreshold(qint16 &threshold)
{
    threshold = 0;
    return Outcome::Success();
}

Outcome SerialPort::Drain(int timeoutMs)
{
    if (d_->fd < 0)
        return d_->NotOpen("drain");
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(0, timeoutMs));
    for (;;) {
        int queued = 0;
        if (const int err = QueuedBytes(d_->fd, queued))
            return d_->IoFailure(QStringLiteral("ioctl TIOCOUTQ"), err);
        if (queued == 0)
            break;
        if (Clock::now() >= deadline)
            return {kDrainTimeout,
                    QStringLiteral("drain %1 (port %2): %3 bytes still queued after %4 ms (held by XOFF?)")
                        .arg(d_->device).arg(d_->portNumber).arg(queued).arg(timeoutMs),
                    ETIMEDOUT};
        std::this_thread::sleep_for(2ms);
    }
    // What the kernel handed to the UART leaves it even under XOFF.
    const auto shiftedOut = std::min(deadline, Clock::now() + kShiftOutWait);
    while (!TransmitterEmpty(d_->fd) && Clock::now() < shiftedOut)
        std::this_thread::sleep_for(1ms);
    return Outcome::Success();
}

void SerialPort::RaiseDisconnected(const QString &call, int err)
{
    if (d_->fd < 0 || d_->disconnectRaised)
        return;
    d_->disconnectRaised = true;
    d_->counterTimer->stop();
    if (d_->notifier)
        d_->notifier->setEnabled(false);
    Outcome why = err ? d_->IoFailure(call, err)
                      : Outcome{kPortDisconnected,
                                QStringLiteral("%1 %2 (port %3): the line hung up; %4")
                                    .arg(call, d_->device).arg(d_->portNumber).arg(kGoneHint),
                                0};
    emit Disconnected(why);
}

}  // namespace kovra
