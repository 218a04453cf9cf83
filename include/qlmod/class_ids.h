// The class identifiers that GetFactory serves. Each class's own interface identifier
// equals its class identifier.
#pragma once

#include "qlmod/guid.h"

namespace qlmod
{
// Hosts compile these values in as well as the module, so an identifier once in use must stay as
// it is, and a new class needs a fresh GUID.
constexpr GUID CLSID_NetworkDiscovery = win::MakeGuid("36A41398-3473-4340-B87D-223794839F6E");
// ICommunicationManager uses this constant as its IID, so a change here alters the interface
// identifier too.
constexpr GUID CLSID_CommunicationManager = win::MakeGuid("DF1FCC12-A6E3-4B8F-80D1-28A63AFC5F9F");
constexpr GUID CLSID_CredentialManager = win::MakeGuid("19C65D06-9E40-4461-9DA9-66962DFC6B11");
constexpr GUID CLSID_ConfigurationManager = win::MakeGuid("75006A7B-9F3F-4862-8CF4-307201554357");
constexpr GUID CLSID_TrustStore = win::MakeGuid("3601F787-5E12-439A-A183-9875BFDFEB1A");
constexpr GUID CLSID_InitialSetupTask = win::MakeGuid("4F18D5B4-F4B6-4C00-BAF9-5C533EC5D224");
constexpr GUID CLSID_SRP = win::MakeGuid("E94923E1-6B11-4148-B12B-4C81AC55E908");
constexpr GUID CLSID_AdapterDiscovery = win::MakeGuid("889E34D5-24F8-4886-906E-39FF2172796A");
constexpr GUID CLSID_Gatekeeper = win::MakeGuid("1D5951F8-5C0C-4789-B690-D4EA235BA6D8");
} // namespace qlmod
