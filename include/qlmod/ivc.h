// Index-value collections: an ordered list of objects. Its slots sit where the matching
// operations of KVC sit, with an index in place of a key; slot 50 appends.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
struct IVC : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("740AB61D-8B4A-46CC-9D82-86F72E055477");
    using Base = IBrxBase;

    virtual DWORD GetCount() = 0;                            // slot 3
    virtual bool Exists(DWORD index) = 0;                    // slot 4: the list holds that index
    virtual DWORD IndexOf(IBrxBase* object) = 0;             // slot 5: kNotFound when absent
    virtual bool Insert(DWORD index, IBrxBase* object) = 0;  // slot 6: index up to the count
    virtual bool Remove(DWORD index) = 0;                    // slot 7: later items move down
    virtual bool Clear() = 0;                                // slot 8: removes all
    virtual bool IsEmpty() = 0;                              // slot 9
    virtual bool Swap(DWORD first, DWORD second) = 0;        // slot 10
    virtual DWORD GetChangeCount() = 0;                      // slot 11
    virtual bool Truncate(DWORD count) = 0;                  // slot 12: keeps the first count items
    virtual bool GetObject(DWORD index, IBrxBase** out) = 0; // slot 13: AddRef'd
    virtual bool GetLast(IBrxBase** out) = 0;                // slot 14
    virtual bool ReservedSlot15() = 0;
    virtual bool ReservedSlot16() = 0;
    virtual bool ReservedSlot17() = 0;
    virtual bool ReservedSlot18() = 0;
    virtual bool ReservedSlot19() = 0;
    virtual bool GetObjectAs(DWORD index, REFIID iid, void** out) = 0; // slot 20
    virtual bool ReservedSlot21() = 0;
    virtual bool ReservedSlot22() = 0;
    virtual bool ReservedSlot23() = 0;
    virtual bool ReservedSlot24() = 0;
    virtual bool ReservedSlot25() = 0;
    virtual bool ReservedSlot26() = 0;
    virtual bool ReservedSlot27() = 0;
    virtual bool ReservedSlot28() = 0;
    virtual bool ReservedSlot29() = 0;
    virtual bool ReservedSlot30() = 0;
    virtual bool ReservedSlot31() = 0;
    virtual bool ReservedSlot32() = 0;
    virtual bool SetObject(DWORD index, IBrxBase* object) = 0; // slot 33: replaces an item
    virtual bool ReservedSlot34() = 0;
    virtual bool ReservedSlot35() = 0;
    virtual bool ReservedSlot36() = 0;
    // Appends every item of source (shared, not copied).
    virtual bool AppendAll(IVC* source) = 0; // slot 37
    virtual bool ReservedSlot38() = 0;
    virtual bool ReservedSlot39() = 0;
    virtual bool ReservedSlot40() = 0;
    virtual bool ReservedSlot41() = 0;
    virtual bool ReservedSlot42() = 0;
    virtual bool ReservedSlot43() = 0;
    virtual bool ReservedSlot44() = 0;
    virtual bool ReservedSlot45() = 0;
    virtual bool ReservedSlot46() = 0;
    virtual bool ReservedSlot47() = 0;
    virtual bool ReservedSlot48() = 0;
    virtual bool ReservedSlot49() = 0;
    // Appends an object (AddRef'd; NULL is refused); index may be NULL.
    virtual bool Add(IBrxBase* object, DWORD* index) = 0;    // slot 50
    virtual IObjectOwner* GetOwner() = 0;                    // slot 51: no AddRef
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 52
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 53

    static constexpr DWORD kNotFound = 0xFFFFFFFFu;
};

// A new, empty list (one reference in *out). It also answers ICloneable.
BRXRESULT CreateIVC(IVC** out);
} // namespace zbLib
