// The settings manager of zbSet.dll and its objects, as its callers see them.
//
// Paths are relative and backslash-separated ("Ravexa\Quillon\Configuration"), compared
// without regard to case. Values written through a settings object are stored only when
// the manager commits the object (Put); until then no other manager or process sees them.
// Sizes of text buffers are in bytes, terminator included; a buffer that is too small (or
// NULL) gives ZBSET_E_MORE_DATA with the size needed.
#pragma once

#include "qlmod/object_model.h"
#include "qlmod/state_errors.h"

namespace zbSet
{
constexpr GUID CLSID_ZbSettingsManager = win::MakeGuid("4F3E0BE1-5FE1-4C22-859B-A6FB7586B828");

// Results beyond the object model's.
constexpr BRXRESULT ZBSET_E_NOT_FOUND = 0x80070002u;    // no such key or value
constexpr BRXRESULT ZBSET_E_INVALID_DATA = 0x8007000Du; // a value of another type
constexpr BRXRESULT ZBSET_E_MORE_DATA = 0x800700EAu;    // buffer too small
// Faults of the store itself, with the numbers of qlmod/state_errors.h.
// Another writer held the store too long.
constexpr BRXRESULT ZBSET_E_BUSY = static_cast<BRXRESULT>(qlmod::HRESULT_STORE_LOCKED);
// The disk that holds the store is full.
constexpr BRXRESULT ZBSET_E_DISK_FULL = static_cast<BRXRESULT>(qlmod::HRESULT_STATE_DISK_FULL);
// The store's file is not a (whole) database.
constexpr BRXRESULT ZBSET_E_DAMAGED = static_cast<BRXRESULT>(qlmod::HRESULT_STORE_DAMAGED);
// The store's file may not be opened or written.
constexpr BRXRESULT ZBSET_E_DENIED = static_cast<BRXRESULT>(qlmod::HRESULT_STORE_DENIED);
// The store could not be read or written otherwise.
constexpr BRXRESULT ZBSET_E_STORE = static_cast<BRXRESULT>(qlmod::HRESULT_STORE_FAILED);

// Delete and commit flag: the only one there is.
constexpr DWORD ZBSET_FLAG_DEFAULT = 1;
} // namespace zbSet

// One key: its values as read from the store, with the writes not yet committed on top.
struct IZbSettings : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("33D5EAB1-1AC0-4743-B476-D70EFB07CBAA");
    using Base = IBrxBase;

    virtual BRXRESULT GetDword(LPCWSTR name, DWORD* value) = 0;                      // slot 3
    virtual BRXRESULT GetString(LPCWSTR name, wchar_t* buffer, DWORD* cbBuffer) = 0; // slot 4
    virtual BRXRESULT PutDword(LPCWSTR name, DWORD value) = 0;                       // slot 5
    virtual BRXRESULT PutString(LPCWSTR name, LPCWSTR value) = 0;                    // slot 6
    virtual BRXRESULT GetBinary(LPCWSTR name, BYTE* buffer, DWORD* cbBuffer) = 0;    // slot 7
    virtual BRXRESULT PutBinary(LPCWSTR name, const BYTE* data, DWORD cbData) = 0;   // slot 8
    virtual BRXRESULT DeleteValue(LPCWSTR name) = 0;                                 // slot 9
    virtual BRXRESULT GetPath(wchar_t* buffer, DWORD* cbBuffer) = 0;                 // slot 10
};

// The names of a key's direct sub-keys, in order.
struct IZbSettingsList : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("BD1865CB-B1FA-4653-9328-C018021B1308");
    using Base = IBrxBase;

    virtual BRXRESULT GetCount(DWORD* count) = 0;                                 // slot 3
    virtual BRXRESULT GetItem(DWORD index, wchar_t* buffer, DWORD* cbBuffer) = 0; // slot 4
};

