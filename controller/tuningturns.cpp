#include "tuningturns.h"

#include "settingsfile.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

constexpr char kTicketPrefix[] = "request-";
constexpr char kNewTicketPrefix[] = ".new-";

QByteArray TurnFilePath(const QString &directory, const char *name)
{
    return QFile::encodeName(directory) + '/' + name;
}

QString ReadBootId()
{
    QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64).trimmed());
}

// Our files are regular ones: a FIFO or a device put in their place must
// not hold the run in open() or read(). -1 with errno set (ENOENT for a
// missing file, EINVAL for one that is not a regular file).
int OpenRegular(const QByteArray &path, int flags, mode_t mode = 0600)
{
    const int fd = ::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// True when nobody holds the file's lock: its run has ended. A file that is
// gone already counts as ended too, and so does one that is no ticket at all.
bool OwnerHasEnded(const QByteArray &file)
{
    const int fd = OpenRegular(file, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT || errno == EINVAL;
    const bool ended = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return ended;
}

QString ErrnoText()
{
    return errno == EINVAL ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(errno));
}

// Waits up to `ms`; true when `interruptFd` became readable.
bool InterruptedWithin(int interruptFd, int ms)
{
    pollfd p{interruptFd, POLLIN, 0};
    if (interruptFd < 0) {
        ::poll(nullptr, 0, ms);
        return false;
    }
    return ::poll(&p, 1, ms) > 0;
}

int MsUntil(std::uint64_t deadline)
{
    const std::uint64_t now = MonotonicNow();
    return now >= deadline ? 0 : int((deadline - now + 999999) / 1000000);
}

}  // namespace

std::uint64_t TakeRequestStamp()
{
    const char *text = std::getenv(requeststamp::kVariable);
    const std::uint64_t now = MonotonicNow();
    std::uint64_t stamp = now;
    (void)ParseRequestStamp(text, now, stamp);
    return stamp;
}

QString TurnsDirectory()
{
    return TurnsDirectoryFor(SettingsPath());
}

const char *DecisionName(TuningTurn::Decision decision)
{
    switch (decision) {
    case TuningTurn::Decision::Tune: return "tune";
    case TuningTurn::Decision::Superseded: return "superseded";
    case TuningTurn::Decision::GaveUp: return "gave up";
    case TuningTurn::Decision::Interrupted: return "interrupted";
    case TuningTurn::Decision::Unordered: return "unordered";
    }
    return "?";
}

TuningTurn::TuningTurn(std::uint64_t stamp, QString directory)
    : stamp_(stamp), directory_(std::move(directory)), bootId_(ReadBootId())
{
}

TuningTurn::~TuningTurn()
{
    Finish();
}

bool TuningTurn::PutUpTicket()
{
    if (!QDir().mkpath(directory_)) {
        why_ = QStringLiteral("cannot make the folder %1").arg(directory_);
        return false;
    }
    ::chmod(QFile::encodeName(directory_).constData(), 0700);
    char name[64];
    std::snprintf(name, sizeof name, "%s%020" PRIu64 "-%d", kTicketPrefix, stamp_, int(::getpid()));
    const QByteArray finalPath = TurnFilePath(directory_, name);
    // The ticket gets its name only once it is locked, or another run could
    // take it for a dead one in between; a run that finds our half-made
    // ticket unlocked may remove it, and then we make it again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        char newName[64];
        std::snprintf(newName, sizeof newName, "%s%d-%d", kNewTicketPrefix, int(::getpid()), attempt);
        const QByteArray newPath = TurnFilePath(directory_, newName);
        const int fd = OpenRegular(newPath, O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0) {
            why_ = QStringLiteral("cannot make a ticket in %1: %2").arg(directory_, ErrnoText());
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::rename(newPath.constData(), finalPath.constData()) == 0) {
            ticketFd_ = fd;
            ticketPath_ = QFile::decodeName(finalPath);
            return true;
        }
        ::close(fd);
    }
    why_ = QStringLiteral("cannot make a ticket in %1").arg(directory_);
    return false;
}

