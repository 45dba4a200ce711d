/*
 * Turns what a run found in its settings file into a decision. The served record is split into
 * boot id, stamp and pid and checked against this boot and the clock. What survives is compared,
 * as a RequestId, with the run's own request alongside the live tickets. Lapses and set-aside
 * notes become the ruling's why and note.
 */
#include "turnrule.h"

#include <algorithm>
#include <optional>

namespace kovra {

const char *DecisionName(TurnDecision decision)
{
    switch (decision) {
    case TurnDecision::Tune: return "tune";
    case TurnDecision::Superseded: return "superseded";
    case TurnDecision::GaveUp: return "gave up";
    case TurnDecision::Interrupted: return "interrupted";
    case TurnDecision::Unordered: return "unordered";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

TurnRuling RuleTurn(const TurnFacts &facts)
{
    // Copied because the facts are const and both lists grow below.
    QStringList lapses = facts.lapses;
    QStringList setAside = facts.setAside;
    const QString servedPath = QStringLiteral("in %1").arg(facts.file);
    std::optional<RequestId> served;
    if (facts.bootId.isEmpty()) {
        lapses << QStringLiteral("cannot read the boot id, so requests served earlier cannot be compared");
    } else if (!facts.served.isEmpty()) {
        // "<boot id> <stamp> <pid>"
        const QList<QByteArray> fields = facts.served.simplified().split(' ');
        // A record without exactly three fields leaves both flags false, so "abc 12" is set aside
        // as unreadable rather than partly used.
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
    // RequestId orders by stamp first, then pid: a live ticket {500, 0} beats own {400, 1234}.
    const bool newerWaiting = std::any_of(facts.liveTickets.begin(), facts.liveTickets.end(),
                                          [&](const RequestId &other) { return other > facts.own; });
    TurnRuling ruling;
    // Superseding is tested before lapses, so a run whose file lapsed still steps aside for a
    // known newer request.
    if (newerWaiting || (served && *served > facts.own))
        ruling.decision = TurnDecision::Superseded;
    else if (!lapses.isEmpty())
        ruling.decision = TurnDecision::Unordered;
    else
        ruling.decision = TurnDecision::Tune;
    if (ruling.decision == TurnDecision::Unordered)
        ruling.why = lapses.first();
    // Lapses come first, so for Unordered the note begins with the why.
    ruling.note = (lapses + setAside).join(QStringLiteral("; "));
    return ruling;
}

}  // namespace kovra
