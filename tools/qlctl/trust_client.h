// The component's trust-store facade, from libqlmod.so beside the library, loaded through a
// loader that checks the module first.
#pragma once

#include "core/trusted_interface_loader.h"
#include "qlmod/smart_ptr.h"
#include "qlmod/trust_store.h"

namespace qlctl
{
class CTrustClient
{
public:
    // Loads the component and takes its facade; says why on stderr when it cannot.
    BRXRESULT Open();
    rv::ql::ITrustStore* operator->() const { return m_trustStore.Get(); }

private:
    rv::core::TrustedInterfaceLoader m_loader;
    // Declared after the loader, so that it goes first.
    rv::SmartPtr<rv::ql::ITrustStore> m_trustStore;
};
} // namespace qlctl
