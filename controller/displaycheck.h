// Whether a window can be shown at all, checked before Qt's window system
// starts: Qt aborts the process when no platform can start, and waits for
// good on a display that accepts a connection but does not answer.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace kovra {

// Whether Qt's platform `platform` (its name without options) shows windows
// only on a display the environment names: xcb, wayland and Qt's default
// (the empty name). Others show nothing (offscreen, minimal) or have a
// screen of their own (vnc, eglfs, linuxfb).
bool NeedsNamedDisplay(QStringView platform);

// DISPLAY or WAYLAND_DISPLAY is set.
bool DisplayNamed();

// For this process's environment, without connecting anywhere: every
// platform to try needs a display named (NeedsNamedDisplay) and none is,
// so no window can be shown at all.
bool NoDisplayNamed();

// The platforms Qt tries, in its order, each without its options and in
// lower case: QT_QPA_PLATFORM's list ("a;b") when set; else wayland when
// WAYLAND_DISPLAY is set or the session is a Wayland one, then xcb (the
// default).
QStringList PlatformsToTry(const QString &qpaPlatform, bool waylandDisplay, const QString &sessionType);

// The platform plug-ins Qt would find (their keys, lower case), from its
// plug-in folders and the environment's; empty when none can be read, and
// then nothing is known.
QStringList InstalledPlatforms();

// How long a display may take to answer a connection.
inline constexpr int kDisplayAnswerMs = 3000;

// Connects to the X display `display` (DISPLAY's form: [host]:number[.screen])
// and asks for its connection setup. Empty when it answers within
// `timeoutMs`, with any answer (a refusal for want of a cookie is one);
// otherwise why not. A remote host by name is not looked up (a name
// lookup can wait long): taken to answer.
QString X11DisplayProblem(const QString &display, int timeoutMs);

// The same for a Wayland compositor's socket (`path`): it must answer a
// sync request.
QString WaylandDisplayProblem(const QString &path, int timeoutMs);

// The Wayland socket this environment names: WAYLAND_DISPLAY (default
// wayland-0), under XDG_RUNTIME_DIR unless absolute; empty with `why` set
// when it names none.
QString WaylandSocketPath(QString &why);

// For this process's environment: empty when one of the platforms to try
// can start (installed, and its display answers), else one line saying
// why none can, platform by platform.
QString WindowSystemProblem(int timeoutMs = kDisplayAnswerMs);

}  // namespace kovra
