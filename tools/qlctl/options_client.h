// The options object of rvcore.dll, through a loader that checks the module first.
#pragma once

#include "core/trusted_interface_loader.h"
#include "qlmod/rvcore.h"
#include "qlmod/smart_ptr.h"

namespace qlctl
{
class COptionsClient
{
public:
    // Loads the module and makes the object; says why on stderr when it cannot.
    BRXRESULT Open();
    IOptions* operator->() const { return m_options.Get(); }

    // The component's port: the option, or 31077 when none is set.
    BRXRESULT ComponentPort(DWORD& port);

private:
    rv::core::TrustedInterfaceLoader m_loader;
    // Declared after the loader, so that it goes first.
    rv::SmartPtr<IOptions> m_options;
};
} // namespace qlctl
