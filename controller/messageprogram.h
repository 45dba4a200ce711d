// A tuning run's failure boxes, shown by the keypad package's message
// program (kovra-message) so that the run itself needs no window system.
#pragma once

#include <QString>

#include <vector>

namespace kovra {

// Where the run tells the message program which descriptor says that its
// first box is up (one byte, then closed).
inline constexpr char kShownFdVariable[] = "KOVRA_MESSAGE_SHOWN_FD";

struct BoxMessage {
    QString text;
    QString detail;  // empty: none
};

// Starts the message program apart from the run, in a session of its own
// with its output on /dev/null, and waits only until its first box is up:
// the run ends with its status at once, the boxes stay until closed, one
// after the other, and a host that reads the run's pipes to their end is
// not held by them. True once the first box is up; false, with nothing left
// behind, when the program cannot be started or cannot show a box (it says
// so by ending, at once where the display does not answer), or when
// `interruptFd` becomes readable first (an ending signal).
bool ShowInMessageProgram(const std::vector<BoxMessage> &messages, int interruptFd);

}  // namespace kovra
