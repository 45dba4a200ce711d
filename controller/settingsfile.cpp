#include "settingsfile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

QString chosenSettingsFile;

QString ErrnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

void UseSettingsFile(const QString &path)
{
    chosenSettingsFile = path;
}

const QString &ChosenSettingsFile()
{
    return chosenSettingsFile;
}

QString DefaultSettingsPath(const QString &configHome, const QString &home)
{
    const QString folder = !configHome.isEmpty() && QDir::isAbsolutePath(configHome)
                               ? configHome
                               : home + QStringLiteral("/.config");
    return QDir::cleanPath(folder) + QStringLiteral("/KOVRA.ini");
}

QString SettingsFileProblem(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("no file named");
    const QByteArray file = QFile::encodeName(path);
    struct stat st{};
    if (::stat(file.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return QStringLiteral("it is a folder");
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("it is not a regular file");
        if (::access(file.constData(), R_OK | W_OK) < 0)
            return QStringLiteral("it cannot be read and written (%1)").arg(ErrnoText(errno));
    } else if (errno != ENOENT) {
        return ErrnoText(errno);
    }
    // The folder takes the file's updates and the runs' turns.
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    if (::stat(folderName.constData(), &st) < 0)
        return errno == ENOENT ? QStringLiteral("its folder %1 does not exist").arg(folder)
                               : QStringLiteral("its folder %1 cannot be used (%2)").arg(folder, ErrnoText(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    if (::access(folderName.constData(), W_OK | X_OK) < 0)
        return QStringLiteral("its folder %1 cannot be written (%2)").arg(folder, ErrnoText(errno));
    return {};
}

QString AbsoluteSettingsPath(const QString &path)
{
    const QFileInfo info(path);
    if (const QString canonical = info.canonicalFilePath(); !canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + u'/' + info.fileName();
}

QString TurnsDirectoryFor(const QString &settingsPath)
{
    const QFileInfo info(settingsPath);
    QString name = info.fileName();
    // Only ".ini" goes: "box.turns" must not name the file itself.
    if (name.endsWith(QStringLiteral(".ini"), Qt::CaseInsensitive) && name.size() > 4)
        name.chop(4);
    return info.absolutePath() + u'/' + name + QStringLiteral(".turns");
}

}  // namespace kovra
