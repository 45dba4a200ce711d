// Which device a port number names, said so that a user can fix it: the
// help line after a port that cannot be opened, and `kovra --ports`.
//
// The texts are built from plain values (pure); the scan of the serial
// devices present and the settings read are the thin parts around them.
// Nothing here opens a device.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace kovra {

// Where a port number's device comes from.
struct PortOrigin {
    int number = 0;
    QString device;                // empty: the number names no device
    QString settingsPath;          // the settings file that was read
    std::optional<QString> entry;  // its [Ports] entry for the number, if any
};

// One line: the device, the cause, the settings file and its [Ports]
// entry (or the default /dev/ttyS<N-1>), and where to look further.
QString PortOpenHelp(const PortOrigin &port, const QString &cause);

// A serial device present on the machine.
struct SerialDevice {
    QString path;    // /dev/ttyUSB0
    QString byId;    // its /dev/serial/by-id name, if any
    QString driver;  // the kernel driver behind it, if known
};

// What `kovra --ports` prints. `entries` are the [Ports] entries as
// written; `canonical` gives the device a path leads to ("" when it does
// not exist).
struct PortsView {
    QString settingsPath;
    bool settingsExist = false;
    QString comport;  // [Comport] as stored, or the default
    std::map<int, QString> entries;
    std::map<int, QString> entryDevices;  // canonical device of each entry; "" missing
    std::vector<SerialDevice> devices;
};
QString PortListing(const PortsView &view);

// The serial devices present: /dev/ttyS* backed by a UART, /dev/ttyUSB*,
// /dev/ttyACM*, with their by-id names and drivers, from /sys and /dev.
std::vector<SerialDevice> SerialDevicesPresent();

}  // namespace kovra
