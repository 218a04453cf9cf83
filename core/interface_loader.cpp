#include "core/interface_loader.h"

#include "core/brx_net_drv_helper.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"

#include <cwchar>
#include <dlfcn.h>
#include <new>
#include <string>
#include <vector>

namespace rv::core
{
namespace
{
// The directory buffer the library is asked with first, in characters.
constexpr DWORD kDirectoryChars = 261;
} // namespace

InterfaceLoader::~InterfaceLoader()
{
    Unload();
}

BRXRESULT InterfaceLoader::ValidateModule(const wchar_t*)
{
    return BRX_S_OK;
}

BRXRESULT InterfaceLoader::Load(const wchar_t* path)
{
    if (IsLoaded())
        return BRX_S_OK;
    if (path == nullptr)
        return BRX_E_INVALIDARG;
    Unload();
    const BRXRESULT validation = ValidateModule(path);
    if (BRX_FAILED(validation))
        return validation;

    std::string narrow;
    // dlopen of an empty name would hand back the main program.
    if (!zbLib::WideToNarrow(path, narrow) || narrow.empty())
        return BRX_E_MODULE_NOT_FOUND;
    void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return BRX_E_MODULE_NOT_FOUND;

    auto getFactory = reinterpret_cast<GetFactoryFn>(dlsym(handle, "GetFactory"));
    auto getObjectCount = reinterpret_cast<GetObjectCountFn>(dlsym(handle, "GetObjectCount"));
    if (getFactory == nullptr || getObjectCount == nullptr)
    {
        // Nothing of a half-resolved module may stay reachable.
        dlclose(handle);
        return BRX_E_ENTRY_NOT_FOUND;
    }
    Dl_info info = {};
    m_dlHandle = handle;
    m_module = dladdr(reinterpret_cast<void*>(getFactory), &info) != 0 ? info.dli_fbase : handle;
    m_getFactory = getFactory;
    m_getObjectCount = getObjectCount;
    return BRX_S_OK;
}

void InterfaceLoader::Unload()
{
    if (m_dlHandle != nullptr)
    {
        dlclose(m_dlHandle);
        m_dlHandle = nullptr;
        m_module = nullptr;
    }
    m_getFactory = nullptr;
    m_getObjectCount = nullptr;
}

void InterfaceLoader::Abandon()
{
    m_dlHandle = nullptr;
    m_module = nullptr;
    m_getFactory = nullptr;
    m_getObjectCount = nullptr;
}

BRXRESULT InterfaceLoader::CreateObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    if (ppv == nullptr || m_getFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppv = nullptr;
    IBrxFactory* factory = nullptr;
    BRXRESULT r = m_getFactory(clsid, reinterpret_cast<void**>(&factory));
    if (BRX_SUCCEEDED(r) && factory != nullptr)
        r = factory->CreateInstance(iid, ppv);
    if (factory != nullptr)
        factory->Release();
    if (BRX_FAILED(r))
        *ppv = nullptr;
    return r;
}

template <class DirectoryFn>
BRXRESULT InterfaceLoader::LoadFromDirectory(DirectoryFn directory, const wchar_t* name)
{
    if (name == nullptr)
        return BRX_E_INVALIDARG;
    try
    {
        const size_t nameLength = std::wcslen(name);
        std::vector<wchar_t> path(nameLength + kDirectoryChars + 1, L'\0');
        DWORD cb = kDirectoryChars * sizeof(wchar_t);
        if (!directory(path.data(), &cb))
        {
            if (cb <= kDirectoryChars * sizeof(wchar_t))
                return BRX_E_MODULE_NOT_FOUND;
            path.assign(cb / sizeof(wchar_t) + nameLength + 1, L'\0');
            if (!directory(path.data(), &cb))
                return BRX_E_FAIL;
        }
        const std::wstring full = zbLib::JoinPath(path.data(), name);
        return Load(full.c_str());
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT InterfaceLoader::LoadFromCommonDirectory(const wchar_t* name)
{
    return LoadFromDirectory(
        [](wchar_t* buffer, DWORD* cb) { return zbLib::GetLibraryDirectory(buffer, cb) != FALSE; }, name);
}

BRXRESULT InterfaceLoader::LoadFromRavelinkDirectory(const wchar_t* name)
{
    return LoadFromDirectory(GetRavelinkDirectory, name);
}

BRXRESULT InterfaceLoader::LoadFromInstallDirectory(const wchar_t* component, const wchar_t* name)
{
    if (component == nullptr)
        return BRX_E_INVALIDARG;
    return LoadFromDirectory([component](wchar_t* buffer, DWORD* cb)
                             { return zbLib::GetInstallDirectory(component, buffer, cb) != FALSE; },
                             name);
}

BRXRESULT InterfaceLoader::LoadBrxNetiModule(REFCLSID clsid, REFIID iid, void** ppv)
{
    DWORD cb = 0;
    if (BrxNetDrvHelper(kBrxNetiModule, nullptr, &cb) != ERROR_MORE_DATA)
        return BRX_E_FAIL;
    std::vector<wchar_t> path;
    try
    {
        path.assign(cb / sizeof(wchar_t) + 1, L'\0');
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
    // A failed second query leaves the path empty, and loading it fails.
    if (BrxNetDrvHelper(kBrxNetiModule, path.data(), &cb) != ERROR_SUCCESS)
        path.assign(1, L'\0');
    const BRXRESULT r = Load(path.data());
    if (BRX_FAILED(r))
        return r;
    return CreateObject(clsid, iid, ppv);
}

DWORD InterfaceLoader::ModuleObjectCount() const
{
    return m_getObjectCount != nullptr ? m_getObjectCount() : 0;
}
} // namespace rv::core
