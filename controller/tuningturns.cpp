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
#include <string>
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

QByteArray TicketName(RequestId request)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%020" PRIu64 "-%d", kTicketPrefix, request.stamp, request.pid);
    return name;
}

std::optional<RequestId> ParseTicketName(const char *name)
{
    const std::size_t prefix = sizeof kTicketPrefix - 1;
    if (std::strncmp(name, kTicketPrefix, prefix) != 0)
        return std::nullopt;
    const char *stampText = name + prefix;
    const char *dash = std::strchr(stampText, '-');
    if (!dash)
        return std::nullopt;
    const std::string stampDigits(stampText, dash);
    RequestId request;
    if (!ParseRequestStamp(stampDigits.c_str(), UINT64_MAX, request.stamp))
        return std::nullopt;
    std::uint64_t pid = 0;
    if (!ParseRequestStamp(dash + 1, UINT64_MAX, pid) || pid == 0 || pid > std::uint64_t(INT32_MAX))
        return std::nullopt;
    request.pid = int(pid);
    return request;
}

std::uint64_t SettleDeadline(std::uint64_t stamp, std::uint64_t now)
{
    // A request made just after ours needs about as long as ours took from
    // its stamp to here before its ticket shows.
    const std::uint64_t ownDelay = now > stamp ? now - stamp : 0;
    const std::uint64_t ms = 1000000u;
    return stamp + std::clamp<std::uint64_t>(2 * ownDelay, TuningTurn::kSettleMs * ms, TuningTurn::kSettleMaxMs * ms);
}

TurnRuling RuleTurn(const TurnFacts &facts)
{
    QStringList lapses = facts.lapses;
    QStringList setAside = facts.setAside;
    const QString servedPath = facts.folder + QStringLiteral("/served");
    std::optional<RequestId> served;
    if (facts.bootId.isEmpty()) {
        lapses << QStringLiteral("cannot read the boot id, so requests served earlier cannot be compared");
    } else if (!facts.served.isEmpty()) {
        // "<boot id> <stamp> <pid>"
        const QList<QByteArray> fields = facts.served.simplified().split(' ');
        bool stampOk = false, pidOk = false;
        RequestId record;
        if (fields.size() == 3) {
            record.stamp = fields[1].toULongLong(&stampOk);
            record.pid = fields[2].toInt(&pidOk);
        }
        if (!stampOk || !pidOk)
            setAside << QStringLiteral("served record %1 cannot be read; ignored and replaced").arg(servedPath);
        else if (fields[0] != facts.bootId)
            ;  // served in an earlier boot, on a clock that has restarted since
        else if (record.stamp > facts.now)
            // Not taken on this clock (a run in another time namespace, say):
            // it would silence every request until the clock passed it.
            setAside << QStringLiteral("served record %1 is later than now; ignored and replaced").arg(servedPath);
        else
            served = record;
    }
    const bool newerWaiting = std::any_of(facts.liveTickets.begin(), facts.liveTickets.end(),
                                          [&](const RequestId &other) { return other > facts.own; });
    TurnRuling ruling;
    if (newerWaiting || (served && *served > facts.own))
        ruling.decision = TuningTurn::Decision::Superseded;
    else if (!lapses.isEmpty())
        ruling.decision = TuningTurn::Decision::Unordered;
    else
        ruling.decision = TuningTurn::Decision::Tune;
    if (ruling.decision == TuningTurn::Decision::Unordered)
        ruling.why = lapses.first();
    ruling.note = (lapses + setAside).join(QStringLiteral("; "));
    return ruling;
}

TuningTurn::TuningTurn(std::uint64_t stamp, QString directory)
    : stamp_(stamp), directory_(std::move(directory)), bootId_(ReadBootId())
{
}

TuningTurn::~TuningTurn()
{
    Finish();
}

