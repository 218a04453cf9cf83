#include "discover/srp_impl.h"

#include "core/module_statics.h"
#include "core/secure_memory_helper.h"
#include "core/trace.h"
#include "cred/toolkit_library.h"
#include "platform/srp/srp_group_cache.h"
#include "platform/srp/srp_math.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/text_convert.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string>
#include <type_traits>
#include <vector>

namespace rv::discover
{
int32_t CSRPImpl::s_SRPLibraryRefCount = 0;

namespace
{
// The exchanges draw their secrets from the component's own library context, so that context
// and its private random generator have to be there before the first one.
bool InitSrpLibrary()
{
    OSSL_LIB_CTX* library = rsabsafe_lib::ToolkitLibraryContext();
    return library != nullptr && RAND_get0_private(library) != nullptr;
}

// The library's only process-wide state is the table of group numbers.
bool FinalizeSrpLibrary()
{
    srp::ReleaseSharedGroupNumbers();
    return true;
}

std::span<const uint8_t> BytesOf(zbLib::IMemory* memory)
{
    return {memory->GetData(), memory->GetSize()};
}

// A step's failure in the library as the object reports it: a refused peer value or proof is
// an authentication failure, whatever else went wrong is the step's own failure code.
HRESULT StepFailure(srp::SrpResult result, HRESULT otherwise)
{
    switch (result)
    {
    case srp::SrpResult::Ok:
        return S_OK;
    case srp::SrpResult::BadValue:
    case srp::SrpResult::ProofFailed:
        return HRESULT_SRP_AUTH_FAILED;
    case srp::SrpResult::OutOfMemory:
        return E_OUTOFMEMORY;
    default:
        return otherwise;
    }
}

// Wide text as UTF-8 in a wiping string; the intermediate copy is wiped as well.
HRESULT ToSecureNarrow(const wchar_t* text, CSecureStringA& out)
{
    try
    {
        std::string converted;
        const bool valid = zbLib::WideToNarrow(text, converted) != FALSE;
        const bool kept = valid && out.Assign(converted);
        rv::utils::WipeInPlace(converted);
        if (!valid)
            return E_INVALIDARG;
        return kept ? S_OK : E_OUTOFMEMORY;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// A session key on its way into the attributes; wiped whatever happens to it.
struct CKeyBytes
{
    std::vector<uint8_t> bytes;
    ~CKeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
} // namespace

CSRPImpl::CSRPImpl() = default;

CSRPImpl::~CSRPImpl()
{
    zbLib::CScopedLock lock(core::SrpLock());
    SRPUnInitialize();
    ResetExchange();
}

int32_t CSRPImpl::LibraryRefCount()
{
    zbLib::CScopedLock lock(core::SrpLock());
    return s_SRPLibraryRefCount;
}

HRESULT CSRPImpl::SetSecretForTesting(std::span<const uint8_t> secret)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || secret.empty())
        return E_FAIL;
    try
    {
        srp::SecretBytes copy(secret.begin(), secret.end());
        m_testSecret.swap(copy);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSRPImpl::Initialize(DWORD mode, DWORD saltSize, const wchar_t* username, const wchar_t* password,
                             DWORD paramIndex)
{
    zbLib::CScopedLock lock(core::SrpLock());
    // Whatever fails below leaves no part of an earlier exchange behind.
    ResetExchange();

    HRESULT hr = SRPInitialize();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init SRP library: 0x%08X", hr);
        return hr;
    }
    hr = InitSRPConfig(paramIndex);
    if (FAILED(hr))
        return hr;

    m_dwState = kSrpStateInitialized;
    m_dwMode = mode == kSrpModeClient ? kSrpModeClient : kSrpModeServer;
    m_dwSaltSize = saltSize;

    hr =
        password == nullptr ? E_INVALIDARG : ToSecureNarrow(username != nullptr ? username : L"", m_username);
    if (SUCCEEDED(hr))
        hr = ToSecureNarrow(password, m_password);
    if (FAILED(hr))
    {
        TraceError(L"Failed to set username/password");
        ResetExchange();
        return hr;
    }

    hr = CreateExchange();
    if (FAILED(hr))
    {
        if (m_dwMode == kSrpModeClient)
            TraceError(L"Failed to allocate memory for SRP client");
        else
            TraceError(L"Failed to allocate memory for SRP server");
        ResetExchange();
        return hr;
    }

    if (BRX_FAILED(zbLib::CreateKVC(m_pAttributes.GetAddressOf())) || !m_pAttributes)
    {
        TraceError(L"Failed to allocate KVC");
        ResetExchange();
        return E_OUTOFMEMORY;
    }

    m_bInitialized = true;
    return S_OK;
}

bool CSRPImpl::IsInitialized()
{
    return m_bInitialized;
}

HRESULT CSRPImpl::GetAttributes(zbLib::KVC** ppAttributes)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (ppAttributes == nullptr)
    {
        TraceError(L"ppAttributes is NULL");
        return E_INVALIDARG;
    }
    *ppAttributes = nullptr;
    if (!m_bInitialized)
    {
        TraceError(L"Not Initialized");
        return E_FAIL;
    }
    m_pAttributes->AddRef();
    *ppAttributes = m_pAttributes.Get();
    return S_OK;
}

HRESULT CSRPImpl::GetState(DWORD* pState)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (pState == nullptr)
    {
        TraceError(L"pState is NULL");
        return E_POINTER;
    }
    *pState = m_dwState;
    return S_OK;
}

HRESULT CSRPImpl::GetMode(DWORD* pMode)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (pMode == nullptr)
    {
        TraceError(L"pMode is NULL");
        return E_POINTER;
    }
    *pMode = m_dwMode;
    return S_OK;
}

