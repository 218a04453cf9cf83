// The field handling the trust list's and the session cache's entries share: memory
// objects that must hold data, objects handed out with a reference of their own, and the
// factory the configuration manager rebuilds entries with.
#pragma once

#include "core/result_convert.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

namespace rv::ql::cred
{
// An object with data: what an entry's ID, hash or session must be.
inline bool IsUsable(zbLib::IMemory* memory)
{
    return memory != nullptr && memory->GetSize() != 0 && memory->GetData() != nullptr;
}

// Releases what *out held and gives it held with a reference of its own.
template <class T> HRESULT HandOut(T* held, T** out)
{
    if (out == nullptr)
        return E_POINTER;
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
    if (held == nullptr)
        return E_POINTER;
    return rv::utils::BrxresultToHresult(held->QueryInterface(T::IID, reinterpret_cast<void**>(out)));
}

// Keeps value itself (not a copy) in field when it is usable; otherwise E_INVALIDARG after
// trace(missing) in the caller's words, missing telling a null pointer from an empty object.
template <class Trace>
HRESULT SetUsableMemory(zbLib::CCriticalSection& lock, SmartPtr<zbLib::IMemory>& field, zbLib::IMemory* value,
                        const Trace& trace)
{
    if (!IsUsable(value))
    {
        trace(value == nullptr);
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(lock, INFINITE, 0);
    field = value;
    return S_OK;
}

// A new entry as the IBrxBase the configuration manager's factories give; null on failure.
template <class TEntry, class TInterface> IBrxBase* CreateEntryBase()
{
    SmartPtr<TInterface> entry;
    if (!TEntry::CreateInstance(entry.GetAddressOf()))
        return nullptr;
    IBrxBase* base = nullptr;
    if (BRX_FAILED(entry->QueryInterface(IBrxBase::IID, reinterpret_cast<void**>(&base))))
        return nullptr;
    return base;
}
} // namespace rv::ql::cred
