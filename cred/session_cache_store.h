// The TLS session cache: an IVC of CSessionCacheEntry objects, oldest first, held under
// KVC key 4 of configuration 4 and bounded by the default configuration's cache size.
// Configuration 4 exists exactly while the list has entries.
//
// A change whose save fails is undone in memory as well; the bound holds even when the
// list already holds more than it allows (after the bound was lowered). Like the trust list,
// every lookup answers from what is stored now and every change (the eviction included) is
// made to the stored list inside one write transaction.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/entry_list_store.h"
#include "cred/store_interfaces.h"
#include "qlmod/configuration.h"

#include <string>

namespace rv::ql::cred
{
class CSessionCacheStore : public CObjectImpl<CObjectBase, ISessionCacheStore>, private CEntryListStore
{
public:
    static constexpr DWORD kListKey = 4;

    CSessionCacheStore();
    ~CSessionCacheStore() override = default;

    static bool CreateInstance(ISessionCacheStore** pp, IObjectOwner* owner = nullptr);

    HRESULT Initialize(IConfigurationManager* manager);
    // Takes the stored list; 0x80070490 when configuration 4 is not stored.
    HRESULT Load();

    HRESULT Add(zbLib::IString* ip, DWORD port, zbLib::IMemory* session, BYTE server) override;
    HRESULT Delete(zbLib::IString* ip, DWORD port, BYTE server) override;
    HRESULT DeleteAll() override;
    // The entry's own session object.
    HRESULT Get(zbLib::IString* ip, DWORD port, BYTE server, zbLib::IMemory** session) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    struct CEntryView
    {
        SmartPtr<ISessionCacheEntry> entry;
        std::wstring ip;
        DWORD port = 0;
        SmartPtr<zbLib::IMemory> session;
        BYTE server = 0;
    };
    bool ReadEntry(DWORD index, CEntryView& view);
    HRESULT Save(bool deleteConfiguration) override;
    void DropUnusableItems() override;
    // The changes themselves, made to the list as stored now.
    HRESULT AddToList(const std::wstring& ipText, zbLib::IString* ip, DWORD port, zbLib::IMemory* session,
                      BYTE server, INT maximum);
    HRESULT DeleteFromList(const std::wstring& ipText, DWORD port, BYTE server);

    CLiveObjectCounter<CSessionCacheStore> m_liveCounter;
};
} // namespace rv::ql::cred
