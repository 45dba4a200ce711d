#include "remotecontrol.h"

#include "numericvalue.h"
#include "portholder.h"
#include "portlisting.h"
#include <QFile>
#include <QTimer>

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace kovra {
namespace {

const QString kLineSettings = QStringLiteral("9600,N,8,1");
const QString kNoPortMessage = QStringLiteral("Could not open Com");

// What each of the port's line and modem events tells the user. The send
// and receive events are handled apart; codes not listed are ignored.
struct EventText {
    qint16 code;
    const char *text;
};
constexpr std::array<EventText, 12> kEventTexts = {{
    {kEventBreak, "Break received"},
    {kEventFrame, "Framing error"},
    {kEventOverrun, "Overrun error"},
    {kEventRxOverflow, "Receive Buffer overflow"},
    {kEventRxParity, "Parity Error"},
    {kEventTxFull, "Transmit Buffer full"},
    {kEventDcb, "DCB error"},
    {kEventCd, "Carrier Detect changed state"},
    {kEventCts, "Clear To Send (CTS) changed state"},
    {kEventDsr, "Data Set Ready (DSR) changed state"},
    {kEventRing, "Ring Indicator (RI) changed state"},
    {kEventEof, "EOF received"},
}};

}  // namespace

RemoteControl::RemoteControl(SettingsFile &file, QObject *parent)
    : QObject(parent),
      MSComm1(new SerialPort(this)),
      file_(file)
{
    MSComm1->setObjectName(QStringLiteral("MSComm1"));
    MSComm1->SetBusyNotice([this] { NoteHolder(); });

    stepTimer_ = new QTimer(this);
    stepTimer_->setObjectName(QStringLiteral("stepTimer"));
    stepTimer_->setSingleShot(true);
    stepTimer_->setTimerType(Qt::PreciseTimer);
    connect(stepTimer_, &QTimer::timeout, this, &RemoteControl::WalkPlan);
    reopen_ = new QTimer(this);
    reopen_->setInterval(kReopenPollMs);
    connect(reopen_, &QTimer::timeout, this, &RemoteControl::TryReopen);

    connect(MSComm1, &SerialPort::SerialEvent, this, &RemoteControl::HandleSerialEvent);
    connect(MSComm1, &SerialPort::Disconnected, this, &RemoteControl::PortDisconnected);
}

RemoteControl::~RemoteControl() = default;

// The entries are constants of the one key table; the frame's constant
// positions are filled here, once, before anything is read or opened.
void RemoteControl::SetUpKeyTable()
{
    SetUpKeyFrame(KeyFrame);
}

void RemoteControl::GetChannel(const KeyEntry &channel)
{
    kovra::GetChannel(KeyFrame, channel);
}

Outcome RemoteControl::SendKey(const KeyEntry &entry)
{
    GetChannel(entry);
    const Outcome written = MSComm1->Write(
        QByteArray(reinterpret_cast<const char *>(KeyFrame.data()), qsizetype(KeyFrame.size())));
    if (written.Ok() && runLog_)
        runLog_->KeySent(entry);
    return written;
}

Outcome RemoteControl::SendDigitAt(const QString &text, int position)
{
    const QChar c = position >= 1 && position <= text.size() ? text[position - 1] : QChar();
    if (c < u'0' || c > u'9')
        return Outcome::Success();
    return SendKey(DigitKeyEntry(c.unicode() - u'0'));
}

void RemoteControl::PressKey(const KeyEntry &entry)
{
    if (ended_)
        return;
    if (const Outcome sent = SendKey(entry); !sent.Ok())
        Unhandled(sent);
}

void RemoteControl::StartUp(const QString &commandLine)
{
    commandLine_ = commandLine;
    SetUpKeyTable();
    // Read once; a file that cannot be read gives the defaults and refuses
    // the save below, which names it.
    (void)file_.Read(settings_);
    portText_ = settings_.comport;
    emit PortTextRead(portText_);

    Outcome failure = StartUpGroup();
    whyPortClosed_ = failure;
    // With no failure in the group, the check stays armed through the
    // decision: its first failure runs the check and the decision once more.
    for (bool armed = failure.Ok();; armed = false) {
        StartUpCheck(failure);
        // A signal ended the wait for the port: the event loop ends the run.
        if (failure.number == kEndedBySignal)
            return;
        const Outcome decided = Decide();
        if (decided.Ok())
            return;
        if (!armed)
            return Unhandled(decided);
        failure = decided;
    }
}

Outcome RemoteControl::StartUpGroup()
{
    qint16 port = 0;
    if (Outcome o = NumericValue(portText_, port); !o.Ok())
        return o;
    if (Outcome o = MSComm1->SetPortNumber(port, settings_.DeviceFor(port).device); !o.Ok())
        return o;
    portNumber_ = port;
    if (runLog_)
        runLog_->SetPort(port, MSComm1->DevicePath());
    if (Outcome o = MSComm1->SetLineSettings(kLineSettings); !o.Ok())
        return o;
    if (Outcome o = MSComm1->SetReadSize(0); !o.Ok())
        return o;
    if (Outcome o = MSComm1->SetFlowControl(FlowControl::XonXoff); !o.Ok())
        return o;
    if (Outcome o = NumericValue(commandLine_, requestedChannel_); !o.Ok())
        return o;
    if (runLog_)
        runLog_->SetRequestedChannel(requestedChannel_);
    const QString remembered = settings_.channel;
    if (Outcome o = RememberedChannel(remembered, rememberedChannel_); !o.Ok())
        return o;
    storedKnown_ = rememberedChannel_.has_value();
    // A tuning run marks the channel unknown just before its first key and
    // stores its own after its last key has left; here it writes the
    // remembered text back, which makes sure the store will take both and
    // changes nothing. Keys pressed on the keypad leave the box anywhere.
    const QString storedNow = commandLine_.isEmpty() ? QString::fromLatin1(kUnknownChannelText) : remembered;
    if (Outcome o = file_.Write(kChannelSection, storedNow); !o.Ok())
        return o;
    return MSComm1->Open();
}

void RemoteControl::StartUpCheck(const Outcome &failure)
{
    if (failure.number == kNoPort) {
        ShowMessage(kNoPortMessage + portText_, OpenHelp(failure));
        emit KeypadEnabledChanged(false);
    }
    StopTimers();
}

Outcome RemoteControl::Decide()
{
    if (commandLine_.isEmpty())
        return Outcome::Success();  // the keypad is shown
    plan_ = PlanTune(commandLine_, requestedChannel_, rememberedChannel_, ordered_);
    if (runLog_ && ordered_)
        runLog_->SetDecision(plan_.decision);
    // Stored before the first key, whatever the run makes of the stored
    // channel: a run killed from here on leaves no guess, and the channel
    // stored after the last key is shorter, so a save that makes room for
    // the marker leaves room for it. (A closed port sends nothing: its
    // failure comes next.)
    if (storedKnown_ && MSComm1->IsOpen()) {
        if (Outcome o = file_.Write(kChannelSection, QString::fromLatin1(kUnknownChannelText)); !o.Ok())
            return o;
        storedKnown_ = false;
        rememberedChannel_.reset();
    }
    tuning_ = true;
    nextStep_ = 0;
    planClock_.start();
    // The keys due at once go out here: their failure is start-up's.
    while (nextStep_ < plan_.steps.size() && plan_.steps[nextStep_].atMs <= 0)
        if (Outcome sent = SendKey(plan_.steps[nextStep_++].key); !sent.Ok())
            return sent;
    WalkPlan();
    return Outcome::Success();
}

void RemoteControl::WalkPlan()
{
    while (nextStep_ < plan_.steps.size()) {
        const qint64 dueInMs = plan_.steps[nextStep_].atMs - planClock_.elapsed();
        if (dueInMs > 0) {
            stepTimer_->start(int(dueInMs));
            return;
        }
        if (const Outcome sent = SendKey(plan_.steps[nextStep_++].key); !sent.Ok())
            return Unhandled(sent);
    }
    FinishTune();
}

void RemoteControl::FinishTune()
{
    // Every key has left the port (Write waits for that): the box is on it.
    if (const Outcome stored = file_.Write(kChannelSection, commandLine_); !stored.Ok())
        return Unhandled(stored);
    tuning_ = false;
    tuneFinished_ = true;
    EndProgram(pendingSignal_ ? 128 + pendingSignal_ : 0);
}

void RemoteControl::PortChange(const QString &text)
{
    if (ended_)
        return;
    portText_ = text;
    if (text.isEmpty() || !MSComm1->IsOpen())
        return;
    if (const Outcome closed = MSComm1->Close(); !closed.Ok())
        return Unhandled(closed);
    const Outcome opened = OpenOnBoxText();
    whyPortClosed_ = MSComm1->IsOpen() ? Outcome::Success() : opened;
    if (opened.number == kNoPort) {
        ShowMessage(kNoPortMessage + portText_, OpenHelp(opened));
        emit KeypadEnabledChanged(false);
    }
}

Outcome RemoteControl::OpenOnBoxText()
{
    qint16 port = 0;
    if (Outcome o = NumericValue(portText_, port); !o.Ok())
        return o;
    if (Outcome o = MSComm1->SetPortNumber(port, settings_.DeviceFor(port).device); !o.Ok())
        return o;
    portNumber_ = port;
    if (Outcome o = MSComm1->Open(); !o.Ok())
        return o;
    if (Outcome o = file_.Write(kComportSection, portText_); !o.Ok())
        return o;
    settings_.comport = portText_;
    emit KeypadEnabledChanged(true);
    return Outcome::Success();
}

void RemoteControl::HandleSerialEvent(qint16 code)
{
    if (ended_)
        return;
    if (code == kEventReceive) {
        QByteArray discarded;
        if (const Outcome o = ReceiveDrain(discarded); !o.Ok())
            Unhandled(o);
        return;
    }
    if (code == kEventSend) {
        qint16 threshold = 0;
        if (const Outcome o = MSComm1->SendThreshold(threshold); !o.Ok())
            return Unhandled(o);
        return ShowMessage((threshold < 0 ? QString() : QStringLiteral(" ")) + QString::number(threshold)
                           + QStringLiteral(" Characters remaining in transmit buffer"));
    }
    for (const EventText &event : kEventTexts)
        if (event.code == code)
            return ShowMessage(QString::fromLatin1(event.text));
}

void RemoteControl::PortDisconnected(const Outcome &why)
{
    if (ended_)
        return;
    // A tuning run cannot finish its keys: it ends with the reason at once
    // rather than at its next step.
    if (!commandLine_.isEmpty())
        return Unhandled(why);
    // The keypad is told now, not at the next key press, and left as after
    // a port that could not be opened, until the device comes back.
    (void)MSComm1->Close();
    whyPortClosed_ = why;
    emit KeypadEnabledChanged(false);
    reopen_->start();
    ShowMessage(QStringLiteral("Error %1: %2").arg(why.number).arg(why.text));
}

void RemoteControl::TryReopen()
{
    if (ended_ || MSComm1->IsOpen()) {
        reopen_->stop();
        return;
    }
    if (!QFile::exists(MSComm1->DevicePath()) || !MSComm1->Open().Ok())
        return;
    reopen_->stop();
    whyPortClosed_ = Outcome::Success();
    emit KeypadEnabledChanged(true);
    ShowMessage(QStringLiteral("Port %1 (%2) is back and open again").arg(portText_, MSComm1->DevicePath()));
}

Outcome RemoteControl::ReceiveDrain(QByteArray &buffer)
{
    buffer.clear();
    // A box that floods the line must not keep the steps from their time:
    // what is left waits for the next turn of the event loop.
    for (qsizetype read = 0; read < kReceiveBufferLimit;) {
        qint16 waiting = 0;
        if (Outcome o = MSComm1->WaitingCount(waiting); !o.Ok())
            return o;
        if (waiting <= 0)
            return Outcome::Success();
        QByteArray chunk;
        if (Outcome o = MSComm1->ReadWaiting(chunk); !o.Ok())
            return o;
        buffer.append(chunk);
        read += chunk.size();
        if (buffer.size() > kReceiveBufferLimit)
            buffer.remove(0, buffer.size() - kReceiveBufferLimit);
    }
    return Outcome::Success();
}

void RemoteControl::ShowMessage(const QString &text, const QString &detail)
{
    emit MessageShown(text, detail);
}

QString RemoteControl::OpenHelp(const Outcome &failure)
{
    // The user's words for it, not the failing call's (a busy port's flock
    // says "Resource temporarily unavailable").
    const QString cause = failure.number == kPortInUse && !otherFileHolder_.isEmpty()
                              ? QStringLiteral("in use by kovra for settings file %1").arg(otherFileHolder_)
                          : failure.number == kPortInUse ? QStringLiteral("in use by another program")
                          : failure.osError == ENOTTY  ? QStringLiteral("not a serial device")
                          : failure.osError != 0       ? QString::fromLocal8Bit(strerror(failure.osError))
                                                       : failure.text;
    const PortDevice device = settings_.DeviceFor(portNumber_);
    return PortOpenHelp({portNumber_, MSComm1->DevicePath(), file_.DisplayPath(),
                         device.fromEntry ? std::optional<QString>(device.device) : std::nullopt},
                        cause);
}

// Two settings files naming one device is a mistake the user should hear
// about: said while the port's open waits, so a run that then tunes still
// tells. A notice: a message box would hold the wait.
void RemoteControl::NoteHolder()
{
    const PortHolder holder = HolderOf(MSComm1->DevicePath());
    otherFileHolder_.clear();
    struct stat held {};
    if (holder.settingsFile.isEmpty()
        || (::stat(QFile::encodeName(holder.settingsFile).constData(), &held) == 0 && held.st_dev == file_.Device()
            && held.st_ino == file_.Inode()))
        return;
    otherFileHolder_ = holder.settingsFile;
    if (runLog_)
        runLog_->SetHolder(holder.settingsFile);
    emit NoticeGiven(QStringLiteral("%1 (port %2) is in use by kovra for settings file %3 (pid %4); waiting for it")
                     .arg(MSComm1->DevicePath())
                     .arg(portNumber_)
                     .arg(holder.settingsFile)
                     .arg(holder.pid),
                 QStringLiteral("settings files %1 and %2 name the same device; give each box its own")
                     .arg(file_.DisplayPath(), holder.settingsFile));
}

void RemoteControl::Unhandled(const Outcome &failure)
{
    // A send on a port that start-up left closed because the settings file
    // could not be saved fails for that reason, not for the port.
    if (failure.number == kPortNotOpen && whyPortClosed_.number == kSettingsFailure) {
        const Outcome cause = whyPortClosed_;
        whyPortClosed_ = Outcome::Success();
        return Unhandled(cause);
    }
    QString detail = failure.text;
    // The open that failed silently earlier is what the user needs to know.
    if (failure.number == kPortNotOpen && !whyPortClosed_.Ok())
        detail += QStringLiteral(" (Error %1: %2)").arg(whyPortClosed_.number).arg(whyPortClosed_.text);
    if (runLog_)
        runLog_->Failed(failure.number, detail);
    const QString text = QStringLiteral("Error %1: ").arg(failure.number) + detail;
    // An open that failed for another reason than a missing port (which
    // was helped at once) is fixed the same way.
    const bool openFailed = failure.number == kPortNotOpen
                            && (whyPortClosed_.number == kPortInUse || whyPortClosed_.number == kPermissionDenied
                                || whyPortClosed_.number == kSettingsNotApplied);
    const QString help = openFailed ? OpenHelp(whyPortClosed_) : QString();
    // The program is ending: a modal box keeps the event loop turning while
    // it is up, and no later step or port event may run meanwhile.
    StopTimers();
    MSComm1->blockSignals(true);
    if (!commandLine_.isEmpty()) {
        // Nothing more will be sent: the port and the turn go to the next run now.
        (void)MSComm1->Close();
        emit SendingOver();
    }
    ShowMessage(text, help);
    EndProgram(kUnhandledFailureStatus);
}

void RemoteControl::StopTimers()
{
    stepTimer_->stop();
    reopen_->stop();
}

void RemoteControl::EndProgram(int status)
{
    if (ended_)
        return;
    ended_ = true;
    tuning_ = false;
    exitStatus_ = status;
    StopTimers();
    MSComm1->blockSignals(true);
    // Close lets the last frame reach the box first: it waits up to a second
    // for the output queue (XOFF from the box can hold it), then discards.
    if (MSComm1->IsOpen())
        (void)MSComm1->Close();
    emit ProgramEnded(status);
}

void RemoteControl::EndOnSignal(int signo)
{
    if (ended_ || signo <= 0)
        return;
    // Digits already given wait in the box for the rest: the tune goes on
    // to its Enter (at most 1.8 s), then the run ends as the signal.
    const QString how = QStringLiteral("signal %1 (%2)").arg(signo).arg(QString::fromLocal8Bit(strsignal(signo)));
    const bool digitsGoingOut = tuning_ && plan_.decision == RunLog::Decision::Digits
                                && nextStep_ > (plan_.fromUnknown ? 1u : 0u) && nextStep_ < plan_.steps.size();
    if (digitsGoingOut) {
        if (!pendingSignal_)
            emit NoticeGiven(QStringLiteral("%1 during the tune to %2; finishing it first").arg(how, commandLine_),
                             {});
        pendingSignal_ = pendingSignal_ ? pendingSignal_ : signo;
        return;
    }
    if (tuning_)
        emit NoticeGiven(QStringLiteral("ended by %1 before the digits of the tune to %2;"
                                        " the remembered channel is unknown until the next tune")
                             .arg(how, commandLine_),
                         {});
    EndProgram(128 + signo);
}

}  // namespace kovra
