// A plain description of a remote list for the remote file's tests: lists are
// compared through Dump(), which prints records and descriptions alike.
#pragma once

#include "quillet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// One code block of a command, in the order the command's vector lists it.
struct BlockData {
    uint32_t number = 0;
    char kind = 0;
    std::vector<uint8_t> bytes;
};

struct CommandData {
    std::optional<std::string> name;  // nullopt: a null Name
    std::vector<BlockData> blocks;
};

// A remote with its commands in vector order; a nullopt name becomes a null Name in the built
// record.
struct RemoteData {
    std::optional<std::string> name;
    uint32_t carrierFrequency = 0;
    uint32_t bitRate = 0;
    std::vector<CommandData> commands;
};

using ListData = std::vector<RemoteData>;

// How a test makes records: in process with the plug-in's own allocation, or
// through its exports with malloc, as a host does.
struct RecordMakers {
    CodeBlock *(*newBlock)();                // every field is set after
    void *(*newBytes)(uint32_t count);
    char *(*duplicate)(const char *text);    // never given null
    QuilletCreateRemoteFn createRemote;
    QuilletCreateCommandFn createCommand;
    QuilletAddRemoteFn addRemote;
    QuilletAddCommandFn addCommand;
};

// Makes the records of `data` with `make`, in order.
inline Remote *BuildList(const ListData &data, const RecordMakers &make)
{
    Remote *list = nullptr;
    for (const RemoteData &r : data) {
        Command *commands = nullptr;
        for (const CommandData &c : r.commands) {
            CodeBlock *first = nullptr;
            // tail always points at the Next field of the last block linked, or at first while
            // there is none, so each block is appended without walking the chain. With two blocks,
            // first points to block one and block one's Next to block two.
            CodeBlock **tail = &first;
            for (const BlockData &b : c.blocks) {
                CodeBlock *block = make.newBlock();
                block->Number = b.number;
                block->Kind = b.kind;
                // An empty byte vector gives ByteCount 0; newBytes(0) is still called, and
                // std::copy then copies nothing.
                block->ByteCount = static_cast<uint32_t>(b.bytes.size());
                block->Bytes = static_cast<uint8_t *>(make.newBytes(block->ByteCount));
                std::copy(b.bytes.begin(), b.bytes.end(), block->Bytes);
                // Next is set here because newBlock leaves every field to the caller.
                block->Next = nullptr;
                *tail = block;
                tail = &block->Next;
            }
            // A nullopt name passes nullptr instead of calling duplicate, which is never given
            // null.
            make.addCommand(make.createCommand(c.name ? make.duplicate(c.name->c_str()) : nullptr, first), &commands);
        }
        make.addRemote(make.createRemote(r.name ? make.duplicate(r.name->c_str()) : nullptr, r.carrierFrequency,
                                         r.bitRate, commands),
                       &list);
    }
    return list;
}

namespace remotemodel {

// A null pointer prints as the bare word null, so it differs from any quoted text.
inline std::string Quote(const char *text)
{
    if (text == nullptr)
        return "null";
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        char escaped[8];
        // Control bytes, bytes from 0x7f up, the double quote and the backslash print as \xNN, so
        // every name stays on one line without ambiguity. A newline prints as \x0a, and a"b prints
        // as "a\x22b".
        if (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\')
            std::snprintf(escaped, sizeof escaped, "\\x%02x", *p);
        else
            std::snprintf(escaped, sizeof escaped, "%c", *p);
        out += escaped;
    }
    return out + "\"";
}

// For block 2 of kind 'B' with the byte ff, the line is "    block 2 'B' ff".
inline std::string BlockLine(uint32_t number, char kind, const uint8_t *bytes, uint32_t count)
{
    std::ostringstream out;
    char kindText[8];
    const auto k = static_cast<unsigned char>(kind);
    // Only printable kinds above the space print as a quoted character; a space, 0 or 0x80 print
    // as \x20, \x00 or \x80.
    std::snprintf(kindText, sizeof kindText, k > 0x20 && k < 0x7f ? "'%c'" : "\\x%02x", k);
    out << "    block " << number << ' ' << kindText;
    for (uint32_t i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out << ' ' << hex;
    }
    out << '\n';
    return out.str();
}

}  // namespace remotemodel

// One line per record, indented by depth; equal lists give equal dumps.
inline std::string Dump(const Remote *list)
{
    std::ostringstream out;
    for (const Remote *r = list; r; r = r->Next) {
        out << "remote " << remotemodel::Quote(r->Name) << ' ' << r->CarrierFrequency << ' ' << r->BitRate << '\n';
        for (const Command *c = r->Commands; c; c = c->Next) {
            out << "  command " << remotemodel::Quote(c->Name) << '\n';
            for (const CodeBlock *b = c->CodeBlocks; b; b = b->Next) {
                // A nonzero count with null Bytes gets a line of its own instead of being read
                // through a null pointer.
                if (b->ByteCount > 0 && b->Bytes == nullptr)
                    out << "    block with null bytes\n";
                else
                    out << remotemodel::BlockLine(b->Number, b->Kind, b->Bytes, b->ByteCount);
            }
        }
    }
    return out.str();
}

// Prints the same text as the record Dump, so a built or parsed list can be compared with a
// description.
inline std::string Dump(const ListData &list)
{
    std::ostringstream out;
    for (const RemoteData &r : list) {
        out << "remote " << remotemodel::Quote(r.name ? r.name->c_str() : nullptr) << ' ' << r.carrierFrequency
            << ' ' << r.bitRate << '\n';
        for (const CommandData &c : r.commands) {
            out << "  command " << remotemodel::Quote(c.name ? c.name->c_str() : nullptr) << '\n';
            for (const BlockData &b : c.blocks)
                out << remotemodel::BlockLine(b.number, b.kind, b.bytes.data(), static_cast<uint32_t>(b.bytes.size()));
        }
    }
    return out.str();
}

// Returns an empty string when the file cannot be opened or is empty.
inline std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    // trunc drops any earlier content; binary mode keeps the bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The seven-line example file and the list it holds.
inline const std::string kExampleFile =
    "Cable 38000 1200\n"
    "Power 1 A 0c 40\n"
    " 2 B ff\n"
    "Mute 1 A\n"
    "\n"
    "Amp 40000 600\n"
    "\n";

// The list kExampleFile holds: Cable has Power with blocks 1 'A' 0c 40 and 2 'B' ff, and Mute with
// one empty block 1 'A'. Amp has no commands.
inline ListData ExampleList()
{
    return {
        {"Cable", 38000, 1200,
         {{"Power", {{1, 'A', {0x0c, 0x40}}, {2, 'B', {0xff}}}},
          {"Mute", {{1, 'A', {}}}}}},
        {"Amp", 40000, 600, {}},
    };
}
