// TuningControl: the tune of a tuning run, `kovra <channel>`, over the
// run's RemoteControl. After start-up it plans the tune (tuneplan.h) from
// the requested and the remembered channel, marks the remembered channel
// unknown, walks the plan on the port with one step timer re-armed for
// each key, and stores the channel once the last key has left; then the
// program ends.
#pragma once

#include "remotecontrol.h"
#include "tuneplan.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstddef>

class QTimer;

namespace kovra {

class TuningControl : public QObject {
    Q_OBJECT
public:
    // `control` outlives the tuning control.
    TuningControl(RemoteControl &control, const QString &channelText, QObject *parent = nullptr);

    // Without the turn, the remembered channel may be another run's guess:
    // the run tunes as from an unknown channel.
    void SetOrdered(bool ordered) { ordered_ = ordered; }
    // Start-up, then the tune: the keys due at once are sent here, the rest
    // from the step timer.
    void StartUp();
    // An ending signal: the program ends at once (runending.h), or once
    // the tune's digits have been followed by the Enter.
    void EndOnSignal(int signo);
    // Every key of the tune has left and its channel is stored.
    bool TuneFinished() const { return tuneFinished_; }

private:
    Outcome Decide();
    // Sends the plan's keys that are due, then waits for the next; ends
    // the tune after the last.
    void WalkPlan();
    void FinishTune();

    RemoteControl &control_;
    const QString channelText_;
    bool ordered_ = true;
    QTimer *stepTimer_ = nullptr;  // until the plan's next key is due
    TunePlan plan_;
    std::size_t nextStep_ = 0;   // of plan_, the next key to send
    QElapsedTimer planClock_;    // since plan_ was started
    bool tuning_ = false;        // from the marker before the first key to the store
    bool tuneFinished_ = false;
    int pendingSignal_ = 0;      // arrived during the digits; ends the run after them
};

}  // namespace kovra