HRESULT CSRPImpl::Calculate_B(zbLib::IMemory** ppSalt, zbLib::IMemory** ppB)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || m_dwMode != kSrpModeServer)
    {
        TraceError(L"m_bInitialized [%d] s_SRPLibraryRefCount: [%d] operating mode [%d]",
                   m_bInitialized ? 1 : 0, s_SRPLibraryRefCount, m_dwMode);
        return E_FAIL;
    }
    if (ppSalt == nullptr || ppB == nullptr)
    {
        TraceError(L"ppSalt: %p ppB: %p", ppSalt, ppB);
        return E_INVALIDARG;
    }
    *ppSalt = nullptr;
    *ppB = nullptr;
    if (m_dwState != kSrpStateInitialized)
    {
        TraceError(L"Incorrect current state [%d]", m_dwState);
        return HRESULT_SRP_WRONG_STATE;
    }

    HRESULT hr = InitSRP(nullptr);
    if (FAILED(hr))
    {
        TraceError(L"Failed to init SRP vars");
        return hr;
    }
    auto& server = std::get<srp::CSrpServer>(m_SRP);
    if (server.SetPassword(m_password.View()) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to set server pw");
        return E_FAIL;
    }
    m_password.Clear(); // the session holds it until v is derived
    if (!m_testSecret.empty())
    {
        server.SetSecretForTesting(m_testSecret);
        srp::Wipe(m_testSecret);
    }
    std::vector<uint8_t> publicB;
    if (server.ComputeB(publicB) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to generate B");
        return E_FAIL;
    }
    if (!m_pSalt)
    {
        TraceError(L"Salt was not generated");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> salt;
    SmartPtr<zbLib::IMemory> b;
    if (FAILED(KeepValue(kSrpAttrSalt, BytesOf(m_pSalt.Get()), salt.GetAddressOf())))
    {
        TraceError(L"Failed to copy salt data");
        return E_OUTOFMEMORY;
    }
    if (FAILED(KeepValue(kSrpAttrB, publicB, b.GetAddressOf())))
    {
        TraceError(L"Failed to copy B data");
        return E_OUTOFMEMORY;
    }
    *ppSalt = salt.Detach();
    *ppB = b.Detach();
    m_dwState = kSrpStatePublicValue;
    return S_OK;
}

HRESULT CSRPImpl::Calculate_A(zbLib::IMemory* pSalt, zbLib::IMemory** ppA)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || m_dwMode != kSrpModeClient)
    {
        TraceError(L"m_bInitialized [%d] s_SRPLibraryRefCount: [%d] operating mode [%d]",
                   m_bInitialized ? 1 : 0, s_SRPLibraryRefCount, m_dwMode);
        return E_FAIL;
    }
    if (pSalt == nullptr || ppA == nullptr)
    {
        TraceError(L"pSalt: %p ppA: %p", pSalt, ppA);
        return E_INVALIDARG;
    }
    *ppA = nullptr;
    if (m_dwState != kSrpStateInitialized)
    {
        TraceError(L"Incorrect current state [%d]", m_dwState);
        return HRESULT_SRP_WRONG_STATE;
    }

    HRESULT hr = InitSRP(pSalt);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitSRP, pSalt: %p: %08X", pSalt, hr);
        return hr;
    }
    auto& client = std::get<srp::CSrpClient>(m_SRP);
    if (!m_testSecret.empty())
    {
        client.SetSecretForTesting(m_testSecret);
        srp::Wipe(m_testSecret);
    }
    std::vector<uint8_t> publicA;
    if (client.ComputeA(publicA) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to generate A");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> a;
    if (FAILED(KeepValue(kSrpAttrSalt, BytesOf(m_pSalt.Get()), nullptr)) ||
        FAILED(KeepValue(kSrpAttrA, publicA, a.GetAddressOf())))
    {
        TraceError(L"Failed to copy 'A' value");
        return E_OUTOFMEMORY;
    }
    *ppA = a.Detach();
    m_dwState = kSrpStatePublicValue;
    return S_OK;
}

