// Per-user settings: $XDG_CONFIG_HOME/KOVRA.ini (default ~/.config/KOVRA.ini;
// a relative XDG_CONFIG_HOME is ignored), or the file given with --config.
//
// Each setting is group <section>, key "value": [Comport] value=3. Values are
// texts, written as given and read back unchanged. A UTF-8 byte-order mark at
// the start is dropped from the file before it is read. A file that cannot be
// read or does not parse holds no values for us, and we never write over it;
// nor is one that is not a regular file, or larger than 1 MB, ever opened
// for reading by QSettings.
// [Ports] maps port numbers to devices: 3=/dev/ttyUSB0.
#pragma once

#include "outcome.h"

#include <QSettings>
#include <QString>

#include <map>
#include <optional>

namespace kovra {

QString SettingsPath();

// One store per process and file: QSettings reports a malformed file only to
// the first object that parses it, so the program keeps this one object.
class SettingsStore {
public:
    SettingsStore();  // the file of SettingsPath() at this moment

    // A settings file larger than this is refused, as is one that is not a
    // regular file: neither is read or written.
    static constexpr qint64 kMaxFileSize = 1024 * 1024;

    QString Path() const { return path_; }

    // The stored text, or `defaultText` when none is stored; a stored empty
    // text reads as empty.
    QString Read(const QString &section, const QString &defaultText);

    // Stores `text` and writes the file at once.
    Outcome Write(const QString &section, const QString &text);

    // Device of a port number: the [Ports] entry, else /dev/ttyS<N-1> for
    // N >= 1; empty (no port) for N <= 0.
    QString ResolvePortDevice(int portNumber);
    // The [Ports] entry for a port number as written, if there is one.
    std::optional<QString> PortsEntry(int portNumber);
    // Every [Ports] entry whose key is a port number.
    std::map<int, QString> PortsEntries();

private:
    bool Sync();  // with the file as it is now; false when it is refused
    QVariant Stored(const QString &key);

    QString path_;
    QString refusal_;  // why the file is not read, if it is not
    QSettings settings_;
};

}  // namespace kovra
