// Loads one module of the object model by path and creates objects through its class
// factory. The module stays loaded until Unload or the loader's end.
#pragma once

#include "qlmod/object_model.h"

namespace rv::core
{
class InterfaceLoader
{
public:
    InterfaceLoader() = default;
    virtual ~InterfaceLoader();
    InterfaceLoader(const InterfaceLoader&) = delete;
    InterfaceLoader& operator=(const InterfaceLoader&) = delete;

    // Accepts every file here; a derived loader decides what it trusts.
    virtual BRXRESULT ValidateModule(const wchar_t* path);

    // A loaded loader keeps its module and succeeds at once, whatever the path.
    BRXRESULT Load(const wchar_t* path);
    void Unload();
    // Empties the loader but leaves the module loaded for good: for a module whose objects
    // may outlive the loader.
    void Abandon();
    // Creates an object through the module's factory, which is released again at once.
    BRXRESULT CreateObject(REFCLSID clsid, REFIID iid, void** ppv);
    // Loads the named file from the library's own directory.
    BRXRESULT LoadFromCommonDirectory(const wchar_t* name);
    // Loads the named file from the "Ravelink" install directory.
    BRXRESULT LoadFromRavelinkDirectory(const wchar_t* name);
    // Loads the named file from a component's install directory (zbLib::InstallDirectory).
    BRXRESULT LoadFromInstallDirectory(const wchar_t* component, const wchar_t* name);
    // Loads BrxNeti.dll from where BrxNetDrvHelper finds it and creates an object in it.
    BRXRESULT LoadBrxNetiModule(REFCLSID clsid, REFIID iid, void** ppv);

    bool IsLoaded() const { return m_getFactory != nullptr && m_getObjectCount != nullptr; }
    HMODULE ModuleHandle() const { return m_module; }
    // The module's live objects; 0 when nothing is loaded.
    DWORD ModuleObjectCount() const;

private:
    // The directory is copied into a buffer under the copy-with-size rule.
    template <class DirectoryFn> BRXRESULT LoadFromDirectory(DirectoryFn directory, const wchar_t* name);

    void* m_dlHandle = nullptr;
    HMODULE m_module = nullptr;
    GetFactoryFn m_getFactory = nullptr;
    GetObjectCountFn m_getObjectCount = nullptr;
};
} // namespace rv::core