HRESULT CSRPImpl::Calculate_M1(zbLib::IMemory* pB, zbLib::IMemory** ppM1)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || m_dwMode != kSrpModeClient)
    {
        TraceError(L"m_bInitialized [%d] s_SRPLibraryRefCount: [%d] operating mode [%d]",
                   m_bInitialized ? 1 : 0, s_SRPLibraryRefCount, m_dwMode);
        return E_FAIL;
    }
    if (pB == nullptr || ppM1 == nullptr)
    {
        TraceError(L"pB: %p ppM1: %p", pB, ppM1);
        return E_POINTER;
    }
    *ppM1 = nullptr;
    if (m_dwState != kSrpStatePublicValue)
    {
        TraceError(L"Incorrect current state [%d]", m_dwState);
        return HRESULT_SRP_WRONG_STATE;
    }

    auto& client = std::get<srp::CSrpClient>(m_SRP);
    if (client.SetPassword(m_password.View()) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to set client pw");
        return E_FAIL;
    }
    m_password.Clear();
    // K stays inside the session until the server's proof has verified (see Verify).
    std::vector<uint8_t> m1;
    const srp::SrpResult result = client.ComputeProof(BytesOf(pB), m1);
    if (result != srp::SrpResult::Ok)
    {
        if (result == srp::SrpResult::BadValue)
            TraceError(L"Failed to compute client session Key");
        else
            TraceError(L"Failed to compute M1");
        return StepFailure(result, E_FAIL);
    }
    SmartPtr<zbLib::IMemory> proof;
    if (FAILED(KeepValue(kSrpAttrB, BytesOf(pB), nullptr)) ||
        FAILED(KeepValue(kSrpAttrM1, m1, proof.GetAddressOf())))
    {
        TraceError(L"Failed to copy");
        return E_OUTOFMEMORY;
    }
    *ppM1 = proof.Detach();
    m_dwState = kSrpStateProof;
    return S_OK;
}

HRESULT CSRPImpl::Verify(zbLib::IMemory* pM2, bool* pOK)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || m_dwMode != kSrpModeClient)
    {
        TraceError(L"m_bInitialized [%d] s_SRPLibraryRefCount: [%d] operating mode [%d]",
                   m_bInitialized ? 1 : 0, s_SRPLibraryRefCount, m_dwMode);
        return E_FAIL;
    }
    if (pM2 == nullptr)
    {
        TraceError(L"pM2 is NULL");
        return E_INVALIDARG;
    }
    if (pOK == nullptr)
    {
        TraceError(L"pOK is NULL");
        return E_INVALIDARG;
    }
    *pOK = false;
    if (m_dwState != kSrpStateProof)
    {
        TraceError(L"Failed to Verify.  State: %d", m_dwState);
        return HRESULT_SRP_WRONG_STATE;
    }

    auto& client = std::get<srp::CSrpClient>(m_SRP);
    const bool verified = client.VerifyServerProof(BytesOf(pM2)) == srp::SrpResult::Ok;
    TraceInfo(L"Client %s to prove server M2.", verified ? "SUCCEEDED" : "FAILED");
    if (!verified)
        return S_OK;

    CKeyBytes key;
    if (client.GetKey(key.bytes) != srp::SrpResult::Ok ||
        FAILED(KeepValue(kSrpAttrM2, BytesOf(pM2), nullptr)) ||
        FAILED(KeepValue(kSrpAttrClientSessionKey, key.bytes, nullptr)))
    {
        TraceError(L"Failed to allocate/set memory");
        return E_OUTOFMEMORY;
    }
    *pOK = true;
    return S_OK;
}

