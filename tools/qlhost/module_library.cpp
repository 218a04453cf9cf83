#include "module_library.h"

#include <dlfcn.h>

namespace qlhost
{
CModuleLibrary::~CModuleLibrary()
{
    if (m_handle != nullptr && ObjectCount() == 0)
        dlclose(m_handle);
}

bool CModuleLibrary::Load(const std::string& path, std::string& error)
{
    // A path with no slash would make dlopen search the library path instead.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    auto getFactory = reinterpret_cast<GetFactoryFn>(dlsym(handle, "GetFactory"));
    auto getObjectCount = reinterpret_cast<GetObjectCountFn>(dlsym(handle, "GetObjectCount"));
    if (getFactory == nullptr || getObjectCount == nullptr)
    {
        dlclose(handle);
        error = path + " is not a module of the object model (GetFactory or GetObjectCount missing)";
        return false;
    }
    m_handle = handle;
    m_getFactory = getFactory;
    m_getObjectCount = getObjectCount;
    m_path = path;
    return true;
}

BRXRESULT CModuleLibrary::CreateObject(REFCLSID clsid, REFIID iid, void** ppv) const
{
    if (ppv == nullptr || m_getFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppv = nullptr;
    IBrxFactory* factory = nullptr;
    BRXRESULT r = m_getFactory(clsid, reinterpret_cast<void**>(&factory));
    if (BRX_SUCCEEDED(r) && factory == nullptr)
        r = BRX_E_FAIL;
    if (BRX_SUCCEEDED(r))
        r = factory->CreateInstance(iid, ppv);
    if (factory != nullptr)
        factory->Release();
    if (BRX_FAILED(r))
        *ppv = nullptr;
    return r;
}

DWORD CModuleLibrary::ObjectCount() const
{
    return m_getObjectCount != nullptr ? m_getObjectCount() : 0;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}
} // namespace qlhost
