#include "settingsfile.h"

#include "escapedtext.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

constexpr int kLockPollMs = 5;

QString ErrnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray FolderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return ".";
    return slash == 0 ? QByteArray("/") : path.first(slash);
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace

QString DisplayName(const QByteArray &path)
{
    return TextFromBytes(path);
}

QString SettingsFileProblem(const QByteArray &path)
{
    if (path.isEmpty())
        return QStringLiteral("no file named");
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return QStringLiteral("it is a folder");
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("it is not a regular file");
        if (::access(path.constData(), R_OK | W_OK) < 0)
            return QStringLiteral("it cannot be read and written (%1)").arg(ErrnoText(errno));
        return {};  // saved in place: its folder need not be writable
    }
    if (errno != ENOENT)
        return ErrnoText(errno);
    // A missing file is created in its folder (a link's target folder when
    // the name is a dangling link).
    QByteArray target = path;
    char linkTarget[4096];
    if (const ssize_t n = ::readlink(path.constData(), linkTarget, sizeof linkTarget - 1); n > 0)
        target = linkTarget[0] == '/' ? QByteArray(linkTarget, n) : FolderOf(path) + '/' + QByteArray(linkTarget, n);
    const QByteArray folder = FolderOf(target);
    const QString shown = DisplayName(folder);
    if (::stat(folder.constData(), &st) < 0)
        return errno == ENOENT ? QStringLiteral("its folder %1 does not exist").arg(shown)
                               : QStringLiteral("its folder %1 cannot be used (%2)").arg(shown, ErrnoText(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(shown);
    if (::access(folder.constData(), W_OK | X_OK) < 0)
        return QStringLiteral("it does not exist and its folder %1 cannot be written (%2)").arg(shown, ErrnoText(errno));
    return {};
}

SettingsFile::~SettingsFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Outcome SettingsFile::Failure(const QString &what, int err) const
{
    return {kSettingsFailure,
            QStringLiteral("%1 settings file %2: %3").arg(what, DisplayPath(), ErrnoText(err)), err};
}

Outcome SettingsFile::Open(const QByteArray &path, Access access)
{
    path_ = path;
    const int mode = access == Access::ReadWrite ? O_RDWR : O_RDONLY;
    // O_NONBLOCK: a FIFO put in its place must not hold the run in open().
    const int flags = mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path.constData(), flags);
    if (fd < 0 && errno == ENOENT && access == Access::ReadWrite) {
        if (path == DefaultSettingsPath())
            (void)QDir().mkpath(QFile::decodeName(FolderOf(path)));
        fd = ::open(path.constData(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 && IsRoot()) {
            // Root's run on another user's box leaves the file as that user's.
            struct stat folder {};
            if (::stat(FolderOf(path).constData(), &folder) == 0 && folder.st_uid != 0
                && ::fchown(fd, folder.st_uid, folder.st_gid) < 0) {
                // Left as root's: the user's next run says it cannot write it.
            }
        } else if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.constData(), flags);  // made by another run meanwhile
        }
    }
    if (fd < 0)
        return Failure(QStringLiteral("cannot open"), errno);
    struct stat st {};
    if (::fstat(fd, &st) < 0) {
        const int err = errno;
        ::close(fd);
        return Failure(QStringLiteral("cannot examine"), err);
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        ::close(fd);
        return {kSettingsFailure,
                QStringLiteral("settings file %1 refused: %2")
                    .arg(DisplayPath(), S_ISREG(st.st_mode) ? QStringLiteral("larger than %1 bytes").arg(kMaxFileSize)
                                                            : QStringLiteral("not a regular file")),
                0};
    }
    // Blocking from here: reads and writes of a regular file never wait long.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return Outcome::Success();
}

bool SettingsFile::Lock(off_t start, off_t length, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

std::optional<off_t> SettingsFile::WriteLockWithin(off_t start, off_t length, bool &ok)
{
    struct flock lock {};
    lock.l_type = F_RDLCK;  // only write locks stand in a read lock's way
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    ok = ::fcntl(fd_, F_OFD_GETLK, &lock) == 0;
    if (!ok || lock.l_type == F_UNLCK)
        return std::nullopt;
    return lock.l_start;
}

bool SettingsFile::ReadLockOn(off_t byte, bool &ok)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;  // every lock stands in a write lock's way
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    ok = ::fcntl(fd_, F_OFD_GETLK, &lock) == 0;
    return ok && lock.l_type == F_RDLCK;
}

