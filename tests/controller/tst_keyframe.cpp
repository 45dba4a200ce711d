// The key frame and the key table, byte for byte.
#include "keyframe.h"
#include "ptyline.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kovra;
using kovra::test::Bytes;
using kovra::test::Crc16Kermit;

namespace {

// Looks a row up by name. An unknown name throws, so a misspelt key fails the test instead of
// loading a wrong row.
const KeyRow &Row(const std::string &name)
{
    for (const KeyRow &r : kKeyRows)
        if (name == r.name)
            return r;
    throw std::invalid_argument(name);
}

// The frame starts zeroed. SetUpKeyFrame writes the fixed bytes, and GetChannel then loads the
// named key's entry.
KeyFrame FrameWith(const std::string &key)
{
    KeyFrame frame{};
    SetUpKeyFrame(frame);
    GetChannel(frame, MakeKeyEntry(Row(key)));
    return frame;
}

// Copies the frame into a Bytes vector so gtest can compare frames and print every differing byte.
Bytes BytesOf(const KeyFrame &frame)
{
    return Bytes(frame.begin(), frame.end());
}

}  // namespace

// 34 bytes. The key's code 0x05 sits at position 29, and its check 0x6049 follows high byte first
// at 30 and 31.
TEST(KeyFrame, Key5FrameIsExactlyTheseBytes)
{
    const Bytes expected = {0x00, 0x10, 0x70, 0x00, 0x02, 0x03, 0x40, 0xC8, 0x27, 0x10, 0x03, 0x10,
                            0x78, 0x00, 0x03, 0x03, 0x40, 0x00, 0x68, 0x96, 0x10, 0x03, 0x10, 0x78,
                            0x00, 0x04, 0x10, 0x40, 0x22, 0x05, 0x60, 0x49, 0x10, 0x03};
    EXPECT_EQ(BytesOf(FrameWith("Key5")), expected);
}

// Filling with 0xEE shows any byte SetUpKeyFrame leaves alone. The key positions start at zero and
// must still be zero, so setting up a frame loads no key.
TEST(KeyFrame, KeyPositionsAreZeroUntilAKeyIsLoaded)
{
    KeyFrame frame;
    frame.fill(0xEE);
    frame[0] = frame[29] = frame[30] = frame[31] = 0x00;
    SetUpKeyFrame(frame);
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[29], 0x00);
    EXPECT_EQ(frame[30], 0x00);
    EXPECT_EQ(frame[31], 0x00);
    EXPECT_EQ(frame[26], 0x10) << "the DLE-valued payload byte is there once, not doubled";
}

// Position 0 is compared too, so only positions 29 to 31 may differ between two keys.
TEST(KeyFrame, FramesDifferOnlyInTheKeyPositions)
{
    const KeyFrame enter = FrameWith("KeyEnter");
    const KeyFrame up = FrameWith("KeyChanUp");
    for (std::size_t i = 0; i < kKeyFrameSize; ++i) {
        if (i < 29 || i > 31) {
            EXPECT_EQ(enter[i], up[i]) << "position " << i;
        }
    }
    EXPECT_EQ(Bytes(enter.begin() + 29, enter.begin() + 32), (Bytes{0x11, 0x36, 0xEC}));
    EXPECT_EQ(Bytes(up.begin() + 29, up.begin() + 32), (Bytes{0x0B, 0x89, 0x37}));
}

// Loading a second key must overwrite every key position, leaving no trace of the first key.
TEST(KeyFrame, LoadingAKeyReplacesThePreviousOne)
{
    KeyFrame frame{};
    SetUpKeyFrame(frame);
    GetChannel(frame, MakeKeyEntry(Row("Key1")));
    GetChannel(frame, MakeKeyEntry(Row("Key9")));
    EXPECT_EQ(BytesOf(frame), BytesOf(FrameWith("Key9")));
    GetChannel(frame, MakeKeyEntry(Row("KeyChanDown")));
    EXPECT_EQ(BytesOf(frame), BytesOf(FrameWith("KeyChanDown")));
}

TEST(KeyFrame, Key0HasCodeZero)
{
    EXPECT_EQ(Row("Key0").code, 0x00);
}

