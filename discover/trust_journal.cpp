#include "discover/trust_journal.h"

#include "config/settings_data.h"
#include "core/trace.h"

namespace rv::ql
{
namespace
{
constexpr const wchar_t* kJournalPath = L"Ravexa\\Quillon\\TrustStore\\Pending";
constexpr const wchar_t* kMacValue = L"MAC";
constexpr const wchar_t* kPortValue = L"Port";
constexpr DWORD kMacBytes = 8;
} // namespace

CTrustJournal::~CTrustJournal()
{
    m_pManager.SmartPtrRelease();
}

HRESULT CTrustJournal::Manager(IZbSettingsManager** out)
{
    if (!m_pManager)
    {
        const HRESULT hr =
            SettingsResultToHresult(m_loader.CreateZbSettingsManager(m_pManager.GetAddressOf()));
        if (FAILED(hr) || !m_pManager)
        {
            m_pManager.SmartPtrRelease();
            TraceError(L"Failed to create the settings manager: %08X", hr);
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    *out = m_pManager.Get();
    return S_OK;
}

HRESULT CTrustJournal::Begin(QWORD mac, DWORD port)
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = manager->Create(kJournalPath, settings.GetAddressOf());
    BYTE bytes[kMacBytes] = {};
    for (DWORD i = 0; i < kMacBytes; ++i)
        bytes[i] = static_cast<BYTE>(mac >> (8 * i));
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutBinary(kMacValue, bytes, kMacBytes);
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->PutDword(kPortValue, port);
    if (BRX_SUCCEEDED(r) && settings)
        r = manager->Put(settings.Get());
    if (BRX_FAILED(r) || !settings)
    {
        hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to record the trust change for MAC [%I64X]: %08X", mac, hr);
        return hr;
    }
    return S_OK;
}

HRESULT CTrustJournal::End()
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    const BRXRESULT r = manager->Delete(kJournalPath);
    if (BRX_FAILED(r))
    {
        hr = SettingsResultToHresult(r);
        TraceError(L"Failed to clear the trust change record: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CTrustJournal::Pending(QWORD* mac, DWORD* port)
{
    IZbSettingsManager* manager = nullptr;
    HRESULT hr = Manager(&manager);
    if (FAILED(hr))
        return hr;
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = manager->Get(kJournalPath, settings.GetAddressOf());
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        return S_FALSE;
    BYTE bytes[kMacBytes] = {};
    DWORD cb = kMacBytes;
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->GetBinary(kMacValue, bytes, &cb);
    if (BRX_SUCCEEDED(r) && cb != kMacBytes)
        r = zbSet::ZBSET_E_INVALID_DATA;
    if (BRX_SUCCEEDED(r) && settings)
        r = settings->GetDword(kPortValue, port);
    if (BRX_FAILED(r) || !settings)
    {
        hr = SettingsResultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to read the trust change record: %08X", hr);
        return hr;
    }
    QWORD value = 0;
    for (DWORD i = 0; i < kMacBytes; ++i)
        value |= static_cast<QWORD>(bytes[i]) << (8 * i);
    *mac = value;
    return S_OK;
}
} // namespace rv::ql
