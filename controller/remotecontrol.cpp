#include "remotecontrol.h"

#include "commandline.h"
#include "numericvalue.h"
#include "portholder.h"
#include "portlisting.h"
#include <QFile>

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
    connect(MSComm1, &SerialPort::SerialEvent, this, &RemoteControl::HandleSerialEvent);
}

RemoteControl::~RemoteControl() = default;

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

Outcome RemoteControl::StartUp(const QString &commandLine)
{
    commandLine_ = commandLine;
    // The entries are constants of the one key table; the frame's constant
    // positions are filled here, once, before anything is read or opened.
    SetUpKeyFrame(KeyFrame);
    // Read once; a file that cannot be read gives the defaults and refuses
    // the save below, which names it.
    (void)file_.Read(settings_);
    portText_ = settings_.comport;
    emit PortTextRead(portText_);

    const Outcome failure = StartUpGroup();
    whyPortClosed_ = failure;
    StartUpCheck(failure);
    return failure;
}

Outcome RemoteControl::StartUpGroup()
{
    if (Outcome o = SelectPort(portText_); !o.Ok())
        return o;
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
    if (failure.number == kNoPort)
        TellNoPort(portText_, failure);
}

Outcome RemoteControl::SelectPort(const QString &text)
{
    qint16 port = 0;
    if (Outcome o = NumericValue(text, port); !o.Ok())
        return o;
    if (Outcome o = MSComm1->SetPortNumber(port, settings_.DeviceFor(port).device); !o.Ok())
        return o;
    portNumber_ = port;
    if (runLog_)
        runLog_->SetPort(port, MSComm1->DevicePath());
    return Outcome::Success();
}

void RemoteControl::TellNoPort(const QString &portText, const Outcome &failure)
{
    emit MessageShown(kNoPortMessage + portText, OpenHelp(failure));
    emit KeypadEnabledChanged(false);
}

void RemoteControl::SetInterruptFd(int fd)
{
    MSComm1->SetInterruptFd(fd);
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
        return emit MessageShown((threshold < 0 ? QString() : QStringLiteral(" ")) + QString::number(threshold)
                           + QStringLiteral(" Characters remaining in transmit buffer"), {});
    }
    for (const EventText &event : kEventTexts)
        if (event.code == code)
            return emit MessageShown(QString::fromLatin1(event.text), {});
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
    const QString heldFile = HolderSettingsFile(holder);
    otherFileHolder_.clear();
    struct stat held {};
    if (heldFile.isEmpty()
        || (::stat(QFile::encodeName(heldFile).constData(), &held) == 0 && held.st_dev == file_.Device()
            && held.st_ino == file_.Inode()))
        return;
    otherFileHolder_ = heldFile;
    if (runLog_)
        runLog_->SetHolder(heldFile);
    emit NoticeGiven(QStringLiteral("%1 (port %2) is in use by kovra for settings file %3 (pid %4); waiting for it")
                     .arg(MSComm1->DevicePath())
                     .arg(portNumber_)
                     .arg(heldFile)
                     .arg(holder.pid),
                 QStringLiteral("settings files %1 and %2 name the same device; give each box its own")
                     .arg(file_.DisplayPath(), heldFile));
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
    emit Halted();
    MSComm1->blockSignals(true);
    if (!commandLine_.isEmpty()) {
        // Nothing more will be sent: the port and the turn go to the next run now.
        (void)MSComm1->Close();
        emit SendingOver();
    }
    emit MessageShown(text, help);
    EndProgram(kUnhandledFailureStatus);
}

void RemoteControl::EndProgram(int status)
{
    if (ended_)
        return;
    ended_ = true;
    exitStatus_ = status;
    emit Halted();
    MSComm1->blockSignals(true);
    // Close lets the last frame reach the box first: it waits up to a second
    // for the output queue (XOFF from the box can hold it), then discards.
    if (MSComm1->IsOpen())
        (void)MSComm1->Close();
    emit ProgramEnded(status);
}

void RemoteControl::EndOnSignal(int signo)
{
    if (signo > 0)
        EndProgram(128 + signo);
}

}  // namespace kovra
