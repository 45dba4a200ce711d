// Test helper: an X display of the test's own (Xvfb), and the windows on it
// as a person would find them (xdotool). Both come with `scripts/setup test`.
#pragma once

#include <string>
#include <vector>

namespace kovra::test {

class VirtualDisplay {
public:
    VirtualDisplay();   // starts Xvfb and waits until it serves
    ~VirtualDisplay();  // ends it; the windows' programs then lose it and end
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // Empty once the display serves; otherwise why it does not.
    const std::string &WhyNot() const { return whyNot_; }
    // ":N", for DISPLAY.
    const std::string &Name() const { return name_; }

    // The visible windows whose title is exactly `title`.
    std::vector<std::string> Windows(const std::string &title) const;
    // The process that shows `window` (_NET_WM_PID), or -1.
    int WindowPid(const std::string &window) const;
    // Presses Return in `window`: a message box's OK. (xdotool then
    // complains that the window it released the key in has gone.)
    void PressReturn(const std::string &window) const;

private:
    std::string Xdotool(const std::string &arguments) const;

    int pid_ = -1;
    std::string name_;
    std::string whyNot_;
};

}  // namespace kovra::test
