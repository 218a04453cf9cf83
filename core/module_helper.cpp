#include "core/module_helper.h"

#include "core/trusted_interface_loader.h"

#include <new>

namespace rv::core
{
CModuleHelper::~CModuleHelper()
{
    for (auto& [key, loader] : m_modules)
    {
        if (loader->ModuleObjectCount() != 0)
            loader->Abandon();
    }
}

BRXRESULT CModuleHelper::QueryInterface(REFIID iid, void** ppv)
{
    if (ppv == nullptr)
        return BRX_E_INVALIDARG;
    if (iid != IBrxBase::IID && iid != zbLib::IModuleHelper::IID)
    {
        *ppv = nullptr;
        return BRX_E_NOINTERFACE;
    }
    *ppv = static_cast<zbLib::IModuleHelper*>(this);
    AddRef();
    return BRX_S_OK;
}

ULONG CModuleHelper::AddRef()
{
    return static_cast<ULONG>(m_refCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CModuleHelper::Release()
{
    const int32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

BRXRESULT CModuleHelper::Loaded(const wchar_t* path, DWORD flags, InterfaceLoader** loader)
{
    const bool verify = (flags & zbLib::MODULE_HELPER_VERIFY_TRUST) != 0;
    try
    {
        zbLib::CScopedLock guard(m_lock, INFINITE, 0);
        auto key = std::make_pair(std::wstring(path), verify);
        auto found = m_modules.find(key);
        if (found == m_modules.end())
        {
            std::unique_ptr<InterfaceLoader> fresh;
            if (verify)
                fresh = std::make_unique<TrustedInterfaceLoader>();
            else
                fresh = std::make_unique<InterfaceLoader>();
            const BRXRESULT r = fresh->Load(path);
            if (BRX_FAILED(r))
                return r;
            found = m_modules.emplace(std::move(key), std::move(fresh)).first;
        }
        *loader = found->second.get();
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CModuleHelper::LoadModule(const wchar_t* path, DWORD flags)
{
    if (path == nullptr)
        return BRX_E_INVALIDARG;
    InterfaceLoader* loader = nullptr;
    return Loaded(path, flags, &loader);
}

BRXRESULT CModuleHelper::FreeUnusedModules(DWORD* count)
{
    DWORD freed = 0;
    {
        zbLib::CScopedLock guard(m_lock, INFINITE, 0);
        for (auto it = m_modules.begin(); it != m_modules.end();)
        {
            if (it->second->ModuleObjectCount() == 0)
            {
                it = m_modules.erase(it);
                ++freed;
            }
            else
                ++it;
        }
    }
    if (count != nullptr)
        *count = freed;
    return BRX_S_OK;
}

BRXRESULT CModuleHelper::CreateObject(const wchar_t* path, REFCLSID clsid, REFIID iid, DWORD flags,
                                      IBrxBase** out)
{
    if (path == nullptr || out == nullptr)
        return BRX_E_INVALIDARG;
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
    // Held across both steps, so that FreeUnusedModules cannot drop the module in between;
    // afterwards the new object, counted by its module, keeps it loaded.
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    InterfaceLoader* loader = nullptr;
    const BRXRESULT r = Loaded(path, flags, &loader);
    if (BRX_FAILED(r))
        return r;
    return loader->CreateObject(clsid, iid, reinterpret_cast<void**>(out));
}

BRXRESULT CreateModuleHelper(zbLib::IModuleHelper** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    try
    {
        auto helper = std::make_unique<CModuleHelper>();
        helper->AddRef();
        *out = helper.release();
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
}
} // namespace rv::core
