// One stored configuration: its settings path, its collection and the load and save of
// the collection as the value "Data" of its settings sub-key. It remembers the store's change
// stamp of its last read or write, so that it reads again only what another process changed.
#pragma once

#include "config/stored_configuration.h"
#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/configuration.h"
#include "qlmod/zb_settings.h"

#include <string>

namespace rv::ql
{
class CConfiguration : public CObjectImpl<CObjectBase, IConfiguration, IStoredConfiguration>
{
public:
    // The results of Save and Load.
    static constexpr HRESULT kSettingsFailed = 1; // settings object not opened or created
    static constexpr HRESULT kDataFailed = 2;     // value "Data" not read or written

    CConfiguration() = default;
    ~CConfiguration() override = default;

    // A new configuration with one reference in *pp (released first), told of its owner
    // when one is given.
    static bool CreateInstance(CConfiguration** pp, IObjectOwner* owner = nullptr);

    // Sets the path (basePath, then the decimal key) and an empty collection; a
    // configuration that has its collection already is left as it is.
    HRESULT Initialize(const wchar_t* basePath, DWORD key, IZbSettingsManager* settingsManager);
    // The settings object of the path, made when create is true; 0, else 1 with *detail
    // (when given) set to the settings manager's answer.
    HRESULT loadSettings(IZbSettings** ppSettings, bool create, HRESULT* detail = nullptr);
    // Removes the sub-key from the store; the collection in memory is kept.
    HRESULT Delete();

    // Reads the stored collection in place of the current one, which stays when the read
    // fails. S_OK; 0x80070490 when the sub-key or its value is not stored; 0x80070570
    // when the value does not load; otherwise the store's failure.
    HRESULT ReadStored();

    DWORD GetKey() const { return m_key; }
    const std::wstring& GetPath() const { return m_path; }

    HRESULT Save(DWORD flag) override;
    // A failed Load leaves the configuration without a collection.
    HRESULT Load(DWORD flag) override;
    HRESULT Reserved5() override { return 0; }
    HRESULT GetData(zbLib::KVC** ppData) override;
    HRESULT SetData(zbLib::KVC* pData) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    HRESULT Refresh() override;
    HRESULT BeginChange() override;
    HRESULT EndChange(bool commit) override;
    HRESULT Remove() override;

protected:
    void* FindInterface(REFIID iid) override;

private:
    // The store's stamp now, and whether the calling thread writes inside a transaction.
    HRESULT CurrentStamp(QWORD* stamp, bool* inWrite);
    // After a read (with the stamp taken before it) or a write of this configuration.
    void NoteRead(HRESULT result, bool stampTaken, QWORD stamp);
    void NoteWritten(bool stored);

    CLiveObjectCounter<CConfiguration> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::KVC> m_pData;
    SmartPtr<IZbSettingsManager> m_pSettingsManager;
    std::wstring m_path;
    DWORD m_key = 0;
    // The store's transactions; absent for a settings manager that has none.
    SmartPtr<IZbSettingsTransactions> m_pTransactions;
    // The collection is what the store held at m_stamp (m_current), stored or not (m_stored).
    QWORD m_stamp = 0;
    bool m_current = false;
    bool m_stored = false;
};
} // namespace rv::ql
