// The program's command line: options, or the command-line text of a run.
//
// An argument that starts with "-" and a letter, or with "--", is an option;
// every other argument is part of the command-line text (so "-5", "-", ""
// and "2.5" are channel texts). A lone "--" ends the options: what follows
// is text even when it looks like an option. The text is the remaining
// arguments joined by one blank; bytes that are not UTF-8 are kept
// (TextFromBytes), so that a refusal shows them as they were. An empty text
// ("" alone, or no argument) is the keypad window.
// "--config FILE", "--config=FILE", "-c FILE" and "-cFILE" name the
// settings file; the argument after "--config" or "-c" is its value
// whatever it looks like.
#pragma once

#include "portholder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kovra {

struct CommandLine {
    enum class Action { Run, Help, Version, Ports, UnknownOption };
    Action action = Action::Run;
    QString text;     // Run: the command-line text (empty: the keypad window)
    QString problem;  // UnknownOption: what to say on standard error (PrintMessage)
    QByteArray configFile;  // --config's bytes as given; empty: the default settings file
};

CommandLine ParseCommandLine(int argc, const char *const *argv);

// A text the box can take exactly as a channel: 1 to 3 ASCII digits
// (leading zeros allowed). Anything else would be typed wrongly or read as
// another number, so a tuning run refuses it.
bool IsChannelText(const QString &text);
// What a refused channel text gets on standard error (PrintOwnLine).
QString RefusalText(const QString &text);

QString UsageText();
QString VersionText();

constexpr int kUsageErrorStatus = 2;

// The settings file of the run: --config's, or the default one.
QByteArray SettingsFileOf(const CommandLine &commandLine);

// The settings file of a kovra run started with `arguments` (argv[0]
// first) in the folder `cwd`, with XDG_CONFIG_HOME and HOME as given;
// empty when it is relative to a folder we cannot see.
QString RunSettingsFile(const QStringList &arguments, const QString &cwd, const QString &configHome,
                        const QString &home);
// The settings file of the kovra run that holds a device, its links
// resolved where they can be; empty when it is no kovra run or cannot be
// read.
QString HolderSettingsFile(const PortHolder &holder);

}  // namespace kovra
