// Decoder for the 34-byte key frames that kovra sends to the set-top box,
// against the frame and key table of keyframe.h.
#pragma once

#include "keyframe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace framedecoder {

constexpr std::size_t kFrameSize = kovra::kKeyFrameSize;
using kovra::kKeyCodePosition;
using kovra::Crc16Kermit;

// The key table's name for `code` ("Key0", "KeyChanUp", ...); nullptr for a
// code the table lacks. The returned text is static.
const char *KeyName(uint8_t code);

// The frame kovra sends for `code`, check value computed.
std::vector<uint8_t> MakeFrame(uint8_t code);

struct DecodedKey {
    uint8_t code = 0;
    const char *name = nullptr;  // static text, never null in a valid result
};

// One thing found in the byte stream: a valid key frame, or bytes that are
// not one (with the reason).
struct FrameResult {
    bool valid = false;
    DecodedKey key;              // when valid
    std::string error;           // when not valid: what is wrong, first fault only
    std::vector<uint8_t> bytes;  // the frame, or the rejected bytes
};

// Checks one complete frame of exactly kFrameSize bytes.
FrameResult DecodeFrame(const uint8_t *frame, std::size_t size);

// Splits a byte stream that may arrive in pieces into frames and rejected
// bytes. Bytes that cannot begin a frame are reported at once as one result;
// a started frame waits for its remaining bytes.
class FrameDecoder {
public:
    std::vector<FrameResult> Feed(const uint8_t *data, std::size_t size);
    std::vector<FrameResult> Feed(const std::vector<uint8_t> &data)
    {
        return Feed(data.data(), data.size());
    }
    // Reports the bytes of an unfinished frame (e.g. when the line goes
    // quiet) and forgets them. Empty when nothing is pending.
    std::vector<FrameResult> Flush();
    std::size_t Pending() const { return buffer_.size(); }

private:
    std::vector<uint8_t> buffer_;
};

// "00 10 70 ..." (lower-case hex, blank separated).
std::string HexBytes(const uint8_t *data, std::size_t size);

}  // namespace framedecoder
