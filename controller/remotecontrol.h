// RemoteControl: what every run of the program shares, without a widget
// and without a display: the key frame (the keys are constants of
// keyframe.h's table), the serial port MSComm1, the start-up sequence up to
// its decision, the port's events, and the program's end after a failure
// or by request.
//
// A tuning run's tune is a TuningControl over it (tuningcontrol.h), the
// keypad's port box and keys a KeypadControl (keypadcontrol.h).
// Everything the user is told goes out as MessageShown or NoticeGiven, and
// the run decides where it goes; the keypad's state as
// KeypadEnabledChanged.
#pragma once

#include "keyframe.h"
#include "runlog.h"
#include "settingsfile.h"
#include "serialport.h"

#include <QObject>
#include <QString>

#include <optional>

namespace kovra {

class RemoteControl : public QObject {
    Q_OBJECT
public:
    // `file` is the box's settings file, open for writing; it outlives the
    // control.
    explicit RemoteControl(SettingsFile &file, QObject *parent = nullptr);
    ~RemoteControl() override;

    // Start-up up to its decision, which is the tune's or the keypad's:
    // the key table, the settings, the port's group (its number, line
    // settings, flow control, the channel texts, the open) and its check.
    // Gives the group's failure, which only the check has reported; a run
    // ended by a signal while it waited for the port gives kEndedBySignal.
    // `commandLine` is the channel text; empty for the keypad.
    Outcome StartUp(const QString &commandLine);
    // Start-up's failure check: a missing port is told (TellNoPort); any
    // other failure is not reported here.
    void StartUpCheck(const Outcome &failure);

    void GetChannel(const KeyEntry &channel);
    Outcome SendKey(const KeyEntry &entry);
    Outcome SendDigitAt(const QString &text, int position);

    // MSComm1 set to the port number in `text`, with its device from the
    // settings; not opened.
    Outcome SelectPort(const QString &text);
    // "Could not open Com" and the port text, with what to fix, and the
    // keypad greyed out.
    void TellNoPort(const QString &portText, const Outcome &failure);
    // The failure that left the port closed; Success when it is open.
    void NotePortClosed(const Outcome &why) { whyPortClosed_ = why; }

    // What the controls over this one tell: as MessageShown, NoticeGiven
    // and KeypadEnabledChanged.
    void ShowMessage(const QString &text, const QString &detail = {}) { emit MessageShown(text, detail); }
    void GiveNotice(const QString &text) { emit NoticeGiven(text, {}); }
    void SetKeypadEnabled(bool enabled) { emit KeypadEnabledChanged(enabled); }

    void HandleSerialEvent(qint16 code);
    // Reads all waiting input; gives what a drain keeps (the last 5000).
    Outcome ReceiveDrain(QByteArray &buffer);

    // A failure nobody handles: said, logged, and the program ends with
    // kUnhandledFailureStatus.
    void Unhandled(const Outcome &failure);
    // Stops everything, lets the last frame leave, closes the port and
    // emits ProgramEnded(status). Later events are ignored.
    void EndProgram(int status);
    // Ends the program on an ending signal: at once (the frame being
    // written is already whole), as 128 + signo. A tune may first finish
    // (TuningControl::EndOnSignal).
    void EndOnSignal(int signo);
    bool HasEnded() const { return ended_; }
    // Readable once an ending signal has come: ends the wait for a held port.
    void SetInterruptFd(int fd);
    int ExitStatus() const { return exitStatus_; }

    SerialPort &Port() { return *MSComm1; }
    const SettingsFile &File() const { return file_; }
    SettingsFile &File() { return file_; }
    // The settings as start-up read them, the port box's saves included.
    const BoxSettings &Settings() const { return settings_; }
    void SetComport(const QString &text) { settings_.comport = text; }
    // The channel texts as start-up read them; the remembered one is none
    // when unknown.
    qint16 RequestedChannel() const { return requestedChannel_; }
    std::optional<qint16> Remembered() const { return rememberedChannel_; }
    // The file names no channel any more: the unknown marker is stored.
    void ForgetRememberedChannel() { rememberedChannel_.reset(); }
    // A tuning run's log line, filled in as the run goes; none for the keypad.
    void SetRunLog(RunLog *log) { runLog_ = log; }
    RunLog *Log() const { return runLog_; }

    static constexpr int kReceiveBufferLimit = 5000;
    static constexpr int kUnhandledFailureStatus = 1;

signals:
    // Every message to the user, with a line of detail that says what to
    // fix (often empty); whoever shows it may hold the call (a modal box),
    // and no step or port event runs meanwhile.
    void MessageShown(const QString &text, const QString &detail);
    // What the user should hear without the run being held: the wait for a
    // port another settings file's run holds, a signal's effect on a tune.
    // Never a box (it would hold the wait or the tune's last keys).
    void NoticeGiven(const QString &text, const QString &detail);
    void KeypadEnabledChanged(bool enabled);
    // Start-up read the port setting: the port box shows it.
    void PortTextRead(const QString &text);
    // Nothing more is sent or polled: the program is ending. Emitted before
    // a last message, which a modal box shows while events still run.
    void Halted();
    // A tuning run that failed will send nothing more.
    void SendingOver();
    void ProgramEnded(int status);

private:
    Outcome StartUpGroup();
    // What to fix after the port could not be opened for `failure`.
    QString OpenHelp(const Outcome &failure);
    void NoteHolder();  // the device is held: by a run of another settings file?

    kovra::KeyFrame KeyFrame{};

    SerialPort *MSComm1 = nullptr;

    SettingsFile &file_;
    BoxSettings settings_;
    RunLog *runLog_ = nullptr;
    QString portText_;       // the port setting start-up read
    Outcome whyPortClosed_;  // the failure that left the port closed, if any
    QString otherFileHolder_;  // settings file of another file's run that held the device
    QString commandLine_;
    qint16 portNumber_ = 0;  // the number last given to MSComm1
    qint16 requestedChannel_ = 0;
    std::optional<qint16> rememberedChannel_;  // none: unknown
    bool ended_ = false;
    int exitStatus_ = 0;
};

}  // namespace kovra
