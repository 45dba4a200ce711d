#include "settingsstore.h"

#include "serialport.h"
#include "settingsfile.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Why the file at `path` must not be read, or empty: it is missing (no
// values) or a regular file of a sensible size. A FIFO or a device would
// hold the reader in open() or read() for good; a huge file costs seconds
// and memory on every run. Opened without blocking, then looked at.
QString Refusal(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const int err = errno;
    ::close(fd);
    if (!statted)
        return QString::fromLocal8Bit(std::strerror(err));
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a regular file");
    if (st.st_size > SettingsStore::kMaxFileSize)
        return QStringLiteral("larger than %1 bytes").arg(SettingsStore::kMaxFileSize);
    return {};
}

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

// A refused file is never given to QSettings, which would read it at once.
SettingsStore::SettingsStore()
    : path_(SettingsPath()),
      refusal_(Refusal(path_)),
      settings_(refusal_.isEmpty() ? WithoutByteOrderMark(path_) : QString(), QSettings::IniFormat)
{
}

bool SettingsStore::Sync()
{
    refusal_ = Refusal(path_);
    if (!refusal_.isEmpty())
        return false;
    DropByteOrderMark(path_);
    settings_.sync();
    return true;
}

QVariant SettingsStore::Stored(const QString &key)
{
    if (!Sync())  // picks up changes made by others meanwhile
        return {};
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
    if (!Sync())
        return {kSettingsFailure, QStringLiteral("Settings file %1 refused: %2; left unchanged").arg(path_, refusal_), 0};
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