HRESULT CSRPImpl::Calculate_M2(zbLib::IMemory* pA, zbLib::IMemory* pM1, zbLib::IMemory** ppM2)
{
    zbLib::CScopedLock lock(core::SrpLock());
    if (!m_bInitialized || m_dwMode != kSrpModeServer)
    {
        TraceError(L"m_bInitialized [%d] s_SRPLibraryRefCount: [%d] operating mode [%d]",
                   m_bInitialized ? 1 : 0, s_SRPLibraryRefCount, m_dwMode);
        return E_FAIL;
    }
    if (pA == nullptr || pM1 == nullptr || ppM2 == nullptr)
    {
        TraceError(L"pA: %p pM1: %p ppM2: %p", pA, pM1, ppM2);
        return E_INVALIDARG;
    }
    *ppM2 = nullptr;
    if (m_dwState != kSrpStatePublicValue)
    {
        TraceError(L"Incorrect current state [%d]", m_dwState);
        return HRESULT_SRP_WRONG_STATE;
    }

    auto& server = std::get<srp::CSrpServer>(m_SRP);
    std::vector<uint8_t> m2;
    const srp::SrpResult result = server.VerifyClientProof(BytesOf(pA), BytesOf(pM1), m2);
    switch (result)
    {
    case srp::SrpResult::Ok:
        TraceInfo(L"Server SUCCEEDED to prove client M1.");
        break;
    case srp::SrpResult::ProofFailed:
        TraceInfo(L"Server FAILED to prove client M1.");
        return HRESULT_SRP_AUTH_FAILED;
    case srp::SrpResult::BadValue:
        TraceError(L"Failed to compute server session Key");
        return HRESULT_SRP_AUTH_FAILED;
    default:
        TraceError(L"Failed to calculate M2");
        return StepFailure(result, E_FAIL);
    }

    CKeyBytes key;
    if (server.GetKey(key.bytes) != srp::SrpResult::Ok ||
        FAILED(KeepValue(kSrpAttrServerSessionKey, key.bytes, nullptr)))
    {
        TraceError(L"Failed to allocate/set memory");
        return E_OUTOFMEMORY;
    }
    SmartPtr<zbLib::IMemory> proof;
    if (FAILED(KeepValue(kSrpAttrA, BytesOf(pA), nullptr)) ||
        FAILED(KeepValue(kSrpAttrM1, BytesOf(pM1), nullptr)) ||
        FAILED(KeepValue(kSrpAttrM2, m2, proof.GetAddressOf())))
    {
        TraceError(L"Failed to allocate M2 return");
        return E_OUTOFMEMORY;
    }
    *ppM2 = proof.Detach();
    m_dwState = kSrpStateProof;
    return S_OK;
}

HRESULT CSRPImpl::SRPInitialize()
{
    if (m_bLibraryRef)
    {
        TraceWarning(L"Redundant call: this object has already initialized the SRP library");
        return S_OK;
    }
    ++s_SRPLibraryRefCount;
    if (s_SRPLibraryRefCount > 1)
    {
        TraceInfo(L"SRP lib already initialized: rc = %d", s_SRPLibraryRefCount);
        m_bLibraryRef = true;
        return S_OK;
    }
    if (!InitSrpLibrary())
    {
        TraceError(L"Failed to init SRP library");
        --s_SRPLibraryRefCount;
        TraceError(L"Failed to init SRP library: 0x%08X - refcount decremented to %d",
                   HRESULT_SRP_LIBRARY_FAILED, s_SRPLibraryRefCount);
        return HRESULT_SRP_LIBRARY_FAILED;
    }
    TraceInfo(L"SRP lib initialized successfully!");
    m_bLibraryRef = true;
    return S_OK;
}

HRESULT CSRPImpl::SRPUnInitialize()
{
    if (!m_bLibraryRef)
    {
        TraceWarning(L"SRP library not initialized for this object - not uninitializing");
        return HRESULT_SRP_NOT_INITIALIZED;
    }
    m_bLibraryRef = false;
    if (s_SRPLibraryRefCount == 0)
    {
        TraceError(L"Attempt to uninit SRP library: it was never initialized successfully");
        return HRESULT_SRP_NOT_INITIALIZED;
    }
    --s_SRPLibraryRefCount;
    if (s_SRPLibraryRefCount == 0)
    {
        if (!FinalizeSrpLibrary())
        {
            TraceError(L"Failed to finalize SRP library");
            return E_FAIL;
        }
    }
    else
    {
        TraceInfo(L"SRP library refcount now %d", s_SRPLibraryRefCount);
    }
    return S_OK;
}

HRESULT CSRPImpl::InitSRPConfig(DWORD paramIndex)
{
    TraceInfo(L"[SRP] : Using Index %d", paramIndex);
    m_dwParamIndex = paramIndex;
    const srp::SrpResult result = srp::GetGroup(paramIndex, m_group);
    if (result != srp::SrpResult::Ok)
    {
        TraceError(L"Unable to load parameter set for index %d", paramIndex);
        return result == srp::SrpResult::OutOfMemory ? E_OUTOFMEMORY : HRESULT_SRP_UNKNOWN_GROUP;
    }
    return S_OK;
}

