// Where a message goes: a box only where somebody can see and close one.
// A box nobody sees holds a tuning run until it is killed; a message on
// standard error where a box was wanted is merely plain. The table errs
// towards standard error.
#include "messageroute.h"

#include <gtest/gtest.h>

using namespace kovra;

namespace {

struct RouteCase {
    const char *label;
    const char16_t *platform;
    bool displayNamed;
    MessageRoute route;
};

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.label;
}

class Route : public testing::TestWithParam<RouteCase> {};

TEST_P(Route, GoesWhereSomebodyCanSeeIt)
{
    const RouteCase &c = GetParam();
    EXPECT_EQ(RouteMessages(QStringView(c.platform), c.displayNamed), c.route)
        << "platform \"" << QString::fromUtf16(c.platform).toStdString() << "\", display "
        << (c.displayNamed ? "named" : "not named");
}

using enum MessageRoute;
INSTANTIATE_TEST_SUITE_P(
    Table, Route,
    testing::Values(
        // A desktop session, and the same run from a service or cron job.
        RouteCase{"default_with_display", u"", true, Box},
        RouteCase{"default_without_display", u"", false, StandardError},
        RouteCase{"xcb_with_display", u"xcb", true, Box},
        RouteCase{"xcb_without_display", u"xcb", false, StandardError},
        RouteCase{"xcb_with_options", u"xcb:nomitshm", true, Box},
        RouteCase{"wayland_with_display", u"wayland", true, Box},
        RouteCase{"wayland_egl_without_display", u"wayland-egl", false, StandardError},
        // Platforms that show nothing, whatever the environment names.
        RouteCase{"offscreen_with_display", u"offscreen", true, StandardError},
        RouteCase{"offscreen_with_options", u"offscreen:fontengine=freetype", true, StandardError},
        RouteCase{"minimal_with_display", u"minimal", true, StandardError},
        RouteCase{"minimal_without_display", u"minimal", false, StandardError},
        // Platforms with a screen of their own need no display variable.
        RouteCase{"vnc_without_display", u"vnc", false, Box},
        RouteCase{"eglfs_without_display", u"eglfs", false, Box},
        RouteCase{"linuxfb_without_display", u"linuxfb", false, Box}),
    [](const testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.label); });

}  // namespace

// A tuning run's boxes outlive it: where a box program would serve its box
// on a VNC server of its own for good, the run says it on standard error.
class RunRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(RunRoute, NeverLeavesABoxNobodyCanReach)
{
    const RouteCase &c = GetParam();
    EXPECT_EQ(TuningRunRoute(QStringView(c.platform), c.displayNamed), c.route)
        << "platform \"" << QString::fromUtf16(c.platform).toStdString() << "\", display "
        << (c.displayNamed ? "named" : "not named");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunRoute,
    testing::Values(RouteCase{"default_with_display", u"", true, MessageRoute::Box},
                    RouteCase{"default_without_display", u"", false, MessageRoute::StandardError},
                    RouteCase{"vnc_without_display", u"vnc", false, MessageRoute::StandardError},
                    RouteCase{"vnc_with_options_and_display", u"vnc:size=800x600", true, MessageRoute::StandardError},
                    RouteCase{"linuxfb_without_display", u"linuxfb", false, MessageRoute::Box},
                    RouteCase{"offscreen_with_display", u"offscreen", true, MessageRoute::StandardError}),
    [](const testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.label); });
