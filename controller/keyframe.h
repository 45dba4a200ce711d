// The 34-byte key frame and the 13 keys the program can press.
//
// A frame is a leading 0x00 and three DLE-framed messages; the last one
// carries the key code at position 29 and its check value at 30-31. The
// check values are constants (CRC-16/KERMIT over type, length and payload,
// sent high byte first); the tests recompute every one of them.
#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <string_view>

namespace kovra {

constexpr std::size_t kKeyFrameSize = 34;

using KeyFrame = std::array<quint8, kKeyFrameSize>;
// Position 0 is unused; 1 is the key code, 2-3 the check value (high, low).
using KeyEntry = std::array<quint8, 4>;

// Frame positions 1..28 and 32..33; 0 and 29..31 stay 0x00 until a key loads.
constexpr std::array<quint8, 28> kFrameHead = {
    0x10, 0x70, 0x00, 0x02, 0x03, 0x40, 0xC8, 0x27, 0x10, 0x03,        // 1-10
    0x10, 0x78, 0x00, 0x03, 0x03, 0x40, 0x00, 0x68, 0x96, 0x10, 0x03,  // 11-21
    0x10, 0x78, 0x00, 0x04, 0x10, 0x40, 0x22,                          // 22-28
};
constexpr std::array<quint8, 2> kFrameTail = {0x10, 0x03};  // 32-33

struct KeyRow {
    std::string_view name;
    quint8 code;
    quint8 checkHigh;
    quint8 checkLow;
    int digit;  // the digit the key types, or -1
};

// The one source of every key: entries, frame codes and the digit keys are
// looked up here by name or digit, never by position.
constexpr std::array<KeyRow, 13> kKeyRows = {{
    {"Key1", 0x01, 0x26, 0x6D, 1},
    {"Key2", 0x02, 0x14, 0xF6, 2},
    {"Key3", 0x03, 0x05, 0x7F, 3},
    {"Key4", 0x04, 0x71, 0xC0, 4},
    {"Key5", 0x05, 0x60, 0x49, 5},
    {"Key6", 0x06, 0x52, 0xD2, 6},
    {"Key7", 0x07, 0x43, 0x5B, 7},
    {"Key8", 0x08, 0xBB, 0xAC, 8},
    {"Key9", 0x09, 0xAA, 0x25, 9},
    {"Key0", 0x00, 0x37, 0xE4, 0},
    {"KeyChanUp", 0x0B, 0x89, 0x37, -1},
    {"KeyChanDown", 0x0C, 0xFD, 0x88, -1},
    {"KeyEnter", 0x11, 0x36, 0xEC, -1},
}};

constexpr KeyEntry MakeKeyEntry(const KeyRow &row)
{
    return {0x00, row.code, row.checkHigh, row.checkLow};
}

// The entry of the key called `name`; a name the table lacks does not compile.
consteval KeyEntry KeyEntryNamed(std::string_view name)
{
    for (const KeyRow &row : kKeyRows)
        if (row.name == name)
            return MakeKeyEntry(row);
    throw "no such key";
}

// The entry of the key that types `digit` (0..9).
constexpr KeyEntry DigitKeyEntry(int digit)
{
    for (const KeyRow &row : kKeyRows)
        if (row.digit == digit)
            return MakeKeyEntry(row);
    return {};
}

// Fills the constant positions of the frame; the key positions stay 0x00.
void SetUpKeyFrame(KeyFrame &frame);

// Copies the entry's code and check value into positions 29..31.
void GetChannel(KeyFrame &frame, const KeyEntry &channel);

}  // namespace kovra
