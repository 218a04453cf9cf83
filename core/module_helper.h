// The module helper: loads sibling modules by path, keeps them loaded while it lives and
// creates objects in them in one call.
#pragma once

#include "core/interface_loader.h"
#include "platform/zblib/critical_section.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zbLib
{
// Flags of LoadModule and CreateObject.
constexpr DWORD MODULE_HELPER_KEEP_LOADED = 0x1;  // keep the module until the helper goes
constexpr DWORD MODULE_HELPER_VERIFY_TRUST = 0x2; // load it only if the trust verifier accepts it

struct IModuleHelper : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("2197A993-F5D1-46F4-961C-17B83750D2CB");
    using Base = IBrxBase;

    virtual BRXRESULT LoadModule(const wchar_t* path, DWORD flags) = 0; // slot 3
    // Unloads the modules that have no live object left; the number unloaded in *count.
    virtual BRXRESULT FreeUnusedModules(DWORD* count) = 0; // slot 4
    // Releases what *out holds, loads the module if needed and creates the object.
    virtual BRXRESULT CreateObject(const wchar_t* path, REFCLSID clsid, REFIID iid, DWORD flags,
                                   IBrxBase** out) = 0; // slot 5
};
} // namespace zbLib

namespace rv::core
{
// Not counted among the module's live objects: it lives until the module unloads. When it
// goes, a module that still has live objects is left loaded rather than pulled from under them.
class CModuleHelper final : public zbLib::IModuleHelper
{
public:
    CModuleHelper() = default;
    CModuleHelper(const CModuleHelper&) = delete;
    CModuleHelper& operator=(const CModuleHelper&) = delete;

    BRXRESULT QueryInterface(REFIID iid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    BRXRESULT LoadModule(const wchar_t* path, DWORD flags) override;
    BRXRESULT FreeUnusedModules(DWORD* count) override;
    BRXRESULT CreateObject(const wchar_t* path, REFCLSID clsid, REFIID iid, DWORD flags,
                           IBrxBase** out) override;

private:
    friend struct std::default_delete<CModuleHelper>;
    ~CModuleHelper();
    BRXRESULT Loaded(const wchar_t* path, DWORD flags, InterfaceLoader** loader);

    std::atomic<int32_t> m_refCount{0};
    zbLib::CCriticalSection m_lock;
    // Keyed by path and whether the module was verified.
    std::map<std::pair<std::wstring, bool>, std::unique_ptr<InterfaceLoader>> m_modules;
};

// A new helper with one reference.
BRXRESULT CreateModuleHelper(zbLib::IModuleHelper** out);
} // namespace rv::core
