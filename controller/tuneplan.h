// A tune as a plan: from the request, the remembered channel and whether
// the run had its turn in order, the decision and every key with the
// moment it is due. Pure; TuningControl walks a plan on the port.
#pragma once

#include "keyframe.h"
#include "runlog.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace kovra {

// The steps of a tune by digits, all timed from one start, each the step of
// its timer (Timer1, Timer2, ... in this order): the channel text's digit at
// `position` (1-based; none when the text is shorter or the character is
// no digit), and last the Enter that ends the tune.
struct DigitStep {
    int intervalMs;  // from the start of the steps
    int position;    // 0: Enter
};
constexpr auto kDigitSteps = std::to_array<DigitStep>({{1, 1}, {600, 2}, {1200, 3}, {1800, 0}});
static_assert(kDigitSteps.back().position == 0, "the steps end with Enter");
// From an unknown channel the box may hold digits of a tune cut short. A
// channel key drops them (Enter would tune to them): the box steps to a
// neighbour of wherever it was, and the digits follow whole, one digit's
// pause after it.
inline constexpr KeyEntry kClearEntryKey = KeyEntryNamed("KeyChanUp");
inline constexpr int kLeadInMs = kDigitSteps[1].intervalMs;

// How a tuning run reaches `requested` from `remembered`: one channel-up or
// channel-down key for a neighbour, else the digits; always the digits from
// an unknown channel. Compared in int: 32767 has no channel above it,
// -32768 none below.
TuneChoice ChooseTune(qint16 requested, std::optional<qint16> remembered);

struct TuneStep {
    int atMs;  // from the moment the plan is started
    KeyEntry key;
    friend bool operator==(const TuneStep &, const TuneStep &) = default;
};

struct TunePlan {
    TuneChoice choice = TuneChoice::Digits;
    bool fromUnknown = false;     // starts with kClearEntryKey
    std::vector<TuneStep> steps;  // in time order; the last ends the tune
};

// The plan for `channelText` (its numeric value `requested`). A run that did
// not have its turn in order takes the remembered channel for a guess: it
// plans as from an unknown channel.
TunePlan PlanTune(const QString &channelText, qint16 requested, std::optional<qint16> remembered, bool ordered);

// Whether, with the plan's first `sent` keys gone, digits wait in the box
// for the rest: a digit has gone out and the Enter has not.
bool DigitsGoingOut(const TunePlan &plan, std::size_t sent);

}  // namespace kovra
