// Where the user's messages go: a modal box where somebody can see and close
// one, standard error everywhere else (services, cron jobs, containers,
// the tests' offscreen platform). Each run decides it once, at its start,
// and hands every message to that one place.
#pragma once

#include <QString>
#include <QStringView>

namespace kovra {

enum class MessageRoute { Box, StandardError };

// The rule. `platform` is Qt's platform plug-in for the run: the
// application's platformName() once one exists, else QT_QPA_PLATFORM (empty:
// Qt's default). offscreen and minimal show nothing; the default, xcb and
// wayland need a display named in the environment; any other platform
// (vnc, eglfs, linuxfb) has a screen of its own.
MessageRoute RouteMessages(QStringView platform, bool displayNamed);

// DISPLAY or WAYLAND_DISPLAY is set.
bool DisplayNamed();

// The route for this process before it has a window system's application:
// QT_QPA_PLATFORM and the display variables.
MessageRoute RouteFromEnvironment();

// A message as one line on standard error, and its detail as a second line
// when there is one; line breaks within either become blanks.
void PrintMessage(const QString &text, const QString &detail = {});

}  // namespace kovra
