#include "keypadmodule.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace kovra {

QString ModuleDirectory()
{
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString program = self.canonicalFilePath();
    if (program.isEmpty())
        return {};
    return QFileInfo(program).absolutePath() + QStringLiteral("/../lib/kovra");
}

const KeypadModule *LoadKeypadModule(QString &why, bool &missing)
{
    missing = false;
    const QString path = ModuleDirectory() + u'/' + QLatin1StringView(kKeypadModuleName);
    if (!QFileInfo::exists(path)) {
        missing = true;
        why = path + QStringLiteral(" not found");
        return nullptr;
    }
    // Kept loaded to the end: the window's code runs until the process ends.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        why = QStringLiteral("dlopen: ") + QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    auto *entry = reinterpret_cast<KeypadModuleEntry *>(dlsym(handle, KOVRA_KEYPAD_ENTRY));
    if (!entry) {
        why = QStringLiteral("dlsym: ") + QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    return entry();
}

QString KeypadMissingText()
{
    return QStringLiteral("kovra: the keypad window is not installed; install the package %1 for it,"
                          " or give a channel to tune without it, e.g. kovra 705")
        .arg(QLatin1StringView(kKeypadPackage));
}

}  // namespace kovra