void TuningTurn::PutUpTicket(QStringList &lapses)
{
    if (!QDir().mkpath(directory_)) {
        lapses << QStringLiteral("cannot make the folder %1").arg(directory_);
        return;
    }
    ::chmod(QFile::encodeName(directory_).constData(), 0700);
    const QByteArray finalPath = TurnFilePath(directory_, TicketName({stamp_, int(::getpid())}));
    // The ticket gets its name only once it is locked, or another run could
    // take it for a dead one in between; a run that finds our half-made
    // ticket unlocked may remove it, and then we make it again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        char newName[64];
        std::snprintf(newName, sizeof newName, "%s%d-%d", kNewTicketPrefix, int(::getpid()), attempt);
        const QByteArray newPath = TurnFilePath(directory_, newName);
        const int fd = OpenRegular(newPath, O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0) {
            lapses << QStringLiteral("cannot make a ticket in %1: %2").arg(directory_, ErrnoText());
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::rename(newPath.constData(), finalPath.constData()) == 0) {
            ticketFd_ = fd;
            ticketPath_ = QFile::decodeName(finalPath);
            return;
        }
        ::close(fd);
    }
    lapses << QStringLiteral("cannot make a ticket in %1").arg(directory_);
}

TuningTurn::Decision TuningTurn::Take(int interruptFd)
{
    // Without a ticket the run still takes turns; it only cannot be seen
    // waiting, so an older run may tune first and this one after it: the
    // run is unordered, and says so.
    QStringList lapses;
    QStringList setAside;
    PutUpTicket(lapses);
    const QByteArray turnPath = TurnFilePath(directory_, "turn");
    turnFd_ = OpenRegular(turnPath, O_RDWR | O_CREAT);
    if (turnFd_ < 0)
        lapses << QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(turnPath), ErrnoText());

    if (InterruptedWithin(interruptFd, MsUntil(SettleDeadline(stamp_, MonotonicNow()))))
        return Decision::Interrupted;
    const std::uint64_t deadline = MonotonicNow() + std::uint64_t(kTurnWaitMs) * 1000000u;
    while (turnFd_ >= 0 && ::flock(turnFd_, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            lapses << QStringLiteral("cannot lock %1: %2").arg(QFile::decodeName(turnPath), ErrnoText());
            break;  // a file system without locks: go on without turns
        }
        if (MonotonicNow() >= deadline) {
            why_ = QStringLiteral("another tuning run held the turn for %1 s").arg(kTurnWaitMs / 1000);
            note_ = lapses.join(QStringLiteral("; "));
            return Decision::GaveUp;
        }
        if (InterruptedWithin(interruptFd, kPollMs))
            return Decision::Interrupted;
    }
    std::vector<RequestId> live = LiveTickets(lapses, setAside);
    QByteArray served = ServedText(setAside);
    TurnFacts facts{.own = {stamp_, int(::getpid())},
                    .now = MonotonicNow(),
                    .bootId = bootId_.toLatin1(),
                    .liveTickets = std::move(live),
                    .served = std::move(served),
                    .lapses = std::move(lapses),
                    .setAside = std::move(setAside),
                    .folder = directory_};
    TurnRuling ruling = RuleTurn(facts);
    // A record without the boot id could be compared by nobody: the one
    // there is kept rather.
    if (ruling.decision != Decision::Superseded && !bootId_.isEmpty() && !MarkServed()) {
        facts.lapses << QStringLiteral("cannot keep the served record in %1: %2").arg(directory_, ErrnoText());
        ruling = RuleTurn(facts);
    }
    why_ = ruling.why;
    note_ = ruling.note;
    return ruling.decision;
}

std::vector<RequestId> TuningTurn::LiveTickets(QStringList &lapses, QStringList &setAside)
{
    std::vector<RequestId> live;
    DIR *dir = ::opendir(QFile::encodeName(directory_).constData());
    if (!dir) {
        lapses << QStringLiteral("cannot read the folder %1: %2").arg(directory_, ErrnoText());
        return live;
    }
    const QByteArray own = QFile::encodeName(QFileInfo(ticketPath_).fileName());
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
        if (!ticket)
            continue;  // named once locked; seen on its run's own turn at the latest
        if (const std::optional<RequestId> request = ParseTicketName(name))
            live.push_back(*request);
        else
            setAside << QStringLiteral("ticket %1 is no request's; ignored").arg(QFile::decodeName(file));
    }
    ::closedir(dir);
    return live;
}

QByteArray TuningTurn::ServedText(QStringList &setAside)
{
    const QByteArray path = TurnFilePath(directory_, "served");
    const int fd = OpenRegular(path, O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT)
            setAside << QStringLiteral("served record %1 ignored: %2").arg(QFile::decodeName(path), ErrnoText());
        return {};
    }
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return QByteArray(buffer, qMax<ssize_t>(n, 0));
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
