#include "boxsettings.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include <atomic>
#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

const QByteArray kByteOrderMark = QByteArrayLiteral("\xef\xbb\xbf");

QString AsText(const QVariant &value)
{
    // An unquoted "a, b" written by hand parses as a list; give it back as
    // one text. Texts we write are quoted when they hold a comma.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    return value.toString();
}

void ReadValues(QSettings &ini, BoxSettings &settings)
{
    const QString value = QLatin1StringView(kValueKey);
    const auto text = [&](const char *section, QString &out) {
        const QVariant v = ini.value(QLatin1StringView(section) + u'/' + value);
        if (v.isValid())
            out = AsText(v);
    };
    text(kComportSection, settings.comport);
    text(kChannelSection, settings.channel);
    settings.served = ini.value(QLatin1StringView(kTurnSection) + u'/' + QLatin1StringView(kServedKey))
                          .toString()
                          .toLatin1();
    ini.beginGroup(QStringLiteral("Ports"));
    for (const QString &key : ini.childKeys()) {
        bool ok = false;
        const int number = key.toInt(&ok);
        if (ok && key == QString::number(number))
            settings.ports[number] = AsText(ini.value(key));
    }
    ini.endGroup();
}

// QSettings reads files by name only, and caches what it read by name,
// size and time. The text is given to it in a file of our own: a memfd,
// reached through /proc, each with a time of its own so that no cached
// read of an earlier one is taken for it.
bool ParseInFile(const QString &name, BoxSettings &settings)
{
    QSettings ini(name, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return false;
    ReadValues(ini, settings);
    return ini.status() == QSettings::NoError;
}

bool WriteAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A value QSettings reads back as `text` exactly: plain when it is, else
// quoted with escapes. A control character is \x and its hex digits, and a
// hex digit right after one is escaped too (the reader takes every digit).
QByteArray IniValueText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    bool plain = !utf8.startsWith('@') && !utf8.startsWith(' ') && !utf8.endsWith(' ');
    for (const char c : utf8)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" _.:/+-", c));
    if (plain)
        return utf8;
    QByteArray out = "\"";
    if (utf8.startsWith('@'))
        out += '@';  // "@" starts a typed value; "@@" is the text "@"
    bool afterEscape = false;
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        const bool hexDigit = std::isxdigit(u);
        if (u < 0x20 || u == 0x7f || (afterEscape && hexDigit)) {
            out += "\\x" + QByteArray::number(u, 16);
            afterEscape = true;
            continue;
        }
        afterEscape = false;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

QByteArray Trimmed(const QByteArray &line)
{
    return line.trimmed();
}

bool IsSectionLine(const QByteArray &line)
{
    return Trimmed(line).startsWith('[');
}

bool IsSection(const QByteArray &line, const QByteArray &section)
{
    const QByteArray t = Trimmed(line);
    return t.startsWith('[') && t.endsWith(']') && t.sliced(1, t.size() - 2).trimmed() == section;
}

bool IsKeyLine(const QByteArray &line, const QByteArray &key)
{
    const qsizetype equals = line.indexOf('=');
    return equals > 0 && !Trimmed(line).startsWith(';') && line.first(equals).trimmed() == key;
}

}  // namespace

QByteArray DefaultSettingsPath(const QByteArray &configHome, const QByteArray &home)
{
    const QByteArray folder = configHome.startsWith('/') ? configHome : home + "/.config";
    QByteArray path = folder + "/KOVRA.ini";
    while (path.contains("//"))
        path.replace("//", "/");
    return path;
}

QByteArray DefaultSettingsPath()
{
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        home = QFile::encodeName(QDir::homePath());
    return DefaultSettingsPath(qgetenv("XDG_CONFIG_HOME"), home);
}

QString DefaultDevice(int portNumber)
{
    if (portNumber < 1)
        return {};
    return QStringLiteral("/dev/ttyS%1").arg(portNumber - 1);
}

PortDevice BoxSettings::DeviceFor(int portNumber) const
{
    if (portNumber <= 0)
        return {};
    if (const auto entry = ports.find(portNumber); entry != ports.end())
        return {entry->second, true};
    return {DefaultDevice(portNumber), false};
}

bool ParseBoxSettings(const QByteArray &ini, BoxSettings &settings)
{
    const QByteArray text = ini.startsWith(kByteOrderMark) ? ini.sliced(kByteOrderMark.size()) : ini;
    static std::atomic<long> reads{0};
    const int fd = ::memfd_create("kovra-settings", MFD_CLOEXEC);
    const QByteArray name = "/proc/self/fd/" + QByteArray::number(fd);
    if (fd >= 0 && WriteAll(fd, text) && ::access(name.constData(), R_OK) == 0) {
        const long stamp = ++reads;
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        (void)::futimens(fd, times);
        const bool parsed = ParseInFile(QString::fromLatin1(name), settings);
        ::close(fd);
        return parsed;
    }
    if (fd >= 0)
        ::close(fd);
    // No memfd or no /proc (a bare chroot): a temporary file of the same kind.
    QTemporaryFile file;
    if (!file.open() || file.write(text) != text.size() || !file.flush())
        return false;
    return ParseInFile(file.fileName(), settings);
}

QByteArray IniWithValue(const QByteArray &ini, const QByteArray &section, const QByteArray &key,
                        const QString &text)
{
    const QByteArray body = ini.startsWith(kByteOrderMark) ? ini.sliced(kByteOrderMark.size()) : ini;
    const QByteArray newline = body.contains("\r\n") ? "\r\n" : "\n";
    QList<QByteArray> lines = body.split('\n');
    const bool endsWithNewline = body.isEmpty() || body.endsWith('\n');
    if (endsWithNewline)
        lines.removeLast();  // the empty piece after the last line end
    const QByteArray line = key + '=' + IniValueText(text) + (newline == "\r\n" ? "\r" : "");

    bool replaced = false;
    qsizetype lastOfSection = -1;  // the last non-empty line of the last such section
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (IsSectionLine(lines[i])) {
            inSection = IsSection(lines[i], section);
            if (inSection)
                lastOfSection = i;
            continue;
        }
        if (!inSection)
            continue;
        if (IsKeyLine(lines[i], key)) {
            if (replaced) {
                lines.removeAt(i--);
                continue;
            }
            lines[i] = line;
            replaced = true;
        }
        if (!Trimmed(lines[i]).isEmpty())
            lastOfSection = i;
    }
    if (!replaced && lastOfSection >= 0) {
        lines.insert(lastOfSection + 1, line);
    } else if (!replaced) {
        if (!lines.isEmpty() && !Trimmed(lines.last()).isEmpty())
            lines.append(newline == "\r\n" ? "\r" : "");
        lines.append('[' + section + ']' + (newline == "\r\n" ? "\r" : ""));
        lines.append(line);
    }
    QByteArray out = lines.join('\n');
    if (endsWithNewline || !replaced)
        out += '\n';
    return out;
}

}  // namespace kovra