struct IZbSettingsManager : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("B0A55002-DA4A-473B-AEBB-09795F618EDF");
    using Base = IBrxBase;

    // A settings object for the key, made (with its parents) at the commit.
    virtual BRXRESULT Create(LPCWSTR path, IZbSettings** settings) = 0; // slot 3
    // BRX_S_OK when the key exists, BRX_S_FALSE when not.
    virtual BRXRESULT Exists(LPCWSTR path) = 0; // slot 4
    // A settings object for an existing key; ZBSET_E_NOT_FOUND when there is none.
    virtual BRXRESULT Get(LPCWSTR path, IZbSettings** settings) = 0; // slot 5
    // Drops the object's writes that are not yet committed.
    virtual BRXRESULT Discard(IZbSettings* settings) = 0; // slot 6
    // Commits the object's writes, all in one transaction.
    virtual BRXRESULT Put(IZbSettings* settings) = 0; // slot 7
    // The key's sub-key names; a missing key gives an empty list.
    virtual BRXRESULT EnumSettings(LPCWSTR path, IZbSettingsList** list) = 0; // slot 8
    virtual BRXRESULT Reserved9() = 0;                                        // slot 9
    // Removes the key, its values and its sub-keys at once; BRX_S_FALSE when it was absent.
    virtual BRXRESULT Delete(LPCWSTR path) = 0; // slot 10
};

// The manager's extended interface: commit with flags at slot 27.
struct IZbSettingsManager2 : IZbSettingsManager
{
    static constexpr GUID IID = win::MakeGuid("3782F48C-AEC1-4ED5-A860-0B0FC7CCDA12");
    using Base = IZbSettingsManager;

    // Slots 11 to 26 are not served (BRX_E_NOTIMPL).
    virtual BRXRESULT Reserved11() = 0;
    virtual BRXRESULT Reserved12() = 0;
    virtual BRXRESULT Reserved13() = 0;
    virtual BRXRESULT Reserved14() = 0;
    virtual BRXRESULT Reserved15() = 0;
    virtual BRXRESULT Reserved16() = 0;
    virtual BRXRESULT Reserved17() = 0;
    virtual BRXRESULT Reserved18() = 0;
    virtual BRXRESULT Reserved19() = 0;
    virtual BRXRESULT Reserved20() = 0;
    virtual BRXRESULT Reserved21() = 0;
    virtual BRXRESULT Reserved22() = 0;
    virtual BRXRESULT Reserved23() = 0;
    virtual BRXRESULT Reserved24() = 0;
    virtual BRXRESULT Reserved25() = 0;
    virtual BRXRESULT Reserved26() = 0;
    virtual BRXRESULT PutEx(IZbSettings* settings, DWORD flags) = 0; // slot 27
};

// Adds delete with flags at slot 28.
struct IZbSettingsManager3 : IZbSettingsManager2
{
    static constexpr GUID IID = win::MakeGuid("F97958D5-14D2-4ED0-8B64-9F259FDE7ECC");
    using Base = IZbSettingsManager2;

    virtual BRXRESULT DeleteEx(LPCWSTR path, DWORD flags) = 0; // slot 28
};

// The store's write transactions and its change stamp, answered by the settings manager.
//
// A caller that reads a value, changes it and writes it back does all three inside one write
// transaction, so that a change another process commits meanwhile is neither lost nor
// overwritten; a caller that keeps what it read asks for the stamp to learn whether it must
// read again.
struct IZbSettingsTransactions : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("DA41256C-ACAE-44C3-8F61-E6A15351FF25");
    using Base = IBrxBase;

    // Begins a write transaction of the calling thread over the whole store, holding its
    // write lock: until the matching EndWrite every read, commit and delete of this thread
    // happens inside it, and nested calls join it. Another writer that holds the store past the
    // busy time-out gives ZBSET_E_BUSY.
    virtual BRXRESULT BeginWrite() = 0; // slot 3
    // Ends it: the outermost call commits when commit is TRUE and no write inside failed, else
    // rolls everything back (and gives the failed write's result when asked to commit).
    virtual BRXRESULT EndWrite(BOOL commit) = 0; // slot 4
    // A stamp that changes whenever something was committed to the store, by any process, so
    // that an equal stamp means nothing changed. *inWrite tells whether the calling thread is
    // inside its write transaction, whose own writes the stamp then counts.
    virtual BRXRESULT GetChangeStamp(QWORD* stamp, BOOL* inWrite) = 0; // slot 5
};
