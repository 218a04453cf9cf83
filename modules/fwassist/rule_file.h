// The committed rules in <state>/firewall.rules (see rule_codec.h for its bytes).
//
// A commit writes a new file beside the old one and renames it over it, so that a commit
// cut short at any point leaves the old rules or the new ones, never a damaged file. It runs
// under an exclusive lock on <state>/firewall.lock and refuses to overwrite a commit that
// another object or process made since the working copy was read, so that no change is lost
// silently. A file that does not read back whole and intact is an error: taking it for an
// empty list would drop the block rule and open the port to everybody.
#pragma once

#include "modules/fwassist/fw_rule_list.h"

#include <string>

namespace fwassist
{
class CRuleFile
{
public:
    static constexpr const char* kFileName = "firewall.rules";
    static constexpr const char* kLockName = "firewall.lock";

    explicit CRuleFile(std::string directory) : m_directory(std::move(directory)) {}

    // A new working copy of the committed rules; an empty one (generation 0) when nothing
    // was ever committed.
    FWRESULT Read(CFwRuleList** list) const;
    // Writes the list as the commit after its generation and gives it the new generation.
    FWRESULT Write(CFwRuleList& list) const;

    std::string FilePath() const { return m_directory + "/" + kFileName; }

private:
    FWRESULT Replace(const std::vector<BYTE>& bytes) const;
    // Temporary files of commits that were cut short.
    void RemoveLeftovers() const;

    const std::string m_directory;
};
} // namespace fwassist
