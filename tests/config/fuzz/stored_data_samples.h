// What the fuzz target of the stored "Data" value and the check of its seeds share: a state
// directory with a fixed machine key (so that the sessions sealed in the seeds open in every
// run), the list-entry factories, sample values of each configuration, and a comparison of
// loaded collections by content.
#pragma once

#include "qlmod/kvc.h"

#include <string>
#include <utility>
#include <vector>

namespace datafuzz
{
// Writes the fixed machine key into the directory (which must exist, mode 0700).
bool PlantFixedMachineKey(const std::string& directory);

// Registers the factories of trust and session-cache entries, as the configuration manager
// does while it lives; Revoke gives them back.
bool RegisterEntryFactories();
void RevokeEntryFactories();

// "Data" values of every configuration and of every kind of value, by file name. Sessions
// are sealed under the machine key of the current state directory.
std::vector<std::pair<std::string, std::vector<BYTE>>> SampleBlobs();

// The same keys, types and values; objects compared by their content, list entries by
// their fields.
bool SameCollection(zbLib::KVC* a, zbLib::KVC* b);
} // namespace datafuzz
