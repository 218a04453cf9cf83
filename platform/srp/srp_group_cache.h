// The numbers of each group, loaded on first use and then shared read-only by every session of
// that group, so that no exchange pays again for the Montgomery set-up of N and for k.
#pragma once

#include "platform/srp/srp_math.h"
#include "platform/srp/srp_result.h"

#include <cstddef>
#include <memory>

namespace srp
{
using SharedGroupNumbers = std::shared_ptr<const SGroupNumbers>;

// UnknownGroup for an index outside the group table. Safe to call from any thread.
SrpResult GetSharedGroupNumbers(std::size_t index, SharedGroupNumbers& out) noexcept;

// Drops the table's own references; sessions keep theirs until they end, and the next
// GetSharedGroupNumbers loads the group again.
void ReleaseSharedGroupNumbers() noexcept;
} // namespace srp
