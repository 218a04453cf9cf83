// Module entry of libqlmod.so: its statics, in the order they must be built, its handle
// and its two exports. Nothing else runs at load or unload.
#include "component/module_classes.h"
#include "core/module_statics.h"

namespace rv::core
{
namespace
{
// The statics, constructed in this order at load and destroyed in reverse at unload.
CSingletonSlot g_configurationManagerSlot;
CSingletonSlot g_credentialManagerSlot;
CSingletonSlot g_connectionManagerSlot;
CSingletonSlot g_trustStoreSlot;
CSingletonSlot g_initialSetupTaskSlot;
CSingletonSlot g_gatekeeperSlot;
const zbLib::CTrace g_trace("qlmod");
CUnloadHook g_moduleHelperRelease;
zbLib::CCriticalSection g_moduleHelperLock;
zbLib::CCriticalSection g_srpLock;
zbLib::CCriticalSection g_defaultConfigurationGuard;
CUnloadHook g_tlsLockArrayRelease;
CUnloadHook g_tlsLibraryContext;

std::atomic<int32_t> g_liveObjectCount{0};
HMODULE g_module = nullptr;

BOOL DllMain(HMODULE module, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_module = module; // thread notifications do not exist here: nothing to turn off
    return TRUE;
}

// Runs DllMain's attach once the statics above exist, and its detach before they go.
struct CModuleEntry
{
    CModuleEntry() { DllMain(ModuleHandleOf(&g_liveObjectCount), DLL_PROCESS_ATTACH, nullptr); }
    ~CModuleEntry() { DllMain(g_module, DLL_PROCESS_DETACH, nullptr); }
} g_moduleEntry;
} // namespace

CSingletonSlot& ConfigurationManagerSlot()
{
    return g_configurationManagerSlot;
}
CSingletonSlot& CredentialManagerSlot()
{
    return g_credentialManagerSlot;
}
CSingletonSlot& ConnectionManagerSlot()
{
    return g_connectionManagerSlot;
}
CSingletonSlot& TrustStoreSlot()
{
    return g_trustStoreSlot;
}
CSingletonSlot& InitialSetupTaskSlot()
{
    return g_initialSetupTaskSlot;
}
CSingletonSlot& GatekeeperSlot()
{
    return g_gatekeeperSlot;
}
CUnloadHook& ModuleHelperRelease()
{
    return g_moduleHelperRelease;
}
zbLib::CCriticalSection& ModuleHelperLock()
{
    return g_moduleHelperLock;
}
zbLib::CCriticalSection& SrpLock()
{
    return g_srpLock;
}
zbLib::CCriticalSection& DefaultConfigurationGuard()
{
    return g_defaultConfigurationGuard;
}
CUnloadHook& TlsLockArrayRelease()
{
    return g_tlsLockArrayRelease;
}
CUnloadHook& TlsLibraryContext()
{
    return g_tlsLibraryContext;
}

std::atomic<int32_t>& LiveObjectCount()
{
    return g_liveObjectCount;
}
HMODULE ModuleHandle()
{
    return g_module;
}
const zbLib::CTrace& ModuleTrace()
{
    return g_trace;
}
} // namespace rv::core

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    return static_cast<DWORD>(rv::core::LiveObjectCount().load(std::memory_order_relaxed));
}

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    return rv::core::GetFactoryFromTable(rv::core::ModuleClassTable(), clsid, ppFactory);
}
