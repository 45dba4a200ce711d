#include "framedecoder.h"

#include <algorithm>
#include <cstdio>

namespace framedecoder {

namespace {

// The fixed bytes of a frame; positions 29-31 (key code and its check) vary.
constexpr uint8_t kTemplate[kFrameSize] = {
    0x00,                                                        // leading byte
    0x10, 0x70, 0x00, 0x02, 0x03, 0x40, 0xC8, 0x27, 0x10, 0x03,  // first message
    0x10, 0x78, 0x00, 0x03, 0x03, 0x40, 0x00, 0x68, 0x96, 0x10, 0x03,  // second
    0x10, 0x78, 0x00, 0x04, 0x10, 0x40, 0x22, 0x00, 0x00, 0x00, 0x10, 0x03,  // key
};

bool IsVariable(std::size_t position)
{
    return position >= 29 && position <= 31;
}

const char *PositionName(std::size_t p)
{
    static const char *const names[kFrameSize] = {
        "leading byte",
        "first message DLE", "first message type", "first message length high",
        "first message length low", "first message payload 1", "first message payload 2",
        "first message check high", "first message check low", "first message DLE",
        "first message ETX",
        "second message DLE", "second message type", "second message length high",
        "second message length low", "second message payload 1", "second message payload 2",
        "second message payload 3", "second message check high", "second message check low",
        "second message DLE", "second message ETX",
        "key message DLE", "key message type", "key message length high",
        "key message length low", "key message payload 1", "key message payload 2",
        "key message payload 3", "key code", "key message check high",
        "key message check low", "key message DLE", "key message ETX",
    };
    return names[p];
}

std::string Hex2(unsigned value, int digits)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Index of the first fixed byte of `data` that differs from the template,
// or `size` when all present bytes fit.
std::size_t FirstMismatch(const uint8_t *data, std::size_t size)
{
    for (std::size_t i = 0; i < size && i < kFrameSize; ++i)
        if (!IsVariable(i) && data[i] != kTemplate[i])
            return i;
    return size;
}

// Where in `buffer`, from `from` on, the next frame could begin: the first
// place that starts with the frame's first message head (00 10 70 00 02), or
// with as much of it as the buffer holds.
std::size_t NextFrameStart(const std::vector<uint8_t> &buffer, std::size_t from)
{
    constexpr std::size_t kHead = 5;
    for (std::size_t i = from; i < buffer.size(); ++i) {
        const std::size_t n = std::min(buffer.size() - i, kHead);
        if (FirstMismatch(buffer.data() + i, n) == n)
            return i;
    }
    return buffer.size();
}

FrameResult Rejected(const uint8_t *data, std::size_t size, std::string error)
{
    FrameResult r;
    r.error = std::move(error);
    r.bytes.assign(data, data + size);
    return r;
}

}  // namespace

uint16_t Crc16Kermit(const uint8_t *data, std::size_t size)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

const char *KeyName(uint8_t code)
{
    static const char *const digits[] = {"Key0", "Key1", "Key2", "Key3", "Key4",
                                         "Key5", "Key6", "Key7", "Key8", "Key9"};
    if (code <= 9)
        return digits[code];
    switch (code) {
    case 0x0B: return "KeyChanUp";
    case 0x0C: return "KeyChanDown";
    case 0x11: return "KeyEnter";
    default: return nullptr;
    }
}

std::vector<uint8_t> MakeFrame(uint8_t code)
{
    std::vector<uint8_t> frame(kTemplate, kTemplate + kFrameSize);
    frame[kKeyCodePosition] = code;
    const uint16_t check = Crc16Kermit(frame.data() + 23, 7);
    frame[30] = uint8_t(check >> 8);
    frame[31] = uint8_t(check & 0xFF);
    return frame;
}

std::string HexBytes(const uint8_t *data, std::size_t size)
{
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
        text += byte;
    }
    return text;
}

FrameResult DecodeFrame(const uint8_t *frame, std::size_t size)
{
    if (size != kFrameSize)
        return Rejected(frame, size, "frame of " + std::to_string(size) + " bytes, expected 34");
    const std::size_t bad = FirstMismatch(frame, size);
    if (bad != size)
        return Rejected(frame, size,
                        "byte " + std::to_string(bad) + " (" + PositionName(bad) + ") is "
                            + Hex2(frame[bad], 2) + ", expected " + Hex2(kTemplate[bad], 2));
    // Type, length and payload of the key message: positions 23..29.
    const uint16_t computed = Crc16Kermit(frame + 23, 7);
    const uint16_t sent = uint16_t(frame[30] << 8 | frame[31]);
    if (computed != sent)
        return Rejected(frame, size,
                        "key message check " + Hex2(sent, 4) + " does not match its CRC-16/KERMIT "
                            + Hex2(computed, 4));
    const uint8_t code = frame[kKeyCodePosition];
    if (!KeyName(code))
        return Rejected(frame, size, "unknown key code " + Hex2(code, 2));
    FrameResult r;
    r.valid = true;
    r.key = {code, KeyName(code)};
    r.bytes.assign(frame, frame + size);
    return r;
}

std::vector<FrameResult> FrameDecoder::Feed(const uint8_t *data, std::size_t size)
{
    buffer_.insert(buffer_.end(), data, data + size);
    std::vector<FrameResult> results;
    while (!buffer_.empty()) {
        const std::size_t start = NextFrameStart(buffer_, 0);
        if (start > 0) {
            results.push_back(Rejected(buffer_.data(), start,
                                       std::to_string(start) + " byte(s) that begin no frame"));
            buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start));
            continue;
        }
        const std::size_t present = std::min(buffer_.size(), kFrameSize);
        const std::size_t bad = FirstMismatch(buffer_.data(), present);
        if (bad < present) {
            // A broken frame: reject it up to where the next one could begin
            // (which may lie before `bad` when the frame was cut short).
            const std::size_t next = NextFrameStart(buffer_, 1);
            FrameResult r = Rejected(buffer_.data(), next,
                                     "broken frame: byte " + std::to_string(bad) + " ("
                                         + PositionName(bad) + ") is " + Hex2(buffer_[bad], 2)
                                         + ", expected " + Hex2(kTemplate[bad], 2));
            results.push_back(std::move(r));
            buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(next));
            continue;
        }
        if (buffer_.size() < kFrameSize)
            break;  // a frame so far: wait for the rest
        results.push_back(DecodeFrame(buffer_.data(), kFrameSize));
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(kFrameSize));
    }
    return results;
}

std::vector<FrameResult> FrameDecoder::Flush()
{
    std::vector<FrameResult> results;
    if (!buffer_.empty()) {
        results.push_back(Rejected(buffer_.data(), buffer_.size(),
                                   "frame cut short after " + std::to_string(buffer_.size())
                                       + " of 34 bytes"));
        buffer_.clear();
    }
    return results;
}

}  // namespace framedecoder
