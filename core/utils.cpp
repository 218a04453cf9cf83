#include "core/utils.h"

#include "core/trace.h"
#include "platform/zblib/string_object.h"

#include <utility>

namespace rv::utils
{
HRESULT SetPointer(IBrxBase* pSrc, IBrxBase** ppDst)
{
    if (pSrc == nullptr)
    {
        TraceError(L"pSrc == NULL");
        return E_POINTER;
    }
    if (ppDst == nullptr)
    {
        TraceError(L"ppDst == NULL");
        return E_POINTER;
    }
    pSrc->AddRef();
    IBrxBase* old = std::exchange(*ppDst, pSrc);
    if (old != nullptr)
        old->Release();
    return S_OK;
}

void ReverseBytes(BYTE* buffer, int length)
{
    if (buffer == nullptr || length < 2)
        return;
    for (int i = 0, j = length - 1; i < j; ++i, --j)
        std::swap(buffer[i], buffer[j]);
}

HRESULT ConvertIPType(DWORD in, DWORD* out)
{
    static constexpr struct
    {
        DWORD in;
        DWORD out;
    } kTable[] = {{1, 2}, {2, 3}};
    for (const auto& row : kTable)
    {
        if (row.in == in)
        {
            if (out == nullptr)
                return E_POINTER;
            *out = row.out;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT FillErrorInfo(DWORD result, DWORD detail, const wchar_t* text1, const wchar_t* text2, bool flag,
                      DWORD kind, zbLib::KVC** ppErrorInfo)
{
    if (ppErrorInfo == nullptr)
    {
        TraceError(L"ppErrorInfo: %p", ppErrorInfo);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IString> string1;
    SmartPtr<zbLib::IString> string2;
    SmartPtr<zbLib::KVC> info;
    zbLib::CreateString(text1, string1.GetAddressOf());
    zbLib::CreateString(text2, string2.GetAddressOf());
    zbLib::CreateKVC(info.GetAddressOf());
    if (!string1 || !string2 || !info)
    {
        TraceError(L"Failed to alloc KVC");
        return E_OUTOFMEMORY;
    }
    const bool ok = info->SetDWORD(kErrorInfoResult, result) && info->SetDWORD(kErrorInfoDetail, detail) &&
                    info->SetObject(kErrorInfoText1, string1.Get()) &&
                    info->SetObject(kErrorInfoText2, string2.Get()) && info->SetBool(kErrorInfoFlag, flag) &&
                    info->SetDWORD(kErrorInfoKind, kind);
    if (!ok)
    {
        TraceError(L"Failed to create ErrorInfo");
        return E_OUTOFMEMORY;
    }
    *ppErrorInfo = info.Detach();
    return S_OK;
}
} // namespace rv::utils
