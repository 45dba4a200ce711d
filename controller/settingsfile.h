// Which settings file a run uses: KOVRA.ini in the user's configuration
// folder, or the file given with --config, one per box. Everything a run
// keeps goes with that file: the port, the [Ports] map, the remembered
// channel, and the folder where its tuning runs take turns.
#pragma once

#include <QString>

namespace kovra {

// The file a run of `--config FILE` uses (set once, before anything reads
// the settings); empty: the default KOVRA.ini.
void UseSettingsFile(const QString &path);
const QString &ChosenSettingsFile();

// The default file: $XDG_CONFIG_HOME/KOVRA.ini, or $HOME/.config/KOVRA.ini
// when XDG_CONFIG_HOME is empty or relative (a relative one is invalid).
QString DefaultSettingsPath(const QString &configHome, const QString &home);

// Why `path` cannot be a settings file, as the cause after its name
// ("its folder /x does not exist"); empty when it can. A missing file in a
// folder that can be written is fine: it is created on first use.
QString SettingsFileProblem(const QString &path);

// `path` made absolute, with its folder's symbolic links resolved (and
// the file's own, when it exists), so that every name of one file gives
// the same turns.
QString AbsoluteSettingsPath(const QString &path);

// The folder where the runs of one settings file take turns: beside it,
// named after it (KOVRA.ini: KOVRA.turns, box-a.ini: box-a.turns).
QString TurnsDirectoryFor(const QString &settingsPath);

}  // namespace kovra
