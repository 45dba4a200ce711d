// SerialPort: the program's one serial port, over termios.
//
// Every call returns an Outcome: ok, or a failure that carries its number,
// a text, and the operating system's errno captured at the failing call.
// Events (received data, line errors, modem-line changes) are delivered as
// SerialEvent(code) on the thread that owns the object (the UI thread).
#pragma once

#include "outcome.h"
#include "serialtypes.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kovra {

class SerialPort : public QObject {
    Q_OBJECT
public:
    explicit SerialPort(QObject *parent = nullptr);
    ~SerialPort() override;  // closes the port

    // Called once by an Open that finds the device held and starts waiting.
    void SetBusyNotice(std::function<void()> notice);

    // Records the number and the device it names (empty: none), as the
    // caller's settings resolved it; only while closed (kPortOpen
    // otherwise). Whether the device can be opened is found out by Open
    // (kNoPort there).
    Outcome SetPortNumber(qint16 number, const QString &device);
    // "9600,N,8,1": baud, parity N/E/O, data bits 5..8, stop bits 1 or 2.
    // A malformed text is kInvalidSetting; takes effect at the next Open.
    Outcome SetLineSettings(const QString &settings);
    Outcome SetReadSize(quint16 count);                 // 0: all waiting
    Outcome SetFlowControl(FlowControl flow);           // takes effect at the next Open
    // A descriptor that, once readable, ends Open's wait for a held port
    // (kEndedBySignal); -1 for none.
    void SetInterruptFd(int fd);
    // Opens the device of the port number exclusively (flock, and TIOCEXCL
    // except on pseudo-terminals), applies the settings and reads them back.
    // Waits up to 5 s for a port that another process holds, then fails with
    // kPortInUse. Failures: kNoPort, kPortInUse, kPermissionDenied,
    // kSettingsNotApplied, kPortOpen (already open), kSerialIoError,
    // kEndedBySignal (the interrupt descriptor became readable).
    Outcome Open();
    // Releases lock and device; closing a closed port is ok. Waits up to 1 s
    // for queued output, then discards the rest (a box holding XOFF would
    // otherwise hold the kernel's close for up to 30 s).
    Outcome Close();
    bool IsOpen() const;
    // Sends the whole array in order and returns once the kernel's output
    // queue is empty: the bytes have left. Fails (kSerialIoError, ETIMEDOUT)
    // when for 2 s the device neither takes a byte nor sends one from its
    // queue (e.g. held by XOFF); kPortNotOpen while closed; kPortDisconnected
    // when the device has gone away.
    Outcome Write(const QByteArray &bytes);
    // Bytes received and not yet read, capped at 32767.
    Outcome WaitingCount(qint16 &count);
    // Reads what is waiting when called (at most the read size unless it is
    // 0) and replaces `data` with it; one character per byte.
    Outcome ReadWaiting(QByteArray &data);
    // Always 0: the port raises no send event (code 1).
    Outcome SendThreshold(qint16 &threshold);
    // Waits until the output queue has drained, at most timeoutMs;
    // kDrainTimeout when bytes are still queued then.
    Outcome Drain(int timeoutMs);

    QString DevicePath() const;  // device of the current port number; empty: none

signals:
    void SerialEvent(qint16 code);
    // The line hung up while open (a USB adapter unplugged, its node gone):
    // raised once, as soon as the device reports it, with a kPortDisconnected
    // outcome naming port and device. The port stays open until Close; every
    // further operation on it fails with kPortDisconnected.
    void Disconnected(const kovra::Outcome &why);

private:
    void RaiseDisconnected(const QString &call, int err);

    Outcome OpenExclusively(int &fd);
    Outcome ApplyAndVerify(int fd);
    void StartWatching();

    struct Private;
    std::unique_ptr<Private> d_;
};

}  // namespace kovra
