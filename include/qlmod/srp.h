// The SRP-6a pairing object as the packets see it: every value goes in and out as a memory
// object holding its bytes (numbers big-endian). Out values carry one reference for the caller.
#pragma once

#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "qlmod/result_codes.h"

struct ISRP : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E94923E1-6B11-4148-B12B-4C81AC55E908");
    using Base = IBrxBase;

    virtual HRESULT Initialize(DWORD mode, DWORD saltSize, const wchar_t* username, const wchar_t* password,
                               DWORD paramIndex) = 0;                               // slot 3
    virtual bool IsInitialized() = 0;                                               // slot 4
    virtual HRESULT GetAttributes(zbLib::KVC** ppAttributes) = 0;                   // slot 5
    virtual HRESULT GetState(DWORD* pState) = 0;                                    // slot 6
    virtual HRESULT GetMode(DWORD* pMode) = 0;                                      // slot 7
    virtual HRESULT Calculate_A(zbLib::IMemory* pSalt, zbLib::IMemory** ppA) = 0;   // slot 8
    virtual HRESULT Calculate_M1(zbLib::IMemory* pB, zbLib::IMemory** ppM1) = 0;    // slot 9
    virtual HRESULT Verify(zbLib::IMemory* pM2, bool* pOK) = 0;                     // slot 10
    virtual HRESULT Calculate_B(zbLib::IMemory** ppSalt, zbLib::IMemory** ppB) = 0; // slot 11
    virtual HRESULT Calculate_M2(zbLib::IMemory* pA, zbLib::IMemory* pM1,
                                 zbLib::IMemory** ppM2) = 0; // slot 12
};

namespace rv::discover
{
// Keys of the SRP object's attribute collection.
enum SrpAttribute : DWORD
{
    kSrpAttrSalt = 3,
    kSrpAttrA = 6,
    kSrpAttrB = 8,
    kSrpAttrM1 = 10,
    kSrpAttrM2 = 11,
    kSrpAttrServerSessionKey = 12,
    kSrpAttrClientSessionKey = 13,
};
} // namespace rv::discover
