// What a set-top box makes of the keys it receives: the one model boxsim
// plays and the tests predict the box's channel with.
//
// Digit keys are collected (at most kMaxDigits; more are ignored) until
// Enter tunes to them; Enter without digits does nothing. A channel key
// steps one channel up or down and drops the digits collected. Codes the key
// table lacks change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace boxmodel {

class Box {
public:
    static constexpr std::size_t kMaxDigits = 9;

    explicit Box(long channel = 1) : channel_(channel) {}

    void Press(std::uint8_t code);

    long Channel() const { return channel_; }
    // Digits entered and not yet confirmed by Enter.
    const std::string &Digits() const { return digits_; }

private:
    long channel_;
    std::string digits_;
};

}  // namespace boxmodel
