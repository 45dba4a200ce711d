// LoadRemotes: the remote file (remotefile.h) read into a new list, all of
// it or nothing.
#include "allocation.h"
#include "quillet.h"
#include "remotefile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An allocation that failed (the allocator has posted the quit request).
const quillet::Result kOutOfMemory{"malloc", ENOMEM};

// Whole lines of any length, without their line end. A "\r" in front of the
// "\n" belongs to the line end too (files copied from Windows); a last line
// without a line end is a line like any other.
class LineReader {
public:
    explicit LineReader(FILE *file) : file_(file) {}
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line; `got` false at the end of the file. Memory exhausted
    // fails "getline" with ENOMEM.
    quillet::Result Next(bool &got)
    {
        got = false;
        errno = 0;
        ssize_t n = getline(&buffer_, &capacity_, file_);
        if (n < 0) {
            if (errno == ENOMEM)
                return quillet::SystemFailure("getline", ENOMEM);
            return ferror(file_) ? quillet::SystemFailure("getline") : quillet::Result{};
        }
        size_t length = static_cast<size_t>(n);
        if (length > 0 && buffer_[length - 1] == '\n')
            --length;
        if (length > 0 && buffer_[length - 1] == '\r')
            --length;
        buffer_[length] = '\0';
        text_ = buffer_;
        length_ = length;
        got = true;
        return {};
    }

    char *Text() const { return text_; }
    size_t Length() const { return length_; }

private:
    FILE *file_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;
    char *text_ = nullptr;
    size_t length_ = 0;
};

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// Splits one line into tokens in place: each token handed out is
// zero-terminated where its separator (or the line's end) stood.
class Tokens {
public:
    Tokens(char *text, size_t length) : pos_(text), end_(text + length) {}

    // The next token, or null when the line holds no more.
    char *Next()
    {
        while (pos_ < end_ && IsSeparator(*pos_))
            ++pos_;
        if (pos_ == end_)
            return nullptr;
        char *token = pos_;
        while (pos_ < end_ && !IsSeparator(*pos_))
            ++pos_;
        if (pos_ < end_) {
            *pos_ = '\0';
            ++pos_;
        }  // else *end_ is already the line's terminator
        return token;
    }

    // How many tokens are left, without taking them.
    size_t CountRemaining() const
    {
        size_t count = 0;
        for (const char *p = pos_; p < end_;) {
            while (p < end_ && IsSeparator(*p))
                ++p;
            if (p == end_)
                break;
            ++count;
            while (p < end_ && !IsSeparator(*p))
                ++p;
        }
        return count;
    }

private:
    char *pos_;
    char *end_;
};

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// A number as "%u" (base 10) or "%x" (base 16) reads it, but with a fixed
// result where scanf's is undefined: the value wraps modulo 2^32, and a minus
// sign negates it modulo 2^32. A token without digits, or no token, gives 0.
uint32_t ScanNumber(const char *token, unsigned base)
{
    if (token == nullptr)
        return 0;
    const char *p = token;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16)
        p += 2;
    uint32_t value = 0;
    for (int digit; (digit = DigitValue(*p)) < static_cast<int>(base); ++p)
        value = value * base + static_cast<uint32_t>(digit);
    return negative ? 0u - value : value;
}

// One load in progress. Every record it makes is linked into `list` at once,
// so FreeRemotes(&list) releases all of it whenever the load has to give up.
struct Load {
    explicit Load(FILE *file) : reader(file) {}

    // Reads the next line; false at the end of the file or on a failure,
    // which is kept in `failure`.
    bool Read()
    {
        failure = reader.Next(atLine);
        if (failure.error == ENOMEM)
            quillet::PostQuitRequest(0);
        return atLine;
    }

    LineReader reader;
    bool atLine = false;        // a line was read last, not the end or a failure
    quillet::Result failure{};  // of the last read
    Remote *list = nullptr;
};

// Makes one code block from the tokens of a command head line (after the
// name) or of a continuation line and appends it at `tail`.
quillet::Result AddCodeBlock(Tokens &tokens, CodeBlock **&tail)
{
    const uint32_t number = ScanNumber(tokens.Next(), 10);
    const char *kindToken = tokens.Next();
    const char kind = kindToken ? kindToken[0] : '\0';
    const size_t count = tokens.CountRemaining();
    if (count > UINT32_MAX)
        return quillet::Refusal(quillet::kTooManyBytes);

    CodeBlock *block = quillet::AllocateCodeBlock();
    if (block == nullptr)
        return kOutOfMemory;
    block->Number = number;
    block->ByteCount = 0;
    block->Kind = kind;
    block->Bytes = nullptr;
    block->Next = nullptr;
    *tail = block;
    tail = &block->Next;

    auto *bytes = static_cast<uint8_t *>(quillet::AllocateBytes(static_cast<uint32_t>(count)));
    if (bytes == nullptr)
        return kOutOfMemory;
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(ScanNumber(tokens.Next(), 16) & 0xffu);
    block->Bytes = bytes;
    block->ByteCount = static_cast<uint32_t>(count);
    return {};
}

