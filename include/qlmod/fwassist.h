// The firewall helper FwAssist.dll as its callers see it: the firewall object, its system
// rule list, the rules in it, the item lists of a rule (ports, remote addresses) and their
// items.
//
// Every change is made on a working copy of the system rule list: each GetSysRuleList hands
// out a new copy of the committed rules, and Commit makes the copy handed out last the
// firewall's rules. Whatever was changed and not committed is dropped with its copy.
//
// The committed rules are recorded in the state directory and enforced by the kernel's packet
// filter: each commit, and each Init, makes the kernel hold exactly the recorded rules. A
// process without the right to change the packet filter still records them (GetEnforcement
// says why they are not enforced).
//
// Results are FWRESULTs: the top bit means failure.
#pragma once

#include "qlmod/object_model.h"
#include "qlmod/string_object.h"

namespace fwassist
{
using FWRESULT = uint32_t;

constexpr FWRESULT FW_S_OK = 0x00010000u;
// An enumerator has nothing more to give.
constexpr FWRESULT FW_S_NO_MORE = 0x00010001u;
constexpr FWRESULT FW_E_OUTOFMEMORY = 0x80010201u;
constexpr FWRESULT FW_E_NOTIMPL = 0x80010202u;
constexpr FWRESULT FW_E_INVALIDARG = 0x80010203u;
// No hidden rule with that identifier.
constexpr FWRESULT FW_E_NO_SUCH_RULE = 0x80000040u;
// The stored rule list is damaged; it is never taken for an empty one.
constexpr FWRESULT FW_E_DAMAGED = 0x80000041u;
// Somebody committed since this working copy was taken; nothing was written.
constexpr FWRESULT FW_E_CHANGED = 0x80000042u;
// The stored rule list could not be read or written.
constexpr FWRESULT FW_E_STORE = 0x80000043u;
// The kernel's packet filter refused the rules, or cannot hold them as they are written.
constexpr FWRESULT FW_E_KERNEL = 0x80000044u;
constexpr FWRESULT FW_E_FAIL = 0x80000401u;
constexpr FWRESULT FW_E_NOT_INITIALIZED = 0x80000409u;
// A property that is not set, an object that is not in the list.
constexpr FWRESULT FW_E_NOT_FOUND = 0x8000040Bu;

constexpr bool FW_SUCCEEDED(FWRESULT r)
{
    return (r & 0x80000000u) == 0;
}
constexpr bool FW_FAILED(FWRESULT r)
{
    return (r & 0x80000000u) != 0;
}

// Rule properties (32-bit).
constexpr DWORD FW_RULE_CATEGORY = 1;
constexpr DWORD FW_RULE_IN_USE = 2;
constexpr DWORD FW_RULE_ACTION = 3;
constexpr DWORD FW_RULE_PROTOCOL = 4;
constexpr DWORD FW_RULE_DIRECTION = 5;
constexpr DWORD FW_RULE_LOGGING = 6;

constexpr DWORD FW_ACTION_BLOCK = 1;
constexpr DWORD FW_ACTION_ALLOW = 2;
constexpr DWORD FW_PROTOCOL_TCP = 6;
constexpr DWORD FW_DIRECTION_OUT = 1;
constexpr DWORD FW_DIRECTION_IN = 2;

// The item lists of a rule.
constexpr DWORD FW_LIST_LOCAL_PORTS = 9;       // ports of incoming traffic
constexpr DWORD FW_LIST_REMOTE_ADDRESSES = 10; // who the rule applies to
constexpr DWORD FW_LIST_REMOTE_PORTS = 11;     // ports of outgoing traffic

// Item properties. A port item: type FW_PORT_SINGLE and the port. An address item: type
// FW_ADDRESS_MAC, the MAC as a 64-bit value (first octet in bits 40-47) and its length.
constexpr DWORD FW_ITEM_TYPE = 0;
constexpr DWORD FW_ITEM_SINGLE_PORT = 1;
constexpr DWORD FW_ITEM_ADDRESS = 7; // 64-bit
constexpr DWORD FW_ITEM_ADDRESS_LENGTH = 8;

constexpr DWORD FW_PORT_SINGLE = 0;
constexpr DWORD FW_ADDRESS_MAC = 4;
constexpr DWORD FW_MAC_LENGTH = 6;
} // namespace fwassist

