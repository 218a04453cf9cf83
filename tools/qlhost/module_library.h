// A module of the object model loaded by path, and objects made through its GetFactory: what
// a host needs to use the component and the sibling modules beside it.
#pragma once

#include "qlmod/object_model.h"

#include <string>

namespace qlhost
{
class CModuleLibrary
{
public:
    CModuleLibrary() = default;
    // Unloads the module once none of its objects is alive; otherwise leaves it loaded.
    ~CModuleLibrary();
    CModuleLibrary(const CModuleLibrary&) = delete;
    CModuleLibrary& operator=(const CModuleLibrary&) = delete;

    // False with a message for the user when the file cannot be loaded or lacks the exports.
    bool Load(const std::string& path, std::string& error);
    // The class's factory asked for the interface; *ppv holds one reference on success.
    BRXRESULT CreateObject(REFCLSID clsid, REFIID iid, void** ppv) const;
    // The module's live objects; 0 when nothing is loaded.
    DWORD ObjectCount() const;
    const std::string& Path() const { return m_path; }

private:
    void* m_handle = nullptr;
    GetFactoryFn m_getFactory = nullptr;
    GetObjectCountFn m_getObjectCount = nullptr;
    std::string m_path;
};

// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);
} // namespace qlhost
