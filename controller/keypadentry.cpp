// The keypad module's one entry point, looked up by kovra with dlsym.
#include "frmkovra.h"
#include "keypadmodule.h"

#include <QApplication>

namespace {

QCoreApplication *NewApplication(int &argc, char **argv)
{
    auto *app = new QApplication(argc, argv);
    // A platform without a screen (a framebuffer that is not there) starts
    // all the same, and would only fail once the port is open: it ends
    // here, as a platform that cannot start does.
    if (QGuiApplication::screens().isEmpty())
        qFatal("the platform %s has no screen", qPrintable(QGuiApplication::platformName()));
    return app;
}

QObject *NewKeypad(kovra::RemoteControl &control)
{
    auto *window = new kovra::frmKOVRA(control);
    window->StartUp();
    return window;
}

constexpr kovra::KeypadModule kModule{NewApplication, NewKeypad};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char KovraKeypadBuild[] = KOVRA_KEYPAD_BUILD;

extern "C" __attribute__((visibility("default"))) const kovra::KeypadModule *KovraKeypadModule()
{
    return &kModule;
}
