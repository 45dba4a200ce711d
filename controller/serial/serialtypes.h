// The serial library's small value types, below SerialPort so that its pure
// helpers and their tests need no QObject.
#pragma once

#include <QtGlobal>

namespace kovra {

// Serial event codes raised through SerialPort::SerialEvent.
enum SerialEventCode : qint16 {
    kEventSend = 1,
    kEventReceive = 2,
    kEventCts = 3,
    kEventDsr = 4,
    kEventCd = 5,
    kEventRing = 6,
    kEventEof = 7,
    kEventBreak = 1001,
    kEventFrame = 1004,
    kEventOverrun = 1006,
    kEventRxOverflow = 1008,
    kEventRxParity = 1009,
    kEventTxFull = 1010,
    kEventDcb = 1011,
};

enum class FlowControl { None, XonXoff };

}  // namespace kovra
