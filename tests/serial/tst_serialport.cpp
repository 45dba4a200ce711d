// SerialPort against a pseudo-terminal: the test plays the box on the master
// side and opens the slave through a device resolver.
#include "serialport.h"
#include "reachablecopy.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace kovra;
using kovra::test::ReachableCopy;

namespace {

// A fixed frame of bytes used as a realistic payload. The tests only compare it byte for byte
// after it crosses the pseudo-terminal and never interpret it.
const QByteArray kKey5Frame = QByteArray::fromHex(
    "00107000020340c827100310780003034000689610031078000410402205604910" "03");

// Owns the master side of a pseudo-terminal; slave is the device path a SerialPort opens. If
// posix_openpt, grantpt or unlockpt fails, slave stays empty, which bytesLeaveUnchanged checks.
// Copying is deleted because the destructor closes the master, and a copy would close it twice.
struct Pty {
    int master = -1;
    QString slave;

    Pty()
    {
        // O_CLOEXEC keeps the master out of holder processes started with QProcess, so destroying
        // the Pty really closes the last master descriptor. O_NOCTTY stops the test from taking
        // the terminal as its controlling terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = QString::fromLocal8Bit(ptsname(master));
    }
    // Closing the master is the hang-up that masterGoneIsNoHang waits for on the slave side.
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // Reads from the master until `count` bytes came or 10 s passed.
    QByteArray Read(int count) const
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        // The loop polls in 100 ms slices so the 10 s limit is checked even when nothing arrives.
        // On timeout it returns whatever came, and the caller's comparison then fails on the short
        // result. A read error other than EAGAIN or EINTR ends the loop early.
        while (got.size() < count && timer.elapsed() < 10000) {
            pollfd pfd{master, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        return got;
    }
    // True only when the whole buffer went out in a single write call.
    bool Write(const QByteArray &bytes) const
    {
        return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
};

// Every test maps port number 1 to its own pseudo-terminal, so the port's built-in default device
// is never opened here.
void UseDevice(SerialPort &port, const QString &device)
{
    QVERIFY(port.SetPortNumber(1, device).Ok());
}

// Opens `port` on `device` with the program's settings.
Outcome OpenAsKovra(SerialPort &port, const QString &device)
{
    // The settings are applied before Open, and the first refused step's outcome is returned
    // without opening. These are the values lineSettingsReachTheDevice reads back from the master.
    UseDevice(port, device);
    Outcome o = port.SetLineSettings(QStringLiteral("9600,N,8,1"));
    if (!o.Ok())
        return o;
    o = port.SetFlowControl(FlowControl::XonXoff);
    if (!o.Ok())
        return o;
    return port.Open();
}

// The exit status of a child that could not become nobody.
constexpr int kNotNobody = 99;

// Runs `process` as nobody; give it a ReachableCopy of the program.
void AsNobody(QProcess &process)
{
    // The modifier runs in the child after fork and before exec. setgid comes first because it
    // would be refused once the user id is no longer root. Exit code kNotNobody lets callers tell
    // this refusal apart from the holder's own exit codes 0, 1 and 2.
    process.setChildProcessModifier([] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(kNotNobody);
    });
}

}  // namespace

// Each slot creates its own Pty and SerialPort, so no test depends on a device or port state left
// by another.
class tst_SerialPort : public QObject {
    Q_OBJECT
private slots:
    void defaultDeviceNames();
    void bytesLeaveUnchanged();
    void lineSettingsReachTheDevice();
    void openFailures_data();
    void openFailures();
    void permissionDeniedNamesTheGroup();
    void operationsNeedAnOpenPort();
    void openOnlyOnceAndNumberOnlyWhileClosed();
    void exclusiveWhileOpenReleasedOnClose();
    void secondPortWaitsThenReportsInUse();
    void waitsForAnotherProcessToClose();
    void anotherProcessHoldingTooLongIsInUse();
    void unprivilegedProcessesTakeTurns();
    void receivedDataRaisesEvent();
    void unreadDataRaisesNoStormOfEvents();
    void readSizeLimitsOneRead();
    void closeAndReopenFromTheReceiveHandler();
    void xoffHoldsWriteWithoutHanging();
    void drainReturnsWhenNobodyReads();
    void masterGoneIsNoHang();
    void reopensOnAnotherPort();
    void closeDiscardsNothingThatWasSent();
};

// A fresh port names /dev/ttyS0; a path passed with SetPortNumber replaces it at once, even before
// any Open.
void tst_SerialPort::defaultDeviceNames()
{
    SerialPort port;
    QCOMPARE(port.DevicePath(), QStringLiteral("/dev/ttyS0"));  // port 1 until told
    QVERIFY(port.SetPortNumber(3, QStringLiteral("/dev/box3")).Ok());
    QCOMPARE(port.DevicePath(), QStringLiteral("/dev/box3"));
}

void tst_SerialPort::bytesLeaveUnchanged()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    SerialPort port;
    const Outcome opened = OpenAsKovra(port, pty.slave);
    QVERIFY2(opened.Ok(), qPrintable(opened.text));
    QVERIFY(port.IsOpen());

