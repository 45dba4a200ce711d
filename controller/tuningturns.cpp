#include "tuningturns.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kovra {
namespace {

QString ReadBootId()
{
    QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64).trimmed());
}

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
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

// Two runs sharing a stamp take neighbouring bytes; a few are tried.
constexpr int kTicketTries = 16;

}  // namespace

std::uint64_t TakeRequestStamp()
{
    const char *text = std::getenv(requeststamp::kVariable);
    const std::uint64_t now = MonotonicNow();
    std::uint64_t stamp = now;
    (void)ParseRequestStamp(text, now, stamp);
    return stamp;
}

off_t TicketByte(std::uint64_t stamp)
{
    // Stamps are nanoseconds since boot: far below 2^62 for centuries.
    return kTicketBase + off_t(std::min<std::uint64_t>(stamp, (std::uint64_t(1) << 62) - 1 - kTicketTries));
}

std::uint64_t TicketStamp(off_t byte)
{
    return byte > kTicketBase ? std::uint64_t(byte - kTicketBase) : 0;
}

std::uint64_t SettleDeadline(std::uint64_t stamp, std::uint64_t now)
{
    // A request made just after ours needs about as long as ours took from
    // its stamp to here before its ticket shows.
    const std::uint64_t ownDelay = now > stamp ? now - stamp : 0;
    const std::uint64_t ms = 1000000u;
    return stamp + std::clamp<std::uint64_t>(2 * ownDelay, TuningTurn::kSettleMs * ms, TuningTurn::kSettleMaxMs * ms);
}

TuningTurn::TuningTurn(std::uint64_t stamp, SettingsFile &file)
    : stamp_(stamp), file_(file), bootId_(ReadBootId())
{
}

TuningTurn::~TuningTurn()
{
    Finish();
}

void TuningTurn::PutUpTicket(QStringList &lapses)
{
    const off_t first = TicketByte(stamp_);
    for (off_t byte = first; byte < first + kTicketTries; ++byte) {
        if (file_.Lock(byte, 1, F_WRLCK)) {
            ticket_ = byte;
            return;
        }
        if (errno != EAGAIN && errno != EACCES)
            break;
    }
    lapses << QStringLiteral("cannot put up a ticket in %1: %2").arg(file_.DisplayPath(), ErrnoText());
}

TuningTurn::Decision TuningTurn::Take(int interruptFd)
{
    // Without a ticket the run still takes turns; it only cannot be seen
    // waiting, so an older run may tune first and this one after it: the
    // run is unordered, and says so.
    QStringList lapses;
    QStringList setAside;
    PutUpTicket(lapses);

    if (InterruptedWithin(interruptFd, MsUntil(SettleDeadline(stamp_, MonotonicNow()))))
        return Decision::Interrupted;
    const std::uint64_t deadline = MonotonicNow() + std::uint64_t(kTurnWaitMs) * 1000000u;
    while (!(turnHeld_ = file_.Lock(kTurnByte, 1, F_WRLCK))) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            lapses << QStringLiteral("cannot lock %1: %2").arg(file_.DisplayPath(), ErrnoText());
            break;  // a file system without locks: go on without turns
        }
        // Runs hold the turn with a write lock; a read lock is someone who
        // may only read the file, and must not hold the box. A turn let go
        // since the try above is neither: the next try takes it.
        bool ok = false;
        if (file_.ReadLockOn(kTurnByte, ok)) {
            lapses << QStringLiteral("the turn in %1 is held by a read lock, which no run takes")
                          .arg(file_.DisplayPath());
            break;
        }
        if (MonotonicNow() >= deadline) {
            why_ = QStringLiteral("another tuning run held the turn for %1 s").arg(kTurnWaitMs / 1000);
            note_ = lapses.join(QStringLiteral("; "));
            return Decision::GaveUp;
        }
        if (InterruptedWithin(interruptFd, kPollMs))
            return Decision::Interrupted;
    }
    std::vector<RequestId> newer = NewerTickets(lapses, setAside);
    BoxSettings values;
    if (const Outcome read = file_.Read(values); !read.Ok())
        lapses << read.text;
    TurnFacts facts{.own = {stamp_, int(::getpid())},
                    .now = MonotonicNow(),
                    .bootId = bootId_.toLatin1(),
                    .liveTickets = std::move(newer),
                    .served = values.served,
                    .lapses = std::move(lapses),
                    .setAside = std::move(setAside),
                    .file = file_.DisplayPath()};
    TurnRuling ruling = RuleTurn(facts);
    // A record without the boot id could be compared by nobody: the one
    // there is kept rather.
    if (ruling.decision != Decision::Superseded && !bootId_.isEmpty()) {
        const QString record = bootId_ + u' ' + QString::number(qulonglong(stamp_)) + u' '
                               + QString::number(int(::getpid()));
        if (const Outcome marked = file_.Write(kTurnSection, kServedKey, record); !marked.Ok()) {
            facts.lapses << QStringLiteral("cannot keep the served record: %1").arg(marked.text);
            ruling = RuleTurn(facts);
        }
    }
    why_ = ruling.why;
    note_ = ruling.note;
    return ruling.decision;
}

std::vector<RequestId> TuningTurn::NewerTickets(QStringList &lapses, QStringList &setAside)
{
    std::vector<RequestId> newer;
    const off_t own = ticket_.value_or(TicketByte(stamp_));
    const off_t now = TicketByte(MonotonicNow());
    bool ok = true;
    if (now > own) {
        if (const std::optional<off_t> held = file_.WriteLockWithin(own + 1, now - own, ok))
            newer.push_back({TicketStamp(*held), 0});
    }
    if (ok && file_.WriteLockWithin(std::max(now, own) + 1, 0, ok))
        setAside << QStringLiteral("a ticket in %1 is later than now; ignored").arg(file_.DisplayPath());
    if (!ok)
        lapses << QStringLiteral("cannot see the other requests in %1: %2").arg(file_.DisplayPath(), ErrnoText());
    return newer;
}

void TuningTurn::Finish()
{
    if (ticket_) {
        (void)file_.Lock(*ticket_, 1, F_UNLCK);
        ticket_.reset();
    }
    if (turnHeld_) {
        (void)file_.Lock(kTurnByte, 1, F_UNLCK);  // releases the turn
        turnHeld_ = false;
    }
}

TurnVerdict JudgeTurn(TurnDecision decision, const QString &channelText, const QString &why)
{
    using Decision = TurnDecision;
    switch (decision) {
    case Decision::Tune:
    case Decision::Interrupted:
        return {.decision = decision};
    case Decision::Unordered:
        return {.ordered = false,
                .message = QStringLiteral("cannot order the request for channel %1 against other requests (%2);"
                                          " tuning by digits, a request made earlier may still tune after it")
                               .arg(channelText, why),
                .decision = decision};
    case Decision::Superseded:
        // A superseded run has done what it should.
        return {.tunes = false,
                .status = 0,
                .message = QStringLiteral("request for channel %1 superseded by a newer request; nothing sent")
                               .arg(channelText),
                .decision = decision};
    case Decision::GaveUp:
        return {.tunes = false,
                .status = 1,
                .message = QStringLiteral("gave up waiting to tune to %1: %2; nothing sent, remembered channel unchanged")
                               .arg(channelText, why),
                .decision = decision,
                .failure = kTurnWaitedOut,
                .failureText = why};
    }
    return {};
}

void RecordVerdict(const TurnVerdict &verdict, RunLog &log)
{
    log.SetTurn(verdict.decision);
    if (verdict.failure != 0)
        log.Failed(verdict.failure, verdict.failureText);
}

}  // namespace kovra
