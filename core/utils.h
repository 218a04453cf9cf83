// Small shared helpers: pointer hand-over, byte reversal, the address-type conversion and
// the error-information collection handed to host callbacks.
#pragma once

#include "platform/win/win_errors.h"
#include "qlmod/error_info.h"
#include "qlmod/kvc.h"
#include "qlmod/smart_ptr.h"

#include <type_traits>

namespace rv::utils
{
// Stores pSrc in *ppDst with a reference of its own, then releases what *ppDst held (so a
// source that *ppDst already holds survives). NULL source or destination: E_POINTER.
HRESULT SetPointer(IBrxBase* pSrc, IBrxBase** ppDst);

template <class T> HRESULT SetPointer(T* pSrc, T** ppDst)
{
    static_assert(std::is_base_of_v<IBrxBase, T>);
    if (ppDst == nullptr)
        return SetPointer(static_cast<IBrxBase*>(pSrc), nullptr);
    IBrxBase* dst = *ppDst;
    const HRESULT hr = SetPointer(static_cast<IBrxBase*>(pSrc), &dst);
    if (SUCCEEDED(hr))
        *ppDst = static_cast<T*>(dst);
    return hr;
}

// The same from a smart pointer; the copy's reference goes when the call ends.
template <class T> HRESULT SetPointer(SmartPtr<T> src, T** ppDst)
{
    return SetPointer<T>(src.Get(), ppDst);
}

// Swaps the bytes end for end; a length of 0 or 1 (or less) changes nothing.
void ReverseBytes(BYTE* buffer, int length);

// The network-driver address type (1 IPv4, 2 IPv6) as the address-family code of the
// connection code (2, 3); any other value gives E_FAIL and leaves out untouched.
HRESULT ConvertIPType(DWORD in, DWORD* out);

// A new error-information collection (keys in qlmod/error_info.h; one reference in
// *ppErrorInfo); NULL texts become empty strings.
HRESULT FillErrorInfo(DWORD result, DWORD detail, const wchar_t* text1, const wchar_t* text2, bool flag,
                      DWORD kind, zbLib::KVC** ppErrorInfo);
} // namespace rv::utils
