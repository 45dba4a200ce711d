// kovra on the kernel's real serial drivers: a 16550 UART (8250 driver) and
// a USB-serial adapter (ftdi_sio), in one QEMU guest booted for all cases.
// The test plays the box at the far end of each line.
#include "guest.h"

#include "framedecoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

namespace drivers {
namespace {

using namespace std::chrono_literals;

Guest *guest = nullptr;
std::string bootError = "the guest was not booted";

// Runs a command on the host; its standard output, or empty on failure
// (with `error` saying why).
std::string HostCommand(const std::string &command, std::string &error)
{
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot run " + command;
        return {};
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        error = command + " failed (status " + std::to_string(status) + ")";
        return {};
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class GuestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string source = KOVRA_DRIVERS_SOURCE_DIR;
        const std::string work = KOVRA_DRIVERS_WORK_DIR;
        // The guest mounts its own /run, /proc, /sys and /dev over the host's.
        for (const std::string &path : {source, work, std::string(KOVRA_PROGRAM)}) {
            for (const char *hidden : {"/run/", "/proc/", "/sys/", "/dev/"}) {
                if (path.rfind(hidden, 0) == 0) {
                    bootError = path + " lies under " + hidden + ", which the guest does not share";
                    return;
                }
            }
        }
        std::string error;
        const std::string kernel = HostCommand("'" + source + "/fetch-kernel' '" + work + "/kernel'", error);
        if (kernel.empty()) {
            bootError = "no kernel for the guest: " + error;
            return;
        }
        const std::string initramfs = work + "/initramfs.gz";
        HostCommand("'" + source + "/make-initramfs' '" + kernel + "' '" + source + "/guest-init' '"
                        + initramfs + "'",
                    error);
        if (!error.empty()) {
            bootError = "cannot build the initramfs: " + error;
            return;
        }
        auto booting = std::make_unique<Guest>();
        const auto start = std::chrono::steady_clock::now();
        if (!booting->Boot(kernel + "/vmlinuz", initramfs, work, error)) {
            bootError = error;
            return;
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        std::printf("guest %s up in %.1f s\n", booting->bootInfo.c_str(), took.count());
        guest = booting.release();
    }
    void TearDown() override
    {
        delete guest;
        guest = nullptr;
    }
};

const auto *const kRegistered = ::testing::AddGlobalTestEnvironment(new GuestEnvironment);

// The frame kovra sends for a key, by name ("Key7", "KeyEnter", ...).
Bytes FrameOf(const std::string &name)
{
    for (int code = 0; code < 256; ++code) {
        const char *n = framedecoder::KeyName(std::uint8_t(code));
        if (n && name == n)
            return framedecoder::MakeFrame(std::uint8_t(code));
    }
    ADD_FAILURE() << "no key " << name;
    return {};
}

Bytes FramesOf(std::initializer_list<const char *> names)
{
    Bytes all;
    for (const char *name : names) {
        const Bytes frame = FrameOf(name);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

std::string Describe(const Bytes &bytes)
{
    std::string text;
    framedecoder::FrameDecoder decoder;
    auto results = decoder.Feed(bytes);
    for (const auto &r : decoder.Flush())
        results.push_back(r);
    for (const auto &r : results)
        text += (r.valid ? std::string(r.key.name) : "bad(" + r.error + ")") + " ";
    return text + "[" + framedecoder::HexBytes(bytes.data(), bytes.size()) + "]";
}

// Waits for what the box should get, then checks it byte for byte; a short
// pause after catches anything sent beyond it.
void ExpectBoxGets(Box &box, const Bytes &expected)
{
    box.WaitFor(expected.size(), 20s);
    box.WaitFor(expected.size() + 1, 500ms);
    const Bytes got = box.Take();
    EXPECT_EQ(got, expected) << "box got:      " << Describe(got) << "\nbox expected: " << Describe(expected);
}

std::size_t Count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct Line {
    const char *device;
    Box *Guest::*box;
    const char *name;  // of the case: the driver
};
const Line kUart{"/dev/ttyS1", &Guest::uart, "uart_8250"};
const Line kUsb{"/dev/ttyUSB0", &Guest::usb, "usb_ftdi_sio"};

void PrintTo(const Line &line, std::ostream *out)
{
    *out << line.device << " (" << line.name << ")";
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(guest, nullptr) << bootError;
        if (!guest->usb->Connected())  // left out by a test that failed
            PlugUsbBack();
        guest->uart->Take();
        guest->usb->Take();
    }

    // One line of shell in the guest, with the helpers and KOVRA at hand.
    RunResult InGuest(const std::string &command, std::chrono::seconds wait = 90s)
    {
        return guest->Run(std::string("KOVRA='") + KOVRA_PROGRAM + "'; . '" + KOVRA_DRIVERS_SOURCE_DIR
                              + "/guest-lib.sh'; " + command,
                          wait);
    }

    // Plugs the adapter back in and waits for its device node; SetUp does
    // it too, after a test that failed while the adapter was out.
    void PlugUsbBack()
    {
        std::string error;
        ASSERT_TRUE(guest->usb->Connect(10s, error)) << error;
        const RunResult ready = InGuest("device_ready /dev/ttyUSB0 30");
        ASSERT_EQ(ready.status, 0) << "the adapter did not come back: " << ready.output;
    }
};

class OnEachLine : public DriverTest, public ::testing::WithParamInterface<Line> {
protected:
    const std::string device_ = GetParam().device;
    Box &TheBox() { return *(guest->*GetParam().box); }
};

INSTANTIATE_TEST_SUITE_P(Drivers, OnEachLine, ::testing::Values(kUart, kUsb),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(OnEachLine, TuningSendsExactlyTheFramesAt9600N81WithXonXoff)
{
    const RunResult r = InGuest(
        "device_ready " + device_ + " && settings /run/t1 " + device_ + " 1"
        " && { HOME=/run/t1 $KOVRA 705 & p=$!; wait_open $p " + device_ + " && stty -F " + device_ + " -a;"
        " wait $p; echo rc705=$?; HOME=/run/t1 $KOVRA 706; echo rc706=$?; echo channel=$(channel /run/t1); }");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "rc705=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "rc706=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "channel=706\n")) << r.output;
    // 705 from channel 1 goes by digits; 706 is the next channel up.
    ExpectBoxGets(TheBox(), FramesOf({"Key7", "Key0", "Key5", "KeyEnter", "KeyChanUp"}));

    // What the driver holds while kovra has the port, as stty reads it back.
    EXPECT_TRUE(Contains(r.output, "speed 9600 baud;")) << r.output;
    std::set<std::string> words;
    std::istringstream in(r.output);
    for (std::string w; in >> w;)
        words.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
    for (const char *setting : {"cs8", "-parenb", "-cstopb", "ixon", "ixoff", "-crtscts", "clocal", "cread",
                                "-icanon", "-echo", "-opost"})
        EXPECT_TRUE(words.count(setting)) << "no " << setting << " in:\n" << r.output;
}

TEST_P(OnEachLine, NonRootKovraWaitsItsTurnAndAPlainOpenIsRefused)
{
    // The first holds the port (the keypad); the second is a tuning run of
    // another user's settings, so only the port's own lock keeps them apart.
    const RunResult r = InGuest(
        "device_ready " + device_ + " && settings /run/x1 " + device_ + " 1 && settings /run/x2 " + device_ + " 1"
        " && u=$(user_copy) && { $AS_USER HOME=/run/x1 QT_QPA_PLATFORM=offscreen $u >/run/x1.log 2>&1 & a=$!;"
        " wait_open $a " + device_ + " || { cat /run/x1.log; exit 9; };"
        " $AS_USER HOME=/run/x1 stty -F " + device_ + "; echo plain_open=$?;"
        " $AS_USER HOME=/run/x2 $u 456 >/run/x2.log 2>&1 & b=$!;"
        " _wait 'sleeping $b' 30 && echo second_waited=yes;"
        " alive $b && echo second_alive=yes; stop $a;"
        " wait $b; echo rc456=$?; cat /run/x1.log /run/x2.log; rm -rf \"${u%/*/*}\"; }");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "Device or resource busy")) << r.output;
    EXPECT_FALSE(Contains(r.output, "plain_open=0")) << r.output;
    EXPECT_TRUE(Contains(r.output, "second_waited=yes")) << r.output;
    EXPECT_TRUE(Contains(r.output, "second_alive=yes")) << r.output;
    EXPECT_TRUE(Contains(r.output, "rc456=0\n")) << r.output;
    ExpectBoxGets(TheBox(), FramesOf({"Key4", "Key5", "Key6", "KeyEnter"}));
}

