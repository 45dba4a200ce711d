/*
 * Finds the keypad program beside the running binary, opens it once and reads the whole file
 * through that descriptor, then checks the bytes in two steps. ProgramFileProblem tests that the
 * ELF headers and loadable segments lie within the bytes read, and only if they do,
 * KeypadBuildProblem looks for this build's text. OpenKeypadProgram hands back the open descriptor
 * only when both find nothing; otherwise it closes it and leaves fd at -1 with the reason in why.
 */
#include "keypadprogram.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace kovra {

QString HelperDirectory()
{
    // canonicalFilePath follows the /proc link to the running binary and gives an empty string
    // when it cannot be resolved, which is then passed on as the empty result.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString program = self.canonicalFilePath();
    if (program.isEmpty())
        return {};
    // For /usr/bin/kovra this gives /usr/bin/../lib/kovra; the ".." is left as it stands.
    return QFileInfo(program).absolutePath() + QStringLiteral("/../lib/kovra");
}

KeypadProgram OpenKeypadProgram()
{
    KeypadProgram program;
    program.path = HelperDirectory() + u'/' + QLatin1StringView(kKeypadProgramName);
    // Kept open to be run as read: what was checked is what runs.
    const int fd = ::open(QFile::encodeName(program.path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as missing; any other error, such as a refused permission, is
        // reported with its strerror text instead.
        program.missing = errno == ENOENT;
        program.why = program.missing ? program.path + QStringLiteral(" not found")
                                      : QStringLiteral("open %1: %2").arg(program.path, QString::fromLocal8Bit(strerror(errno)));
        return program;
    }
    QFile file;
    // The QFile reads through this descriptor but leaves it open, so the descriptor that was
    // checked is the one handed on; closing it stays with this function or the caller.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        program.why = QStringLiteral("open %1: %2").arg(program.path, file.errorString());
        ::close(fd);
        return program;
    }
    const QByteArray bytes = file.readAll();
    if (const QString problem = ProgramFileProblem(bytes); !problem.isEmpty())
        program.why = program.path + QStringLiteral(": ") + problem;
    else if (const QString other = KeypadBuildProblem(bytes); !other.isEmpty())
        program.why = program.path + u' ' + other;
    if (!program.why.isEmpty()) {
        ::close(fd);
        return program;
    }
    program.fd = fd;
    return program;
}

QString ProgramFileProblem(QByteArrayView bytes)
{
    const auto size = std::size_t(bytes.size());
    ElfW(Ehdr) header{};
    // The magic is tested before the header length, so a short file that is not ELF is reported as
    // not a program rather than as cut short.
    if (size < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return QStringLiteral("not a program (no ELF header)");
    if (size < sizeof header)
        return QStringLiteral("cut short (%1 bytes, not even an ELF header)").arg(size);
    std::memcpy(&header, bytes.data(), sizeof header);
    // Only 64-bit ELF whose program header entries have this platform's size is read further.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(ElfW(Phdr)))
        return QStringLiteral("a program of another kind of machine");
    // Tested as length <= size - offset after offset <= size, so offset + length never overflows:
    // with size 1000, offset 900 and length 200, 200 > 100 and the range is refused.
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    // e_phnum is widened to 64 bits before the multiplication.
    if (!within(header.e_phoff, std::uint64_t(header.e_phnum) * sizeof(ElfW(Phdr))))
        return QStringLiteral("cut short (%1 bytes): its program headers reach past the end").arg(size);
    // An e_shoff of 0 means there are no section headers, so there is nothing to check.
    if (header.e_shoff != 0 && !within(header.e_shoff, std::uint64_t(header.e_shnum) * header.e_shentsize))
        return QStringLiteral("cut short (%1 bytes): its section headers reach past the end").arg(size);
    for (int i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        std::memcpy(&segment, bytes.data() + header.e_phoff + std::size_t(i) * sizeof segment, sizeof segment);
        // Only loadable segments are checked, and only for the bytes they take from the file
        // (p_filesz).
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz))
            return QStringLiteral("cut short (%1 bytes): a segment reaches to byte %2")
                .arg(size)
                .arg(segment.p_offset + segment.p_filesz);
    }
    return {};
}

QString KeypadBuildProblem(QByteArrayView bytes)
{
    // Ended by its zero byte, so that a longer version is no match.
    static constexpr char kOwnBuild[] = KOVRA_KEYPAD_BUILD;
    constexpr std::string_view own(kOwnBuild, sizeof kOwnBuild);
    constexpr std::string_view mark(KOVRA_KEYPAD_BUILD_MARK);
    const std::string_view file(bytes.data(), std::size_t(bytes.size()));
    if (file.find(own) != std::string_view::npos)
        return {};
    // What it was built for: the first mark with a text after it (a program
    // that checks others holds the mark alone, too).
    QString builtFor = QStringLiteral("an earlier kovra");
    // Each place where the mark occurs is tried; a mark followed directly by a zero byte gives an
    // empty text, and the search goes on from the next byte.
    for (std::size_t at = file.find(mark); at != std::string_view::npos; at = file.find(mark, at + 1)) {
        // At most 32 bytes after the mark are looked at; substr stops at the file's end.
        const std::string_view rest = file.substr(at + mark.size(), 32);
        const std::string_view text = rest.substr(0, rest.find('\0'));
        if (!text.empty()) {
            builtFor = QStringLiteral("\"%1\"").arg(QString::fromLatin1(text.data(), qsizetype(text.size())));
            break;
        }
    }
    // kOwnBuild + mark.size() leaves the mark out, so the line shows only this build's version and
    // interface.
    return QStringLiteral("is not the keypad program of this kovra (%1): built for %2")
        .arg(QLatin1StringView(kOwnBuild + mark.size()), builtFor);
}

QString KeypadMissingText()
{
    return QStringLiteral("the keypad window is not installed; install the package %1 for it,"
                          " or give a channel to tune without it, e.g. kovra 705")
        .arg(QLatin1StringView(kKeypadPackage));
}

}  // namespace kovra
