// The one result of every call that can fail: ok, or a failure that carries
// its number, a text naming the failing call, and the operating system's
// errno captured where the call failed.
#pragma once

#include <QString>

namespace kovra {

// Every failure number the program uses.
enum FailureNumber : int {
    kOverflow = 6,          // a numeric value outside -32768..32767
    kInvalidSetting = 380,  // a malformed line-settings text
    kPortOpen = 8000,       // the operation needs a closed port
    kNoPort = 8002,         // the port number names no port that can be opened:
                            // no device for the number, no such file, not a terminal
    kPortInUse = 8005,      // another process still held the port after 5 s
    kPermissionDenied = 8010,
    kSettingsNotApplied = 8015,  // the device did not keep the line settings
    kPortNotOpen = 8018,    // the operation needs an open port
    kSerialIoError = 8020,  // any other failing system call
    kDrainTimeout = 8021,   // output still queued when Drain's time ran out
    kPortDisconnected = 8022,  // the device went away while open (a USB adapter
                               // unplugged, the line hung up)
    kSettingsFailure = 8030,  // the settings file is unreadable, malformed or not writable
    kTurnWaitedOut = 8040,    // another tuning run held the turn past the bound
    kEndedBySignal = 8041,    // SIGTERM, SIGINT or SIGHUP ended the run
};

struct [[nodiscard]] Outcome {
    int number = 0;   // 0: success
    QString text;     // empty on success
    int osError = 0;  // errno of the failing system call, or 0

    bool Ok() const { return number == 0; }
    static Outcome Success() { return {}; }
};

}  // namespace kovra