// Two boxes on one machine, one on each driver, each with its settings
// file: runs for both started at the same moment hold both lines at once,
// and each line receives exactly its own frames.
TEST_F(DriverTest, TwoBoxesOnTheUartAndTheUsbAdapterTuneAtTheSameMoment)
{
    const RunResult r = InGuest(
        "device_ready /dev/ttyS1 && device_ready /dev/ttyUSB0 && rm -rf /run/two && mkdir /run/two"
        " && printf '[Ports]\\n1=/dev/ttyS1\\n' >/run/two/uart.ini"
        " && printf '[Ports]\\n1=/dev/ttyUSB0\\n' >/run/two/usb.ini && chown -R 65534:65534 /run/two"
        " && u=$(user_copy) && { $AS_USER HOME=/run/two $u --config /run/two/uart.ini 705 >/run/two/a.log 2>&1 & a=$!;"
        " $AS_USER HOME=/run/two $u -c /run/two/usb.ini 123 >/run/two/b.log 2>&1 & b=$!;"
        " _wait \"ls -l /proc/$a/fd 2>/dev/null | grep -q ' -> /dev/ttyS1\\$'"
        " && ls -l /proc/$b/fd 2>/dev/null | grep -q ' -> /dev/ttyUSB0\\$'\" 30 && echo both_open=yes;"
        " wait $a; echo rcA=$?; wait $b; echo rcB=$?;"
        " echo uart=$(channel_in /run/two/uart.ini) usb=$(channel_in /run/two/usb.ini);"
        " cat /run/two/a.log /run/two/b.log; ls /run/two; rm -rf \"${u%/*/*}\"; }");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "both_open=yes\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "rcA=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "rcB=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "uart=705 usb=123\n")) << r.output;
    // Each file's runs took turns on the file itself: nothing was made beside
    // the files, no default settings file either.
    EXPECT_TRUE(Contains(r.output, "a.log\nb.log\nuart.ini\nusb.ini\n")) << r.output;
    EXPECT_FALSE(Contains(r.output, "in use")) << r.output;
    ExpectBoxGets(*guest->uart, FramesOf({"Key7", "Key0", "Key5", "KeyEnter"}));
    ExpectBoxGets(*guest->usb, FramesOf({"Key1", "Key2", "Key3", "KeyEnter"}));
}

