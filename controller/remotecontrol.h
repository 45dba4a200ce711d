// RemoteControl: the program's logic, without a widget and without a display.
//
// It holds the key frame (the keys are constants of keyframe.h's table)
// and the serial port MSComm1; it runs the start-up sequence, plans the
// tune (tuneplan.h) and walks the plan on the port, one step timer
// re-armed for each key, reacts to the port's events and to port changes,
// and ends the program.
// Everything the user is told goes out as MessageShown or NoticeGiven, and
// the run decides where it goes; the keypad's state
// as KeypadEnabledChanged. A tuning run uses this class alone; the keypad
// window (frmKOVRA) presents one.
#pragma once

#include "keyframe.h"
#include "tuneplan.h"
#include "runlog.h"
#include "settingsfile.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

class QTimer;

namespace kovra {

class RemoteControl : public QObject {
    Q_OBJECT
public:
    // `file` is the box's settings file, open for writing; it outlives the
    // control.
    explicit RemoteControl(SettingsFile &file, QObject *parent = nullptr);
    ~RemoteControl() override;

    // Runs start-up to its end. With a channel text it tunes (the timers
    // carry on the digit steps); with an empty one it leaves the port open
    // for the keypad.
    void StartUp(const QString &commandLine);

    void GetChannel(const KeyEntry &channel);
    Outcome SendKey(const KeyEntry &entry);
    Outcome SendDigitAt(const QString &text, int position);
    // A key pressed on the keypad: sent, or the failure ends the program.
    void PressKey(const KeyEntry &entry);

    // The port box's text changed to `text`.
    void PortChange(const QString &text);
    void HandleSerialEvent(qint16 code);
    // The port's device went away (e.g. a USB adapter unplugged).
    void PortDisconnected(const Outcome &why);
    // Reads all waiting input; gives what a drain keeps (the last 5000).
    Outcome ReceiveDrain(QByteArray &buffer);

    // Stops everything, lets the last frame leave, closes the port and
    // emits ProgramEnded(status). Later events are ignored.
    void EndProgram(int status);
    // Ends the program on an ending signal: at once (the frame being written
    // is already whole), closing the port and emitting ProgramEnded(128 +
    // signo); once digits have gone out, only after the tune's Enter.
    void EndOnSignal(int signo);
    bool HasEnded() const { return ended_; }
    // Every key of the tune has left and its channel is stored.
    bool TuneFinished() const { return tuneFinished_; }
    // Without the turn, the remembered channel may be another run's guess:
    // the run tunes as from an unknown channel.
    void SetOrdered(bool ordered) { ordered_ = ordered; }
    // Readable once an ending signal has come: ends the wait for a held port.
    void SetInterruptFd(int fd) { MSComm1->SetInterruptFd(fd); }
    int ExitStatus() const { return exitStatus_; }

    const SettingsFile &File() const { return file_; }
    // The settings as start-up read them, the port box's saves included.
    const BoxSettings &Settings() const { return settings_; }
    // A tuning run's log line, filled in as the run goes; none for the keypad.
    void SetRunLog(RunLog *log) { runLog_ = log; }

    static constexpr int kReceiveBufferLimit = 5000;
    // How often the keypad looks for an unplugged adapter's return.
    static constexpr int kReopenPollMs = 500;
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
    // A tuning run that failed will send nothing more.
    void SendingOver();
    void ProgramEnded(int status);

private:
    void SetUpKeyTable();
    Outcome StartUpGroup();
    void StartUpCheck(const Outcome &failure);
    Outcome Decide();
    Outcome OpenOnBoxText();
    // Sends the plan's keys that are due, then waits for the next; ends
    // the tune after the last.
    void WalkPlan();
    void TryReopen();
    void FinishTune();
    void ShowMessage(const QString &text, const QString &detail = {});
    // What to fix after the port could not be opened for `failure`.
    QString OpenHelp(const Outcome &failure);
    void Unhandled(const Outcome &failure);
    void NoteHolder();  // the device is held: by a run of another settings file?
    void StopTimers();

    kovra::KeyFrame KeyFrame{};

    SerialPort *MSComm1 = nullptr;
    QTimer *stepTimer_ = nullptr;  // until the plan's next key is due
    QTimer *reopen_ = nullptr;  // the keypad, waiting for its adapter's return

    SettingsFile &file_;
    BoxSettings settings_;
    RunLog *runLog_ = nullptr;
    QString portText_;       // the port box's text
    Outcome whyPortClosed_;  // the failure that left the port closed, if any
    QString otherFileHolder_;  // settings file of another file's run that held the device
    QString commandLine_;
    qint16 portNumber_ = 0;  // the number last given to MSComm1
    qint16 requestedChannel_ = 0;
    std::optional<qint16> rememberedChannel_;  // none: unknown
    bool storedKnown_ = false;  // the file names a channel, not the marker
    bool ordered_ = true;
    TunePlan plan_;
    std::size_t nextStep_ = 0;   // of plan_, the next key to send
    QElapsedTimer planClock_;    // since plan_ was started
    bool tuning_ = false;        // from the first key of a tune to its store
    bool tuneFinished_ = false;
    int pendingSignal_ = 0;      // arrived during the digits; ends the run after them
    bool ended_ = false;
    int exitStatus_ = 0;
};

}  // namespace kovra
