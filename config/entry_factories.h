// The factories of the list entries that stored configurations hold (trust entries in
// configuration 3, session-cache entries in configuration 4). The configuration manager
// registers them with the library's factory registry, so that an archive can rebuild the
// entries while it loads a collection.
#pragma once

#include "platform/zblib/factory_registry.h"

namespace rv::ql
{
constexpr GUID IID_AuthTrustEntry = win::MakeGuid("C8252316-75DD-4685-A7AA-A5A3F1181D06");
constexpr GUID IID_SessionCacheEntry = win::MakeGuid("B3F70541-8EA4-4AB8-95F6-7F15C818CF29");

// Defined with the entry classes (cred/auth_trust_entry.cpp, cred/session_cache_entry.cpp).
// Each makes an empty entry without owner and gives its IBrxBase with one reference, or
// NULL when it cannot be made.
IBrxBase* AuthTrustEntryFactory();
IBrxBase* SessionCacheEntryFactory();
} // namespace rv::ql
