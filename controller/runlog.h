// RunLog: the one system-log line of a tuning run.
//
// The run fills it in as it goes (requested text and channel, port and
// device, decision, keys that reached the port, the failure that ended it)
// and it is written once, when the program ends: by Write, or at the latest
// by the destructor. It goes to the system log (/dev/log) as syslog(3) would
// send it, ident "kovra", without ever waiting; when no logger takes it at
// once, it goes to standard error as "kovra: <line>", again without
// waiting. A line reads:
//
//   request="705" channel=705 decision=digits keys=Key7,Key0,Key5,KeyEnter
//   port=1 device="/dev/ttyUSB0" ms=1804 outcome=ok settings="/home/u/.config/KOVRA.ini"
//
// (one line), with "outcome=failed error=<number> text=<quoted text>" for a
// run that failed and "outcome=refused" for a request that is not a channel.
// A value not reached is "none". The settings file comes last, followed by
// holder="<settings file>" when the device was held by a run of another
// settings file (two files naming one device).
#pragma once

#include "keyframe.h"
#include "turnrule.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <optional>

namespace kovra {

// How a tune reaches its channel (tuneplan.h chooses).
enum class TuneChoice { ChannelUp, ChannelDown, Digits };

class RunLog {
public:

    // What the line says, filled in as the run goes.
    struct Fields {
        QString request = {};
        std::optional<qint16> channel = {};
        std::optional<qint16> port = {};
        QString device = {};
        std::optional<TurnDecision> turn = {};  // superseded and unordered show as the decision
        std::optional<TuneChoice> tune = {};
        QStringList keys = {};  // the names of the keys that reached the port
        int failure = 0;
        QString failureText = {};
        bool refused = false;
        QString note = {};
        QString settingsFile = {};
        QString holder = {};
    };

    explicit RunLog(const QString &request);  // starts the clock
    ~RunLog();                                // writes the line unless written
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    void SetRequestedChannel(qint16 channel);
    void SetPort(qint16 number, const QString &device);
    void SetSettingsFile(const QString &path) { fields_.settingsFile = path; }
    // The settings file of the run that held the device when this one came.
    void SetHolder(const QString &settingsFile) { fields_.holder = settingsFile; }
    void SetTurn(TurnDecision decision);
    void SetTune(TuneChoice choice);
    void KeySent(const KeyEntry &entry);
    // The failure that ends the run; `text` without its "Error <number>: ".
    void Failed(int number, const QString &text);
    // The request is not a channel: nothing was tried.
    void Refused() { fields_.refused = true; }
    // Something the run met and set aside; shown as note="...".
    void Note(const QString &text) { fields_.note = text; }

    QString Line() const { return Line(fields_, clock_.elapsed()); }
    // The line for `fields` after `ms` milliseconds.
    static QString Line(const Fields &fields, qint64 ms);
    void Write();

private:
    Fields fields_;
    QElapsedTimer clock_;
    bool written_ = false;
};


}  // namespace kovra