    // Line feed, carriage return, XON, XOFF, DLE, NUL, DEL and a high byte
    // must all pass untouched: no output processing, no flow-control
    // characters eaten on the way out.
    const QByteArray bytes = QByteArray::fromHex("0a0d1113100000ff7f0a") + kKey5Frame;
    const Outcome written = port.Write(bytes);
    QVERIFY2(written.Ok(), qPrintable(written.text));
    // Comparing spaced hex strings makes a failure show which byte differs. Read waits up to 10 s
    // for the full count.
    QCOMPARE(pty.Read(int(bytes.size())).toHex(' '), bytes.toHex(' '));
}

void tst_SerialPort::lineSettingsReachTheDevice()
{
    Pty pty;
    SerialPort port;
    const Outcome opened = OpenAsKovra(port, pty.slave);
    QVERIFY2(opened.Ok(), qPrintable(opened.text));

    // Termios requests on the master act on the slave.
    termios t{};
    // tcgetattr on the master returns what Open applied to the slave. That is 9600 both ways, 8
    // data bits, no parity, one stop bit, receiver on and modem lines ignored. XON/XOFF runs both
    // ways, with raw input and output.
    QCOMPARE(::tcgetattr(pty.master, &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    QCOMPARE(cfgetispeed(&t), speed_t(B9600));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
    QCOMPARE(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
}

// Every row expects kNoPort. The rows cover numbers with no device (0, negative, 7 with an empty
// path), paths that do not exist, and files that are not terminals. "regular file" is a marker
// that openFailures replaces with a temporary file's path.
void tst_SerialPort::openFailures_data()
{
    QTest::addColumn<int>("portNumber");
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("number");

    QTest::newRow("port 0") << 0 << "" << int(kNoPort);  // names no device
    QTest::newRow("negative port") << -3 << "" << int(kNoPort);
    QTest::newRow("unmapped port") << 7 << "" << int(kNoPort);
    QTest::newRow("missing device") << 2 << "/dev/kovra-no-such-tty" << int(kNoPort);
    QTest::newRow("missing directory") << 2 << "/nonexistent/dir/tty" << int(kNoPort);
    QTest::newRow("/dev/null is no terminal") << 2 << "/dev/null" << int(kNoPort);
    QTest::newRow("directory") << 2 << "/tmp" << int(kNoPort);
    QTest::newRow("regular file") << 2 << "regular file" << int(kNoPort);
}

void tst_SerialPort::openFailures()
{
    QFETCH(int, portNumber);
    QFETCH(QString, device);
    QFETCH(int, number);

    // The temporary file is declared outside the if so it still exists when Open runs.
    QTemporaryFile file;
    if (device == QLatin1String("regular file")) {
        QVERIFY(file.open());
        device = file.fileName();
    }
    SerialPort port;
    // SetPortNumber accepts even port 0 or a negative number with an empty path; the failure is
    // reported only by Open.
    QVERIFY(port.SetPortNumber(qint16(portNumber), device).Ok());

    const Outcome opened = port.Open();
    QCOMPARE(opened.number, number);
    QVERIFY(!port.IsOpen());
    // The text must name the port number, for example "port -3". When a path was given, it must
    // also name the path and carry a nonzero OS error.
    QVERIFY2(opened.text.contains(QStringLiteral("port %1").arg(portNumber)), qPrintable(opened.text));
    if (!device.isEmpty()) {
        QVERIFY2(opened.text.contains(device), qPrintable(opened.text));
        QVERIFY(opened.osError != 0);
    }
}

// Without root, chmod 0 makes the open fail with EACCES, and the outcome must be kPermissionDenied
// with text starting "open <path>" and naming dialout. Root would open the file anyway, so that
// case is tested through serialholder running as nobody.
void tst_SerialPort::permissionDeniedNamesTheGroup()
{
    Pty pty;
    if (::geteuid() != 0) {
        QCOMPARE(::chmod(QFile::encodeName(pty.slave).constData(), 0), 0);
        SerialPort port;
        UseDevice(port, pty.slave);
        const Outcome opened = port.Open();
        QCOMPARE(opened.number, int(kPermissionDenied));
        QCOMPARE(opened.osError, EACCES);
        QVERIFY2(opened.text.startsWith(QLatin1String("open ") + pty.slave), qPrintable(opened.text));
        QVERIFY2(opened.text.contains(QLatin1String("dialout")), qPrintable(opened.text));
        return;
    }
    // Root opens anything: try as an unprivileged user in a second process.
    QCOMPARE(::chmod(QFile::encodeName(pty.slave).constData(), 0600), 0);
    // The test requires a non-empty Path and prints Error() when there is none.
    const ReachableCopy program(KOVRA_SERIALHOLDER);
    QVERIFY2(!program.Path().empty(), program.Error().c_str());
    QProcess holder;
    AsNobody(holder);
    // A hold time of 0 makes the holder close and exit right after its open attempt.
    holder.start(QString::fromStdString(program.Path()), {pty.slave, QStringLiteral("0")});
    QVERIFY2(holder.waitForStarted(10000), qPrintable(holder.errorString()));
    QVERIFY(holder.waitForFinished(10000));
    // The exit code is checked before the output, so a refused identity change skips the test
    // instead of failing it.
    if (holder.exitCode() == kNotNobody)
        QSKIP("this system does not let root become nobody (setgid/setuid 65534 refused)");
    const QByteArray out = holder.readAllStandardOutput();
    // serialholder prints failures as "fail <number> <text>". Here the number must be
    // kPermissionDenied and the text must begin with "open <slave path>".
    QVERIFY2(out.startsWith("fail " + QByteArray::number(int(kPermissionDenied)) + " open " + pty.slave.toLocal8Bit()),
             out.constData());
    QVERIFY2(out.contains("Permission denied"), out.constData());
    QVERIFY2(out.contains("dialout"), out.constData());
}

// Write, WaitingCount, ReadWaiting and Drain on a port that was never opened all report
// kPortNotOpen, while Close reports success.
void tst_SerialPort::operationsNeedAnOpenPort()
{
    SerialPort port;
    QCOMPARE(port.Write(kKey5Frame).number, int(kPortNotOpen));
    qint16 count = -1;
    QCOMPARE(port.WaitingCount(count).number, int(kPortNotOpen));
    QByteArray data;
    QCOMPARE(port.ReadWaiting(data).number, int(kPortNotOpen));
    QCOMPARE(port.Drain(100).number, int(kPortNotOpen));
    QVERIFY(port.Close().Ok());  // closing a closed port is harmless

    // Also after a port was open and closed again.
    Pty pty;
    // After an open and a close, the port must behave as if never opened, and its error text must
    // not be empty.
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    QVERIFY(port.Close().Ok());
    QVERIFY(!port.IsOpen());
    const Outcome written = port.Write(kKey5Frame);
    QCOMPARE(written.number, int(kPortNotOpen));
    QVERIFY(!written.text.isEmpty());
}

// A second Open reports kPortOpen and keeps the port open. Renumbering is refused while open. A
// malformed settings text is still reported as kInvalidSetting rather than kPortOpen.
// SendThreshold reads back 0.
void tst_SerialPort::openOnlyOnceAndNumberOnlyWhileClosed()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    QCOMPARE(port.Open().number, int(kPortOpen));
    QVERIFY(port.IsOpen());
    QCOMPARE(port.SetPortNumber(2, QStringLiteral("/dev/ttyS1")).number, int(kPortOpen));
    QCOMPARE(port.SetLineSettings(QStringLiteral("9600;N;8;1")).number, int(kInvalidSetting));
    qint16 threshold = -1;
    QVERIFY(port.SendThreshold(threshold).Ok());
    QCOMPARE(threshold, qint16(0));
}

// A pseudo-terminal is held by the port's flock alone: its exclusive mode
// would outlive a holder killed while the other side keeps the line open
// (boxsim, a network bridge), and shut out every later run of another user.
void tst_SerialPort::exclusiveWhileOpenReleasedOnClose()
{
    // own is an independent descriptor on the slave, opened before the port. TIOCGEXCL reading 0
    // shows the port did not set exclusive mode. own's non-blocking flock fails while the port is
    // open and succeeds after Close, because flock locks belong to each open of the file.
    Pty pty;
    const int own = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(own >= 0);
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    int exclusive = -1;
    QCOMPARE(::ioctl(own, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    QCOMPARE(::flock(own, LOCK_EX | LOCK_NB), -1);
    QVERIFY(port.Close().Ok());
    QCOMPARE(::flock(own, LOCK_EX | LOCK_NB), 0);
    ::close(own);
}

// A second SerialPort in the same process retries while the first holds the lock, then gives up
// with kPortInUse. Its text names the path, says "in use" and gives the wait. Once the first
// closes, Open on the same object succeeds with the settings it already has.
void tst_SerialPort::secondPortWaitsThenReportsInUse()
{
    Pty pty;
    SerialPort first;
    QVERIFY(OpenAsKovra(first, pty.slave).Ok());

    SerialPort second;
    QElapsedTimer timer;
    timer.start();
    const Outcome opened = OpenAsKovra(second, pty.slave);
    QCOMPARE(opened.number, int(kPortInUse));
    // 4000 ms leaves slack below the 5 s the message reports.
    QVERIFY2(timer.elapsed() >= 4000, "Open gave up without waiting");
    QVERIFY2(opened.text.contains(pty.slave), qPrintable(opened.text));
    QVERIFY2(opened.text.contains(QLatin1String("in use")), qPrintable(opened.text));
    // The wait it names is the one it made, in seconds.
    QVERIFY2(opened.text.endsWith(QLatin1String(" (waited 5 s)")), qPrintable(opened.text));
    QVERIFY(!second.IsOpen());
    QVERIFY(first.IsOpen());

    QVERIFY(first.Close().Ok());
    const Outcome reopened = second.Open();
    QVERIFY2(reopened.Ok(), qPrintable(reopened.text));
}

// The holder keeps the port for 1500 ms. Reading "open" first guarantees it holds the lock before
// this Open starts. Open must then succeed after a wait of at least 500 ms, and the frame written
// afterwards must reach the master intact.
void tst_SerialPort::waitsForAnotherProcessToClose()
{
    Pty pty;
    QProcess holder;
    holder.start(QStringLiteral(KOVRA_SERIALHOLDER), {pty.slave, QStringLiteral("1500")});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("open"));

    SerialPort port;
    QElapsedTimer timer;
    timer.start();
    const Outcome opened = OpenAsKovra(port, pty.slave);
    QVERIFY2(opened.Ok(), qPrintable(opened.text));
    QVERIFY2(timer.elapsed() >= 500, "opened while the other process still held the port");
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);

    QVERIFY(port.Write(kKey5Frame).Ok());
    QCOMPARE(pty.Read(int(kKey5Frame.size())), kKey5Frame);
}

// An 8000 ms hold outlasts Open's wait, so the result is kPortInUse and not kNoPort. The holder is
// killed afterwards so it does not outlive the test.
void tst_SerialPort::anotherProcessHoldingTooLongIsInUse()
{
    Pty pty;
    QProcess holder;
    holder.start(QStringLiteral(KOVRA_SERIALHOLDER), {pty.slave, QStringLiteral("8000")});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("open"));

    SerialPort port;
    const Outcome opened = OpenAsKovra(port, pty.slave);
    QCOMPARE(opened.number, int(kPortInUse));
    QVERIFY(opened.number != int(kNoPort));
    holder.kill();
    holder.waitForFinished(10000);
}

// Mode 0666 lets the unprivileged holders open the slave. own keeps the slave open for the whole
// test. The second holder, started while the first still holds the port, must print "open" and
// exit 0. That takes at least 500 ms, showing it waited for the first.
void tst_SerialPort::unprivilegedProcessesTakeTurns()
{
    // Without root, TIOCEXCL turns a second open away (EBUSY), and it must
    // be waited out like the lock. The slave stays open here, as in boxsim,
    // so the exclusive flag outlives the first process unless it clears it.
    Pty pty;
    QCOMPARE(::chmod(QFile::encodeName(pty.slave).constData(), 0666), 0);
    const int own = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(own >= 0);
    const ReachableCopy program(KOVRA_SERIALHOLDER);
    QVERIFY2(!program.Path().empty(), program.Error().c_str());
    QProcess first, second;
    if (::geteuid() == 0) {
        AsNobody(first);
        AsNobody(second);
    }
    first.start(QString::fromStdString(program.Path()), {pty.slave, QStringLiteral("1500")});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    const bool firstOpened = first.waitForReadyRead(10000);
    // A child that could not become nobody exits before printing anything: no output, not running,
    // and exit code kNotNobody.
    if (!firstOpened && first.state() == QProcess::NotRunning && first.exitCode() == kNotNobody)
        QSKIP("this system does not let root become nobody (setgid/setuid 65534 refused)");
    QVERIFY2(firstOpened, first.readAllStandardError().constData());
    QCOMPARE(first.readLine().trimmed(), QByteArray("open"));

    QElapsedTimer timer;
    timer.start();
    second.start(QString::fromStdString(program.Path()), {pty.slave, QStringLiteral("0")});
    QVERIFY(second.waitForFinished(15000));
    const QByteArray out = second.readAllStandardOutput();
    QVERIFY2(out.trimmed() == "open", out.constData());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(timer.elapsed() >= 500, "the second process did not wait for the first");
    QVERIFY(first.waitForFinished(10000));
    ::close(own);
}

// Incoming bytes raise SerialEvent with kEventReceive as its first argument. The 20 bytes sent (6
// raw bytes, including NUL, LF, CR and 0xFF, plus 14 text characters) are all counted, read back
// unchanged, and leave a count of 0.
void tst_SerialPort::receivedDataRaisesEvent()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    QSignalSpy spy(&port, &SerialPort::SerialEvent);

    const QByteArray sent = QByteArray::fromHex("00010a0d10ff") + "box says hello";
    QVERIFY(pty.Write(sent));
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    QCOMPARE(spy.first().first().value<qint16>(), qint16(kEventReceive));

    qint16 count = 0;
    QVERIFY(port.WaitingCount(count).Ok());
    QCOMPARE(count, qint16(sent.size()));
    QByteArray data;
    QVERIFY(port.ReadWaiting(data).Ok());
    QCOMPARE(data.toHex(' '), sent.toHex(' '));
    QVERIFY(port.WaitingCount(count).Ok());
    QCOMPARE(count, qint16(0));

    // Later data raises a new event.
    spy.clear();
    QVERIFY(pty.Write("more"));
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    QVERIFY(port.ReadWaiting(data).Ok());
    QCOMPARE(data, QByteArray("more"));
}

