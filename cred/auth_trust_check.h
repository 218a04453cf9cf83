// For a caller that holds authenticated connections: whether each peer is still trusted, as
// the trust list is stored now. A caller that checked its peers at one version of the list
// asks only for the version on each later pass, and checks the peers again once it changed;
// while nothing was committed to the store that costs one look at the store's change stamp.
//
// Answered by the trust store (CAuthTrustStore); query the IAuthTrustStore for it.
#pragma once

#include "qlmod/memory.h"
#include "qlmod/object_model.h"

namespace rv::ql::cred
{
struct IAuthTrustCheck : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("580FDCC4-9E2E-46D7-A846-4A0D2BFFAE04");
    using Base = IBrxBase;

    // The version of the trust list as stored now: it changes whenever the list may have
    // changed. A list that cannot be read gives the failure.
    virtual HRESULT GetListVersion(QWORD* version) = 0; // slot 3
    // S_OK while the machine ID and the certificate hash form one entry of the trust list as
    // stored now, S_FALSE when they do not (any more); *version is the version the answer
    // holds for. A list that cannot be read gives the failure: no peer counts as trusted then.
    virtual HRESULT IsStillTrusted(zbLib::IMemory* id, zbLib::IMemory* certHash,
                                   QWORD* version) = 0; // slot 4
};
} // namespace rv::ql::cred
