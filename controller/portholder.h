// Who holds a serial device: the process whose flock is on it and, when
// that is a run of kovra, the settings file that run uses. Two settings
// files that name one device are a mistake; the run that finds the device
// held by the other file's run says which file that is.
//
// Read from /proc (locks, and the holder's command line, environment and
// working folder); what cannot be read is left out, never guessed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace kovra {

struct PortHolder {
    pid_t pid = 0;         // 0: nobody found
    QString settingsFile;  // empty: not a kovra run, or not readable to us
};

// The pid whose flock is on the file (device major:minor, inode) in the
// text of /proc/locks; 0 when none is. Waiting requests ("->") hold nothing.
pid_t FlockHolderIn(const QByteArray &locks, unsigned major, unsigned minor, quint64 inode);

// The settings file of a kovra run started with `arguments` (argv[0]
// first) in the folder `cwd`, with XDG_CONFIG_HOME and HOME as given.
QString RunSettingsFile(const QStringList &arguments, const QString &cwd, const QString &configHome,
                        const QString &home);

PortHolder HolderOf(const QString &device);

}  // namespace kovra