// kovra --ports on the real drivers: the UART by its default number, the
// USB adapter by its [Ports] entries (one through a by-id name as udev
// makes them), each with its driver; neither line is opened or written.
TEST_F(DriverTest, PortsNamesBothLinesWithTheirDriversAndSendsNothing)
{
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_KOVRA-if00-port0";
    const RunResult r = InGuest(
        "device_ready /dev/ttyS1 && device_ready /dev/ttyUSB0 && settings /run/p1 /dev/ttyUSB0 1"
        " && mkdir -p /dev/serial/by-id && ln -sf ../../ttyUSB0 " + byId +
        " && echo '3=" + byId + "' >>/run/p1/.config/KOVRA.ini"
        " && { HOME=/run/p1 $KOVRA --ports; echo rc=$?; rm -r /dev/serial; }");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "rc=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Settings file: /run/p1/.config/KOVRA.ini\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\n  1=/dev/ttyUSB0  (present)\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\n  3=" + byId + "  (/dev/ttyUSB0)\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\n  /dev/ttyS1  port 2 (default)  driver ")) << r.output;
    EXPECT_TRUE(Contains(r.output, "\n  /dev/ttyUSB0  port 1 ([Ports]), port 3 ([Ports])  by-id " + byId
                                       + "  driver ftdi_sio\n"))
        << r.output;
    ExpectBoxGets(*guest->uart, {});
    ExpectBoxGets(*guest->usb, {});
}

TEST_F(DriverTest, BreakOnTheUartWhileTheKeypadRunsIsReportedOnce)
{
    RunResult r = InGuest("settings /run/b1 /dev/ttyS1 1 && keypad /run/b1 /run/b1.log && echo $! >/run/b1.pid"
                          " && wait_open $! /dev/ttyS1");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(guest->uart->SendBreak());
    r = InGuest("p=$(cat /run/b1.pid); wait_text /run/b1.log 'Break received'; sleep 1;"
                " alive $p && echo still_running=yes; stop $p; cat /run/b1.log");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count(r.output, "Break received"), 1u) << r.output;
    EXPECT_TRUE(Contains(r.output, "still_running=yes")) << r.output;
    ExpectBoxGets(*guest->uart, {});
}