TuningTurn::Decision TuningTurn::Take(int interruptFd)
{
    // Without a ticket the run still takes turns; it only cannot be seen
    // waiting, so an older run may tune first and this one after it: the
    // run is unordered, and says so.
    bool ordered = PutUpTicket();
    const QByteArray turnPath = TurnFilePath(directory_, "turn");
    turnFd_ = OpenRegular(turnPath, O_RDWR | O_CREAT);
    if (turnFd_ < 0 && ordered) {
        why_ = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(turnPath), ErrnoText());
        ordered = false;
    }
    if (bootId_.isEmpty() && ordered) {
        why_ = QStringLiteral("cannot read the boot id, so requests served earlier cannot be compared");
        ordered = false;
    }

    // A request made just after ours needs about as long as ours took from
    // its stamp to here before its ticket shows; on a busy machine that is
    // longer, so the wait grows with it, within a bound.
    const std::uint64_t ownDelay = MonotonicNow() - stamp_;
    const std::uint64_t settle = std::clamp<std::uint64_t>(2 * ownDelay, std::uint64_t(kSettleMs) * 1000000u,
                                                           std::uint64_t(kSettleMaxMs) * 1000000u);
    if (InterruptedWithin(interruptFd, MsUntil(stamp_ + settle)))
        return Decision::Interrupted;
    const std::uint64_t deadline = MonotonicNow() + std::uint64_t(kTurnWaitMs) * 1000000u;
    while (turnFd_ >= 0 && ::flock(turnFd_, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why_ = QStringLiteral("cannot lock %1: %2").arg(QFile::decodeName(turnPath), ErrnoText());
            ordered = false;
            break;  // a file system without locks: go on without turns
        }
        if (MonotonicNow() >= deadline) {
            why_ = QStringLiteral("another tuning run held the turn for %1 s").arg(kTurnWaitMs / 1000);
            return Decision::GaveUp;
        }
        if (InterruptedWithin(interruptFd, kPollMs))
            return Decision::Interrupted;
    }
    if (NewerRequestServed() || NewerRequestWaiting())
        return Decision::Superseded;
    if (!MarkServed() && ordered) {
        why_ = QStringLiteral("cannot keep the served record in %1: %2").arg(directory_, ErrnoText());
        ordered = false;
    }
    return ordered ? Decision::Tune : Decision::Unordered;
}

bool TuningTurn::NewerRequestWaiting()
{
    DIR *dir = ::opendir(QFile::encodeName(directory_).constData());
    if (!dir)
        return false;
    const QByteArray own = QFile::encodeName(QFileInfo(ticketPath_).fileName());
    bool newer = false;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        const bool ticket = std::strncmp(name, kTicketPrefix, sizeof kTicketPrefix - 1) == 0;
        const bool halfMade = std::strncmp(name, kNewTicketPrefix, sizeof kNewTicketPrefix - 1) == 0;
        if ((!ticket && !halfMade) || own == name)
            continue;
        const QByteArray file = TurnFilePath(directory_, name);
        if (OwnerHasEnded(file)) {
            ::unlink(file.constData());
            continue;
        }
        if (!ticket || newer)
            continue;
        // request-<20 digits>-<pid>: the fixed width keeps the stamps comparable.
        std::uint64_t stamp = 0;
        int pid = 0;
        if (std::sscanf(name + sizeof kTicketPrefix - 1, "%20" SCNu64 "-%d", &stamp, &pid) != 2)
            continue;
        newer = stamp > stamp_ || (stamp == stamp_ && pid > int(::getpid()));
    }
    ::closedir(dir);
    return newer;
}

bool TuningTurn::NewerRequestServed()
{
    const QString path = QFile::decodeName(TurnFilePath(directory_, "served"));
    const int fd = OpenRegular(QFile::encodeName(path), O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT)
            note_ = QStringLiteral("served record %1 ignored: %2").arg(path, ErrnoText());
        return false;
    }
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const QList<QByteArray> fields = QByteArray(buffer, qMax<ssize_t>(n, 0)).simplified().split(' ');
    if (fields.size() != 3 || QString::fromLatin1(fields[0]) != bootId_)
        return false;  // served in an earlier boot, on a clock that has restarted since
    bool stampOk = false, pidOk = false;
    const qulonglong served = fields[1].toULongLong(&stampOk);
    const int pid = fields[2].toInt(&pidOk);
    if (!stampOk || !pidOk)
        return false;
    // Not taken on this clock (a run in another time namespace, say): it
    // would silence every request until the clock passed it.
    if (served > MonotonicNow()) {
        note_ = QStringLiteral("served record %1 is later than now; ignored and replaced").arg(path);
        return false;
    }
    return served > stamp_ || (served == stamp_ && pid > int(::getpid()));
}

bool TuningTurn::MarkServed()
{
    const QByteArray newPath = TurnFilePath(directory_, "served.new");
    const int fd = OpenRegular(newPath, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    const QByteArray text = bootId_.toLatin1() + ' ' + QByteArray::number(qulonglong(stamp_)) + ' '
                            + QByteArray::number(int(::getpid())) + '\n';
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    const int err = written ? 0 : (errno ? errno : ENOSPC);
    ::close(fd);
    if (written && ::rename(newPath.constData(), TurnFilePath(directory_, "served").constData()) == 0)
        return true;
    const int renameErr = written ? errno : err;
    ::unlink(newPath.constData());  // a full file system leaves no empty one behind
    errno = renameErr;
    return false;
}

void TuningTurn::Finish()
{
    if (ticketFd_ >= 0) {
        ::unlink(QFile::encodeName(ticketPath_).constData());
        ::close(ticketFd_);
        ticketFd_ = -1;
    }
    if (turnFd_ >= 0) {
        ::close(turnFd_);  // releases the turn
        turnFd_ = -1;
    }
}

}  // namespace kovra
