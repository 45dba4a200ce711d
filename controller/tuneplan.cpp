/*
 * Turns a tune request into timed key steps: one channel-up or channel-down key for a neighbouring
 * remembered channel, otherwise digits followed by Enter, preceded by a clear key when the channel
 * is unknown; DigitsGoingOut reads a plan's progress.
 */
#include "tuneplan.h"


namespace kovra {
namespace {

constexpr KeyEntry kKeyChanUp = KeyEntryNamed("KeyChanUp");
constexpr KeyEntry kKeyChanDown = KeyEntryNamed("KeyChanDown");
constexpr KeyEntry kKeyEnter = KeyEntryNamed("KeyEnter");

}  // namespace

TuneChoice ChooseTune(qint16 requested, std::optional<qint16> remembered)
{
    if (!remembered)
        return TuneChoice::Digits;
    // Remembered 5: requested 6 gives ChannelUp, 4 gives ChannelDown, 7 gives Digits.
    if (int(requested) == int(*remembered) + 1)
        return TuneChoice::ChannelUp;
    if (int(requested) == int(*remembered) - 1)
        return TuneChoice::ChannelDown;
    return TuneChoice::Digits;
}

TunePlan PlanTune(const QString &channelText, qint16 requested, std::optional<qint16> remembered, bool ordered)
{
    if (!ordered)
        remembered.reset();
    TunePlan plan;
    plan.choice = ChooseTune(requested, remembered);
    if (plan.choice == TuneChoice::ChannelUp || plan.choice == TuneChoice::ChannelDown) {
        plan.steps.push_back({0, plan.choice == TuneChoice::ChannelUp ? kKeyChanUp : kKeyChanDown});
        return plan;
    }
    plan.fromUnknown = !remembered;
    // From an unknown channel, "42" runs: clear key at 0, digits at 601 and 1200, Enter at 2400.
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
    // The clear key is step 0 when fromUnknown, so it does not count as a digit, and Enter is
    // always the last step.
    return plan.choice == TuneChoice::Digits && sent > (plan.fromUnknown ? 1u : 0u) && sent < plan.steps.size();
}

}  // namespace kovra
