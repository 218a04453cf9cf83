// The initial setup: the stored configurations, the machine credential and the firewall block
// rule, each created when it is missing.
#pragma once

#include "qlmod/class_ids.h"
#include "qlmod/object_model.h"
#include "qlmod/result_codes.h"

namespace rv::discover
{
// The port the setup gives the firewall rules when the product options hold none.
constexpr DWORD kDefaultComponentPort = 31077;
// The detail code of a failed setup, reported through IDiscoveryCallback::OnError.
constexpr HRESULT HRESULT_SETUP_FAILED = HRESULT_FROM_WIN32(575); // 0x8007023F

// The interface identifier is the class identifier.
struct IInitialSetupTask : IBrxBase
{
    static constexpr GUID IID = qlmod::CLSID_InitialSetupTask;
    using Base = IBrxBase;

    // Runs the setup on the caller's thread.
    virtual HRESULT Run() = 0; // slot 3
};
} // namespace rv::discover
