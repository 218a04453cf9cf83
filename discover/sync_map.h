// A map of reference-counted objects behind its own lock, which remembers the order in which
// its entries were last used (added or found), so that a bounded map can let the least
// recently used entry go.
#pragma once

#include "core/zbcatch.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/critical_section.h"

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace rv::discover
{
// TValue is a pointer to an object with AddRef and Release; the map holds one reference to
// each value it stores.
template <class TKey, class TValue> class CSyncMap
{
public:
    CSyncMap() = default;
    virtual ~CSyncMap() { RemoveAll(false); }
    CSyncMap(const CSyncMap&) = delete;
    CSyncMap& operator=(const CSyncMap&) = delete;

    // Stores *ppValue under key, taking over the caller's reference; a value stored there
    // before is released.
    HRESULT Add(const TKey& key, TValue* ppValue)
    {
        if (ppValue == nullptr)
        {
            TraceError(L"pT is NULL");
            return E_INVALIDARG;
        }
        zbLib::CScopedLock lock(m_lock);
        TValue replaced = nullptr;
        ZBTRY
        {
            auto it = m_map.find(key);
            if (it != m_map.end())
            {
                replaced = it->second.value;
                it->second.value = *ppValue;
                Touch(it->second);
            }
            else
            {
                m_ages.push_front(key);
                try
                {
                    m_map.emplace(key, Slot{*ppValue, m_ages.begin()});
                }
                catch (...)
                {
                    m_ages.pop_front();
                    throw;
                }
            }
        }
        ZBCATCH
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
        if (replaced != nullptr && replaced != *ppValue)
            replaced->Release();
        return S_OK;
    }

    // *ppValue = the stored pointer (no reference added) and S_OK, or NULL and S_FALSE; a
    // value found counts as used.
    HRESULT Find(const TKey& key, TValue* ppValue)
    {
        if (ppValue == nullptr)
        {
            TraceError(L"pT is NULL");
            return E_INVALIDARG;
        }
        zbLib::CScopedLock lock(m_lock);
        auto it = m_map.find(key);
        if (it == m_map.end())
        {
            *ppValue = nullptr;
            return S_FALSE;
        }
        Touch(it->second);
        *ppValue = it->second.value;
        return S_OK;
    }

    // Empties the map; with bRelease each value is released. Always true.
    bool RemoveAll(bool bRelease)
    {
        std::map<TKey, Slot> removed;
        {
            zbLib::CScopedLock lock(m_lock);
            removed.swap(m_map);
            m_ages.clear();
        }
        if (bRelease)
            for (auto& entry : removed)
                entry.second.value->Release();
        return true;
    }

    // Releases and removes the least recently used value for which canGo(value) is true.
    // False when no value may go.
    template <class TPredicate> bool RemoveOldest(TPredicate canGo)
    {
        TValue removed = nullptr;
        {
            zbLib::CScopedLock lock(m_lock);
            for (auto age = m_ages.rbegin(); age != m_ages.rend(); ++age)
            {
                auto it = m_map.find(*age);
                if (it == m_map.end() || !canGo(it->second.value))
                    continue;
                removed = it->second.value;
                m_ages.erase(it->second.age);
                m_map.erase(it);
                break;
            }
        }
        if (removed == nullptr)
            return false;
        removed->Release();
        return true;
    }

    size_t GetCount() const
    {
        zbLib::CScopedLock lock(m_lock);
        return m_map.size();
    }

private:
    struct Slot
    {
        TValue value;
        typename std::list<TKey>::iterator age;
    };

    // Moves the entry to the front of the age list without allocating.
    void Touch(Slot& slot) { m_ages.splice(m_ages.begin(), m_ages, slot.age); }

    mutable zbLib::CCriticalSection m_lock;
    std::map<TKey, Slot> m_map;
    // Keys from the most recently used to the least.
    std::list<TKey> m_ages;
};
} // namespace rv::discover
