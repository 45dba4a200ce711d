/*
 * Carries out the keypad's actions on the shared RemoteControl: key presses, port box changes, and
 * the loss and return of the port's device. Every entry point returns at once when the control has
 * ended. A disconnect closes the port, greys the keys out and starts a poll timer. TryReopen stops
 * that timer once the device path exists and opens, or once the program ended or the port is open
 * again. portText_ follows both the box and the control's PortTextRead, and is the text used for
 * reopening and saving.
 */
#include "keypadcontrol.h"

#include <QFile>
#include <QTimer>

namespace kovra {

KeypadControl::KeypadControl(RemoteControl &control, QObject *parent) : QObject(parent), control_(control)
{
    reopen_ = new QTimer(this);
    reopen_->setObjectName(QStringLiteral("reopenTimer"));
    reopen_->setInterval(kReopenPollMs);
    connect(reopen_, &QTimer::timeout, this, &KeypadControl::TryReopen);
    // A halted control also stops the polling.
    connect(&control_, &RemoteControl::Halted, reopen_, &QTimer::stop);
    connect(&control_, &RemoteControl::PortTextRead, this, [this](const QString &text) { portText_ = text; });
    connect(&control_.Port(), &SerialPort::Disconnected, this, &KeypadControl::PortDisconnected);
}

void KeypadControl::StartUp()
{
    // Nothing to decide: whatever start-up met, the keypad is shown.
    (void)control_.StartUp(QString());
}

void KeypadControl::PressKey(const KeyEntry &entry)
{
    if (control_.HasEnded())
        return;
    if (const Outcome sent = control_.SendKey(entry); !sent.Ok())
        control_.Unhandled(sent);
}

void KeypadControl::PortChange(const QString &text)
{
    if (control_.HasEnded())
        return;
    portText_ = text;
    SerialPort &port = control_.Port();
    // An empty box or a closed port only records the text; a port is reopened on a new number only
    // while it is open.
    if (text.isEmpty() || !port.IsOpen())
        return;
    if (const Outcome closed = port.Close(); !closed.Ok())
        return control_.Unhandled(closed);
    const Outcome opened = OpenOnBoxText();
    // Reported as success whenever the port ended up open, even if saving the setting afterwards
    // failed.
    control_.NotePortClosed(port.IsOpen() ? Outcome::Success() : opened);
    if (opened.number == kNoPort)
        control_.TellNoPort(portText_, opened);
}

Outcome KeypadControl::OpenOnBoxText()
{
    // Each step stops the chain, so the text is saved and the keypad enabled only for a port that
    // opened.
    if (Outcome o = control_.SelectPort(portText_); !o.Ok())
        return o;
    if (Outcome o = control_.Port().Open(); !o.Ok())
        return o;
    if (Outcome o = control_.File().Write(kComportSection, portText_); !o.Ok())
        return o;
    control_.SetComport(portText_);
    control_.SetKeypadEnabled(true);
    return Outcome::Success();
}

void KeypadControl::PortDisconnected(const Outcome &why)
{
    if (control_.HasEnded())
        return;
    // The keypad is told now, not at the next key press, and left as after
    // a port that could not be opened, until the device comes back.
    (void)control_.Port().Close();
    control_.NotePortClosed(why);
    control_.SetKeypadEnabled(false);
    reopen_->start();
    control_.ShowMessage(QStringLiteral("Error %1: %2").arg(why.number).arg(why.text));
}

void KeypadControl::TryReopen()
{
    SerialPort &port = control_.Port();
    if (control_.HasEnded() || port.IsOpen()) {
        reopen_->stop();
        return;
    }
    // Opening is tried only once the device file exists again, so each tick while unplugged costs
    // one file check.
    if (!QFile::exists(port.DevicePath()) || !port.Open().Ok())
        return;
    reopen_->stop();
    control_.NotePortClosed(Outcome::Success());
    control_.SetKeypadEnabled(true);
    control_.ShowMessage(QStringLiteral("Port %1 (%2) is back and open again").arg(portText_, port.DevicePath()));
}

}  // namespace kovra