struct IFwItem : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("97882D9C-B4C8-4A72-8463-D197FAD0412E");
    using Base = IBrxBase;

    // FW_E_NOT_FOUND when the property is not set; FW_E_INVALIDARG when its value needs 64 bits.
    virtual fwassist::FWRESULT GetProp(DWORD property, DWORD* value) = 0; // slot 3
    virtual fwassist::FWRESULT ReservedSlot4() = 0;
    virtual fwassist::FWRESULT ReservedSlot5() = 0;
    // 32-bit values are given zero-extended.
    virtual fwassist::FWRESULT GetProp64(DWORD property, QWORD* value) = 0; // slot 6
    virtual fwassist::FWRESULT ReservedSlot7() = 0;
    virtual fwassist::FWRESULT ReservedSlot8() = 0;
    virtual fwassist::FWRESULT ReservedSlot9() = 0;
    virtual fwassist::FWRESULT ReservedSlot10() = 0;
    virtual fwassist::FWRESULT SetProp64(DWORD property, QWORD value) = 0; // slot 11
    virtual fwassist::FWRESULT ReservedSlot12() = 0;
    virtual fwassist::FWRESULT SetProp(DWORD property, DWORD value) = 0; // slot 13
};

// Enumerates a snapshot of an item list taken when the enumerator was made.
struct IFwItemEnum : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E00BF456-0F9D-4CE8-92D4-B513D3A283CF");
    using Base = IBrxBase;

    virtual fwassist::FWRESULT Count(DWORD* count) = 0; // slot 3
    // FW_S_NO_MORE (and NULL) after the last item.
    virtual fwassist::FWRESULT Next(IFwItem** item) = 0; // slot 4
};

struct IFwItemList : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9F17788D-177C-4AEB-A4E9-36A1674283F8");
    using Base = IBrxBase;

    // A new item, not yet in the list.
    virtual fwassist::FWRESULT CreateItem(IFwItem** item) = 0;                   // slot 3
    virtual fwassist::FWRESULT InsertBefore(IFwItem* before, IFwItem* item) = 0; // slot 4
    virtual fwassist::FWRESULT Append(IFwItem* item) = 0;                        // slot 5
    // FW_E_NOT_FOUND when the item is not in the list.
    virtual fwassist::FWRESULT Remove(IFwItem* item) = 0;          // slot 6
    virtual fwassist::FWRESULT Enum(IFwItemEnum** enumerator) = 0; // slot 7
};

struct IFwRule : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("3DC09FF7-221F-4267-8374-EDC9F0438ACA");
    using Base = IBrxBase;

    // The rule's own list (FW_LIST_*), made empty on first use.
    virtual fwassist::FWRESULT GetList(DWORD listNumber, IFwItemList** list) = 0; // slot 3
    virtual fwassist::FWRESULT GetName(zbLib::IString** name) = 0;                // slot 4
    virtual fwassist::FWRESULT GetIdentifier(zbLib::IString** identifier) = 0;    // slot 5
    // FW_E_NOT_FOUND when the property is not set.
    virtual fwassist::FWRESULT GetProp(DWORD property, DWORD* value) = 0; // slot 6
    // TRUE for a hidden system rule.
    virtual fwassist::FWRESULT IsHidden(BOOL* hidden) = 0; // slot 7
    virtual fwassist::FWRESULT ReservedSlot8() = 0;
    virtual fwassist::FWRESULT ReservedSlot9() = 0;
    virtual fwassist::FWRESULT ReservedSlot10() = 0;
    virtual fwassist::FWRESULT ReservedSlot11() = 0;
    virtual fwassist::FWRESULT ReservedSlot12() = 0;
    virtual fwassist::FWRESULT SetProp(DWORD property, DWORD value) = 0; // slot 13
};

// Enumerates a snapshot of a rule list taken when the enumerator was made.
struct IFwRuleEnum : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("0A7B39E9-7867-45C8-A622-32A1C75552E4");
    using Base = IBrxBase;

    virtual fwassist::FWRESULT Count(DWORD* count) = 0; // slot 3
    // FW_S_NO_MORE (and NULL) after the last rule.
    virtual fwassist::FWRESULT Next(IFwRule** rule) = 0; // slot 4
};

// The rules in the order the firewall applies them: the first that matches decides.
struct IFwRuleList : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E59574C3-5DC7-4C47-A6CC-79AE291646B3");
    using Base = IBrxBase;

    virtual fwassist::FWRESULT Enum(IFwRuleEnum** enumerator) = 0;               // slot 3
    virtual fwassist::FWRESULT InsertBefore(IFwRule* before, IFwRule* rule) = 0; // slot 4
    virtual fwassist::FWRESULT Append(IFwRule* rule) = 0;                        // slot 5
    // FW_E_NOT_FOUND when the rule is not in the list.
    virtual fwassist::FWRESULT Remove(IFwRule* rule) = 0; // slot 6
};

