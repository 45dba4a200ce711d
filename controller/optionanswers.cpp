/*
 * Answers the options that need no run. ReadPortsView gathers the settings file's [Comport] and
 * [Ports] values and the serial devices present, and ListPorts prints them through PortListing.
 * CanUseSettingsFile checks a --config path before anything is opened, and AnswerOption prints
 * help, version or an unknown-option message. The help, version and ports paths give 0 when
 * standard output flushes and 1 when it does not.
 */
#include "optionanswers.h"

#include "escapedtext.h"
#include "messageroute.h"
#include "portlisting.h"
#include "settingsfile.h"

#include <QFileInfo>

#include <cstdio>

namespace kovra {

PortsView ReadPortsView(const QByteArray &settingsPath)
{
    PortsView view;
    view.settingsPath = DisplayName(settingsPath);
    SettingsFile file;
    BoxSettings settings;
    // A file that cannot be opened leaves settings at their BoxSettings defaults, and the outcome
    // of Read is dropped, so the listing still prints either way.
    view.settingsExist = file.Open(settingsPath, SettingsFile::Access::ReadOnly).Ok();
    if (view.settingsExist)
        (void)file.Read(settings);
    view.comport = settings.comport;
    view.entries = settings.ports;
    for (const auto &[number, path] : view.entries)
        view.entryDevices[number] = QFileInfo(path).canonicalFilePath();
    view.devices = SerialDevicesPresent();
    return view;
}

int ListPorts(const QByteArray &settingsPath)
{
    std::fputs(PortListing(ReadPortsView(settingsPath)).toLocal8Bit().constData(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

bool CanUseSettingsFile(const CommandLine &commandLine)
{
    if (commandLine.configFile.isEmpty())
        return true;
    if (const QString problem = SettingsFileProblem(commandLine.configFile); !problem.isEmpty()) {
        PrintOwnLine(QStringLiteral("cannot use settings file %1: %2; nothing opened or sent")
                      .arg(TextFromBytes(commandLine.configFile), problem));
        return false;
    }
    return true;
}

int AnswerOption(const CommandLine &commandLine)
{
    switch (commandLine.action) {
    case CommandLine::Action::Help:
        std::fputs(UsageText().toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Action::Version:
        std::fputs(VersionText().toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandLine::Action::UnknownOption:
        PrintMessage(commandLine.problem);  // an argument may hold line feeds
        return kUsageErrorStatus;
    // Run and Ports print nothing here and give 0; ListPorts answers Ports.
    case CommandLine::Action::Run:
    case CommandLine::Action::Ports:  // answered with the settings at hand
        break;
    }
    return 0;
}

}  // namespace kovra
