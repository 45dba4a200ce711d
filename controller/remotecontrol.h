// RemoteControl: the program's logic, without a widget and without a display.
//
// It holds the key frame (the keys are constants of keyframe.h's table),
// the serial port MSComm1 and the step timers Timer1..Timer4, one for each
// row of kDigitSteps; it runs the start-up sequence,
// decides between one neighbour key and the digit steps, sends the keys,
// reacts to the port's events and to port changes, and ends the program.
// Everything the user is told goes out as MessageShown or NoticeGiven, and
// the run decides where it goes; the keypad's state
// as KeypadEnabledChanged. A tuning run uses this class alone; the keypad
// window (frmKOVRA) presents one.
#pragma once

#include "keyframe.h"
#include "runlog.h"
#include "settingsfile.h"
#include "serialport.h"

#include <QObject>
#include <QString>

#include <array>
#include <optional>

class QTimer;

namespace kovra {

// The steps of a tune by digits, all started together, each on its own
// timer (Timer1, Timer2, ... in this order): the channel text's digit at
// `position` (1-based; none when the text is shorter), and last the Enter
// that ends the tune.
struct DigitStep {
    int intervalMs;  // from the start of the steps
    int position;    // 0: Enter
};
constexpr auto kDigitSteps = std::to_array<DigitStep>({{1, 1}, {600, 2}, {1200, 3}, {1800, 0}});
static_assert(kDigitSteps.back().position == 0, "the steps end with Enter");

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
    void StartDigitSteps();
    void RunDigitStep(std::size_t step);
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
    std::array<QTimer *, kDigitSteps.size()> stepTimers_{};  // Timer1, Timer2, ...
    QTimer *leadIn_ = nullptr;  // from the key that clears the box's entry to the digits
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
    bool decidedFromUnknown_ = false;
    bool tuning_ = false;        // from the first key of a tune to its store
    bool tuneFinished_ = false;
    int pendingSignal_ = 0;      // arrived during the digits; ends the run after them
    int keysSent_ = 0;
    bool ended_ = false;
    int exitStatus_ = 0;
};

// What the store holds while the box's channel is not known: from just
// before a tune's first key until its last key has left, after a tune cut
// short, and after the keypad. Earlier versions read it as channel -32768,
// which no request is a neighbour of, so they too tune by digits.
inline constexpr char kUnknownChannelText[] = "-32768 unknown";

// The stored "Channel" text as a channel; none when it is unknown (the
// marker, or the empty text earlier keypads stored). kOverflow as
// NumericValue says.
Outcome RememberedChannel(const QString &stored, std::optional<qint16> &channel);

// How a tuning run reaches `requested` from `remembered`: one channel-up or
// channel-down key for a neighbour, else the digits; always the digits from
// an unknown channel. Compared in int: 32767 has no channel above it,
// -32768 none below.
RunLog::Decision ChooseTune(qint16 requested, std::optional<qint16> remembered);

}  // namespace kovra
