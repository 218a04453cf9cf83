/*
 * Keeps a queue of factories for each class identifier, behind one mutex and one process-wide
 * instance. Register adds at the back and Revoke takes from the front, while CreateObject uses the
 * back. After registering A and then B, one Revoke drops A and objects still come from B.
 */
#include "platform/zblib/factory_registry.h"

#include "platform/zblib/trace.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace zbLib
{
namespace
{
struct GuidLess
{
    // The map needs some strict order, not a meaningful one, so the raw bytes of the identifiers
    // are compared.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// One static instance: references are counted for the protocol's sake but never end it.
class CFactoryRegistry final : public IFactoryRegistry
{
public:
    BRXRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        if (iid != IBrxBase::IID && iid != IFactoryRegistry::IID)
        {
            *ppv = nullptr;
            return BRX_E_NOINTERFACE;
        }
        *ppv = static_cast<IFactoryRegistry*>(this);
        AddRef();
        return BRX_S_OK;
    }
    // The count is fixed at 1: the instance is static, so a Release too many cannot destroy it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    BRXRESULT Register(REFGUID clsid, ObjectFactoryFn factory) override
    {
        if (factory == nullptr)
            return BRX_E_INVALIDARG;
        // Storing the factory may allocate; the exception is turned into a result code here so
        // that it does not cross the interface.
        try
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_factories[clsid].push_back(factory);
        }
        catch (const std::bad_alloc&)
        {
            return BRX_E_OUTOFMEMORY;
        }
        return BRX_S_OK;
    }

    BRXRESULT Revoke(REFGUID clsid) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_factories.find(clsid);
        if (it == m_factories.end())
            return ZB_E_NOT_REGISTERED;
        it->second.pop_front();
        // An emptied queue must go, or CreateObject would find the entry and call back() on an
        // empty deque.
        if (it->second.empty())
            m_factories.erase(it);
        return BRX_S_OK;
    }

    BRXRESULT CreateObject(REFGUID clsid, IBrxBase** out) override
    {
        if (out == nullptr)
            return BRX_E_INVALIDARG;
        *out = nullptr;
        ObjectFactoryFn factory = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = m_factories.find(clsid);
            if (it == m_factories.end())
                return ZB_E_NOT_REGISTERED;
            factory = it->second.back();
        }
        // The factory runs outside the lock: it may register or revoke in turn.
        *out = factory();
        // A factory reports failure only by NULL, which is passed on as out of memory whatever the
        // cause.
        return *out != nullptr ? BRX_S_OK : BRX_E_OUTOFMEMORY;
    }

    DWORD GetRegistrationCount(REFGUID clsid) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_factories.find(clsid);
        return it == m_factories.end() ? 0 : static_cast<DWORD>(it->second.size());
    }

private:
    std::mutex m_lock;
    std::map<GUID, std::deque<ObjectFactoryFn>, GuidLess> m_factories;
};
} // namespace

BRXRESULT GetFactoryRegistry(IFactoryRegistry** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static CFactoryRegistry registry;
    *out = &registry;
    return BRX_S_OK;
}
} // namespace zbLib
