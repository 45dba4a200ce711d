/*
 * Looks the code up in the kovra key table; a non-negative digit field marks digit keys, and the
 * other keys are matched against codes fetched by name on each press.
 */
#include "boxmodel.h"

#include "keyframe.h"

namespace boxmodel {

void Box::Press(std::uint8_t code)
{
    const kovra::KeyRow *key = kovra::KeyWithCode(code);
    if (!key)
        return;
    if (key->digit >= 0) {
        if (digits_.size() < kMaxDigits)
            digits_ += char('0' + key->digit);
    } else if (code == kovra::KeyNamed("KeyChanUp").code) {
        ++channel_;
        digits_.clear();
    } else if (code == kovra::KeyNamed("KeyChanDown").code) {
        --channel_;
        digits_.clear();
    } else if (code == kovra::KeyNamed("KeyEnter").code && !digits_.empty()) {
        // kMaxDigits keeps this at most 999999999.
        channel_ = std::stol(digits_);
        digits_.clear();
    }
}

}  // namespace boxmodel
