#include "tuneplan.h"

#include "numericvalue.h"

namespace kovra {
namespace {

constexpr KeyEntry kKeyChanUp = KeyEntryNamed("KeyChanUp");
constexpr KeyEntry kKeyChanDown = KeyEntryNamed("KeyChanDown");
constexpr KeyEntry kKeyEnter = KeyEntryNamed("KeyEnter");

}  // namespace

Outcome RememberedChannel(const QString &stored, std::optional<qint16> &channel)
{
    // An empty text is what the keypad of earlier versions stored.
    if (stored.trimmed().isEmpty() || stored.trimmed() == QLatin1String(kUnknownChannelText)) {
        channel.reset();
        return Outcome::Success();
    }
    qint16 value = 0;
    if (Outcome o = NumericValue(stored, value); !o.Ok())
        return o;
    channel = value;
    return Outcome::Success();
}

RunLog::Decision ChooseTune(qint16 requested, std::optional<qint16> remembered)
{
    if (!remembered)
        return RunLog::Decision::Digits;
    if (int(requested) == int(*remembered) + 1)
        return RunLog::Decision::ChannelUp;
    if (int(requested) == int(*remembered) - 1)
        return RunLog::Decision::ChannelDown;
    return RunLog::Decision::Digits;
}

TunePlan PlanTune(const QString &channelText, qint16 requested, std::optional<qint16> remembered, bool ordered)
{
    if (!ordered)
        remembered.reset();
    TunePlan plan;
    plan.decision = ChooseTune(requested, remembered);
    if (plan.decision == RunLog::Decision::ChannelUp || plan.decision == RunLog::Decision::ChannelDown) {
        plan.steps.push_back({0, plan.decision == RunLog::Decision::ChannelUp ? kKeyChanUp : kKeyChanDown});
        return plan;
    }
    plan.fromUnknown = !remembered;
    const int start = plan.fromUnknown ? kLeadInMs : 0;
    if (plan.fromUnknown)
        plan.steps.push_back({0, kClearEntryKey});
    for (const DigitStep &step : kDigitSteps) {
        if (step.position == 0) {
            plan.steps.push_back({start + step.intervalMs, kKeyEnter});
            continue;
        }
        // A character that is no digit sends nothing at its step.
        const QChar c = step.position <= channelText.size() ? channelText[step.position - 1] : QChar();
        if (c >= u'0' && c <= u'9')
            plan.steps.push_back({start + step.intervalMs, DigitKeyEntry(c.unicode() - u'0')});
    }
    return plan;
}

bool DigitsGoingOut(const TunePlan &plan, std::size_t sent)
{
    return plan.decision == RunLog::Decision::Digits && sent > (plan.fromUnknown ? 1u : 0u) && sent < plan.steps.size();
}

}  // namespace kovra