// Unread data raises one event only; for 300 ms no further events come. Once it is read, new data
// raises the second event.
void tst_SerialPort::unreadDataRaisesNoStormOfEvents()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    QSignalSpy spy(&port, &SerialPort::SerialEvent);

    QVERIFY(pty.Write("unread"));
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    QTest::qWait(300);
    QCOMPARE(spy.size(), 1);  // nobody read: no repeat while the data waits

    QByteArray data;
    QVERIFY(port.ReadWaiting(data).Ok());
    QCOMPARE(data, QByteArray("unread"));
    QVERIFY(pty.Write("next"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 10000);
}

// SetReadSize(4) caps one ReadWaiting at 4 bytes and leaves the rest waiting; SetReadSize(0) lifts
// the cap, so the next read returns the remaining 6. The count is polled until all 10 bytes are
// in, since the event may fire before the last bytes arrive.
void tst_SerialPort::readSizeLimitsOneRead()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    QVERIFY(port.SetReadSize(4).Ok());
    QSignalSpy spy(&port, &SerialPort::SerialEvent);
    QVERIFY(pty.Write("0123456789"));
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    qint16 count = 0;
    QTRY_VERIFY_WITH_TIMEOUT(port.WaitingCount(count).Ok() && count == 10, 10000);

    QByteArray data;
    QVERIFY(port.ReadWaiting(data).Ok());
    QCOMPARE(data, QByteArray("0123"));
    QVERIFY(port.SetReadSize(0).Ok());
    QVERIFY(port.ReadWaiting(data).Ok());
    QCOMPARE(data, QByteArray("456789"));
}

