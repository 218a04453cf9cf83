// The committed rules in <state>/firewall.rules (see rule_codec.h for its bytes).
//
// A commit writes a new file beside the old one and renames it over it, so that a commit
// cut short at any point leaves the old rules or the new ones, never a damaged file. It runs
// under an exclusive lock on <state>/firewall.lock and refuses to overwrite a commit that
// another object or process made since the working copy was read, so that no change is lost
// silently. A file that does not read back whole and intact is an error: taking it for an
// empty list would drop the block rule and open the port to everybody.
//
// The file is the record that the kernel's packet filter is rebuilt from. A commit hands the
// new rules to the kernel after the new file is written and before it replaces the old one,
// so that a kernel that refuses them leaves the old file in place; a load hands the kernel
// the recorded rules under the same lock, so that it never puts back rules older than the
// last commit's.
#pragma once

#include "modules/fwassist/fw_rule_list.h"

#include <functional>
#include <string>

namespace fwassist
{
class CRuleFile
{
public:
    static constexpr const char* kFileName = "firewall.rules";
    static constexpr const char* kLockName = "firewall.lock";

    explicit CRuleFile(std::string directory) : m_directory(std::move(directory)) {}

    // What the kernel is given: the rules a commit makes or a load finds. A failure stops the
    // commit.
    using Enforcer = std::function<FWRESULT(const CFwRuleList& rules)>;

    // A new working copy of the committed rules; an empty one (generation 0) when nothing
    // was ever committed.
    FWRESULT Read(CFwRuleList** list) const;
    // Reads the committed rules and hands them to enforce, with no commit in between.
    FWRESULT Load(const Enforcer& enforce) const;
    // Writes the list as the commit after its generation and gives it the new generation;
    // enforce is handed the new rules first, and its failure leaves the old file.
    FWRESULT Write(CFwRuleList& list, const Enforcer& enforce) const;

    std::string FilePath() const { return m_directory + "/" + kFileName; }

private:
    // The bytes in a new file beside the rule file, flushed; its path in temp.
    FWRESULT WriteTemp(const std::vector<BYTE>& bytes, std::string& temp) const;
    // Renames the new file over the rule file.
    FWRESULT Publish(const std::string& temp) const;
    // Temporary files of commits that were cut short.
    void RemoveLeftovers() const;

    const std::string m_directory;
};
} // namespace fwassist
