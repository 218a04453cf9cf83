// The trust verifier of zbVrTrst.dll: it tells whether a module file may be loaded.
#pragma once

#include "qlmod/object_model.h"

namespace zbVrTrst
{
// The interface version callers speak.
constexpr DWORD TRUST_VERSION_1 = 1;
// Verification policy: the file's owner and mode, and its directory's mode.
constexpr DWORD TRUST_POLICY_FILE = 3;

// Verdicts of Verify. Callers load a file only on TRUST_ACCEPTED.
constexpr DWORD TRUST_ACCEPTED = 1;
constexpr DWORD TRUST_UNVERIFIABLE = 2; // the file could not be examined
constexpr DWORD TRUST_REFUSED = 3;
} // namespace zbVrTrst

struct ITrustVerifier : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("17C9B88B-8B72-4F4E-AC70-DE0BDF8AC9FB");
    using Base = IBrxBase;

    virtual BRXRESULT Initialize(DWORD version) = 0; // slot 3
};

struct ITrustVerification : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("D8F30E00-8F44-44FE-986F-F9BCBDF19F6B");
    using Base = IBrxBase;

    // The version the verifier speaks of the one asked for: that same version when supported.
    virtual DWORD QueryVersion(DWORD requested) = 0; // slot 3
    // The Win32 error of the last verification that could not examine its file.
    virtual DWORD GetLastVerifyError() = 0;                      // slot 4
    virtual DWORD Verify(const wchar_t* path, DWORD policy) = 0; // slot 5
};

namespace zbVrTrst
{
constexpr GUID CLSID_TrustVerifier = ITrustVerifier::IID;
} // namespace zbVrTrst
