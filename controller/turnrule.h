// The rule by which tuning runs take turns: the request made last wins.
//
// When a run's turn comes (tuningturns.h), a newer request that is waiting
// or has been served makes its own out of date: it sends nothing and
// stores nothing. RuleTurn makes that decision from what the run found in
// its settings file; whatever the file could not do or held amiss goes
// into the run's note. Pure.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <compare>
#include <cstdint>
#include <vector>

namespace kovra {

// What a run's turn decides.
enum class TurnDecision {
    Tune,         // the turn is ours: read, send, store, then end
    Superseded,   // a newer request is waiting or was served: do nothing
    GaveUp,       // waited for the turn past the bound (the run's why says so)
    Interrupted,  // an ending signal arrived while waiting
    Unordered,    // the settings file cannot keep the turns (the why says
                  // how): the run goes ahead, perhaps out of order, and
                  // holds the turn if it got it
};

// "tune", "superseded", "gave up", "interrupted", "unordered"
const char *DecisionName(TurnDecision decision);

// A request's place in the order: the later stamp is the newer request; of
// two with one stamp, the one of the higher pid.
struct RequestId {
    std::uint64_t stamp = 0;
    int pid = 0;
    friend auto operator<=>(const RequestId &, const RequestId &) = default;
};

// What a run found in its settings file once the turn was its own (or could
// not be had). TuningTurn gathers it; RuleTurn judges it.
struct TurnFacts {
    RequestId own;
    std::uint64_t now = 0;
    QByteArray bootId;                   // this boot's; empty when unreadable
    std::vector<RequestId> liveTickets;  // the other live runs' requests
    QByteArray served;                   // the served record's text; empty: none
    QStringList lapses;     // what the file could not do for the run
    QStringList setAside;   // what it held that was ignored
    QString file;           // for the texts
};

struct TurnRuling {
    TurnDecision decision;  // Tune, Superseded or Unordered
    QString why;                    // Unordered: the first lapse
    QString note;                   // for the log: the lapses, then what was set aside
};

// A newer live ticket or a newer request served in this boot supersedes the
// run; otherwise it tunes, unordered when the file lapsed. A served record
// of an earlier boot is past; one later than now is not of this clock, and
// one that cannot be read is set aside.
TurnRuling RuleTurn(const TurnFacts &facts);

}  // namespace kovra