// 0x2189 is the standard check value of CRC-16/KERMIT over "123456789", which pins the test's CRC
// helper. Each fixed message's CRC is then stored high byte first right after the message.
TEST(KeyFrame, FixedMessagesCarryTheirCheckValues)
{
    EXPECT_EQ(Crc16Kermit(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x2189);
    const KeyFrame f = FrameWith("Key1");
    EXPECT_EQ(Crc16Kermit(Bytes(f.begin() + 2, f.begin() + 7)), f[7] << 8 | f[8]);
    EXPECT_EQ(Crc16Kermit(Bytes(f.begin() + 12, f.begin() + 18)), f[18] << 8 | f[19]);
    EXPECT_EQ(f[7] << 8 | f[8], 0xC827);
    EXPECT_EQ(f[18] << 8 | f[19], 0x6896);
}

// The check values the box expects, as found on the line: the table computes
// them, so they are written out here.
struct KnownKey {
    const char *name;
    std::uint8_t code;
    std::uint16_t check;
};

// Codes run 0x00 to 0x09 for the digits, then 0x0B, 0x0C and 0x11. The code 0x0A belongs to no
// key.
constexpr KnownKey kKnownKeys[] = {
    {"Key1", 0x01, 0x266D}, {"Key2", 0x02, 0x14F6}, {"Key3", 0x03, 0x057F},     {"Key4", 0x04, 0x71C0},
    {"Key5", 0x05, 0x6049}, {"Key6", 0x06, 0x52D2}, {"Key7", 0x07, 0x435B},     {"Key8", 0x08, 0xBBAC},
    {"Key9", 0x09, 0xAA25}, {"Key0", 0x00, 0x37E4}, {"KeyChanUp", 0x0B, 0x8937}, {"KeyChanDown", 0x0C, 0xFD88},
    {"KeyEnter", 0x11, 0x36EC},
};

class KeyRowCheck : public testing::TestWithParam<KnownKey> {};

TEST_P(KeyRowCheck, FrameCarriesTheKnownCodeAndCheckValue)
{
    const KnownKey k = GetParam();
    EXPECT_EQ(Row(k.name).code, k.code);
    const KeyFrame frame = FrameWith(k.name);
    EXPECT_EQ(Bytes(frame.begin() + 29, frame.begin() + 32),
              (Bytes{k.code, std::uint8_t(k.check >> 8), std::uint8_t(k.check & 0xFF)}));
    // The check covers positions 23 to 29, the last of which is the key code. For Key5, the bytes
    // 78 00 04 10 40 22 05 give 0x6049.
    EXPECT_EQ(Crc16Kermit(Bytes(frame.begin() + 23, frame.begin() + 30)), k.check);
}

INSTANTIATE_TEST_SUITE_P(AllKeys, KeyRowCheck,
                         testing::ValuesIn(kKnownKeys),
                         [](const testing::TestParamInfo<KnownKey> &info) { return std::string(info.param.name); });

// Every key of the table is one of the known keys above, once: a row added
// to the table without its check value written here fails.
TEST(KeyTable, EveryRowIsAKnownKeyWithAUniqueCodeAndName)
{
    for (const KeyRow &r : kKeyRows) {
        SCOPED_TRACE(std::string(r.name));
        const auto known = std::ranges::find(kKnownKeys, r.name, &KnownKey::name);
        ASSERT_NE(known, std::end(kKnownKeys)) << "a new key needs its line in kKnownKeys";
        EXPECT_EQ(r.code, known->code);
        EXPECT_EQ(r.check, known->check);
        EXPECT_EQ(std::ranges::count(kKeyRows, r.code, &KeyRow::code), 1);
        EXPECT_EQ(std::ranges::count(kKeyRows, r.name, &KeyRow::name), 1);
        // KeyWithCode must return the table's own row, not a copy, because addresses are compared.
        EXPECT_EQ(KeyWithCode(r.code), &r);
    }
    EXPECT_EQ(KeyWithCode(0x0A), nullptr);
}

// Each digit key types its own digit: its code is the digit itself.
TEST(KeyTable, DigitLookupGivesTheKeyOfThatDigit)
{
    for (int digit = 0; digit <= 9; ++digit) {
        SCOPED_TRACE(digit);
        const KeyEntry entry = DigitKeyEntry(digit);
        EXPECT_EQ(entry[1], digit);
        EXPECT_EQ(entry, MakeKeyEntry(Row("Key" + std::to_string(digit))));
    }
    // Codes outside 0 to 9 give a value-initialised entry rather than another key's row.
    EXPECT_EQ(DigitKeyEntry(10), KeyEntry{});
    EXPECT_EQ(DigitKeyEntry(-1), KeyEntry{}) << "the keys that type no digit are not digit -1";
}

TEST(KeyTable, NamedEntriesAreTheTableRows)
{
    // static_assert makes these checks fail the build, which requires KeyEntryNamed to be usable
    // at compile time. A KeyEntry is 0x00, the code, then the check high and low.
    static_assert(KeyEntryNamed("KeyEnter") == KeyEntry{0x00, 0x11, 0x36, 0xEC});
    static_assert(KeyEntryNamed("KeyChanUp")[1] == 0x0B);
    static_assert(KeyEntryNamed("KeyChanDown")[1] == 0x0C);
    static_assert(KeyCheck(0x05) == 0x6049, "check values are known when compiling");
}
