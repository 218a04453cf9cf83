// The settings manager: hands out settings objects over the machine's store and commits
// them, each commit one transaction, or all of them in one write transaction of the caller.
#pragma once

#include "core/object_impl.h"
#include "platform/zblib/settings_db.h"
#include "qlmod/zb_settings.h"

#include <memory>

namespace zbSet
{
class CZbSettingsManager final
    : public rv::CObjectImpl<rv::CObjectBase, IZbSettingsManager3, IZbSettingsTransactions>
{
public:
    // Opens the store in the state directory; a manager without a store is not made.
    BRXRESULT FinalConstruct() override;

    BRXRESULT Create(LPCWSTR path, IZbSettings** settings) override;
    BRXRESULT Exists(LPCWSTR path) override;
    BRXRESULT Get(LPCWSTR path, IZbSettings** settings) override;
    BRXRESULT Discard(IZbSettings* settings) override;
    BRXRESULT Put(IZbSettings* settings) override;
    BRXRESULT EnumSettings(LPCWSTR path, IZbSettingsList** list) override;
    BRXRESULT Reserved9() override { return BRX_E_NOTIMPL; }
    BRXRESULT Delete(LPCWSTR path) override;

    BRXRESULT Reserved11() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved12() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved13() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved14() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved15() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved16() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved17() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved18() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved19() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved20() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved21() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved22() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved23() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved24() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved25() override { return BRX_E_NOTIMPL; }
    BRXRESULT Reserved26() override { return BRX_E_NOTIMPL; }
    BRXRESULT PutEx(IZbSettings* settings, DWORD flags) override;
    BRXRESULT DeleteEx(LPCWSTR path, DWORD flags) override;

    BRXRESULT BeginWrite() override;
    BRXRESULT EndWrite(BOOL commit) override;
    BRXRESULT GetChangeStamp(QWORD* stamp, BOOL* inWrite) override;

private:
    BRXRESULT MakeSettings(const std::wstring& path, IZbSettings** settings);

    std::shared_ptr<zbLib::CSettingsDb> m_db;
};
} // namespace zbSet
