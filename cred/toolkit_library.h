// The component's own OpenSSL library context, with the default provider and the legacy
// provider (RC2 of the stored private-key format) loaded into it. Every toolkit object of
// the component is made in this context, so that nothing depends on the host's default
// context or configuration.
#pragma once

#include <openssl/types.h>

namespace rsabsafe_lib
{
// The process-wide context, made on first use and freed when the module unloads; NULL
// when it cannot be made (a later call tries again). The first use also sets up the
// toolkit's secure heap, unless the process has one already.
OSSL_LIB_CTX* ToolkitLibraryContext();
// The digest of that name in this context, fetched on first use and kept until the module
// unloads; NULL when the context has none (a later call tries again).
const EVP_MD* ToolkitDigest(const char* name);

// The newest error code of this thread's toolkit error queue (0 when none), for the
// "== %ld" traces; the queue is emptied so that the next failure reports its own code.
long TakeToolkitError();
} // namespace rsabsafe_lib
