// KeypadControl: the keypad's side of a RemoteControl, which the window
// (frmKOVRA) presents: its keys, its port box (a new port number opens
// that port and is saved), and the port's return after its adapter was
// unplugged, while the keys are greyed out.
#pragma once

#include "remotecontrol.h"

#include <QObject>
#include <QString>

class QTimer;

namespace kovra {

class KeypadControl : public QObject {
    Q_OBJECT
public:
    // `control` outlives the keypad control.
    explicit KeypadControl(RemoteControl &control, QObject *parent = nullptr);

    // Start-up without a channel: the port is left open for the keys.
    void StartUp();
    // A key pressed on the keypad: sent, or the failure ends the program.
    void PressKey(const KeyEntry &entry);
    // The port box's text changed to `text`.
    void PortChange(const QString &text);

    RemoteControl &Control() { return control_; }

    // How often the keypad looks for an unplugged adapter's return.
    static constexpr int kReopenPollMs = 500;

private:
    Outcome OpenOnBoxText();
    // The port's device went away (e.g. a USB adapter unplugged).
    void PortDisconnected(const Outcome &why);
    void TryReopen();

    RemoteControl &control_;
    QTimer *reopen_ = nullptr;  // waiting for the adapter's return
    QString portText_;          // the port box's text
};

}  // namespace kovra