// The blocks of one command: those on its head line (`tokens`, after the
// name) and those of the continuation lines below it. Leaves the first line
// that is not a continuation line in the reader.
quillet::Result ReadCodeBlocks(Load &load, Tokens &tokens, CodeBlock **first)
{
    CodeBlock **tail = first;
    if (tokens.CountRemaining() > 0)
        if (const quillet::Result added = AddCodeBlock(tokens, tail); !added.Ok())
            return added;
    while (load.Read()) {
        if (load.reader.Text()[0] != ' ')
            return {};
        Tokens continuation(load.reader.Text(), load.reader.Length());
        if (continuation.CountRemaining() == 0)
            return {};  // a blank line: ends the remote
        if (const quillet::Result added = AddCodeBlock(continuation, tail); !added.Ok())
            return added;
    }
    return load.failure;
}

// The command lines of one remote, up to the line without tokens that ends
// it or the end of the file.
quillet::Result ReadCommandList(Load &load, Command **list)
{
    Command **tail = list;
    if (!load.Read())
        return load.failure;
    for (;;) {
        Tokens tokens(load.reader.Text(), load.reader.Length());
        const char *name = tokens.Next();
        if (name == nullptr)
            return {};
        Command *command = CreateCommand(nullptr, nullptr);
        if (command == nullptr)
            return kOutOfMemory;
        AddCommand(command, tail);
        tail = &command->Next;
        command->Name = quillet::DuplicateText(name);
        if (command->Name == nullptr)
            return kOutOfMemory;
        if (const quillet::Result blocks = ReadCodeBlocks(load, tokens, &command->CodeBlocks); !blocks.Ok())
            return blocks;
        if (!load.atLine)
            return {};
    }
}

// One remote from its header line (`tokens`, name already taken) and the
// lines that follow it; appended at `tail`.
quillet::Result ReadRemote(Load &load, Tokens &tokens, const char *name, Remote **&tail)
{
    const uint32_t carrierFrequency = ScanNumber(tokens.Next(), 10);
    const uint32_t bitRate = ScanNumber(tokens.Next(), 10);
    Remote *remote = CreateRemote(nullptr, carrierFrequency, bitRate, nullptr);
    if (remote == nullptr)
        return kOutOfMemory;
    AddRemote(remote, tail);  // tail is the last remote's Next: appends in O(1)
    tail = &remote->Next;
    remote->Name = quillet::DuplicateText(name);
    if (remote->Name == nullptr)
        return kOutOfMemory;
    return ReadCommandList(load, &remote->Commands);
}

// Opens the file for loading into `file`; a missing file is created empty
// first. Only regular files are read: a directory, a FIFO or a device is
// refused (kNotARegularFile). A shared lock is held until the file is
// closed, so no save in place runs meanwhile.
quillet::Result OpenForLoading(const char *path, FILE *&file)
{
    file = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        // No O_TRUNC: a file that appeared meanwhile is left as it is.
        const int created = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (created < 0)
            return quillet::SystemFailure("open");
        close(created);
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0)
        return quillet::SystemFailure("open");
    struct stat status;
    quillet::Result result;
    if (fstat(fd, &status) != 0)
        result = quillet::SystemFailure("fstat");
    else if (!S_ISREG(status.st_mode))
        result = quillet::Refusal(quillet::kNotARegularFile);
    else
        result = quillet::TakeTurn(fd, LOCK_SH);
    if (result.Ok() && (file = fdopen(fd, "r")) == nullptr)
        result = quillet::SystemFailure("fdopen");
    if (!result.Ok())
        close(fd);
    return result;
}

// Reads the whole file into `list`: all of it, or nothing.
quillet::Result LoadFile(FILE *file, Remote *&list)
{
    Load load(file);
    Remote **tail = &load.list;
    quillet::Result result;
    while (result.Ok() && load.Read()) {
        Tokens tokens(load.reader.Text(), load.reader.Length());
        const char *name = tokens.Next();
        if (name == nullptr)
            continue;  // a blank line where a header line is due
        result = ReadRemote(load, tokens, name, tail);
    }
    if (result.Ok())
        result = load.failure;
    // A failed read or allocation gives nothing rather than part of the file:
    // saving such a part over the file would lose the rest.
    if (!result.Ok())
        FreeRemotes(&load.list);
    list = load.list;
    return result;
}

}  // namespace

extern "C" Remote *LoadRemotes(const char *path)
{
    if (path == nullptr)
        return nullptr;
    try {
        FILE *file = nullptr;
        if (!OpenForLoading(path, file).Ok())
            return nullptr;
        Remote *list = nullptr;
        (void)LoadFile(file, list);  // null for any failure: the host learns nothing more
        std::fclose(file);
        return list;
    } catch (...) {
        return nullptr;  // nothing in the loader throws; kept so none ever crosses
    }
}
