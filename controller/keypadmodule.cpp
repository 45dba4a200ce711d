/*
 * Finds, checks and loads the keypad module, a shared library in ../lib/kovra next to the running
 * program. LoadKeypadModule reads the whole file, and SharedObjectProblem checks its ELF header,
 * header tables and load segments against its size. It then dlopens the module, compares the
 * module's build string with this program's, and calls the entry function for the module table. On
 * any failure it returns null with why set. missing is set only when the file does not exist, so a
 * caller can tell a module that is not installed from a broken one.
 */
#include "keypadmodule.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

#include <dlfcn.h>
#include <link.h>

namespace kovra {

QString ModuleDirectory()
{
    // canonicalFilePath follows /proc/self/exe to the program's real file, so a program started
    // through a symbolic link still looks beside its true location.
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("open %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    // Mapped, the file would be read lazily, and a part that is missing
    // would end us; read whole, it is checked first.
    if (const QString problem = SharedObjectProblem(file.readAll()); !problem.isEmpty()) {
        why = path + QStringLiteral(": ") + problem;
        return nullptr;
    }
    // Kept loaded to the end: the window's code runs until the process ends.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        why = QStringLiteral("dlopen: ") + QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    const auto *build = static_cast<const char *>(dlsym(handle, KOVRA_KEYPAD_BUILD_SYMBOL));
    constexpr char kOwnBuild[] = KOVRA_KEYPAD_BUILD;
    // Comparing sizeof kOwnBuild bytes includes the terminating zero, so a build string that only
    // begins with ours does not match.
    if (!build || std::strncmp(build, kOwnBuild, sizeof kOwnBuild) != 0) {
        why = QStringLiteral("%1 is not the module of this kovra (%2): built for %3")
                  .arg(path, QLatin1StringView(kOwnBuild),
                       build ? QStringLiteral("\"%1\"").arg(QString::fromLatin1(build, qstrnlen(build, 32)))
                             : QStringLiteral("an earlier kovra"));
        return nullptr;
    }
    auto *entry = reinterpret_cast<KeypadModuleEntry *>(dlsym(handle, KOVRA_KEYPAD_ENTRY));
    if (!entry) {
        why = QStringLiteral("dlsym: ") + QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    return entry();
}

QString SharedObjectProblem(QByteArrayView bytes)
{
    const auto size = std::size_t(bytes.size());
    ElfW(Ehdr) header{};
    if (size < sizeof header)
        return QStringLiteral("cut short (%1 bytes, not even an ELF header)").arg(size);
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return QStringLiteral("not a shared object (no ELF header)");
    // Only 64-bit objects with this platform's program header size pass, so the copies below
    // always read whole headers.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(ElfW(Phdr)))
        return QStringLiteral("a shared object of another kind of machine");
    // Checks offset against size first, then length against the rest, so offset + length is never
    // formed and cannot wrap; e.g. size 1000, offset 900, length 200: 200 > 100, outside.
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (!within(header.e_phoff, std::uint64_t(header.e_phnum) * sizeof(ElfW(Phdr))))
        return QStringLiteral("cut short (%1 bytes): its program headers reach past the end").arg(size);
    // A zero e_shoff means the file has no section headers, and there is then nothing to check.
    if (header.e_shoff != 0 && !within(header.e_shoff, std::uint64_t(header.e_shnum) * header.e_shentsize))
        return QStringLiteral("cut short (%1 bytes): its section headers reach past the end").arg(size);
    for (int i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        std::memcpy(&segment, bytes.data() + header.e_phoff + std::size_t(i) * sizeof segment, sizeof segment);
        // Only PT_LOAD segments are mapped from the file, so only their file bytes must lie within
        // it.
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz))
            return QStringLiteral("cut short (%1 bytes): a segment reaches to byte %2")
                .arg(size)
                .arg(segment.p_offset + segment.p_filesz);
    }
    return {};
}

QString KeypadMissingText()
{
    return QStringLiteral("the keypad window is not installed; install the package %1 for it,"
                          " or give a channel to tune without it, e.g. kovra 705")
        .arg(QLatin1StringView(kKeypadPackage));
}

}  // namespace kovra
