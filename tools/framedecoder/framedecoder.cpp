/*
 * Checks 34-byte key frames against the fixed template and reports each frame, or each run of
 * rejected bytes, as a FrameResult. DecodeFrame judges one complete frame and stops at its first
 * fault. It checks, in order, the length, every position where IsKeyPosition is false, the
 * two-byte check against KeyCheck of the code, and then whether the key table knows the code.
 * FrameDecoder::Feed appends incoming bytes to buffer_ and takes results from its front until only
 * a correct but unfinished frame prefix, or nothing, remains. Flush reports and drops that prefix.
 */
#include "framedecoder.h"

#include <algorithm>
#include <cstdio>

namespace framedecoder {

namespace {

using kovra::IsKeyPosition;
constexpr const kovra::KeyFrame &kTemplate = kovra::kFrameTemplate;

const char *PositionName(std::size_t p)
{
    // Indexed by frame position, so p must be below kFrameSize; callers pass only mismatch
    // indices, which are.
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
    // Digits 2 gives e.g. 0x0A and 4 gives 0x1234; text[8] holds the longest, six characters plus
    // terminator.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Index of the first fixed byte of `data` that differs from the template,
// or `size` when all present bytes fit.
std::size_t FirstMismatch(const uint8_t *data, std::size_t size)
{
    // Key positions are skipped, so they never count as a mismatch.
    for (std::size_t i = 0; i < size && i < kFrameSize; ++i)
        if (!IsKeyPosition(i) && data[i] != kTemplate[i])
            return i;
    // Returns size, not the loop limit: a 40-byte input whose first 34 fixed bytes all fit still
    // returns 40.
    return size;
}

// Where in `buffer`, from `from` on, the next frame could begin: the first
// place that starts with the frame's first message head (00 10 70 00 02), or
// with as much of it as the buffer holds.
std::size_t NextFrameStart(const std::vector<uint8_t> &buffer, std::size_t from)
{
    constexpr std::size_t kHead = 5;
    for (std::size_t i = from; i < buffer.size(); ++i) {
        // Near the buffer's end fewer than five bytes are compared, so a tail such as 00 10
        // already counts as a possible start.
        const std::size_t n = std::min(buffer.size() - i, kHead);
        // The bytes from i are compared against template positions 0 onward.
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

const char *KeyName(uint8_t code)
{
    // The table's names are literals: their data ends in a terminator.
    const kovra::KeyRow *row = kovra::KeyWithCode(code);
    return row ? row->name.data() : nullptr;
}

std::vector<uint8_t> MakeFrame(uint8_t code)
{
    std::vector<uint8_t> frame(kTemplate.begin(), kTemplate.end());
    // The check goes high byte first into the two positions after the code: check 0x1234 gives
    // 0x12, then 0x34.
    frame[kKeyCodePosition] = code;
    const uint16_t check = kovra::KeyCheck(code);
    frame[kKeyCodePosition + 1] = uint8_t(check >> 8);
    frame[kKeyCodePosition + 2] = uint8_t(check & 0xFF);
    return frame;
}

std::string HexBytes(const uint8_t *data, std::size_t size)
{
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        // Only bytes after the first get a leading blank; byte[4] holds " xx" plus terminator.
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
    const uint16_t computed = kovra::KeyCheck(frame[kKeyCodePosition]);
    // Rebuilt high byte first, the order MakeFrame writes.
    const uint16_t sent = uint16_t(frame[kKeyCodePosition + 1] << 8 | frame[kKeyCodePosition + 2]);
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
        // Zero means the buffer already begins with the head or a prefix of it.
        const std::size_t start = NextFrameStart(buffer_, 0);
        if (start > 0) {
            // All leading bytes that begin no frame become one result.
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
        // Every present byte fits here, so a short buffer is a valid prefix that later bytes may
        // complete.
        if (buffer_.size() < kFrameSize)
            break;  // a frame so far: wait for the rest
        // The fixed bytes are already known to fit, so DecodeFrame can fail only on the check or
        // the code; either way all 34 bytes are consumed.
        results.push_back(DecodeFrame(buffer_.data(), kFrameSize));
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(kFrameSize));
    }
    return results;
}

std::vector<FrameResult> FrameDecoder::Flush()
{
    std::vector<FrameResult> results;
    if (!buffer_.empty()) {
        // After Feed, anything left is a fitting prefix shorter than kFrameSize, reported here as
        // cut short.
        results.push_back(Rejected(buffer_.data(), buffer_.size(),
                                   "frame cut short after " + std::to_string(buffer_.size())
                                       + " of 34 bytes"));
        buffer_.clear();
    }
    return results;
}

}  // namespace framedecoder