TEST_F(DriverTest, XoffFromTheBoxHoldsTheUartUntilXon)
{
    RunResult r = InGuest("settings /run/f1 /dev/ttyS1 1"
                          " && { (HOME=/run/f1 $KOVRA 705 >/run/f1.log 2>&1; echo $? >/run/f1.rc) & }");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(guest->uart->WaitFor(34, 30s)) << "kovra sent nothing";
    ASSERT_TRUE(guest->uart->Send({0x13}));  // XOFF, before the second digit is due
    // The second digit would come 600 ms after the first.
    std::this_thread::sleep_for(1000ms);
    const Bytes whileHeld = guest->uart->Take();
    ASSERT_TRUE(guest->uart->Send({0x11}));  // XON
    EXPECT_EQ(whileHeld, FrameOf("Key7")) << Describe(whileHeld);
    ExpectBoxGets(*guest->uart, FramesOf({"Key0", "Key5", "KeyEnter"}));
    r = InGuest("wait_file /run/f1.rc 20 && echo status=$(cat /run/f1.rc); cat /run/f1.log");
    EXPECT_TRUE(Contains(r.output, "status=0\n")) << r.output;
}

// A box that stops the line for good: the UART's driver still takes the
// frames into its buffer, so only the queue that never empties shows it.
struct HeldLine {
    const char *name;
    std::size_t framesBeforeXoff;  // of 705's Key7, Key0, Key5, KeyEnter
};

void PrintTo(const HeldLine &held, std::ostream *out)
{
    *out << held.name;
}

class XoffNeverReleased : public DriverTest, public ::testing::WithParamInterface<HeldLine> {};