// The handler reads each event's data and, only for "reopen" with kEventReceive, closes and
// reopens the port inside the signal. The second "reopen" proves the new descriptor still delivers
// events, and the final write proves it still sends.
void tst_SerialPort::closeAndReopenFromTheReceiveHandler()
{
    // A port change can run while a receive event is being handled.
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    int reopened = 0;
    connect(&port, &SerialPort::SerialEvent, this, [&](qint16 code) {
        QByteArray data;
        QVERIFY(port.ReadWaiting(data).Ok());
        if (data == "reopen" && code == kEventReceive) {
            QVERIFY(port.Close().Ok());
            QVERIFY(port.Open().Ok());
            ++reopened;
        }
    });
    QVERIFY(pty.Write("reopen"));
    QTRY_COMPARE_WITH_TIMEOUT(reopened, 1, 10000);
    QVERIFY(port.IsOpen());

    // The new descriptor raises events as the old one did.
    QVERIFY(pty.Write("reopen"));
    QTRY_COMPARE_WITH_TIMEOUT(reopened, 2, 10000);
    QVERIFY(port.Write("ok").Ok());
    QCOMPARE(pty.Read(2), QByteArray("ok"));
}

// With IXON set on the slave, an XOFF byte from the master stops its output. Write must then fail
// with kSerialIoError and ETIMEDOUT after 2 s without progress, well under 10 s, and leave the
// port open.
void tst_SerialPort::xoffHoldsWriteWithoutHanging()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());

    // The box says XOFF: output stops, and a write must give up, not hang.
    QVERIFY(pty.Write(QByteArray(1, '\x13')));
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    const Outcome held = port.Write(kKey5Frame);
    QCOMPARE(held.number, int(kSerialIoError));
    QCOMPARE(held.osError, ETIMEDOUT);
    QVERIFY2(held.text.startsWith(QLatin1String("write ")), qPrintable(held.text));
    QVERIFY2(held.text.contains(QLatin1String("no byte left for 2 s (XOFF?)")), qPrintable(held.text));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(port.IsOpen());

    // XON: the port moves again and the whole frame arrives.
    QVERIFY(pty.Write(QByteArray(1, '\x11')));
    QTest::qWait(100);
    // Asking for 1000 bytes, more than can come, makes Read return only after its 10 s limit. This
    // empties the master of any partial frame before the next comparison.
    pty.Read(1000);  // whatever part of the held frame got out
    const Outcome written = port.Write(kKey5Frame);
    QVERIFY2(written.Ok(), qPrintable(written.text));
    QCOMPARE(pty.Read(int(kKey5Frame.size())), kKey5Frame);
}

