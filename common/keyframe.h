// The 34-byte key frame and the one table of the keys the box understands.
//
// A frame is a leading 0x00 and three DLE-framed messages,
//   10 type lenHi lenLo payload... checkHi checkLo 10 03,
// whose check is CRC-16/KERMIT over type, length and payload, sent high byte
// first. The third message carries the key code at position 29; no byte is
// escaped or doubled. kovra, boxsim, the frame decoder and the tests all
// read this header: a key is added here, as one row, and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra {

constexpr std::size_t kKeyFrameSize = 34;
constexpr std::size_t kKeyCodePosition = 29;

using KeyFrame = std::array<std::uint8_t, kKeyFrameSize>;
// Position 0 is unused; 1 is the key code, 2-3 the check value (high, low).
using KeyEntry = std::array<std::uint8_t, 4>;

// Every fixed byte of a frame; the key positions 29..31 are 0x00 here.
constexpr KeyFrame kFrameTemplate = {
    0x00,                                                              // leading byte
    0x10, 0x70, 0x00, 0x02, 0x03, 0x40, 0xC8, 0x27, 0x10, 0x03,        // 1-10
    0x10, 0x78, 0x00, 0x03, 0x03, 0x40, 0x00, 0x68, 0x96, 0x10, 0x03,  // 11-21
    0x10, 0x78, 0x00, 0x04, 0x10, 0x40, 0x22, 0x00, 0x00, 0x00,        // 22-31
    0x10, 0x03,                                                        // 32-33
};

// The key code and its check value.
constexpr bool IsKeyPosition(std::size_t position)
{
    return position >= kKeyCodePosition && position <= kKeyCodePosition + 2;
}

// CRC-16/KERMIT: polynomial 0x1021 reflected, initial 0, no final XOR.
constexpr std::uint16_t Crc16Kermit(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0x8408) : std::uint16_t(crc >> 1);
    }
    return crc;
}

// The check value of the key message carrying `code`: over its type, length
// and payload, positions 23..29.
constexpr std::uint16_t KeyCheck(std::uint8_t code)
{
    KeyFrame frame = kFrameTemplate;
    frame[kKeyCodePosition] = code;
    return Crc16Kermit(frame.data() + 23, kKeyCodePosition - 23 + 1);
}

struct KeyRow {
    std::string_view name;
    std::uint8_t code;
    int digit;           // the digit the key types, or -1
    std::uint16_t check; // KeyCheck(code), computed when the table is built
};

consteval KeyRow Key(std::string_view name, std::uint8_t code, int digit = -1)
{
    return {name, code, digit, KeyCheck(code)};
}

// The one source of every key: entries, frame codes, names and the digit
// keys are looked up here by name, code or digit, never by position.
constexpr auto kKeyRows = std::to_array<KeyRow>({
    Key("Key1", 0x01, 1),
    Key("Key2", 0x02, 2),
    Key("Key3", 0x03, 3),
    Key("Key4", 0x04, 4),
    Key("Key5", 0x05, 5),
    Key("Key6", 0x06, 6),
    Key("Key7", 0x07, 7),
    Key("Key8", 0x08, 8),
    Key("Key9", 0x09, 9),
    Key("Key0", 0x00, 0),
    Key("KeyChanUp", 0x0B),
    Key("KeyChanDown", 0x0C),
    Key("KeyEnter", 0x11),
});

// The row of the key called `name`; a name the table lacks does not compile.
consteval const KeyRow &KeyNamed(std::string_view name)
{
    for (const KeyRow &row : kKeyRows)
        if (row.name == name)
            return row;
    throw "no such key";
}

// The row whose frame carries `code`, or null.
constexpr const KeyRow *KeyWithCode(std::uint8_t code)
{
    for (const KeyRow &row : kKeyRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

constexpr KeyEntry MakeKeyEntry(const KeyRow &row)
{
    return {0x00, row.code, std::uint8_t(row.check >> 8), std::uint8_t(row.check & 0xFF)};
}

consteval KeyEntry KeyEntryNamed(std::string_view name)
{
    return MakeKeyEntry(KeyNamed(name));
}

// The entry of the key that types `digit` (0..9); all zero for any other.
constexpr KeyEntry DigitKeyEntry(int digit)
{
    for (const KeyRow &row : kKeyRows)
        if (row.digit == digit && digit >= 0)
            return MakeKeyEntry(row);
    return {};
}

// Fills the fixed positions of the frame; the key positions keep their bytes.
constexpr void SetUpKeyFrame(KeyFrame &frame)
{
    for (std::size_t i = 0; i < kKeyFrameSize; ++i)
        if (!IsKeyPosition(i))
            frame[i] = kFrameTemplate[i];
}

// Copies the entry's code and check value into positions 29..31.
constexpr void GetChannel(KeyFrame &frame, const KeyEntry &channel)
{
    for (std::size_t s = 1; s <= 3; ++s)
        frame[kKeyCodePosition - 1 + s] = channel[s];
}

}  // namespace kovra
