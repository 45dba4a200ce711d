// A box is its settings file: KOVRA.ini in the user's configuration folder,
// or the file given with --config, one per box. Whatever name reaches the
// file (a symbolic or hard link, a bind mount into a container), it is the
// same box; two files are two boxes, whatever their names.
//
// A run opens the file once and holds it open to its end. Everything the
// runs of one box share is in the file itself: its values, and the locks by
// which they take turns (open file description locks on byte ranges far past
// its end, where no content ever is; see tuningturns.h). A save rewrites the
// file in place under a lock on it, so the file stays what it is: its inode,
// links, owner, group and mode. Names are bytes, used exactly as given.
#pragma once

#include "boxsettings.h"
#include "outcome.h"

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace kovra {

// Why `path` cannot be a box's settings file, as the cause after its name
// ("its folder /x does not exist"); empty when it can. A missing file in a
// folder that can be written is fine: it is created on first use.
QString SettingsFileProblem(const QByteArray &path);

// A file name for a message or the log: its bytes as text, a byte that is
// no UTF-8 kept so that the one escaping of shown texts shows it as \xNN.
QString DisplayName(const QByteArray &path);

class SettingsFile {
public:
    SettingsFile() = default;
    ~SettingsFile();
    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;

    // Larger files, and files that are not regular ones, are refused.
    static constexpr qint64 kMaxFileSize = 1024 * 1024;
    // The values' lock covers [0, kValuesEnd); the turns lock bytes above it.
    static constexpr off_t kValuesEnd = off_t(1) << 61;
    // How long a read or a save waits for another's save; a save waits
    // this long for reads, which take a moment, then goes on: a read lock
    // held longer is no run's.
    static constexpr int kLockWaitMs = 5000;
    static constexpr int kReadLockWaitMs = 200;

    enum class Access { ReadOnly, ReadWrite };
    // Opens the file at `path` (following links: the name is the user's),
    // creating it when missing and written to: the default file's folders
    // too. A file created by root in another user's folder is that user's.
    Outcome Open(const QByteArray &path, Access access = Access::ReadWrite);
    bool IsOpen() const { return fd_ >= 0; }
    const QByteArray &Path() const { return path_; }
    QString DisplayPath() const { return DisplayName(path_); }
    int Fd() const { return fd_; }
    // The file (device, inode) as opened; two names of one file agree.
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

    // The file's values, read under a shared lock. A file that cannot be
    // read or is malformed gives the defaults and a kSettingsFailure, and
    // is never written over.
    Outcome Read(BoxSettings &settings);
    // Sets `section`'s `key` to `text` and writes the file in place, under
    // an exclusive lock: a run killed at any moment leaves the old text or
    // the new one (a file of one page; ours are a few lines).
    Outcome Write(const char *section, const char *key, const QString &text);
    // The "value" of `section`.
    Outcome Write(const char *section, const QString &text) { return Write(section, kValueKey, text); }

    // A lock on bytes of the file, held by this open file until released
    // (F_UNLCK) or the file is closed; without waiting. False, errno set,
    // when it cannot be had now (EAGAIN: another holds it).
    bool Lock(off_t start, off_t length, short type);
    // The start of a write lock another open file holds within [start,
    // start + length) (length 0: to the end); none when there is none.
    // Read locks are not counted: anyone who may read the file can take
    // them, so they mean nothing to the runs. ok false, errno set, when the
    // question fails.
    std::optional<off_t> WriteLockWithin(off_t start, off_t length, bool &ok);
    // Whether a read lock of another open file holds `byte` now (a write
    // lock there would exclude it). ok false, errno set, when the question
    // fails.
    bool ReadLockOn(off_t byte, bool &ok);

private:
    Outcome Failure(const QString &what, int err) const;
    Outcome LockValues(short type);
    Outcome ReadAll(QByteArray &bytes);

    QByteArray path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kovra
