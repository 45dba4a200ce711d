// Who holds a serial device: the process whose flock is on it and, when
// that is a run of kovra, what tells which settings file it uses (its
// command line, working folder and environment; HolderSettingsFile in
// commandline.h reads them). Two settings files that name one device are a
// mistake; the run that finds the device held by the other file's run says
// which file that is.
//
// Read from /proc; what cannot be read is left out, never guessed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace kovra {

struct PortHolder {
    pid_t pid = 0;          // 0: nobody found
    QStringList arguments;  // argv[0] first; empty: not a kovra run, or not readable to us
    QString cwd;            // empty: not readable to us
    QString configHome;     // its XDG_CONFIG_HOME and HOME
    QString home;
};

// The pid whose flock is on the file (device major:minor, inode) in the
// text of /proc/locks; 0 when none is. Waiting requests ("->") hold nothing.
pid_t FlockHolderIn(const QByteArray &locks, unsigned major, unsigned minor, quint64 inode);

PortHolder HolderOf(const QString &device);

}  // namespace kovra
