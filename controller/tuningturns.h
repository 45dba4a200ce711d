// Tuning runs take turns, and the request made last wins.
//
// Every tuning run carries the moment its request was made: nanoseconds of
// CLOCK_MONOTONIC, handed down in KOVRA_REQUEST_STAMP by whoever started it
// (the plug-in stamps each MacroTune call) or taken by kovra itself at start.
//
// The runs of one box meet in its settings file, whatever name each used
// (settingsfile.h), with open file description locks on bytes past any
// content, which die with their run:
//   kTicketBase + stamp  a ticket: write-locked by a live run for its
//                        request (the next byte when two share a stamp)
//   kTurnByte            write-locked by the run whose turn it is, from
//                        reading the remembered channel to its last key
// and the file's [Turn] served value, "<boot id> <stamp> <pid>": the newest
// request given the turn; the boot id because the clock restarts at boot.
// A ticket or a record later than now is not of this clock: ignored. Only
// those who may write the file can lock it.
// When a run's turn comes, RuleTurn (turnrule.h) decides from what
// TuningTurn found in the file, and JudgeTurn says what that means for the
// run.
#pragma once

#include "outcome.h"
#include "requeststamp.h"
#include "runlog.h"
#include "turnrule.h"
#include "settingsfile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kovra {

// The stamps' clock and text, as every deliverable reads them.
using requeststamp::MonotonicNow;
using requeststamp::ParseRequestStamp;

// The stamp in the environment, or now when it is missing or malformed.
std::uint64_t TakeRequestStamp();

// Where the turns lock their bytes in the settings file.
inline constexpr off_t kTurnByte = SettingsFile::kValuesEnd;
inline constexpr off_t kTicketBase = off_t(1) << 62;
// A ticket's byte for a stamp, and the stamp of a ticket's byte.
off_t TicketByte(std::uint64_t stamp);
std::uint64_t TicketStamp(off_t byte);

// The moment a run may decide, after requests made just after its own have
// had the time to put up their tickets: a start that took long (a busy
// machine) makes the window longer, within its bounds.
std::uint64_t SettleDeadline(std::uint64_t stamp, std::uint64_t now);

class TuningTurn {
public:
    using Decision = TurnDecision;

    // How long a run waits for the turn. A run holds it for one tune; with
    // the port's own wait and a box holding XOFF that stays well below this.
    static constexpr int kTurnWaitMs = 20000;
    // Requests made this soon after ours get to be seen before we decide:
    // the program they started needs a moment to put up its ticket. At
    // least kSettleMs, twice as long as our own start took, at most
    // kSettleMaxMs after our stamp.
    static constexpr int kSettleMs = 100;
    static constexpr int kSettleMaxMs = 600;
    static constexpr int kPollMs = 5;

    // `file` is open for writing and outlives the turn.
    TuningTurn(std::uint64_t stamp, SettingsFile &file);
    ~TuningTurn();  // Finish()
    TuningTurn(const TuningTurn &) = delete;
    TuningTurn &operator=(const TuningTurn &) = delete;

    // Puts up the ticket and waits for the turn; a readable `interruptFd`
    // ends the wait. Superseded and Tune hold the turn until Finish.
    Decision Take(int interruptFd);
    QString Why() const { return why_; }
    // Something the file held that was ignored, for the log; empty when
    // nothing was.
    QString Note() const { return note_; }

    // Releases the turn and removes the ticket; idempotent.
    void Finish();

private:
    void PutUpTicket(QStringList &lapses);
    // A newer live request's, if any; later than now is set aside.
    std::vector<RequestId> NewerTickets(QStringList &lapses, QStringList &setAside);

    std::uint64_t stamp_;
    SettingsFile &file_;
    QString bootId_;
    std::optional<off_t> ticket_;
    bool turnHeld_ = false;
    QString why_;
    QString note_;
};

// What a turn's decision means for the run, in one place: whether it goes
// on to the box, whether the remembered channel can be trusted, the line it
// says on standard error, what its log line records, and its status when it
// ends here.
struct TurnVerdict {
    bool tunes = true;
    bool ordered = true;                           // the turn was had in order
    int status = 0;                                // when it does not tune
    QString message = {};                          // one line; empty: nothing to say
    TurnDecision decision = TurnDecision::Tune;    // for the log line
    int failure = 0;                               // the log's failure; 0: none
    QString failureText = {};
};

// `why`: the turn's own account (TuningTurn::Why). Interrupted tunes: the
// ending signal is taken right after, whatever the decision.
TurnVerdict JudgeTurn(TurnDecision decision, const QString &channelText, const QString &why);

// The verdict's part of the log line.
void RecordVerdict(const TurnVerdict &verdict, RunLog &log);

}  // namespace kovra
