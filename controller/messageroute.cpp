#include "messageroute.h"

#include <QtGlobal>

#include <cstdio>

namespace kovra {

MessageRoute RouteMessages(QStringView platform, bool displayNamed)
{
    // "xcb:option=value": the plug-in's name comes before any options.
    if (const qsizetype colon = platform.indexOf(u':'); colon >= 0)
        platform = platform.first(colon);
    if (platform == u"offscreen" || platform == u"minimal")
        return MessageRoute::StandardError;
    const bool needsDisplay = platform.isEmpty() || platform == u"xcb" || platform.startsWith(u"wayland");
    if (needsDisplay && !displayNamed)
        return MessageRoute::StandardError;
    return MessageRoute::Box;
}

bool DisplayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

MessageRoute RouteFromEnvironment()
{
    return RouteMessages(qEnvironmentVariable("QT_QPA_PLATFORM"), DisplayNamed());
}

void PrintMessage(const QString &text, const QString &detail)
{
    const auto print = [](QString line) {
        line.replace(u'\n', u' ').replace(u'\r', u' ');
        std::fprintf(stderr, "kovra: %s\n", line.toLocal8Bit().constData());
    };
    print(text);
    if (!detail.isEmpty())
        print(detail);
    std::fflush(stderr);
}

}  // namespace kovra
