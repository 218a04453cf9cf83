#include "modules/rvcore/options.h"

#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "core/trace.h"
#include "platform/zblib/string_object.h"

#include <new>
#include <string>
#include <vector>

namespace rvcore
{
namespace
{
constexpr DWORD kMaxPort = 65535;

bool IsProtectedBlobText(const wchar_t* text)
{
    if (text == nullptr || *text == L'\0')
        return false;
    CSecureStringA plain; // wiped when it goes
    return SUCCEEDED(CSecureMemoryHelper::DecryptW(text, &plain));
}
} // namespace

void COptions::FinalRelease()
{
    m_manager.SmartPtrRelease();
    m_loader.Unload();
}

BRXRESULT COptions::Manager(IZbSettingsManager** out)
{
    if (!m_manager)
    {
        const BRXRESULT r = m_loader.CreateZbSettingsManager(m_manager.GetAddressOf());
        if (BRX_FAILED(r))
        {
            TraceError(L"Failed to create the settings manager: 0x%08X", r);
            return r;
        }
    }
    *out = m_manager.Get();
    return BRX_S_OK;
}

BRXRESULT COptions::OpenForRead(IZbSettings** out)
{
    IZbSettingsManager* manager = nullptr;
    BRXRESULT r = Manager(&manager);
    if (BRX_FAILED(r))
        return r;
    r = manager->Get(kOptionsPath, out);
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        return RVCORE_E_NOT_FOUND;
    if (BRX_FAILED(r))
        TraceError(L"Failed to open the options: 0x%08X", r);
    return r;
}

BRXRESULT COptions::ReadPort(IZbSettings* settings, DWORD* port)
{
    const BRXRESULT r = settings->GetDword(kPortValue, port);
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        return RVCORE_E_NOT_FOUND;
    return r;
}

BRXRESULT COptions::ReadPassword(IZbSettings* settings, std::wstring& text)
{
    DWORD cb = 0;
    BRXRESULT r = settings->GetString(kNetworkPasswordValue, nullptr, &cb);
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        return RVCORE_E_NOT_FOUND;
    if (r != zbSet::ZBSET_E_MORE_DATA && BRX_FAILED(r))
        return r;
    try
    {
        std::vector<wchar_t> buffer(cb / sizeof(wchar_t) + 1, L'\0');
        r = settings->GetString(kNetworkPasswordValue, buffer.data(), &cb);
        if (BRX_FAILED(r))
            return r;
        text.assign(buffer.data());
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT COptions::Write(const DWORD* port, const wchar_t* password, bool clearPort, bool clearPassword)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    IZbSettingsManager* manager = nullptr;
    BRXRESULT r = Manager(&manager);
    if (BRX_FAILED(r))
        return r;
    rv::SmartPtr<IZbSettings> settings;
    r = manager->Get(kOptionsPath, settings.GetAddressOf());
    if (r == zbSet::ZBSET_E_NOT_FOUND)
        r = manager->Create(kOptionsPath, settings.GetAddressOf());
    if (BRX_FAILED(r) || !settings)
    {
        TraceError(L"Failed to open the options for writing: 0x%08X", r);
        return BRX_FAILED(r) ? r : BRX_E_FAIL;
    }
    if (port != nullptr)
        r = settings->PutDword(kPortValue, *port);
    if (BRX_SUCCEEDED(r) && password != nullptr)
        r = settings->PutString(kNetworkPasswordValue, password);
    if (BRX_SUCCEEDED(r) && clearPort)
    {
        r = settings->DeleteValue(kPortValue);
        if (r == zbSet::ZBSET_E_NOT_FOUND)
            r = BRX_S_OK;
    }
    if (BRX_SUCCEEDED(r) && clearPassword)
    {
        r = settings->DeleteValue(kNetworkPasswordValue);
        if (r == zbSet::ZBSET_E_NOT_FOUND)
            r = BRX_S_OK;
    }
    if (BRX_SUCCEEDED(r))
        r = manager->Put(settings.Get());
    if (BRX_FAILED(r))
    {
        manager->Discard(settings.Get());
        TraceError(L"Failed to store the options: 0x%08X", r);
        return r;
    }
    return BRX_S_OK;
}

BRXRESULT COptions::GetPort(DWORD* port)
{
    if (port == nullptr)
        return BRX_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    rv::SmartPtr<IZbSettings> settings;
    const BRXRESULT r = OpenForRead(settings.GetAddressOf());
    if (BRX_FAILED(r))
        return r;
    return ReadPort(settings.Get(), port);
}

BRXRESULT COptions::SetPort(DWORD port)
{
    if (port == 0 || port > kMaxPort)
    {
        TraceError(L"Port %lu out of range", port);
        return BRX_E_INVALIDARG;
    }
    return Write(&port, nullptr, false, false);
}

BRXRESULT COptions::GetNetworkPassword(zbLib::IString** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    rv::SmartPtr<IZbSettings> settings;
    BRXRESULT r = OpenForRead(settings.GetAddressOf());
    if (BRX_FAILED(r))
        return r;
    try
    {
        std::wstring text;
        r = ReadPassword(settings.Get(), text);
        if (BRX_FAILED(r))
            return r;
        return zbLib::CreateString(text.c_str(), out);
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT COptions::SetNetworkPassword(const wchar_t* protectedText)
{
    if (!IsProtectedBlobText(protectedText))
    {
        TraceError(L"The network password is not a protected blob");
        return BRX_E_INVALIDARG;
    }
    return Write(nullptr, protectedText, false, false);
}

BRXRESULT COptions::ClearPort()
{
    return Write(nullptr, nullptr, true, false);
}

BRXRESULT COptions::ClearNetworkPassword()
{
    return Write(nullptr, nullptr, false, true);
}

BRXRESULT COptions::SetOptions(zbLib::KVC* options)
{
    if (options == nullptr)
        return BRX_E_INVALIDARG;
    try
    {
        DWORD port = 0;
        const bool hasPort = options->Exists(OPTION_PORT);
        if (hasPort && (!options->GetDWORD(OPTION_PORT, &port) || port == 0 || port > kMaxPort))
        {
            TraceError(L"Bad port in the options");
            return BRX_E_INVALIDARG;
        }
        std::wstring password;
        const bool hasPassword = options->Exists(OPTION_NETWORK_PASSWORD);
        if (hasPassword)
        {
            rv::SmartPtr<zbLib::IString> text;
            if (!options->GetObjectAs(OPTION_NETWORK_PASSWORD, zbLib::IString::IID,
                                      text.GetVoidAddressOf()) ||
                !zbLib::StringToWide(text.Get(), password) || !IsProtectedBlobText(password.c_str()))
            {
                TraceError(L"The network password is not a protected blob");
                return BRX_E_INVALIDARG;
            }
        }
        return Write(hasPort ? &port : nullptr, hasPassword ? password.c_str() : nullptr, false, false);
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT COptions::HasOption(DWORD key)
{
    if (key != OPTION_PORT && key != OPTION_NETWORK_PASSWORD)
        return BRX_E_INVALIDARG;
    rv::SmartPtr<zbLib::KVC> options;
    const BRXRESULT r = GetOptions(options.GetAddressOf());
    if (BRX_FAILED(r))
        return r;
    return options->Exists(key) ? BRX_S_OK : BRX_S_FALSE;
}

BRXRESULT COptions::GetOptions(zbLib::KVC** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    rv::SmartPtr<zbLib::KVC> options;
    BRXRESULT r = zbLib::CreateKVC(options.GetAddressOf());
    if (BRX_FAILED(r) || !options)
        return BRX_E_OUTOFMEMORY;
    rv::SmartPtr<IZbSettings> settings;
    r = OpenForRead(settings.GetAddressOf());
    if (r == RVCORE_E_NOT_FOUND)
    {
        *out = options.Detach(); // nothing stored yet
        return BRX_S_OK;
    }
    if (BRX_FAILED(r))
        return r;
    DWORD port = 0;
    r = ReadPort(settings.Get(), &port);
    if (BRX_SUCCEEDED(r) && !options->SetDWORD(OPTION_PORT, port))
        return BRX_E_OUTOFMEMORY;
    if (BRX_FAILED(r) && r != RVCORE_E_NOT_FOUND)
        return r;
    try
    {
        std::wstring text;
        r = ReadPassword(settings.Get(), text);
        if (BRX_SUCCEEDED(r) && !options->SetStringW(OPTION_NETWORK_PASSWORD, text.c_str()))
            return BRX_E_OUTOFMEMORY;
        if (BRX_FAILED(r) && r != RVCORE_E_NOT_FOUND)
            return r;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
    *out = options.Detach();
    return BRX_S_OK;
}
} // namespace rvcore
