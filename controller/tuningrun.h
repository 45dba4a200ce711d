// A tuning run, `kovra <channel>`, from its turn to its end.
//
// main has set up the process (standard descriptors, the ending signals'
// handlers, the settings file) and checked the channel text. The run owns
// its log line, its turn, the control and the event loop; it decides once
// where its messages go, and it is the one place that ends the run on an
// ending signal: its line is written, the turn released, and the process
// dies of that signal.
#pragma once

#include "messageprogram.h"
#include "messageroute.h"
#include "runlog.h"
#include "settingsfile.h"
#include "tuningturns.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace kovra {

class TuningRun {
public:
    // `channelText` is a channel text (IsChannelText); `settingsPath` the
    // box's settings file, as given.
    TuningRun(std::uint64_t requestStamp, const QString &channelText, const QByteArray &settingsPath);
    TuningRun(const TuningRun &) = delete;
    TuningRun &operator=(const TuningRun &) = delete;

    // Runs to the end and gives the exit status; ends the process instead
    // when an ending signal came.
    int Exec(char *program);

private:
    // Waits for the turn and says what it decided; ends the process on an
    // ending signal that came meanwhile.
    TurnVerdict TakeTurn();
    // The tune itself, on the event loop; gives the exit status.
    int Tune(char *program, bool ordered);
    [[noreturn]] void DieOfSignal(int signo, bool tuneFinished);
    void ShowMessage(const QString &text, const QString &detail);
    // The messages for boxes, once the port and the turn are released; on
    // standard error where no box comes up.
    void ShowBoxes();
    void PrintBoxes();

    QString channelText_;
    QByteArray settingsPath_;
    RunLog log_;
    SettingsFile file_;
    TuningTurn turn_;
    MessageRoute route_;
    std::vector<BoxMessage> boxes_;  // for boxes, shown when the run is over
};

}  // namespace kovra
