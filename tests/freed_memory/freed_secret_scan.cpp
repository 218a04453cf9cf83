/*
 * Finds which quarantined blocks still hold runs of kPieceSize bytes from the given secrets.
 * FindPieces indexes the pieces of each secret by their first eight bytes, slides over every kept
 * block and confirms each index hit with a full comparison. The stack text is made during that
 * scan, so the findings hold plain text and sizes, which Describe and FreedThrough read without
 * the quarantine. The blocks are read in place, so the quarantine must not be released before
 * FindPieces returns.
 */
#include "tests/freed_memory/freed_secret_scan.h"

#include "tests/freed_memory/freed_block_quarantine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace freedtest
{
namespace
{
// Copied with memcpy because p can have any alignment. Eight bytes are read, so a piece must be at
// least that long.
uint64_t Prefix(const unsigned char* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct SPiece
{
    size_t secret;
    size_t offset;
};

std::string FunctionName(const char* symbol)
{
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence std::free. A plain C name gives a nonzero
    // status and is returned as it stands.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

std::string StackText(const SFreedBlock& block)
{
    std::ostringstream out;
    // Frame 0 is the allocator's own keeping of the block. Frames without an exported name
    // are given as module and offset, for addr2line.
    for (int i = 1; i < block.frameCount; ++i)
    {
        Dl_info info{};
        const bool found = dladdr(block.frames[i], &info) != 0;
        const char* module = found && info.dli_fname != nullptr ? info.dli_fname : "?";
        if (const char* slash = std::strrchr(module, '/'))
            module = slash + 1;
        out << "\n      ";
        // The offset is the address less the module's load base, so it stays the same from run to
        // run: 0x7f0000001234 in a module loaded at 0x7f0000000000 prints as +0x1234.
        if (found && info.dli_sname != nullptr)
            out << FunctionName(info.dli_sname) << " (" << module << ")";
        else
            out << module << "+0x" << std::hex
                << (reinterpret_cast<uintptr_t>(block.frames[i]) -
                    reinterpret_cast<uintptr_t>(found ? info.dli_fbase : nullptr))
                << std::dec;
    }
    return out.str();
}
} // namespace

std::vector<SFinding> FindPieces(const std::vector<SSecret>& secrets)
{
    std::unordered_multimap<uint64_t, SPiece> pieces;
    for (size_t s = 0; s < secrets.size(); ++s)
    {
        const auto& bytes = secrets[s].bytes;
        // Adding on the left keeps the unsigned sum from wrapping below zero; a secret shorter
        // than one piece gives none.
        for (size_t i = 0; i + kPieceSize <= bytes.size(); ++i)
            pieces.emplace(Prefix(bytes.data() + i), SPiece{s, i});
    }
    std::vector<SFinding> findings;
    const size_t count = QuarantinedCount();
    for (size_t b = 0; b < count; ++b)
    {
        const SFreedBlock& block = QuarantinedBlock(b);
        // Sets of offsets, so a piece that occurs twice in a block counts once.
        std::vector<std::set<size_t>> found(secrets.size());
        for (size_t at = 0; at + kPieceSize <= block.size; ++at)
        {
            const auto range = pieces.equal_range(Prefix(block.data + at));
            for (auto it = range.first; it != range.second; ++it)
            {
                const SPiece& piece = it->second;
                if (std::memcmp(block.data + at, secrets[piece.secret].bytes.data() + piece.offset,
                                kPieceSize) == 0)
                    found[piece.secret].insert(piece.offset);
            }
        }
        std::string held;
        for (size_t s = 0; s < secrets.size(); ++s)
            if (!found[s].empty())
                held += (held.empty() ? "" : ", ") + secrets[s].name + " (" +
                        std::to_string(found[s].size()) + ")";
        if (!held.empty())
            findings.push_back({held, block.size, StackText(block)});
    }
    return findings;
}

std::string Describe(const std::vector<SFinding>& findings)
{
    std::ostringstream out;
    for (const SFinding& f : findings)
        out << "\n  a freed block of " << f.blockSize << " bytes held pieces of " << f.secrets
            << "; freed by:" << f.freedBy;
    return out.str();
}

// A plain substring search over function and module names alike; an empty fragment matches any
// finding.
bool FreedThrough(const SFinding& finding, const std::string& fragment)
{
    return finding.freedBy.find(fragment) != std::string::npos;
}
} // namespace freedtest
