// Loads the firewall helper FwAssist.dll from the "Firewall" install directory and makes its
// firewall object. The module is verified like every other sibling module before it is
// loaded. Objects of the module must be released before the loader goes.
#pragma once

#include "core/trusted_interface_loader.h"
#include "qlmod/fwassist.h"

namespace rv::discover
{
class FwAssistLoader : public rv::core::TrustedInterfaceLoader
{
public:
    // The module file of the name from the firewall's directory.
    BRXRESULT Load(const wchar_t* moduleFileName);
    // Loads FwAssist.dll unless it is loaded, then makes a new firewall object.
    BRXRESULT CreateFwAssist(IFwAssist** ppFwAssist);
};
} // namespace rv::discover
