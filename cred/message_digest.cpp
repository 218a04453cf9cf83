#include "cred/message_digest.h"

#include "core/trace.h"
#include "cred/crypto_lib.h"
#include "cred/toolkit_library.h"
#include "qlmod/smart_ptr.h"

#include <memory>

namespace rv::ql::utilities
{
namespace
{
const char* DigestName(DigestAlgorithmType type)
{
    switch (type)
    {
    case eDigest_MD5:
        return "MD5";
    case eDigest_SHA1:
        return "SHA1";
    case eDigest_SHA256:
        return "SHA256";
    }
    return nullptr;
}
} // namespace

DWORD CMessageDigest::GetDigestLength(DigestAlgorithmType type)
{
    switch (type)
    {
    case eDigest_MD5:
        return 16;
    case eDigest_SHA1:
        return 20;
    case eDigest_SHA256:
        return 32;
    }
    return 0;
}

bool CMessageDigest::GetDigest(DigestAlgorithmType type, zbLib::IMemory* data, zbLib::IMemory** out)
{
    if (data == nullptr)
    {
        TraceError(L"pData == NULL");
        return false;
    }
    if (out == nullptr || data->GetData() == nullptr || data->GetSize() == 0)
    {
        TraceError(L"Invalid parameters passed");
        return false;
    }
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
    rsabsafe_lib::crypto_lib::CBAlgorithm algorithm;
    if (!algorithm.Initialize())
    {
        TraceError(L"Failed to create the digest algorithm object");
        return false;
    }
    const char* name = DigestName(type);
    const DWORD length = GetDigestLength(type);
    if (name == nullptr || length == 0)
    {
        TraceError(L"Invalid length for the digest data");
        return false;
    }
    SmartPtr<zbLib::IMemory> digest;
    if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, digest.GetAddressOf())))
    {
        TraceError(L"Failed to create memory object for the digest data");
        return false;
    }
    if (!digest->SetSize(length))
    {
        TraceError(L"Failed to allocate memory for the digest needed");
        return false;
    }
    const EVP_MD* md = rsabsafe_lib::ToolkitDigest(name);
    if (md == nullptr || static_cast<DWORD>(EVP_MD_get_size(md)) != length)
    {
        TraceError(L"B_SetAlgorithmInfo == %ld", rsabsafe_lib::TakeToolkitError());
        return false;
    }
    EVP_MD_CTX* context = algorithm.WrapperGetHandle();
    if (EVP_DigestInit_ex2(context, md, nullptr) != 1)
    {
        TraceError(L"B_DigestInit == %ld", rsabsafe_lib::TakeToolkitError());
        return false;
    }
    if (EVP_DigestUpdate(context, data->GetData(), data->GetSize()) != 1)
    {
        TraceError(L"B_DigestUpdate == %ld", rsabsafe_lib::TakeToolkitError());
        return false;
    }
    unsigned int produced = 0;
    if (EVP_DigestFinal_ex(context, digest->GetData(), &produced) != 1 || produced != length)
    {
        TraceError(L"B_DigestFinal == %ld", rsabsafe_lib::TakeToolkitError());
        return false;
    }
    *out = digest.Detach();
    return true;
}
} // namespace rv::ql::utilities
