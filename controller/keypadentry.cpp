// The keypad module's one entry point, looked up by kovra with dlsym.
#include "frmkovra.h"
#include "keypadmodule.h"

#include <QApplication>

namespace {

QCoreApplication *NewApplication(int &argc, char **argv)
{
    return new QApplication(argc, argv);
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