// Twenty frames are written while nobody reads the master. Drain(1000) may succeed or report
// kDrainTimeout, but it and the following Close must both return within 10 s.
void tst_SerialPort::drainReturnsWhenNobodyReads()
{
    Pty pty;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    for (int i = 0; i < 20; ++i)
        QVERIFY(port.Write(kKey5Frame).Ok());
    QElapsedTimer timer;
    timer.start();
    const Outcome drained = port.Drain(1000);
    QVERIFY(drained.Ok() || drained.number == int(kDrainTimeout));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(port.Close().Ok());
    QVERIFY(timer.elapsed() < 10000);
}

// The Pty is held in a unique_ptr so its master can be closed mid-test. Disconnected must fire
// exactly once, unprompted, carrying kPortDisconnected with the path, "(port 1)" and
// "disconnected" in its text, and no SerialEvent may fire. A later Write reports kPortDisconnected
// with EIO, and neither it nor Close hangs.
void tst_SerialPort::masterGoneIsNoHang()
{
    auto pty = std::make_unique<Pty>();
    const QString device = pty->slave;
    SerialPort port;
    QVERIFY(OpenAsKovra(port, device).Ok());
    QSignalSpy events(&port, &SerialPort::SerialEvent);
    QSignalSpy gone(&port, &SerialPort::Disconnected);
    pty.reset();  // the other end hangs up

    // Told once, at once, without anyone writing.
    QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 10000);
    const auto why = gone.first().first().value<Outcome>();
    QCOMPARE(why.number, int(kPortDisconnected));
    QVERIFY2(why.text.contains(device) && why.text.contains(QLatin1String("(port 1)"))
                 && why.text.contains(u"disconnected"),
             qPrintable(why.text));
    QTest::qWait(300);
    QCOMPARE(gone.size(), 1);
    QVERIFY2(events.isEmpty(), "a hung-up line raised events");

    QElapsedTimer timer;
    timer.start();
    const Outcome written = port.Write(kKey5Frame);
    QCOMPARE(written.number, int(kPortDisconnected));
    QCOMPARE(written.osError, EIO);
    QVERIFY2(written.text.startsWith(QLatin1String("write ") + device) && written.text.contains(u"disconnected"),
             qPrintable(written.text));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(port.Close().Ok());
    QVERIFY(timer.elapsed() < 10000);
}

