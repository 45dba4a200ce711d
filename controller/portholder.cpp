/*
 * Finds which process holds a flock on a serial device by matching the device's stat (major,
 * minor, inode) against /proc/locks. When that process's comm is kovra, it also collects the
 * process's command line, working folder, XDG_CONFIG_HOME and HOME from /proc/<pid>. A /proc file
 * that cannot be read comes back empty, and HolderOf then stops and returns what it has so far.
 */
#include "portholder.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kovra {
namespace {

QByteArray ReadProcFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.readAll();  // /proc files have no size: read to the end
}

QList<QByteArray> NulSeparated(const QByteArray &bytes)
{
    QList<QByteArray> parts = bytes.split('\0');
    // split leaves one empty part after the NUL that ends cmdline and environ; only that last one
    // is dropped, so an empty argument in the middle stays.
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

}  // namespace

pid_t FlockHolderIn(const QByteArray &locks, unsigned major, unsigned minor, quint64 inode)
{
    // "1: FLOCK  ADVISORY  WRITE 842 00:1a:3 0 EOF"; a waiter's line has
    // "->" after the number.
    const QByteArray file = QByteArray::number(major, 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor, 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(inode);
    // Major 8, minor 1, inode 1234 give "08:01:1234": hex numbers padded to two digits, and the
    // inode in decimal. The compare ignores case.
    for (const QByteArray &line : locks.split('\n')) {
        // simplified collapses runs of spaces, so fields are indexed by position: [1] the lock
        // type, [4] the pid, [5] device:inode. On a waiter's line "->" is field 1, so it never
        // matches FLOCK.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5].compare(file, Qt::CaseInsensitive) != 0)
            continue;
        bool ok = false;
        const pid_t pid = fields[4].toInt(&ok);
        // The first matching line with a positive pid wins.
        if (ok && pid > 0)
            return pid;
    }
    return 0;
}

PortHolder HolderOf(const QString &device)
{
    struct stat st{};
    // A device that cannot be stat'ed gives an empty holder with pid 0; stat does not open the
    // device.
    if (::stat(QFile::encodeName(device).constData(), &st) < 0)
        return {};
    PortHolder holder;
    holder.pid = FlockHolderIn(ReadProcFile(QStringLiteral("/proc/locks")), major(st.st_dev), minor(st.st_dev),
                               quint64(st.st_ino));
    if (holder.pid == 0)
        return holder;
    const QString proc = QStringLiteral("/proc/%1/").arg(holder.pid);
    // Only a kovra run has its arguments and environment read; any other holder comes back with
    // its pid alone. trimmed drops the newline that ends comm.
    if (ReadProcFile(proc + QStringLiteral("comm")).trimmed() != "kovra")
        return holder;
    QStringList arguments;
    for (const QByteArray &a : NulSeparated(ReadProcFile(proc + QStringLiteral("cmdline"))))
        arguments << QString::fromLocal8Bit(a);
    // Without its environment we cannot tell where its default file is.
    const QList<QByteArray> environment = NulSeparated(ReadProcFile(proc + QStringLiteral("environ")));
    if (arguments.isEmpty() || environment.isEmpty())
        return holder;
    for (const QByteArray &entry : environment) {
        // sliced skips the "XDG_CONFIG_HOME=" (16 bytes) and "HOME=" (5 bytes) prefixes; a later
        // duplicate entry overwrites an earlier one.
        if (entry.startsWith("XDG_CONFIG_HOME="))
            holder.configHome = QFile::decodeName(entry.sliced(16));
        else if (entry.startsWith("HOME="))
            holder.home = QFile::decodeName(entry.sliced(5));
    }
    holder.arguments = arguments;
    // /proc/<pid>/cwd is a link whose target is the run's working folder.
    holder.cwd = QFileInfo(proc + QStringLiteral("cwd")).symLinkTarget();
    return holder;
}

}  // namespace kovra
