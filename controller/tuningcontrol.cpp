#include "tuningcontrol.h"

#include "runending.h"

#include <QTimer>

namespace kovra {

TuningControl::TuningControl(RemoteControl &control, const QString &channelText, QObject *parent)
    : QObject(parent), control_(control), channelText_(channelText)
{
    stepTimer_ = new QTimer(this);
    stepTimer_->setObjectName(QStringLiteral("stepTimer"));
    stepTimer_->setSingleShot(true);
    stepTimer_->setTimerType(Qt::PreciseTimer);
    connect(stepTimer_, &QTimer::timeout, this, &TuningControl::WalkPlan);
    connect(&control_, &RemoteControl::Halted, stepTimer_, &QTimer::stop);
    // A tune cannot finish its keys on a port that went away: the run ends
    // with the reason at once rather than at its next step.
    connect(&control_.Port(), &SerialPort::Disconnected, this, [this](const Outcome &why) {
        if (!control_.HasEnded())
            control_.Unhandled(why);
    });
}

void TuningControl::StartUp()
{
    Outcome failure = control_.StartUp(channelText_);
    // With no failure in the group, the check stays armed through the
    // decision: its first failure runs the check and the decision once more.
    for (bool armed = failure.Ok();; armed = false) {
        // A signal ended the wait for the port: the event loop ends the run.
        if (failure.number == kEndedBySignal)
            return;
        const Outcome decided = Decide();
        if (decided.Ok())
            return;
        if (!armed)
            return control_.Unhandled(decided);
        failure = decided;
        control_.StartUpCheck(failure);
    }
}

Outcome TuningControl::Decide()
{
    plan_ = PlanTune(channelText_, control_.RequestedChannel(), control_.Remembered(), ordered_);
    if (control_.Log())
        control_.Log()->SetTune(plan_.choice);
    // Stored before the first key, whatever the run makes of the stored
    // channel: a run killed from here on leaves no guess, and the channel
    // stored after the last key is shorter, so a save that makes room for
    // the marker leaves room for it. (A closed port sends nothing: its
    // failure comes next.)
    if (control_.Remembered() && control_.Port().IsOpen()) {
        if (Outcome o = control_.File().Write(kChannelSection, QString::fromLatin1(kUnknownChannelText)); !o.Ok())
            return o;
        control_.ForgetRememberedChannel();
    }
    tuning_ = true;
    nextStep_ = 0;
    planClock_.start();
    // The keys due at once go out here: their failure is start-up's.
    while (nextStep_ < plan_.steps.size() && plan_.steps[nextStep_].atMs <= 0)
        if (Outcome sent = control_.SendKey(plan_.steps[nextStep_++].key); !sent.Ok())
            return sent;
    WalkPlan();
    return Outcome::Success();
}

void TuningControl::WalkPlan()
{
    if (control_.HasEnded())
        return;
    while (nextStep_ < plan_.steps.size()) {
        const qint64 dueInMs = plan_.steps[nextStep_].atMs - planClock_.elapsed();
        if (dueInMs > 0) {
            stepTimer_->start(int(dueInMs));
            return;
        }
        if (const Outcome sent = control_.SendKey(plan_.steps[nextStep_++].key); !sent.Ok())
            return control_.Unhandled(sent);
    }
    FinishTune();
}

void TuningControl::FinishTune()
{
    // Every key has left the port (Write waits for that): the box is on it.
    if (const Outcome stored = control_.File().Write(kChannelSection, channelText_); !stored.Ok())
        return control_.Unhandled(stored);
    tuning_ = false;
    tuneFinished_ = true;
    control_.EndProgram(pendingSignal_ ? 128 + pendingSignal_ : 0);
}

void TuningControl::EndOnSignal(int signo)
{
    if (control_.HasEnded() || signo <= 0)
        return;
    const TuneStage stage = !tuning_                             ? TuneStage::None
                            : DigitsGoingOut(plan_, nextStep_) ? TuneStage::DigitsGoingOut
                                                                : TuneStage::BeforeDigits;
    const SignalEnding ending = EndingOnSignal(signo, channelText_, stage);
    if (pendingSignal_)
        return;  // told once; the first signal is the run's end
    if (!ending.notice.isEmpty())
        control_.GiveNotice(ending.notice);
    if (ending.finishTuneFirst) {
        pendingSignal_ = signo;
        return;
    }
    control_.EndOnSignal(signo);
}

}  // namespace kovra
