#include "modules/brxneti/net_services.h"

#include "core/trace.h"
#include "modules/brxneti/enumerators.h"
#include "modules/brxneti/ip_address.h"
#include "modules/brxneti/new_object.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace brxneti
{
namespace
{
constexpr BRXRESULT kNotInitialized = 0x80000205u;

template <class T> BRXRESULT CreateAndQuery(REFIID iid, void** ppv)
{
    try
    {
        auto object = std::make_unique<T>();
        const BRXRESULT r = object->QueryInterface(iid, ppv);
        if (BRX_FAILED(r))
        {
            *ppv = nullptr;
            return r; // the object goes with its holder, never having been handed out
        }
        object.release(); // now held by the caller's reference
        return r;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}
} // namespace

PLDResult CNetInfo::GetAdapterEnumerator(IAdapterEnum** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    *out = nullptr;
    try
    {
        std::vector<AdapterRecord> adapters;
        if (!ReadSystemAdapters(adapters))
        {
            TraceError(L"Cannot list the interfaces: %hs", std::strerror(errno));
            return PLD_E_FAIL;
        }
        return NewObject<CAdapterEnum>(out, std::move(adapters));
    }
    catch (const std::bad_alloc&)
    {
        return PLD_E_OUTOFMEMORY;
    }
}

PLDResult CBrxNetServices::Init(const wchar_t* clientName)
{
    if (clientName == nullptr || *clientName == L'\0')
        return PLD_E_INVALIDARG;
    m_initialized = true;
    return PLD_S_OK;
}

BRXRESULT CBrxNetServices::CreateObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    if (ppv == nullptr)
        return BRX_E_INVALIDARG;
    *ppv = nullptr;
    if (!m_initialized)
        return kNotInitialized;
    if (clsid == CLSID_NetInfo)
        return CreateAndQuery<CNetInfo>(iid, ppv);
    if (clsid == CLSID_IPAddress)
        return CreateAndQuery<CIPAddress>(iid, ppv);
    return BRX_E_INVALIDARG;
}
} // namespace brxneti
