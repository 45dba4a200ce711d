// How a run ends on an ending signal (SIGTERM, SIGINT, SIGHUP): at once,
// the port closed and the turn released, as killed by that signal. Only
// a tune whose digits have started goes on first: they wait in the box for
// the rest, and half a channel number cannot be taken back, so the tune
// finishes with its Enter (at most 1.8 s) and the run ends after it.
#pragma once

#include <QString>

namespace kovra {

// Where a run's tune stands when the signal comes.
enum class TuneStage {
    None,            // no tune under way: the keypad, a run not yet sending, a tune done
    BeforeDigits,    // the tune has begun (the channel marked unknown), no digit sent yet
    DigitsGoingOut,  // a digit has gone out and the Enter has not
};

struct SignalEnding {
    bool finishTuneFirst = false;
    QString notice;  // for standard error; empty: nothing to say
};

// "signal 15 (Terminated)"
QString SignalText(int signo);

// What the run does on `signo` with its tune to `channelText` at `stage`.
SignalEnding EndingOnSignal(int signo, const QString &channelText, TuneStage stage);

}  // namespace kovra