INSTANTIATE_TEST_SUITE_P(Drivers, XoffNeverReleased,
                         ::testing::Values(HeldLine{"after_the_first_digit", 1}, HeldLine{"before_enter", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(XoffNeverReleased, RunFailsLeavesTheChannelUnknownAndTheNextRunTunesWhole)
{
    const std::size_t frames = GetParam().framesBeforeXoff;
    RunResult r = InGuest("rm -f /run/h1.rc && settings /run/h1 /dev/ttyS1 1"
                          " && { (HOME=/run/h1 $KOVRA 705 >/run/h1.log 2>&1; echo $? >/run/h1.rc) & }");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(guest->uart->WaitFor(34 * frames, 30s)) << "kovra sent too little";
    ASSERT_TRUE(guest->uart->Send({0x13}));  // XOFF, 600 ms before the next key is due; never an XON

    r = InGuest("wait_file /run/h1.rc 20 && echo status=$(cat /run/h1.rc); cat /run/h1.log;"
                " echo channel=$(channel /run/h1)");
    EXPECT_EQ(r.status, 0) << "kovra did not end within 20 s of the XOFF: " << r.output;
    EXPECT_TRUE(Contains(r.output, "status=1\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "held the line")) << r.output;
    EXPECT_TRUE(Contains(r.output, "channel=-32768 unknown\n")) << r.output;
    const Bytes held = guest->uart->Take();
    const Bytes expected = FramesOf({"Key7", "Key0", "Key5"});
    EXPECT_EQ(held, Bytes(expected.begin(), expected.begin() + std::ptrdiff_t(34 * frames))) << Describe(held);

    // The next run finds the channel unknown: a channel key drops the digits
    // the box holds, then 123 goes whole.
    r = InGuest("HOME=/run/h1 $KOVRA 123; echo rc=$?; echo channel=$(channel /run/h1)");
    EXPECT_TRUE(Contains(r.output, "rc=0\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "channel=123\n")) << r.output;
    ExpectBoxGets(*guest->uart, FramesOf({"KeyChanUp", "Key1", "Key2", "Key3", "KeyEnter"}));
}

TEST_F(DriverTest, UsbAdapterUnpluggedDuringTheDigitsEndsTheRunThenTunesWhenBack)
{
    RunResult r = InGuest("device_ready /dev/ttyUSB0 && settings /run/u1 /dev/ttyUSB0 705"
                          " && { (HOME=/run/u1 $KOVRA 123 >/run/u1.log 2>&1; echo $? >/run/u1.rc) & }");
    ASSERT_EQ(r.status, 0) << r.output;
    // Pulled as soon as the first digit has arrived: the second is 600 ms away.
    ASSERT_TRUE(guest->usb->WaitFor(34, 30s)) << "kovra sent nothing";
    guest->usb->Disconnect();
    const Bytes sent = guest->usb->Take();

    r = InGuest("wait_file /run/u1.rc 20 && echo status=$(cat /run/u1.rc); cat /run/u1.log;"
                " echo channel=$(channel /run/u1)");
    EXPECT_EQ(r.status, 0) << "kovra did not end within 20 s of the unplug: " << r.output;
    EXPECT_TRUE(Contains(r.output, "status=") && !Contains(r.output, "status=0\n")) << r.output;
    // Names the port and the device, and says what happened.
    EXPECT_TRUE(Contains(r.output, "/dev/ttyUSB0") && Contains(r.output, "(port 1)")
                && Contains(r.output, "disconnected"))
        << r.output;
    EXPECT_EQ(sent, FrameOf("Key1")) << Describe(sent);
    // The run did not finish its keys: the box's channel is unknown.
    EXPECT_TRUE(Contains(r.output, "channel=-32768 unknown\n")) << r.output;

    // While it is out, its node is gone and a run says it cannot open it.
    r = InGuest("_wait '[ ! -e /dev/ttyUSB0 ]' 10 && echo node_gone=yes; HOME=/run/u1 $KOVRA 124; echo rc=$?");
    EXPECT_TRUE(Contains(r.output, "node_gone=yes")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Could not open Com1")) << r.output;
    EXPECT_FALSE(Contains(r.output, "rc=0\n")) << r.output;

    // Back in, the same settings tune from the unknown channel: the digit the
    // box holds is dropped first.
    PlugUsbBack();
    r = InGuest("HOME=/run/u1 $KOVRA 124; echo rc=$?");
    EXPECT_TRUE(Contains(r.output, "rc=0\n")) << r.output;
    ExpectBoxGets(*guest->usb, FramesOf({"KeyChanUp", "Key1", "Key2", "Key4", "KeyEnter"}));
}

TEST_F(DriverTest, UsbAdapterUnpluggedUnderTheKeypadIsReportedAtOnce)
{
    RunResult r = InGuest("device_ready /dev/ttyUSB0 && settings /run/k1 /dev/ttyUSB0 1"
                          " && keypad /run/k1 /run/k1.log && echo $! >/run/k1.pid && wait_open $! /dev/ttyUSB0");
    ASSERT_EQ(r.status, 0) << r.output;
    guest->usb->Disconnect();
    // Nobody presses a key: the message must come by itself.
    r = InGuest("p=$(cat /run/k1.pid); wait_text /run/k1.log disconnected 20 && echo told=yes; sleep 1;"
                " alive $p && echo still_running=yes;"
                " ls -l /proc/$p/fd | grep -q ttyUSB0 && echo still_holds_device=yes;"
                " cat /run/k1.log");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "told=yes")) << r.output;
    EXPECT_EQ(Count(r.output, "disconnected"), 1u) << r.output;
    EXPECT_TRUE(Contains(r.output, "/dev/ttyUSB0") && Contains(r.output, "(port 1)")) << r.output;
    EXPECT_TRUE(Contains(r.output, "still_running=yes")) << r.output;
    EXPECT_FALSE(Contains(r.output, "still_holds_device=yes")) << r.output;

    // Plugged back in, the keypad opens its port again by itself and says so.
    PlugUsbBack();
    r = InGuest("p=$(cat /run/k1.pid); wait_text /run/k1.log 'open again' 20 && echo reopened=yes;"
                " ls -l /proc/$p/fd | grep -q ttyUSB0 && echo holds_device=yes; stop $p; cat /run/k1.log");
    EXPECT_TRUE(Contains(r.output, "reopened=yes")) << r.output;
    EXPECT_TRUE(Contains(r.output, "holds_device=yes")) << r.output;
    r = InGuest("settings /run/k2 /dev/ttyUSB0 1 && HOME=/run/k2 $KOVRA 9; echo rc=$?");
    EXPECT_TRUE(Contains(r.output, "rc=0\n")) << r.output;
    ExpectBoxGets(*guest->usb, FramesOf({"Key9", "KeyEnter"}));
}

}  // namespace
}  // namespace drivers