HRESULT CSRPImpl::CreateExchange()
{
    // The session takes N and g of the group here; the salt follows in InitSRP.
    OSSL_LIB_CTX* library = rsabsafe_lib::ToolkitLibraryContext();
    if (library == nullptr)
        return E_OUTOFMEMORY;
    srp::SrpResult result = srp::SrpResult::Ok;
    if (m_dwMode == kSrpModeClient)
        result = m_SRP.emplace<srp::CSrpClient>().Init(m_dwParamIndex, library);
    else
        result = m_SRP.emplace<srp::CSrpServer>().Init(m_dwParamIndex, library);
    if (result != srp::SrpResult::Ok)
    {
        m_SRP.emplace<std::monostate>();
        return result == srp::SrpResult::UnknownGroup ? HRESULT_SRP_UNKNOWN_GROUP : E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSRPImpl::InitSRP(zbLib::IMemory* pSalt)
{
    if (std::holds_alternative<std::monostate>(m_SRP))
    {
        TraceError(L"m_SRP is NULL");
        return E_FAIL;
    }
    auto setUser = [this](auto& session)
    {
        if constexpr (std::is_same_v<std::decay_t<decltype(session)>, std::monostate>)
            return srp::SrpResult::BadState;
        else
            return session.SetUser(m_username.View());
    };
    if (std::visit(setUser, m_SRP) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to set SRP username");
        return E_FAIL;
    }

    if (pSalt != nullptr)
    {
        SmartPtr<zbLib::IMemory> copy;
        if (BRX_FAILED(zbLib::CreateMemory(pSalt->GetData(), pSalt->GetSize(), copy.GetAddressOf())) || !copy)
        {
            TraceError(L"Failed to copy salt");
            return E_OUTOFMEMORY;
        }
        m_pSalt = std::move(copy);
    }
    else
    {
        const HRESULT hr = GenerateSalt(m_dwSaltSize, m_pSalt.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to generate salt: %08X", hr);
            return hr;
        }
    }

    auto setSalt = [this](auto& session)
    {
        if constexpr (std::is_same_v<std::decay_t<decltype(session)>, std::monostate>)
            return srp::SrpResult::BadState;
        else
            return session.SetSalt(BytesOf(m_pSalt.Get()));
    };
    if (std::visit(setSalt, m_SRP) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to set SRP params");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CSRPImpl::GenerateSalt(DWORD size, zbLib::IMemory** ppSalt)
{
    if (ppSalt == nullptr)
    {
        TraceError(L"ppSalt is NULL");
        return E_INVALIDARG;
    }
    *ppSalt = nullptr;
    SmartPtr<zbLib::IMemory> salt;
    if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, salt.GetAddressOf())) || !salt)
    {
        TraceError(L"Failed to create salt data");
        return E_OUTOFMEMORY;
    }
    // A salt of no bytes would make every exchange with this password derive the same verifier.
    if (size == 0 || !salt->SetSize(size))
    {
        TraceError(L"Failed to allocate salt");
        return E_FAIL;
    }
    TraceInfo(L"Generating salt of size [%lu]", size);
    srp::SecretBytes random;
    if (srp::RandomBytes(rsabsafe_lib::ToolkitLibraryContext(), size, random) != srp::SrpResult::Ok)
    {
        TraceError(L"Failed to generate random salt");
        return E_FAIL;
    }
    std::memcpy(salt->GetData(), random.data(), size);
    *ppSalt = salt.Detach();
    return S_OK;
}

HRESULT CSRPImpl::KeepValue(DWORD key, std::span<const uint8_t> bytes, zbLib::IMemory** ppOut)
{
    SmartPtr<zbLib::IMemory> value;
    if (BRX_FAILED(
            zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), value.GetAddressOf())) ||
        !value || !m_pAttributes->SetObject(key, value.Get()))
        return E_OUTOFMEMORY;
    if (ppOut != nullptr)
        *ppOut = value.Detach();
    return S_OK;
}

void CSRPImpl::ResetExchange()
{
    m_bInitialized = false;
    m_SRP.emplace<std::monostate>();
    m_pAttributes.SmartPtrRelease();
    m_pSalt.SmartPtrRelease();
    m_username.Clear();
    m_password.Clear();
    srp::Wipe(m_testSecret);
    m_dwMode = kSrpModeNone;
    m_dwState = kSrpStateInitialized;
    m_dwSaltSize = 0;
}
} // namespace rv::discover
