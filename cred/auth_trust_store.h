// The trust list of paired machines: an IVC of CAuthTrustEntry objects held under KVC
// key 3 of configuration 3, written back after every change. Configuration 3 exists
// exactly while the list has entries.
//
// A change whose save fails is undone in memory as well, so that memory never trusts a
// machine the store does not. Items that are not usable entries are dropped at Load and
// passed over by every lookup.
//
// Every lookup answers from the list as stored now, so that a machine untrusted by another
// process (qlctl untrust beside a running host) is refused at once; every change is made to
// the stored list inside one write transaction, so that it never writes back entries another
// process removed, nor drops entries it added.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/auth_trust_check.h"
#include "cred/entry_list_store.h"
#include "cred/store_interfaces.h"
#include "qlmod/configuration.h"

namespace rv::ql::cred
{
class CAuthTrustStore : public CObjectImpl<CObjectBase, IAuthTrustStore, IAuthTrustCheck>,
                        private CEntryListStore
{
public:
    // The KVC key of configuration 3 that holds the list.
    static constexpr DWORD kListKey = 3;

    CAuthTrustStore();
    ~CAuthTrustStore() override = default;

    static bool CreateInstance(IAuthTrustStore** pp, IObjectOwner* owner = nullptr);

    // An empty list and the configuration manager to store it through.
    HRESULT Initialize(IConfigurationManager* manager);
    // Takes the stored list; 0x80070490 when configuration 3 is not stored.
    HRESULT Load();

    HRESULT Add(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash) override;
    HRESULT Delete(QWORD mac) override;
    HRESULT DeleteAll() override;
    HRESULT Get(QWORD mac, zbLib::IMemory** id, zbLib::IMemory** certHash) override;
    HRESULT Find(zbLib::IMemory* id, zbLib::IMemory* certHash) override;
    HRESULT GetAll(zbLib::IVC** entries) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    HRESULT GetListVersion(QWORD* version) override;
    HRESULT IsStillTrusted(zbLib::IMemory* id, zbLib::IMemory* certHash, QWORD* version) override;

private:
    struct CEntryView
    {
        SmartPtr<IAuthTrustEntry> entry;
        QWORD mac = 0;
        SmartPtr<zbLib::IMemory> id;
        SmartPtr<zbLib::IMemory> certHash;
    };
    // The entry at the index with its values; false (traced) for an item that is not a
    // usable entry.
    bool ReadEntry(DWORD index, CEntryView& view);
    // Writes the list into configuration 3, or deletes configuration 3.
    HRESULT Save(bool deleteConfiguration) override;
    void DropUnusableItems() override;
    // Whether an entry holds the machine ID and certificate hash; the list is current.
    bool Holds(zbLib::IMemory* id, zbLib::IMemory* certHash);
    // The changes themselves, made to the list as stored now.
    HRESULT AddToList(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash);
    HRESULT DeleteFromList(QWORD mac);

    CLiveObjectCounter<CAuthTrustStore> m_liveCounter;
};
} // namespace rv::ql::cred
