// Looks through the quarantined blocks for pieces of known secrets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace freedtest
{
// Every run of this many consecutive bytes of a secret counts as a piece of it.
constexpr size_t kPieceSize = 16;

struct SSecret
{
    std::string name;
    std::vector<unsigned char> bytes; // at least kPieceSize long
};

// One freed block that held pieces of secrets.
struct SFinding
{
    std::string secrets; // each secret found, with the number of its distinct pieces
    size_t blockSize;
    std::string freedBy; // the stack of the free, innermost first
};

// The blocks of the quarantine that hold a piece of any secret.
std::vector<SFinding> FindPieces(const std::vector<SSecret>& secrets);

// The findings as lines for a failure message.
std::string Describe(const std::vector<SFinding>& findings);

// Whether a finding's stack passes through a function whose name contains fragment.
bool FreedThrough(const SFinding& finding, const std::string& fragment);
} // namespace freedtest
