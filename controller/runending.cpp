/*
 * Chooses a signal's ending from the tune's stage: only digits already going out finish first, and
 * a tune before its digits ends at once with a notice.
 */
#include "runending.h"

#include <cstring>

namespace kovra {

QString SignalText(int signo)
{
    return QStringLiteral("signal %1 (%2)").arg(signo).arg(QString::fromLocal8Bit(strsignal(signo)));
}

SignalEnding EndingOnSignal(int signo, const QString &channelText, TuneStage stage)
{
    switch (stage) {
    case TuneStage::DigitsGoingOut:
        return {true, QStringLiteral("%1 during the tune to %2; finishing it first").arg(SignalText(signo), channelText)};
    case TuneStage::BeforeDigits:
        return {false, QStringLiteral("ended by %1 before the digits of the tune to %2;"
                                      " the remembered channel is unknown until the next tune")
                           .arg(SignalText(signo), channelText)};
    case TuneStage::None:
        break;
    }
    // No tune under way: the default, which ends at once and says nothing.
    return {};
}

}  // namespace kovra
