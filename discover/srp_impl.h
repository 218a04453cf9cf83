// One SRP-6a exchange of the pairing protocol, in the server role (the machine that answers an
// Advertise) or the client role (the machine that answers a Challenge).
//
//   server: Initialize(1, ...), Calculate_B -> salt, B;  Calculate_M2(A, M1) -> M2
//   client: Initialize(2, ...), Calculate_A(salt) -> A;  Calculate_M1(B) -> M1;  Verify(M2)
//
// Every value computed or received is kept in the attributes collection (keys in qlmod/srp.h). A
// session key enters it only once the peer's proof has verified: the server's with M2, the
// client's when Verify succeeds. All instances share one lock, since they share the library's
// reference count.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "core/secure_string.h"
#include "platform/srp/secret_bytes.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_server.h"
#include "qlmod/smart_ptr.h"
#include "qlmod/srp.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <variant>

namespace rv::discover
{
class CSRPImpl : public CObjectImpl<CObjectBase, ISRP>
{
public:
    CSRPImpl();
    ~CSRPImpl() override;

    HRESULT Initialize(DWORD mode, DWORD saltSize, const wchar_t* username, const wchar_t* password,
                       DWORD paramIndex) override;
    bool IsInitialized() override;
    HRESULT GetAttributes(zbLib::KVC** ppAttributes) override;
    HRESULT GetState(DWORD* pState) override;
    HRESULT GetMode(DWORD* pMode) override;
    HRESULT Calculate_A(zbLib::IMemory* pSalt, zbLib::IMemory** ppA) override;
    HRESULT Calculate_M1(zbLib::IMemory* pB, zbLib::IMemory** ppM1) override;
    HRESULT Verify(zbLib::IMemory* pM2, bool* pOK) override;
    HRESULT Calculate_B(zbLib::IMemory** ppSalt, zbLib::IMemory** ppB) override;
    HRESULT Calculate_M2(zbLib::IMemory* pA, zbLib::IMemory* pM1, zbLib::IMemory** ppM2) override;

    // Objects that hold a reference on the SRP library right now.
    static int32_t LibraryRefCount();

    // Tests only: the secret exponent (a or b, big-endian) that the next public value uses
    // instead of a random one. Cleared by Initialize.
    HRESULT SetSecretForTesting(std::span<const uint8_t> secret);

private:
    using Exchange = std::variant<std::monostate, srp::CSrpServer, srp::CSrpClient>;

    HRESULT SRPInitialize();
    HRESULT SRPUnInitialize();
    HRESULT InitSRPConfig(DWORD paramIndex);
    HRESULT InitSRP(zbLib::IMemory* pSalt);
    HRESULT GenerateSalt(DWORD size, zbLib::IMemory** ppSalt);
    HRESULT CreateExchange();
    // Back to the state before any Initialize (the library reference stays).
    void ResetExchange();
    // Stores a copy of bytes under key and, when ppOut is set, hands the same object out.
    HRESULT KeepValue(DWORD key, std::span<const uint8_t> bytes, zbLib::IMemory** ppOut);

    static int32_t s_SRPLibraryRefCount;

    CLiveObjectCounter<CSRPImpl> m_liveCounter;
    Exchange m_SRP;
    DWORD m_dwMode = kSrpModeNone;
    std::atomic<bool> m_bInitialized{false}; // read without the lock by IsInitialized
    bool m_bLibraryRef = false;
    DWORD m_dwState = kSrpStateInitialized;
    DWORD m_dwSaltSize = 0;
    SmartPtr<zbLib::KVC> m_pAttributes;
    SmartPtr<zbLib::IMemory> m_pSalt;
    CSecureStringA m_username;
    CSecureStringA m_password;
    DWORD m_dwParamIndex = 0;
    srp::SrpGroup m_group;
    srp::SecretBytes m_testSecret;
};
} // namespace rv::discover
