/*
 * Holds an ordered list of object references, addressed by index. Null objects are refused on the
 * way in, so the readers use an item without checking it. Each successful change of the items
 * bumps a counter, and a refused call leaves it alone. Methods that drop items first bring the
 * list into its final state and release the references last, through a local that dies on return.
 * No method here takes a lock, so callers sharing a list between threads must serialise their
 * calls.
 */
#include "qlmod/ivc.h"

#include "platform/zblib/key_value_collection.h"
#include "platform/zblib/lib_object.h"
#include "qlmod/cloneable.h"

#include <utility>
#include <vector>

namespace zbLib
{
namespace
{
constexpr int kMaxCloneDepth = 64;
// Counts the Clone calls open on this thread, across all lists, so that nested cloning has a
// limit. Being per thread, it needs no lock.
thread_local int t_cloneDepth = 0;

class CIndexValueCollection final : public CLibObject<IVC, ICloneable>
{
public:
    DWORD GetCount() override { return static_cast<DWORD>(m_items.size()); }
    bool Exists(DWORD index) override { return index < m_items.size(); }

    DWORD IndexOf(IBrxBase* object) override
    {
        // Compares pointers, not contents, and gives the lowest index when an object is in the
        // list more than once.
        for (size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].Get() == object)
                return static_cast<DWORD>(i);
        return kNotFound;
    }

