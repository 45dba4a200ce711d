/*
 * Turns argv into a CommandLine. ParseCommandLine walks the arguments once: it pulls out the
 * settings file in each of its four spellings, passes option-like arguments to ParseOptions, and
 * joins the rest into the channel text. A call with no options is a Run. SettingsFileOf makes the
 * chosen file absolute for this process. RunSettingsFile and HolderSettingsFile replay the same
 * parse on another run's arguments, folder and environment to learn which settings file that run
 * uses. IsChannelText and RefusalText decide and word a refused channel.
 */
#include "commandline.h"

#include "boxsettings.h"
#include "escapedtext.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <optional>

#include <unistd.h>

#ifndef KOVRA_VERSION
#error "KOVRA_VERSION must be defined by the build"
#endif

namespace kovra {
namespace {

bool LooksLikeOption(const QString &argument)
{
    // A "-" and a letter (e.g. "-h", "-cx") or a "--" prefix; "-5", "-", "" and "2.5" fail both
    // tests and stay text.
    return argument.startsWith(u"--") || (argument.size() >= 2 && argument[0] == u'-' && argument[1].isLetter());
}

// The option-like arguments. Only they reach the parser: it would take "-5"
// for the option "5". Whatever it cannot place is an unknown option.
CommandLine ParseOptions(QStringList options, const QByteArray &configFile)
{
    QCommandLineParser parser;
    // A single-dash word is read as short options, so "-hV" is -h and -V, never a long option
    // "hV".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("version")});
    const QCommandLineOption ports(QStringLiteral("ports"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(ports);
    // The parser takes its first argument as the program name, so a name is put in front of the
    // real options.
    options.prepend(QStringLiteral("kovra"));
    if (!parser.parse(options)) {
        QString problem = parser.errorText();
        // The parser reports only the bare option name, so the message is rebuilt from the first
        // argument not spelled as a known option: "-hx" yields "unknown option '-hx'" rather than
        // "x".
        if (!parser.unknownOptionNames().isEmpty()) {
            const QStringList known = {QStringLiteral("-h"), QStringLiteral("--help"), QStringLiteral("-V"),
                                       QStringLiteral("--version"), QStringLiteral("--ports")};
            for (const QString &argument : options.sliced(1)) {
                if (!known.contains(argument)) {
                    problem = QStringLiteral("unknown option '%1'").arg(argument);
                    break;
                }
            }
        }
        return {CommandLine::Action::UnknownOption, {}, QStringLiteral("%1 (kovra --help shows the usage)").arg(problem), {}};
    }
    // Help wins over version when both are given, and both win over --ports.
    if (parser.isSet(help))
        return {CommandLine::Action::Help, {}, {}, {}};
    if (parser.isSet(version))
        return {CommandLine::Action::Version, {}, {}, {}};
    // A successful parse that is neither help nor version can only hold --ports; any channel text
    // given beside options is dropped, here and for help and version.
    return {CommandLine::Action::Ports, {}, {}, configFile};
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    QStringList options, texts;
    bool optionsEnded = false;
    // The optional tells "no --config" apart from a --config with an empty value, which is refused
    // below.
    std::optional<QByteArray> configFile;  // bytes: a file name is used as given
    for (int i = 1; i < argc; ++i) {
        // Shown as given, bytes that are not UTF-8 included; a file name is
        // used by its bytes.
        const QByteArray bytes(argv[i]);
        const QString argument = TextFromBytes(bytes);
        // After the first "--", every argument is text, "--config" and "-c" included.
        if (!optionsEnded && argument == u"--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == u"--config" || argument == u"-c")) {
            if (i + 1 == argc)
                return {CommandLine::Action::UnknownOption, {},
                        QStringLiteral("option '%1' needs a settings file (kovra --help shows the usage)")
                            .arg(argument),
                        {}};
            // The next argument is taken raw, even when it starts with "-" or is "--".
            configFile = QByteArray(argv[++i]);
        } else if (!optionsEnded && bytes.startsWith("--config=")) {
            // 9 is the length of "--config="; prefixes are compared on the raw bytes.
            configFile = bytes.sliced(9);
        } else if (!optionsEnded && bytes.startsWith("-c") && bytes.size() > 2) {
            // "-cFILE": the 2 bytes of "-c" are dropped; the size test leaves a bare "-c" to the
            // branch above.
            configFile = bytes.sliced(2);
        } else if (!optionsEnded && LooksLikeOption(argument)) {
            options << argument;
        } else {
            texts << argument;
        }
    }
    // Reached by "--config=" or by "-c" followed by an empty argument.
    if (configFile && configFile->isEmpty())
        return {CommandLine::Action::UnknownOption, {},
                QStringLiteral("option '--config' needs a settings file (kovra --help shows the usage)"), {}};
    // The texts are joined by one blank: `kovra 7 0 5` gives "7 0 5", which IsChannelText then
    // refuses.
    if (options.isEmpty())
        return {CommandLine::Action::Run, texts.join(u' '), {}, configFile.value_or(QByteArray())};
    return ParseOptions(options, configFile.value_or(QByteArray()));
}

bool IsChannelText(const QString &text)
{
    // Only ASCII '0' to '9' pass, one to three of them: "007" passes, "1000" and "" do not.
    return !text.isEmpty() && text.size() <= 3
           && std::ranges::all_of(text, [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString RefusalText(const QString &text)
{
    return QStringLiteral("%1 is not a channel: a channel is 1 to 3 digits (0 to 999, leading zeros"
                          " allowed); nothing sent, remembered channel unchanged")
        .arg(QuotedRequest(text));
}

QString UsageText()
{
    return QStringLiteral(
        "Usage: kovra [--config FILE] [CHANNEL]\n"
        "       kovra [--config FILE] --ports\n"
        "       kovra --help | --version\n"
        "Press a cable set-top box's remote-control keys over a serial port.\n"
        "\n"
        "  kovra CHANNEL   tune the box to CHANNEL and end: one channel-up or\n"
        "                  channel-down key when CHANNEL is next to the channel of\n"
        "                  the previous run, otherwise its digits, then Enter.\n"
        "                  CHANNEL is 1 to 3 digits (0 to 999, leading zeros\n"
        "                  allowed); any other text is refused with status 2\n"
        "  kovra           show the keypad window (needs a display); so does an\n"
        "                  empty CHANNEL (kovra \"\", an unset variable's), which\n"
        "                  is not refused as a text is\n"
        "\n"
        "Options:\n"
        "  -c, --config FILE\n"
        "                  use the settings file FILE instead of KOVRA.ini: one\n"
        "                  file per box, each with its own port, remembered\n"
        "                  channel and turns (FILE's folder must exist and be\n"
        "                  writable; a missing FILE is created)\n"
        "  --ports         list the port numbers and the devices they name: the\n"
        "                  [Ports] entries and the serial devices present, and\n"
        "                  the settings file read; opens no port\n"
        "  -h, --help      show this help and end\n"
        "  -V, --version   show the version and end\n"
        "  --              end of options: what follows is the channel text\n"
        "\n"
        "Settings: $XDG_CONFIG_HOME/KOVRA.ini (default ~/.config/KOVRA.ini):\n"
        "[Comport] value = port number (default 1), [Channel] value = the previous\n"
        "run's channel, [Ports] N=/dev/ttyUSB0 maps port N to a device (default\n"
        "/dev/ttyS<N-1>).\n"
        "Each tuning run writes one line to the system log: read it with\n"
        "journalctl -t kovra (systemd's journal), in /var/log/syslog (rsyslog), or,\n"
        "where no logger takes it (a container), on standard error.\n"
        "\n"
        "Exit status: 0 when the keys were sent or the window was closed; 1 when\n"
        "a failure ended the program (see its message); 2 for a usage error (a\n"
        "text that is not a channel, an unknown option) or a keypad window that\n"
        "cannot be shown (no display, no keypad installed; the system log line\n"
        "says outcome=refused).\n");
}

QString VersionText()
{
    return QStringLiteral("kovra " KOVRA_VERSION "\n");
}

QByteArray SettingsFileOf(const CommandLine &commandLine)
{
    // An empty configFile means no --config was given.
    if (commandLine.configFile.isEmpty())
        return DefaultSettingsPath();
    if (commandLine.configFile.startsWith('/'))
        return commandLine.configFile;
    // Made absolute for the messages and the log; links stay as given.
    char cwd[4096];
    // getcwd fails when the folder is gone or its path does not fit the buffer; the relative name
    // is then kept as given.
    if (!::getcwd(cwd, sizeof cwd))
        return commandLine.configFile;
    return QByteArray(cwd) + '/' + commandLine.configFile;
}

QString RunSettingsFile(const QStringList &arguments, const QString &cwd, const QString &configHome,
                        const QString &home)
{
    // Another run's arguments go through ParseCommandLine itself, so they are read by the same
    // rules as this run's; `bytes` owns the storage that the argv pointers point into.
    std::vector<QByteArray> bytes;
    for (const QString &argument : arguments)
        bytes.push_back(argument.toLocal8Bit());
    std::vector<const char *> argv;
    for (const QByteArray &b : bytes)
        argv.push_back(b.constData());
    const CommandLine parsed = ParseCommandLine(int(argv.size()), argv.data());
    const QString configFile = QFile::decodeName(parsed.configFile);
    // The default is built from the given XDG_CONFIG_HOME and HOME, not from this process's
    // environment.
    if (configFile.isEmpty())
        return QFile::decodeName(DefaultSettingsPath(QFile::encodeName(configHome), QFile::encodeName(home)));
    if (QDir::isAbsolutePath(configFile))
        return QDir::cleanPath(configFile);
    if (cwd.isEmpty())
        return {};  // relative to a folder we cannot see
    return QDir::cleanPath(cwd + u'/' + configFile);
}

QString HolderSettingsFile(const PortHolder &holder)
{
    // No arguments are known for the holder, so no file can be named.
    if (holder.arguments.isEmpty())
        return {};
    const QString file = RunSettingsFile(holder.arguments, holder.cwd, holder.configHome, holder.home);
    // canonicalFilePath resolves links and is empty when the file does not exist; the cleaned path
    // is then returned as it is.
    const QString canonical = file.isEmpty() ? QString() : QFileInfo(file).canonicalFilePath();
    return canonical.isEmpty() ? file : canonical;
}

}  // namespace kovra
