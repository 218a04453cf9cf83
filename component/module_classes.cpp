// The one place that knows every class the module hands out. Each class's row is filled
// once the class exists; until then its identifier is one the module does not serve.
#include "component/module_classes.h"

#include "config/configuration_manager.h"
#include "core/class_factory.h"
#include "cred/credential_manager.h"
#include "discover/gatekeeper.h"
#include "discover/initial_setup_task.h"
#include "discover/network_discovery.h"
#include "discover/srp_impl.h"
#include "discover/trust_store.h"
#include "ql/communication_manager.h"
#include "qlmod/class_ids.h"

namespace rv::core
{
namespace
{
constexpr ClassRow kClassTable[] = {
    {qlmod::CLSID_NetworkDiscovery,
     &rv::CreateClassFactory<rv::CMultiInstanceFactory<rv::discover::CNetworkDiscovery>>},
    {qlmod::CLSID_CommunicationManager,
     &rv::CreateClassFactory<rv::CMultiInstanceFactory<rv::ql::CCommunicationManager>>},
    {qlmod::CLSID_CredentialManager,
     &rv::CreateClassFactory<rv::CSingletonFactory<rv::ql::cred::CCredentialManager>>},
    {qlmod::CLSID_ConfigurationManager,
     &rv::CreateClassFactory<rv::CSingletonFactory<rv::ql::CConfigurationManager>>},
    {qlmod::CLSID_TrustStore, &rv::CreateClassFactory<rv::CSingletonFactory<rv::ql::CTrustStore>>},
    {qlmod::CLSID_InitialSetupTask,
     &rv::CreateClassFactory<rv::CSingletonFactory<rv::discover::CInitialSetupTask>>},
    {qlmod::CLSID_SRP, &rv::CreateClassFactory<rv::CMultiInstanceFactory<rv::discover::CSRPImpl>>},
    {qlmod::CLSID_AdapterDiscovery,
     &rv::CreateClassFactory<rv::CMultiInstanceFactory<rv::discover::CNetworkDiscovery>>},
    {qlmod::CLSID_Gatekeeper, &rv::CreateClassFactory<rv::CMultiInstanceFactory<rv::discover::CGatekeeper>>},
};
} // namespace

std::span<const ClassRow> ModuleClassTable()
{
    return kClassTable;
}
} // namespace rv::core
