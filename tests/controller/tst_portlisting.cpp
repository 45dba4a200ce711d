// Which ports name which devices in `kovra --ports`, from plain values: a
// [Ports] entry for a number takes that number away from its default
// /dev/ttyS<N-1>, and one device can be named by several ports.
#include "portlisting.h"

#include <gtest/gtest.h>

using kovra::PortListing;
using kovra::PortsView;

namespace {

// Traces each rule once: entries 1 and 3 both resolve to /dev/ttyUSB0, so that device lists two
// ports; entry 1 takes port 1 away from /dev/ttyS0, which is then unnamed; /dev/ttyS1 has no entry
// for port 2 and keeps its default; /dev/ttyACM0 has no default number at all.
TEST(PortListing, NamesEachDeviceByEntryOrDefault)
{
    PortsView view;
    view.settingsPath = QStringLiteral("/home/rec/.config/KOVRA.ini");
    view.settingsExist = true;
    view.comport = QStringLiteral("3");
    view.entries = {{1, QStringLiteral("/dev/serial/by-id/usb-X-port0")}, {3, QStringLiteral("/dev/ttyUSB0")},
                    {9, QStringLiteral("/dev/ttyUSB7")}};
    // What each entry's path resolves to. Entry 1 resolves to another path, shown in parentheses;
    // entry 3 resolves to itself and reads "present"; entry 9 resolves to nothing and reads
    // "missing".
    view.entryDevices = {{1, QStringLiteral("/dev/ttyUSB0")}, {3, QStringLiteral("/dev/ttyUSB0")}, {9, QString()}};
    // Each device is its path, its by-id link and its driver; an empty field leaves its part out
    // of the line, as for /dev/ttyS1.
    view.devices = {{QStringLiteral("/dev/ttyS0"), {}, QStringLiteral("serial")},
                    {QStringLiteral("/dev/ttyS1"), {}, {}},
                    {QStringLiteral("/dev/ttyACM0"), {}, QStringLiteral("cdc_acm")},
                    {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/serial/by-id/usb-X-port0"),
                     QStringLiteral("ftdi_sio")}};

    EXPECT_EQ(PortListing(view).toStdString(),
              "Settings file: /home/rec/.config/KOVRA.ini\n"
              "Port a run opens ([Comport]): 3\n"
              "[Ports] entries:\n"
              "  1=/dev/serial/by-id/usb-X-port0  (/dev/ttyUSB0)\n"
              "  3=/dev/ttyUSB0  (present)\n"
              "  9=/dev/ttyUSB7  (missing)\n"
              "Serial devices present:\n"
              "  /dev/ttyS0  no port names it (port 1 is mapped elsewhere; add a [Ports] entry)  driver serial\n"
              "  /dev/ttyS1  port 2 (default)\n"
              "  /dev/ttyACM0  no port names it (add a [Ports] entry)  driver cdc_acm\n"
              "  /dev/ttyUSB0  port 1 ([Ports]), port 3 ([Ports])  by-id /dev/serial/by-id/usb-X-port0  driver ftdi_sio\n");
}

// With settingsExist left unset and no entries or devices, every section prints its fallback text
// in place of a list.
TEST(PortListing, NothingMappedNothingPresent)
{
    PortsView view;
    view.settingsPath = QStringLiteral("/tmp/x/KOVRA.ini");
    // The [Comport] text is printed as given.
    view.comport = QStringLiteral("1");
    EXPECT_EQ(PortListing(view).toStdString(),
              "Settings file: /tmp/x/KOVRA.ini (not there yet: defaults apply)\n"
              "Port a run opens ([Comport]): 1\n"
              "[Ports] entries:\n"
              "  none: port N is /dev/ttyS<N-1>\n"
              "Serial devices present:\n"
              "  none found\n");
}

}  // namespace
