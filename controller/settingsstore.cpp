#include "settingsstore.h"

#include "serial/serialport.h"
#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>
#include <QStringList>

namespace kovra {
namespace {

const QString kValueKey = QStringLiteral("value");

QString AsText(const QVariant &value)
{
    // An unquoted "a, b" written by hand parses as a list; give it back as
    // one text. Texts we write ourselves are quoted and never come back so.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    return value.toString();
}

const QByteArray kByteOrderMark = QByteArrayLiteral("\xef\xbb\xbf");

// Some editors start a UTF-8 file with a byte-order mark, which QSettings
// reads as a malformed line, so the file would hold no values for us. The
// mark is dropped from the file before QSettings reads it, every other byte
// kept, under the lock file QSettings takes for its own writes. Where the
// file cannot be rewritten, it stays as it is (and unreadable to us).
void DropByteOrderMark(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.peek(kByteOrderMark.size()) != kByteOrderMark)
        return;
    file.close();
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(5000) || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError || !content.startsWith(kByteOrderMark))
        return;
    QSaveFile rewritten(path);
    if (rewritten.open(QIODevice::WriteOnly) && rewritten.write(content.sliced(kByteOrderMark.size())) >= 0)
        (void)rewritten.commit();
}

const QString &WithoutByteOrderMark(const QString &path)
{
    DropByteOrderMark(path);
    return path;
}

}  // namespace

QString SettingsPath()
{
    if (!ChosenSettingsFile().isEmpty())
        return ChosenSettingsFile();
    return DefaultSettingsPath(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

SettingsStore::SettingsStore() : settings_(WithoutByteOrderMark(SettingsPath()), QSettings::IniFormat) {}

void SettingsStore::Sync()
{
    DropByteOrderMark(Path());
    settings_.sync();
}

QVariant SettingsStore::Stored(const QString &key)
{
    Sync();  // picks up changes made by others meanwhile
    const QVariant value = settings_.value(key);
    if (settings_.status() != QSettings::NoError)
        return {};
    return value;
}

QString SettingsStore::Read(const QString &section, const QString &defaultText)
{
    const QVariant value = Stored(section + u'/' + kValueKey);
    if (!value.isValid())
        return defaultText;
    return AsText(value);
}

Outcome SettingsStore::Write(const QString &section, const QString &text)
{
    Sync();
    (void)settings_.allKeys();  // makes sure the file has been parsed
    // QSettings would rewrite a malformed file from what it could parse.
    if (settings_.status() != QSettings::NoError)
        return {kSettingsFailure,
                QStringLiteral("Settings file %1 cannot be read; left unchanged").arg(Path()), 0};
    settings_.setValue(section + u'/' + kValueKey, text);
    settings_.sync();
    if (settings_.status() != QSettings::NoError)
        return {kSettingsFailure, QStringLiteral("Cannot write settings file %1").arg(Path()), 0};
    return Outcome::Success();
}

QString SettingsStore::ResolvePortDevice(int portNumber)
{
    if (portNumber <= 0)
        return {};
    if (const std::optional<QString> mapped = PortsEntry(portNumber))
        return *mapped;
    return SerialPort::DefaultDevice(portNumber);
}

std::optional<QString> SettingsStore::PortsEntry(int portNumber)
{
    const QVariant mapped = Stored(QStringLiteral("Ports/") + QString::number(portNumber));
    if (!mapped.isValid())
        return std::nullopt;
    return AsText(mapped);
}

std::map<int, QString> SettingsStore::PortsEntries()
{
    Sync();
    std::map<int, QString> entries;
    if (settings_.status() != QSettings::NoError)
        return entries;
    settings_.beginGroup(QStringLiteral("Ports"));
    const QStringList keys = settings_.childKeys();
    for (const QString &key : keys) {
        bool ok = false;
        const int number = key.toInt(&ok);
        if (ok && key == QString::number(number))
            entries[number] = AsText(settings_.value(key));
    }
    settings_.endGroup();
    return entries;
}

}  // namespace kovra
