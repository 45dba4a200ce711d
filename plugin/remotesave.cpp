// SaveRemotes: a remote list written as the remote file (remotefile.h),
// when the file can hold it.
#include "allocation.h"
#include "logline.h"
#include "quillet.h"
#include "remotefile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// ------------------------------------------------- what the file can hold --

// Why a name cannot be written so that it reads back, or null.
const char *NameFault(const char *name)
{
    if (name == nullptr)
        return "has no name (null)";
    if (*name == '\0')
        return "has an empty name";
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p == ' ')
            return "has a blank in its name";
        if (*p == '\t')
            return "has a tab in its name";
        if (*p == '\n' || *p == '\r')
            return "has a line end in its name";
    }
    return nullptr;
}

// A record for the log: its name quoted, line ends and other control bytes
// escaped, cut after 60 bytes; its place in the list when it has no name.
std::string Label(const char *kind, const char *name, size_t place)
{
    std::string label = kind;
    if (name == nullptr || *name == '\0')
        return label + " " + std::to_string(place);
    label += " \"";
    size_t shown = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p, ++shown) {
        if (shown == 60) {
            label += "...";
            break;
        }
        char escaped[8];
        if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\') {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", *p);
            label += escaped;
        } else {
            label += static_cast<char>(*p);
        }
    }
    return label + "\"";
}

// Why the file cannot hold `list` as it stands (it would read back as other
// data), naming the first record at fault; empty when it can.
std::string Unwritable(const Remote *list)
{
    size_t remotePlace = 1;
    for (const Remote *remote = list; remote != nullptr; remote = remote->Next, ++remotePlace) {
        const std::string remoteLabel = Label("remote", remote->Name, remotePlace);
        if (const char *fault = NameFault(remote->Name))
            return remoteLabel + " " + fault;
        size_t commandPlace = 1;
        for (const Command *command = remote->Commands; command != nullptr; command = command->Next, ++commandPlace) {
            const std::string commandLabel = Label("command", command->Name, commandPlace) + " of " + remoteLabel;
            if (const char *fault = NameFault(command->Name))
                return commandLabel + " " + fault;
            size_t blockPlace = 1;
            for (const CodeBlock *block = command->CodeBlocks; block != nullptr; block = block->Next, ++blockPlace) {
                const auto kind = static_cast<unsigned char>(block->Kind);
                if (kind > 0x20 && kind < 0x7f)
                    continue;
                char fault[96];
                std::snprintf(fault, sizeof fault, " has kind 0x%02x, not a printable character other than a blank",
                              kind);
                return "code block " + std::to_string(blockPlace) + " of " + commandLabel + fault;
            }
        }
    }
    return {};
}

class Writer {
public:
    explicit Writer(FILE *file) : file_(file) {}

    void Put(char c)
    {
        if (used_ == sizeof buffer_)
            Flush();
        buffer_[used_++] = c;
    }
    void Put(const char *text)
    {
        if (text == nullptr)
            return;  // a null name is written as an empty text
        size_t length = std::strlen(text);
        if (length > sizeof buffer_ - used_) {
            Flush();
            if (length > sizeof buffer_) {
                Write(text, length);
                return;
            }
        }
        std::memcpy(buffer_ + used_, text, length);
        used_ += length;
    }
    void Decimal(uint32_t value)
    {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            Put(digits[--n]);
    }
    void Hex(uint8_t byte)
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        Put(kDigits[byte >> 4]);
        Put(kDigits[byte & 0x0f]);
    }
    // Flushes everything to the file; the first write that failed, if any.
    quillet::Result Finish()
    {
        Flush();
        if (!failure_.Ok())
            return failure_;
        if (std::fflush(file_) != 0)
            return quillet::SystemFailure("fflush");
        return std::ferror(file_) ? quillet::SystemFailure("fwrite", EIO) : quillet::Result{};
    }

private:
    void Write(const char *bytes, size_t count)
    {
        if (std::fwrite(bytes, 1, count, file_) != count && failure_.Ok())
            failure_ = quillet::SystemFailure("fwrite");
    }
    void Flush()
    {
        if (used_ > 0)
            Write(buffer_, used_);
        used_ = 0;
    }

    FILE *file_;
    char buffer_[16384];
    size_t used_ = 0;
    quillet::Result failure_{};
};

}  // namespace

namespace quillet {

Result WriteList(FILE *file, const Remote *list)
{
    Writer out(file);
    for (const Remote *remote = list; remote != nullptr; remote = remote->Next) {
        out.Put(remote->Name);
        out.Put(' ');
        out.Decimal(remote->CarrierFrequency);
        out.Put(' ');
        out.Decimal(remote->BitRate);
        out.Put('\n');
        for (const Command *command = remote->Commands; command != nullptr; command = command->Next) {
            out.Put(command->Name);
            if (command->CodeBlocks == nullptr)
                out.Put('\n');  // its name alone on the line
            for (const CodeBlock *block = command->CodeBlocks; block != nullptr; block = block->Next) {
                out.Put(' ');
                out.Decimal(block->Number);
                out.Put(' ');
                out.Put(block->Kind);
                if (block->Bytes != nullptr) {
                    for (uint32_t i = 0; i < block->ByteCount; ++i) {
                        out.Put(' ');
                        out.Hex(block->Bytes[i]);
                    }
                }
                out.Put('\n');
            }
        }
        out.Put('\n');
    }
    return out.Finish();
}

}  // namespace quillet

namespace {

// SaveRemotes' result (quillet.h): 0 when the file was written, and also
// when it could not be opened (nothing was written); -1 when writing,
// syncing, renaming or closing failed.
int32_t SaveResult(const quillet::Result &saved)
{
    if (saved.Ok())
        return 0;
    for (const char *opening : {"open", "fopen", "fdopen"})
        if (std::strcmp(saved.call, opening) == 0)
            return 0;
    return -1;
}

}  // namespace

extern "C" int32_t SaveRemotes(Remote *list, const char *path)
{
    if (path == nullptr || *path == '\0')
        return 0;
    try {
        // Written as it stands, such a list would load back as other data
        // ("Living Room" 38000 1200 as "Living" 0 38000): it is refused and
        // the file kept.
        if (const std::string fault = Unwritable(list); !fault.empty()) {
            const std::string line =
                "quillet: remotes not saved to " + std::string(path) + ": " + fault + "; the file is unchanged";
            (void)quillet::SendLogLine(line.c_str());
            return -1;
        }
        const quillet::Result saved = quillet::SaveReplacing(list, path);
        if (!saved.Ok() && std::strcmp(saved.call, "flock") == 0) {
            const std::string line = "quillet: remotes not saved to " + std::string(path) +
                                     ": another program has held the file locked for " +
                                     std::to_string(quillet::kTurnWaitSeconds) + " s; the file is unchanged";
            (void)quillet::SendLogLine(line.c_str());
        }
        return SaveResult(saved);
    } catch (const std::bad_alloc &) {
        quillet::PostQuitRequest(0);  // only texts allocate: nothing written yet
        return 0;
    } catch (...) {
        return 0;
    }
}
