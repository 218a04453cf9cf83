// The product's options object: the port and the protected network password, kept in the
// settings store. Each call reads or commits the store, so separate processes agree.
#pragma once

#include "core/object_impl.h"
#include "core/zb_settings_loader.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/rvcore.h"

namespace rvcore
{
class COptions final : public rv::CObjectImpl<rv::CObjectBase, IOptions>
{
public:
    BRXRESULT GetPort(DWORD* port) override;
    BRXRESULT SetPort(DWORD port) override;
    BRXRESULT GetNetworkPassword(zbLib::IString** out) override;
    BRXRESULT SetNetworkPassword(const wchar_t* protectedText) override;
    BRXRESULT ClearPort() override;
    BRXRESULT ClearNetworkPassword() override;
    BRXRESULT SetOptions(zbLib::KVC* options) override;
    BRXRESULT HasOption(DWORD key) override;
    BRXRESULT GetOptions(zbLib::KVC** out) override;

    void FinalRelease() override;

private:
    BRXRESULT Manager(IZbSettingsManager** out);
    // The options key for reading; RVCORE_E_NOT_FOUND when it does not exist.
    BRXRESULT OpenForRead(IZbSettings** out);
    BRXRESULT ReadPort(IZbSettings* settings, DWORD* port);
    BRXRESULT ReadPassword(IZbSettings* settings, std::wstring& text);
    // Writes the given values (NULL: leave alone) in one commit.
    BRXRESULT Write(const DWORD* port, const wchar_t* password, bool clearPort, bool clearPassword);

    zbLib::CCriticalSection m_lock;
    // The manager goes before the loader that holds its code.
    rv::core::ZbSettingsLoader m_loader;
    rv::SmartPtr<IZbSettingsManager> m_manager;
};
} // namespace rvcore
