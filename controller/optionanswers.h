// The options kovra answers without a run: --help, --version, --ports, an
// unknown option, and a --config file that cannot be used.
#pragma once

#include "commandline.h"
#include "portlisting.h"

#include <QByteArray>

namespace kovra {

// Prints what a Help, Version or UnknownOption action asks for and gives
// the exit status (0, or 2 for an unknown option). Ports needs the
// settings: see ListPorts.
int AnswerOption(const CommandLine &commandLine);

// `kovra --ports`: prints the listing for the settings file; 0, or 1 when
// standard output cannot take it.
int ListPorts(const QByteArray &settingsPath);

// The view of the settings file at `settingsPath` and the devices present.
PortsView ReadPortsView(const QByteArray &settingsPath);

// False, after one line on standard error naming the file and the cause,
// when the file of --config cannot be used.
bool CanUseSettingsFile(const CommandLine &commandLine);

}  // namespace kovra
