// Objects of the sibling modules made through the module helper, from the modules'
// install directories.
#pragma once

#include "core/module_helper.h"
#include "qlmod/rvcore.h"

namespace rv::core
{
// Releases and clears what *out holds, then asks the helper for the object with the
// caller's flags and the two lowest bits set (keep loaded, verify trust).
BRXRESULT CreateModuleObject(const wchar_t* path, REFCLSID clsid, REFIID iid, DWORD flags,
                             zbLib::IModuleHelper* helper, IBrxBase** out);

// An IP-address object of BrxNeti.dll, from the "BrxNetDrv" install directory.
BRXRESULT CreateBrxNetiObject(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out);
// A network-address object of rvcore.dll, from the "Ravelink" install directory.
BRXRESULT CreateRvcoreObject(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out);

// The product's options object of rvcore.dll; the loader loads the module from the
// "Ravelink" install directory unless it holds one already. The object must be released
// before the loader goes.
BRXRESULT CreateQuillonOptionsObject(InterfaceLoader& loader, IOptions** out);
} // namespace rv::core

namespace rv::utils
{
// The network-driver services object of BrxNeti.dll (same directory as CreateBrxNetiObject).
BRXRESULT GetModuleFilePath(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out);
} // namespace rv::utils
