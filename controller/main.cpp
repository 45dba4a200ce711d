// kovra: presses a set-top box's remote-control keys over a serial port.
//
//   kovra <channel>   tunes the box and ends by itself (tuningrun.h)
//   kovra             shows the keypad window (keypadrun.h)
//   kovra -c FILE ... the same with the settings file FILE (one per box)
//   kovra --help      (see commandline.h for options and the channel text)
//
// main sets up the process, answers the options and hands over to one of
// the two runs.
#include "commandline.h"
#include "keypadrun.h"
#include "processguard.h"
#include "tuningrun.h"
#include "tuningturns.h"

#include <QtGlobal>

namespace {

QtMessageHandler qtMessageHandler = nullptr;

// Services and cron jobs run without a login session, so without
// XDG_RUNTIME_DIR; Qt falls back to a directory of its own and says so on
// every run. That line tells the user nothing, so it is left out.
void WithoutRuntimeDirNotice(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    qtMessageHandler(type, context, text);
}

}  // namespace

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

    qtMessageHandler = qInstallMessageHandler(WithoutRuntimeDirNotice);
    if (parsed.text.isEmpty())
        return kovra::RunKeypad(argv[0], settingsPath);
    kovra::TuningRun run(requestStamp, parsed.text, settingsPath);
    return run.Exec(argv[0]);
}
