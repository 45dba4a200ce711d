// A small QEMU guest on the kernel's real serial drivers, and the far ends
// of its lines. The guest runs the host's own root read-only, so programs
// built here run there unchanged; commands go to it over its first serial
// port. Its second port (/dev/ttyS1, 8250) and a USB-serial adapter
// (/dev/ttyUSB0, ftdi_sio) end in sockets where a Box plays the set-top box.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace drivers {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The box end of one serial line: reads everything the guest sends, from a
// thread of its own. For the USB adapter, the connection is the plug:
// closing it removes the device from the guest, connecting plugs it back.
class Box {
public:
    Box(std::string socketPath, bool telnet);
    ~Box();
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    bool Connect(std::chrono::milliseconds wait, std::string &error);
    void Disconnect();  // unplug
    bool Connected() const { return fd_ >= 0; }

    // Waits until at least `count` bytes have come, or `wait` passed.
    bool WaitFor(std::size_t count, std::chrono::milliseconds wait);
    // Everything received so far, and forgets it.
    Bytes Take();
    // Bytes from the box to the guest.
    bool Send(const Bytes &bytes);
    // A line break condition (telnet BREAK); the UART counts it.
    bool SendBreak();

private:
    void ReadLoop(int fd);

    std::string path_;
    bool telnet_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bytes received_;
};

struct RunResult {
    int status = -1;  // exit status of the command; -1: no answer in time
    std::string output;
};

class Guest {
public:
    ~Guest();

    // Boots the guest from `kernel` and `initramfs`, logging QEMU to `dir`;
    // false with `error` set when it does not come up.
    bool Boot(const std::string &kernel, const std::string &initramfs, const std::string &dir,
              std::string &error);
    // Runs one line of shell in the guest (as root, inside the host's root).
    RunResult Run(const std::string &command, std::chrono::seconds wait = 90s);
    void PowerOff();

    Box *uart = nullptr;  // /dev/ttyS1
    Box *usb = nullptr;   // /dev/ttyUSB0
    std::string bootInfo;

private:
    bool ReadLine(std::string &line, std::chrono::steady_clock::time_point deadline);

    pid_t qemu_ = -1;
    int control_ = -1;
    std::string pending_;
    std::string logPath_;
    std::string socketDir_;
};

}  // namespace drivers
