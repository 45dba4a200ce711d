// kovra: presses a set-top box's remote-control keys over a serial port.
//
//   kovra <channel>   tunes the box and ends by itself (tuningrun.h)
//   kovra, kovra ""   shows the keypad window (keypadrun.h)
//   kovra -c FILE ... the same with the settings file FILE (one per box)
//   kovra --help      (see commandline.h for options and the channel text)
//
// main sets up the process, answers the options and hands over to one of
// the two runs.
#include "commandline.h"
#include "keypadrun.h"
#include "messageroute.h"
#include "optionanswers.h"
#include "processguard.h"
#include "tuningrun.h"
#include "tuningturns.h"

int main(int argc, char **argv)
{
    // The request's moment first: everything after it only takes time.
    const std::uint64_t requestStamp = kovra::TakeRequestStamp();
    kovra::EnsureStandardDescriptors();
    kovra::InstallEndSignals();

    // Options are answered before anything is read, written or opened.
    const kovra::CommandLine parsed = kovra::ParseCommandLine(argc, argv);
    using Action = kovra::CommandLine::Action;
    if ((parsed.action == Action::Ports || parsed.action == Action::Run) && !kovra::CanUseSettingsFile(parsed))
        return kovra::kUsageErrorStatus;
    const QByteArray settingsPath = kovra::SettingsFileOf(parsed);
    if (parsed.action == Action::Ports)
        return kovra::ListPorts(settingsPath);
    if (parsed.action != Action::Run)
        return kovra::AnswerOption(parsed);

    // From here on nothing a host does with standard error holds or ends the run.
    kovra::IgnoreBrokenPipe();
    kovra::RouteQtMessages();
    if (parsed.text.isEmpty())
        return kovra::RunKeypad(argv, settingsPath);
    kovra::TuningRun run(requestStamp, parsed.text, settingsPath);
    return run.Exec(argv[0]);
}
