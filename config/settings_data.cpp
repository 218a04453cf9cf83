#include "config/settings_data.h"

#include "config/configuration_key.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "platform/zblib/data_blob.h"

#include <new>
#include <vector>

namespace rv::ql
{
namespace
{
// A value rewritten by another process between the size query and the read changes size;
// a few retries cover that without looping for ever.
constexpr int kReadAttempts = 4;
} // namespace

HRESULT SettingsResultToHresult(BRXRESULT result)
{
    if (BRX_SUCCEEDED(result))
        return S_OK;
    if ((result & 0xFFFF0000u) == 0x80070000u)
        return MakeHresult(result);
    return rv::utils::BrxresultToHresult(result);
}

HRESULT ReadCollectionValue(IZbSettings* settings, const wchar_t* name, zbLib::KVC* into)
{
    if (settings == nullptr || name == nullptr || into == nullptr)
        return E_INVALIDARG;
    try
    {
        std::vector<BYTE> bytes;
        for (int attempt = 0; attempt < kReadAttempts; ++attempt)
        {
            DWORD size = 0;
            BRXRESULT r = settings->GetBinary(name, nullptr, &size);
            if (r == zbSet::ZBSET_E_NOT_FOUND)
                return HRESULT_CONFIG_NOT_STORED;
            if (BRX_FAILED(r) && r != zbSet::ZBSET_E_MORE_DATA)
                return SettingsResultToHresult(r);
            bytes.assign(size, 0);
            r = settings->GetBinary(name, bytes.empty() ? nullptr : bytes.data(), &size);
            if (r == zbSet::ZBSET_E_MORE_DATA)
                continue;
            if (r == zbSet::ZBSET_E_NOT_FOUND)
                return HRESULT_CONFIG_NOT_STORED;
            if (BRX_FAILED(r))
                return SettingsResultToHresult(r);
            bytes.resize(size);
            if (!zbLib::LoadFromBytes(bytes.data(), bytes.size(), into))
            {
                TraceError(L"The value %ls does not hold a collection (%Iu bytes)", name, bytes.size());
                return HRESULT_CONFIG_DAMAGED;
            }
            return S_OK;
        }
        TraceError(L"The value %ls kept changing while it was read", name);
        return E_FAIL;
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory reading the value %ls", name);
        return E_OUTOFMEMORY;
    }
}

HRESULT WriteCollectionValue(IZbSettings* settings, const wchar_t* name, zbLib::KVC* collection)
{
    if (settings == nullptr || name == nullptr || collection == nullptr)
        return E_INVALIDARG;
    try
    {
        std::vector<BYTE> bytes;
        if (!zbLib::SaveToBytes(collection, bytes))
        {
            TraceError(L"The collection for the value %ls could not be serialised", name);
            return E_FAIL;
        }
        if (bytes.size() > 0xFFFFFFFFu)
        {
            TraceError(L"The collection for the value %ls is too large: %Iu bytes", name, bytes.size());
            return E_INVALIDARG;
        }
        return SettingsResultToHresult(
            settings->PutBinary(name, bytes.data(), static_cast<DWORD>(bytes.size())));
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory writing the value %ls", name);
        return E_OUTOFMEMORY;
    }
}
} // namespace rv::ql
