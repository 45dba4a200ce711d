// What a box's settings file says, as one typed value, and the file's text
// format (QSettings' INI): read by QSettings, edited here line by line so
// that a save changes the one value and leaves every other byte alone.
//
//   [Comport]  value=3                   the port number (default "1")
//   [Channel]  value=705                 the remembered channel (default "1")
//   [Ports]    3=/dev/ttyUSB0            a port number's device
//   [Turn]     served=<boot> <stamp> <pid>  the newest request given the turn
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace kovra {

inline constexpr char kComportSection[] = "Comport";
inline constexpr char kChannelSection[] = "Channel";
inline constexpr char kValueKey[] = "value";
inline constexpr char kTurnSection[] = "Turn";
inline constexpr char kServedKey[] = "served";
// What "Comport" and "Channel" read as when nothing is stored.
inline constexpr char kDefaultSettingText[] = "1";
// What "Channel" holds while the box's channel is not known: from just
// before a tune's first key until its last key has left, after a tune cut
// short, and after the keypad. Earlier versions read it as channel -32768,
// which no request is a neighbour of, so they too tune by digits.
inline constexpr char kUnknownChannelText[] = "-32768 unknown";

// The default file: $XDG_CONFIG_HOME/KOVRA.ini, or $HOME/.config/KOVRA.ini
// when XDG_CONFIG_HOME is empty or relative (a relative one is invalid).
QByteArray DefaultSettingsPath(const QByteArray &configHome, const QByteArray &home);
// The same from this process's environment.
QByteArray DefaultSettingsPath();

// Port N's device when [Ports] names none: /dev/ttyS<N-1>; empty for a
// number below 1.
QString DefaultDevice(int portNumber);

// A port number's device and where that came from.
struct PortDevice {
    QString device;          // empty: the number names no port
    bool fromEntry = false;  // a [Ports] entry; else DefaultDevice
};

struct BoxSettings {
    QString comport = QString::fromLatin1(kDefaultSettingText);
    QString channel = QString::fromLatin1(kDefaultSettingText);
    std::map<int, QString> ports;  // [Ports] entries whose key is a port number
    QByteArray served;             // [Turn] served; empty: none

    PortDevice DeviceFor(int portNumber) const;
};

// The values of an INI text; false when QSettings finds it malformed (it
// then holds no values for us). A leading UTF-8 byte-order mark is skipped.
bool ParseBoxSettings(const QByteArray &ini, BoxSettings &settings);

// `ini` with `section`'s `key` set to `text`: the first such line replaced
// (later duplicates dropped), or a line added to the section, or the
// section added at the end. Every other line stays as it was; a leading
// byte-order mark goes.
QByteArray IniWithValue(const QByteArray &ini, const QByteArray &section, const QByteArray &key,
                        const QString &text);

}  // namespace kovra
