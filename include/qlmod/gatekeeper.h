// The firewall gatekeeper: the block rule that closes the component's port to everybody and
// the allow rule, in front of it, that opens the port to the MAC addresses of paired machines.
#pragma once

#include "qlmod/class_ids.h"
#include "qlmod/object_model.h"
#include "qlmod/result_codes.h"

struct IFwAssist;

namespace rv::discover
{
// The interface identifier is the class identifier.
struct IGatekeeper : IBrxBase
{
    static constexpr GUID IID = qlmod::CLSID_Gatekeeper;
    using Base = IBrxBase;

    // Replaces the firewall object (NULL: the next call creates one). Always S_OK.
    virtual HRESULT SetFwAssist(IFwAssist* pFwAssist) = 0; // slot 3
    // MACs are 64-bit values, first octet in bits 40-47.
    virtual HRESULT AddEntry(QWORD mac, DWORD port) = 0; // slot 4
    virtual HRESULT RemoveEntry(QWORD mac) = 0;          // slot 5
    virtual HRESULT UpdatePort(DWORD port) = 0;          // slot 6
    // Removes both rules and creates the block rule on the port.
    virtual HRESULT Reset(DWORD port) = 0; // slot 7
    // True when the block rule exists.
    virtual HRESULT IsSetup(bool* pbSetup) = 0; // slot 8
};
} // namespace rv::discover