// The firewall object; its interface identifier is its class identifier.
struct IFwAssist : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9F1D5BE1-B3DA-4A36-B806-22BAE00B2F00");
    using Base = IBrxBase;

    // Called once, with all arguments 0, before anything else; FW_E_NOT_INITIALIZED until then.
    // Hands the recorded rules to the kernel's packet filter (GetEnforcement tells how it went;
    // Init does not fail for it).
    virtual fwassist::FWRESULT Init(DWORD flags, DWORD reserved, void* reserved2,
                                    void* reserved3) = 0; // slot 3
    virtual fwassist::FWRESULT ReservedSlot4() = 0;
    virtual fwassist::FWRESULT ReservedSlot5() = 0;
    virtual fwassist::FWRESULT ReservedSlot6() = 0;
    virtual fwassist::FWRESULT ReservedSlot7() = 0;
    virtual fwassist::FWRESULT ReservedSlot8() = 0;
    virtual fwassist::FWRESULT ReservedSlot9() = 0;
    virtual fwassist::FWRESULT ReservedSlot10() = 0;
    // Makes the working copy handed out last the firewall's rules, all at once: a commit that
    // is cut short leaves the rules as they were. FW_E_CHANGED when another commit came in
    // between; FW_E_KERNEL when the kernel's packet filter refused them (nothing is recorded
    // then, and the kernel keeps the rules it had); FW_S_OK without writing when no copy was
    // handed out.
    virtual fwassist::FWRESULT Commit() = 0; // slot 11
    // Whether the kernel's packet filter holds the rules as this object last loaded or
    // committed them; when not, *reason (a new string) says why they are only recorded, else
    // it is NULL.
    virtual fwassist::FWRESULT GetEnforcement(BOOL* enforced, zbLib::IString** reason) = 0; // slot 12
    virtual fwassist::FWRESULT ReservedSlot13() = 0;
    virtual fwassist::FWRESULT ReservedSlot14() = 0;
    virtual fwassist::FWRESULT ReservedSlot15() = 0;
    virtual fwassist::FWRESULT ReservedSlot16() = 0;
    virtual fwassist::FWRESULT ReservedSlot17() = 0;
    virtual fwassist::FWRESULT ReservedSlot18() = 0;
    virtual fwassist::FWRESULT ReservedSlot19() = 0;
    virtual fwassist::FWRESULT ReservedSlot20() = 0;
    virtual fwassist::FWRESULT ReservedSlot21() = 0;
    virtual fwassist::FWRESULT ReservedSlot22() = 0;
    virtual fwassist::FWRESULT ReservedSlot23() = 0;
    virtual fwassist::FWRESULT ReservedSlot24() = 0;
    virtual fwassist::FWRESULT ReservedSlot25() = 0;
    virtual fwassist::FWRESULT ReservedSlot26() = 0;
    virtual fwassist::FWRESULT ReservedSlot27() = 0;
    virtual fwassist::FWRESULT ReservedSlot28() = 0;
    virtual fwassist::FWRESULT ReservedSlot29() = 0;
    virtual fwassist::FWRESULT ReservedSlot30() = 0;
    virtual fwassist::FWRESULT ReservedSlot31() = 0;
    virtual fwassist::FWRESULT ReservedSlot32() = 0;
    virtual fwassist::FWRESULT ReservedSlot33() = 0;
    virtual fwassist::FWRESULT ReservedSlot34() = 0;
    // A new working copy of the committed rules; FW_E_DAMAGED when they do not read back.
    virtual fwassist::FWRESULT GetSysRuleList(IFwRuleList** list) = 0; // slot 35
    virtual fwassist::FWRESULT ReservedSlot36() = 0;
    // A new hidden rule with the name and identifier, not yet placed in the list.
    virtual fwassist::FWRESULT CreateHiddenSysRule(IFwRuleList* list, zbLib::IString* name,
                                                   zbLib::IString* identifier, IFwRule** rule) = 0; // slot 37
    // The list's first hidden rule with the identifier; FW_E_NO_SUCH_RULE when there is none.
    virtual fwassist::FWRESULT GetHiddenSysRule(IFwRuleList* list, zbLib::IString* identifier,
                                                IFwRule** rule) = 0; // slot 38
};

namespace fwassist
{
constexpr GUID CLSID_FwAssist = IFwAssist::IID;
} // namespace fwassist