// Between Close and Open, the port number and device can change: DevicePath follows the new slave
// and bytes go to the new master. Port 9 with no path then fails Open with kNoPort. No line
// settings are set here, so Open uses the port's defaults.
void tst_SerialPort::reopensOnAnotherPort()
{
    Pty one, two;
    SerialPort port;
    QVERIFY(port.SetPortNumber(1, one.slave).Ok());
    QVERIFY(port.SetFlowControl(FlowControl::XonXoff).Ok());
    QVERIFY(port.Open().Ok());
    QVERIFY(port.Write("a").Ok());
    QCOMPARE(one.Read(1), QByteArray("a"));

    QVERIFY(port.Close().Ok());
    QVERIFY(port.SetPortNumber(2, two.slave).Ok());
    QVERIFY(port.Open().Ok());
    QCOMPARE(port.DevicePath(), two.slave);
    QVERIFY(port.Write("b").Ok());
    QCOMPARE(two.Read(1), QByteArray("b"));

    QVERIFY(port.Close().Ok());
    QVERIFY(port.SetPortNumber(9, {}).Ok());
    QCOMPARE(port.Open().number, int(kNoPort));
}

// A close lets what was written go to the box: it never asks the line to
// throw away output. The pseudo-terminal's packet mode shows such a request
// (TIOCPKT_FLUSHWRITE) to the box's end.
void tst_SerialPort::closeDiscardsNothingThatWasSent()
{
    // The test's own slave descriptor and TIOCPKT on the master make each master read start with a
    // status byte. TIOCPKT_DATA is followed by data; any other value carries flags such as
    // TIOCPKT_FLUSHWRITE, which are counted as discards.
    Pty pty;
    // Kept open, as the box keeps its end: a last close of its own would
    // tell the master other things.
    const int slave = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    int on = 1;
    QCOMPARE(::ioctl(pty.master, TIOCPKT, &on), 0);
    SerialPort port;
    QVERIFY(OpenAsKovra(port, pty.slave).Ok());
    const QByteArray sent = kKey5Frame.repeated(3);
    for (int i = 0; i < 3; ++i)
        QVERIFY(port.Write(kKey5Frame).Ok());
    QVERIFY(port.Close().Ok());

    QByteArray data;
    int discards = 0;
    QElapsedTimer timer;
    timer.start();
    // The loop keeps reading for at least 300 ms even after all three frames arrived, so a flush
    // request that follows the data is still seen. It stops after 10 s regardless.
    while (timer.elapsed() < 300 || data.size() < sent.size()) {
        if (timer.elapsed() > 10000)
            break;
        pollfd pfd{pty.master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char packet[4096];
        const ssize_t n = ::read(pty.master, packet, sizeof packet);
        if (n <= 0)
            continue;
        if (packet[0] == TIOCPKT_DATA)
            data.append(packet + 1, n - 1);
        else if (packet[0] & TIOCPKT_FLUSHWRITE)
            ++discards;
    }
    ::close(slave);
    QCOMPARE(discards, 0);
    QCOMPARE(data.toHex(' '), sent.toHex(' '));
}

QTEST_GUILESS_MAIN(tst_SerialPort)
#include "tst_serialport.moc"