Outcome SettingsFile::LockValues(short type)
{
    if (fd_ < 0)
        return {kSettingsFailure, QStringLiteral("settings file %1 is not open").arg(DisplayPath()), 0};
    for (int waited = 0; !Lock(0, kValuesEnd, type); waited += kLockPollMs) {
        const int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR) {
            // A file system without such locks: the file is used unlocked.
            if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP)
                return Outcome::Success();
            return Failure(QStringLiteral("cannot lock"), err);
        }
        bool ok = false;
        const bool writer = WriteLockWithin(0, kValuesEnd, ok).has_value() || !ok;
        // Only read locks in a save's way, past any read's time: someone
        // who may only read the file is holding them. The save goes on.
        if (!writer && waited >= kReadLockWaitMs)
            return Outcome::Success();
        if (waited >= kLockWaitMs)
            return Failure(QStringLiteral("gave up waiting %1 s for another save of the").arg(kLockWaitMs / 1000),
                           err);
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
    return Outcome::Success();
}

Outcome SettingsFile::ReadAll(QByteArray &bytes)
{
    bytes.clear();
    char buffer[8192];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failure(QStringLiteral("cannot read"), errno);
        if (n == 0)
            return Outcome::Success();
        bytes.append(buffer, n);
        offset += n;
        if (bytes.size() > kMaxFileSize)
            return {kSettingsFailure,
                    QStringLiteral("settings file %1 refused: larger than %2 bytes").arg(DisplayPath()).arg(kMaxFileSize),
                    0};
    }
}

Outcome SettingsFile::Read(BoxSettings &settings)
{
    settings = BoxSettings{};
    if (Outcome locked = LockValues(F_RDLCK); !locked.Ok())
        return locked;
    QByteArray bytes;
    const Outcome read = ReadAll(bytes);
    (void)Lock(0, kValuesEnd, F_UNLCK);
    if (!read.Ok())
        return read;
    BoxSettings parsed;
    if (!ParseBoxSettings(bytes, parsed))
        return {kSettingsFailure, QStringLiteral("settings file %1 cannot be read (malformed)").arg(DisplayPath()), 0};
    settings = std::move(parsed);
    return Outcome::Success();
}

Outcome SettingsFile::Write(const char *section, const char *key, const QString &text)
{
    if (Outcome locked = LockValues(F_WRLCK); !locked.Ok())
        return locked;
    struct Unlock {
        SettingsFile *file;
        ~Unlock() { (void)file->Lock(0, kValuesEnd, F_UNLCK); }
    } unlock{this};
    QByteArray old;
    if (Outcome read = ReadAll(old); !read.Ok())
        return read;
    // What QSettings cannot parse would be rewritten from what it could.
    BoxSettings parsed;
    if (!ParseBoxSettings(old, parsed))
        return {kSettingsFailure, QStringLiteral("settings file %1 cannot be read; left unchanged").arg(DisplayPath()), 0};
    const QByteArray updated = IniWithValue(old, section, key, text);
    if (updated == old)
        return Outcome::Success();
    // Only what changed is written, in one write: a kill leaves the old
    // text or the new one. A shorter text is padded with line ends (blank
    // lines to the reader) up to the old end, then the file is cut.
    qsizetype same = 0;
    while (same < old.size() && same < updated.size() && old[same] == updated[same])
        ++same;
    QByteArray tail = updated.sliced(same);
    if (updated.size() < old.size())
        tail.append(old.size() - updated.size(), '\n');
    // Room first: a full disk fails here, before a byte has changed.
    if (updated.size() > old.size()
        && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, old.size(), updated.size() - old.size()) < 0
        && errno != EOPNOTSUPP && errno != ENOSYS)
        return Failure(QStringLiteral("cannot write"), errno);
    const ssize_t written = ::pwrite(fd_, tail.constData(), size_t(tail.size()), same);
    if (written != tail.size())
        return Failure(QStringLiteral("cannot write"), written < 0 ? errno : ENOSPC);
    if (updated.size() < old.size() && ::ftruncate(fd_, updated.size()) < 0)
        return Failure(QStringLiteral("cannot write"), errno);
    return Outcome::Success();
}

}  // namespace kovra
