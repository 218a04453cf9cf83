// The component's module statics, created at load in a fixed order before anything else
// of it runs, and destroyed at unload in the reverse order (see component/module.cpp).
#pragma once

#include "core/singleton.h"
#include "core/unload_hook.h"

namespace rv::core
{
CSingletonSlot& ConfigurationManagerSlot();
CSingletonSlot& CredentialManagerSlot();
CSingletonSlot& ConnectionManagerSlot();
CSingletonSlot& TrustStoreSlot();
CSingletonSlot& InitialSetupTaskSlot();
CSingletonSlot& GatekeeperSlot();

// Releases the process-wide module-helper pointer at unload.
CUnloadHook& ModuleHelperRelease();
zbLib::CCriticalSection& ModuleHelperLock();
// Shared by all SRP objects.
zbLib::CCriticalSection& SrpLock();
// Guards the one-time construction of the default configuration.
zbLib::CCriticalSection& DefaultConfigurationGuard();
// Releases the TLS toolkit's lock array at unload.
CUnloadHook& TlsLockArrayRelease();
// Holds (and at unload releases) the TLS toolkit's library context.
CUnloadHook& TlsLibraryContext();
} // namespace rv::core
