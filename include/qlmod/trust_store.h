// The trust-store facade: the one place where a machine becomes trusted (an entry in the
// authorization trust list and its MAC in the firewall allow rule) or stops being trusted.
#pragma once

#include "qlmod/class_ids.h"
#include "qlmod/object_model.h"
#include "qlmod/ivc.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "qlmod/result_codes.h"

namespace rv::ql
{
// Keys of the collection that describes one trusted machine (Get, and each item of GetAll).
enum TrustEntryKVC : DWORD
{
    eTrustEntry_MAC = 0,       // QWORD, first octet in bits 40-47
    eTrustEntry_CertHash = 1,  // memory object: digest of the machine's certificate
    eTrustEntry_MachineID = 2, // memory object: the machine identifier (16 bytes)
};

// What Reset clears.
enum TrustResetMask : DWORD
{
    eTrustReset_Stores = 1,     // the trust list and the TLS session cache
    eTrustReset_Gatekeeper = 2, // the firewall rules (the block rule is made again)
};

// The interface identifier is the class identifier.
struct ITrustStore : IBrxBase
{
    static constexpr GUID IID = qlmod::CLSID_TrustStore;
    using Base = IBrxBase;

    virtual HRESULT Add(QWORD mac, zbLib::IMemory* pCertHash, zbLib::IMemory* pMachineID,
                        DWORD port) = 0;                      // slot 3
    virtual HRESULT Remove(QWORD mac) = 0;                    // slot 4
    virtual HRESULT UpdatePort(DWORD port) = 0;               // slot 5
    virtual HRESULT Reset(DWORD port, DWORD mask) = 0;        // slot 6
    virtual HRESULT Get(QWORD mac, zbLib::KVC** ppEntry) = 0; // slot 7
    virtual HRESULT GetAll(zbLib::IVC** ppEntries) = 0;       // slot 8
};
} // namespace rv::ql
