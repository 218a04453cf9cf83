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
// A proof that does not verify, or a peer value (A, B) that must be refused.
constexpr HRESULT HRESULT_SRP_AUTH_FAILED = MakeHresult(0x800704DC);
// A group index outside the table.
constexpr HRESULT HRESULT_SRP_UNKNOWN_GROUP = MakeHresult(0x80070585);
// A step called in the wrong state.
constexpr HRESULT HRESULT_SRP_WRONG_STATE = MakeHresult(0x80070308);
// The library could not be initialised.
constexpr HRESULT HRESULT_SRP_LIBRARY_FAILED = MakeHresult(0x8009001D);
// The library reference was returned without being held.
constexpr HRESULT HRESULT_SRP_NOT_INITIALIZED = MakeHresult(0x8007065A);

// The mode ISRP::Initialize takes (and GetMode gives).
enum SrpMode : DWORD
{
    kSrpModeServer = 1,
    kSrpModeClient = 2,
    kSrpModeNone = 255, // before Initialize
};

// What GetState gives.
enum SrpState : DWORD
{
    kSrpStateInitialized = 0,
    kSrpStatePublicValue = 1, // A or B computed
    kSrpStateProof = 2,       // M1 or M2 computed
};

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
