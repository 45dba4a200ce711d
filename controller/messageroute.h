// Where the user's messages go: a modal box where somebody can see and close
// one, standard error everywhere else (services, cron jobs, containers,
// the tests' offscreen platform). Each run decides it once, at its start,
// and hands every message to that one place.
#pragma once

#include <QString>
#include <QStringView>

#include <functional>

namespace kovra {

enum class MessageRoute { Box, StandardError };

// The rule. `platform` is Qt's platform plug-in for the run: the
// application's platformName() once one exists, else QT_QPA_PLATFORM (empty:
// Qt's default). offscreen and minimal show nothing; the default, xcb and
// wayland need a display named in the environment (NeedsNamedDisplay,
// displaycheck.h); any other platform (vnc, eglfs, linuxfb) has a screen of
// its own.
MessageRoute RouteMessages(QStringView platform, bool displayNamed);

// A tuning run's route: its boxes are shown by a program that outlives the
// run, and on vnc that program would serve its box on a server of its own
// that nobody may ever connect to, and stay for good, one more with each
// failure: there, standard error.
MessageRoute TuningRunRoute(QStringView platform, bool displayNamed);

// A tuning run's route for this process: QT_QPA_PLATFORM and the display
// variables.
MessageRoute TuningRunRouteFromEnvironment();

// A line of ours on standard error, its control characters escaped
// (SafeLine), without waiting (WriteStandardError).
void PrintLine(const QString &line);

// The one form of our own lines on standard error: "kovra: " and `text`,
// as PrintLine.
void PrintOwnLine(const QString &text);

// A message as one line of ours (PrintOwnLine), and its detail as a second
// line when there is one; line feeds within either become blanks.
void PrintMessage(const QString &text, const QString &detail = {});

// Qt's own messages go where ours go, as PrintLine does: one line each, and
// never a wait. Leaves out Qt's notice that XDG_RUNTIME_DIR is not set,
// which services and cron jobs would get on every run.
void RouteQtMessages();

// While a window system starts: a fatal message of Qt (nothing it can show
// a window on) calls `refuse` with the reason, Qt's messages since this
// call, and ends the process with `status` instead of Qt's abort. Those
// messages are held back until then; ReleaseQtMessages prints them and
// ends the guard.
void RefuseOnQtFatal(std::function<void(const QString &why)> refuse, int status);
void ReleaseQtMessages();

}  // namespace kovra
