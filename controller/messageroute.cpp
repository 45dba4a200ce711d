/*
 * Decides whether messages go to a box or to standard error, from the platform plug-in's name and
 * whether a display is named, and prints lines of our own on standard error. The Qt message
 * handler shares three globals with RefuseOnQtFatal and ReleaseQtMessages. While a refusal
 * callback is set, Qt's non-fatal messages are held, and a fatal one turns them into the refusal
 * reason and ends the process. ReleaseQtMessages clears the callback and prints whatever was held.
 */
#include "messageroute.h"

#include "displaycheck.h"
#include "escapedtext.h"
#include "processguard.h"

#include <QStringList>
#include <QtGlobal>

#include <unistd.h>

#include <utility>

namespace kovra {

MessageRoute RouteMessages(QStringView platform, bool displayNamed)
{
    // "xcb:option=value": the plug-in's name comes before any options.
    if (const qsizetype colon = platform.indexOf(u':'); colon >= 0)
        platform = platform.first(colon);
    if (platform == u"offscreen" || platform == u"minimal")
        return MessageRoute::StandardError;
    if (NeedsNamedDisplay(platform) && !displayNamed)
        return MessageRoute::StandardError;
    return MessageRoute::Box;
}

MessageRoute TuningRunRoute(QStringView platform, bool displayNamed)
{
    const qsizetype colon = platform.indexOf(u':');
    // vnc is compared without its options, as in RouteMessages; every other platform then follows
    // RouteMessages' rule.
    if ((colon < 0 ? platform : platform.first(colon)) == u"vnc")
        return MessageRoute::StandardError;
    return RouteMessages(platform, displayNamed);
}

MessageRoute TuningRunRouteFromEnvironment()
{
    return TuningRunRoute(qEnvironmentVariable("QT_QPA_PLATFORM"), DisplayNamed());
}

void PrintLine(const QString &line)
{
    WriteStandardError((SafeLine(line) + u'\n').toUtf8());
}

void PrintOwnLine(const QString &text)
{
    WriteStandardError(OwnLine(text));
}

void PrintMessage(const QString &text, const QString &detail)
{
    const auto print = [](QString line) {
        // A line feed becomes a blank, so that each of text and detail stays one line.
        line.replace(u'\n', u' ');
        PrintOwnLine(line);
    };
    print(text);
    if (!detail.isEmpty())
        print(detail);
}

namespace {

std::function<void(const QString &)> refuseOnFatal;
int refusalStatus = 0;
QStringList heldMessages;

void OnQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // This notice is dropped whether or not the guard is set.
    if (type == QtWarningMsg && text.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    if (refuseOnFatal) {
        if (type != QtFatalMsg) {
            // Held as one formatted, trimmed entry, to be printed by ReleaseQtMessages or joined
            // into the reason.
            heldMessages << qFormatLogMessage(type, context, text).trimmed();
            return;
        }
        // Qt's last words ("... Reinstalling the application may fix this
        // problem") would only mislead: what it met comes first.
        QStringList why = heldMessages;
        // Only the first line of the fatal text is kept.
        why << text.section(u'\n', 0, 0);
        // The callback runs first; _exit then ends the process with the guard's status, before Qt
        // can abort and without running exit handlers.
        refuseOnFatal(why.join(QStringLiteral("; ")));
        ::_exit(refusalStatus);
    }
    for (const QString &line : qFormatLogMessage(type, context, text).split(u'\n', Qt::SkipEmptyParts))
        PrintLine(line);
}

}  // namespace

void RouteQtMessages()
{
    qInstallMessageHandler(OnQtMessage);
}

void RefuseOnQtFatal(std::function<void(const QString &why)> refuse, int status)
{
    refuseOnFatal = std::move(refuse);
    refusalStatus = status;
}

void ReleaseQtMessages()
{
    refuseOnFatal = nullptr;
    // std::exchange empties the held list before it is printed, so a second call prints nothing
    // again.
    for (const QString &message : std::exchange(heldMessages, {}))
        for (const QString &line : message.split(u'\n', Qt::SkipEmptyParts))
            PrintLine(line);
}

}  // namespace kovra