    bool Insert(DWORD index, IBrxBase* object) override
    {
        // An index equal to the count is valid and appends: with 3 items, 3 is accepted and 4 is
        // refused.
        if (object == nullptr || index > m_items.size())
            return false;
        try
        {
            m_items.insert(m_items.begin() + index, CSmartPtr<IBrxBase>(object));
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        ++m_changes;
        return true;
    }

    bool Remove(DWORD index) override
    {
        if (index >= m_items.size())
            return false;
        // Release only once the list is consistent: the item may hold this list.
        CSmartPtr<IBrxBase> removed = std::move(m_items[index]);
        // Later items move down by one, so indexes a caller kept beyond this one now name the next
        // item.
        m_items.erase(m_items.begin() + index);
        ++m_changes;
        return true;
    }

    bool Clear() override
    {
        // The items are released when old goes out of scope. By then the list is empty and counted
        // as changed, so a release that calls back in, or drops the last reference to this list,
        // meets no half-cleared state.
        std::vector<CSmartPtr<IBrxBase>> old;
        old.swap(m_items);
        ++m_changes;
        return true;
    }

    bool IsEmpty() override { return m_items.empty(); }

    bool Swap(DWORD first, DWORD second) override
    {
        if (first >= m_items.size() || second >= m_items.size())
            return false;
        std::swap(m_items[first], m_items[second]);
        ++m_changes;
        return true;
    }

    DWORD GetChangeCount() override { return m_changes; }

    bool Truncate(DWORD count) override
    {
        if (count > m_items.size())
            return false;
        // The cut items move to a local, so their references go only after the list has its new
        // size. With 5 items and a count of 2, tail takes items 2 to 4. A count equal to the size
        // cuts nothing but still counts as a change.
        std::vector<CSmartPtr<IBrxBase>> tail(std::make_move_iterator(m_items.begin() + count),
                                              std::make_move_iterator(m_items.end()));
        m_items.resize(count);
        ++m_changes;
        return true;
    }

    bool GetObject(DWORD index, IBrxBase** out) override
    {
        if (out == nullptr || index >= m_items.size())
            return false;
        *out = m_items[index].Get();
        (*out)->AddRef();
        return true;
    }

    bool GetLast(IBrxBase** out) override
    {
        // Empty is tested first, as size() - 1 would wrap around.
        return !m_items.empty() && GetObject(static_cast<DWORD>(m_items.size() - 1), out);
    }

    bool GetObjectAs(DWORD index, REFIID iid, void** out) override
    {
        if (out == nullptr || index >= m_items.size())
            return false;
        // A success code alone is not enough: the caller is promised a usable pointer, so NULL
        // counts as failure.
        return BRX_SUCCEEDED(m_items[index]->QueryInterface(iid, out)) && *out != nullptr;
    }

    bool SetObject(DWORD index, IBrxBase* object) override
    {
        if (object == nullptr || index >= m_items.size())
            return false;
        // The replaced item stays alive in old until the return, after the slot holds the new
        // object and the change is counted.
        CSmartPtr<IBrxBase> old = std::exchange(m_items[index], CSmartPtr<IBrxBase>(object));
        ++m_changes;
        return true;
    }

    bool AppendAll(IVC* source) override
    {
        if (source == nullptr)
            return false;
        // Items are gathered here first, so a source that fails part way leaves this list
        // unchanged. It also makes appending a list to itself work: the count is read once, and 3
        // items become 6. The whole call counts as one change, even for an empty source.
        std::vector<CSmartPtr<IBrxBase>> added;
        try
        {
            const DWORD count = source->GetCount();
            added.reserve(count);
            for (DWORD i = 0; i < count; ++i)
            {
                CSmartPtr<IBrxBase> item;
                if (!source->GetObject(i, item.GetAddressOf()))
                    return false;
                added.push_back(std::move(item));
            }
            m_items.insert(m_items.end(), added.begin(), added.end());
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        ++m_changes;
        return true;
    }

    bool Add(IBrxBase* object, DWORD* index) override
    {
        const DWORD at = static_cast<DWORD>(m_items.size());
        if (!Insert(at, object))
            return false;
        if (index != nullptr)
            *index = at;
        return true;
    }

    IObjectOwner* GetOwner() override { return OwnerGet(); }
    void SetOwner(IObjectOwner* owner) override { OwnerSet(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { OwnerSetAndNotify(owner); }

    BRXRESULT Clone(IBrxBase** out) override
    {
        if (out == nullptr)
            return BRX_E_INVALIDARG;
        *out = nullptr;
        // With 64 Clone calls already open on this thread the next one fails, which bounds the
        // stack used by deep nesting.
        if (t_cloneDepth >= kMaxCloneDepth)
            return BRX_E_FAIL;
        ++t_cloneDepth;
        CSmartPtr<IVC> copy;
        BRXRESULT r = CreateIVC(copy.GetAddressOf());
        // A failed item ends the loop through r instead of returning, so the depth is still
        // lowered below. The partial copy is then released and out stays NULL.
        for (size_t i = 0; BRX_SUCCEEDED(r) && i < m_items.size(); ++i)
        {
            CSmartPtr<IBrxBase> item;
            // Add runs the copy's own change counter, so a copy of 3 items starts at 3, not at the
            // source's value. The owner is not carried over.
            if (!CloneOrShare(m_items[i].Get(), item.GetAddressOf()) || !copy->Add(item.Get(), nullptr))
                r = BRX_E_FAIL;
        }
        --t_cloneDepth;
        if (BRX_SUCCEEDED(r))
            *out = copy.Detach();
        return r;
    }

// These overrides fill interface slots that have no behaviour here: they return false and leave
// the list and its counter alone. Their place in the virtual table comes from the interface, not
// from the order below.
#define ZB_RESERVED_SLOT(n)                                                                                  \
    bool ReservedSlot##n() override                                                                          \
    {                                                                                                        \
        return false;                                                                                        \
    }
    ZB_RESERVED_SLOT(15)
    ZB_RESERVED_SLOT(16)
    ZB_RESERVED_SLOT(17)
    ZB_RESERVED_SLOT(18)
    ZB_RESERVED_SLOT(19)
    ZB_RESERVED_SLOT(21)
    ZB_RESERVED_SLOT(22)
    ZB_RESERVED_SLOT(23)
    ZB_RESERVED_SLOT(24)
    ZB_RESERVED_SLOT(25)
    ZB_RESERVED_SLOT(26)
    ZB_RESERVED_SLOT(27)
    ZB_RESERVED_SLOT(28)
    ZB_RESERVED_SLOT(29)
    ZB_RESERVED_SLOT(30)
    ZB_RESERVED_SLOT(31)
    ZB_RESERVED_SLOT(32)
    ZB_RESERVED_SLOT(34)
    ZB_RESERVED_SLOT(35)
    ZB_RESERVED_SLOT(36)
    ZB_RESERVED_SLOT(38)
    ZB_RESERVED_SLOT(39)
    ZB_RESERVED_SLOT(40)
    ZB_RESERVED_SLOT(41)
    ZB_RESERVED_SLOT(42)
    ZB_RESERVED_SLOT(43)
    ZB_RESERVED_SLOT(44)
    ZB_RESERVED_SLOT(45)
    ZB_RESERVED_SLOT(46)
    ZB_RESERVED_SLOT(47)
    ZB_RESERVED_SLOT(48)
    ZB_RESERVED_SLOT(49)
#undef ZB_RESERVED_SLOT

private:
    std::vector<CSmartPtr<IBrxBase>> m_items;
    // Wraps around after 2^32 changes, so compare a remembered value for equality, not for order.
    DWORD m_changes = 0;
};
} // namespace

BRXRESULT CreateIVC(IVC** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    return MakeLibObject<CIndexValueCollection>(out) ? BRX_S_OK : BRX_E_OUTOFMEMORY;
}
} // namespace zbLib
