/*
 * Brings the shared connection manager up and down for a host and makes servers and clients that
 * work through it. Initialize obtains the manager and counts one use of it; Cleanup and the
 * destructor give that use up again. Both create calls go through one template, which needs the
 * manager that Initialize left behind. m_lock guards the pointer and the use flag, but is not held
 * while connections are being ended.
 */
#include "ql/communication_manager.h"

#include "core/trace.h"
#include "core/zbcatch.h"
#include "ql/client.h"
#include "ql/connection_manager.h"
#include "ql/server.h"

#include <memory>
#include <utility>

namespace rv::ql
{
CCommunicationManager::CCommunicationManager() = default;

CCommunicationManager::~CCommunicationManager()
{
    // Only this manager's use goes: the connections end when no other manager uses them.
    if (m_pConnectionManager && m_inUse)
        m_pConnectionManager->ReleaseUse(false);
    // The reference goes last, because giving up the use still calls into the manager.
    m_pConnectionManager.SmartPtrRelease();
}

HRESULT CCommunicationManager::Initialize()
{
    zbLib::CScopedLock guard(m_lock);
    // All three must hold to skip the work. After this object's own Cleanup m_inUse is false and a
    // new use is added; after another manager's Cleanup m_inUse is still true but IsInitialized is
    // false, so the manager is only initialized again.
    if (m_pConnectionManager && m_inUse && m_pConnectionManager->IsInitialized())
    {
        TraceWarning(L"Already Initialized");
        return S_OK;
    }
    if (!m_pConnectionManager)
    {
        m_pConnectionManager.Attach(CConnectionManager::TryInstance());
        if (!m_pConnectionManager)
        {
            TraceError(L"Failed to allocate the ConnectionManager object");
            return E_OUTOFMEMORY;
        }
    }
    // Also after a Cleanup: the reference held says nothing about whether the manager is up.
    // A use taken already (another manager's Cleanup ended the connections) is not taken twice.
    const HRESULT hr = m_inUse ? m_pConnectionManager->Initialize() : m_pConnectionManager->AddUse();
    // The pointer is kept on failure, so a later call tries again with the same manager.
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the ConnectionManager object");
        return hr;
    }
    m_inUse = true;
    TraceInfo(L"Initialization successful");
    return S_OK;
}

HRESULT CCommunicationManager::Cleanup()
{
    SmartPtr<CConnectionManager> manager;
    bool inUse = false;
    {
        zbLib::CScopedLock guard(m_lock);
        manager = m_pConnectionManager;
        // Reading and clearing the flag in one step under the lock lets only one of two
        // simultaneous Cleanup calls give up the use. The pointer itself stays set, so Initialize
        // can bring the manager up again.
        inUse = std::exchange(m_inUse, false);
    }
    // Without this manager's lock: ending the connections lets go of the host's sinks.
    if (manager && inUse)
        manager->ReleaseUse(true);
    else if (manager)
        manager->Cleanup();
    return S_OK;
}

HRESULT CCommunicationManager::RefreshAdapters(DWORD reserved1, DWORD reserved2)
{
    zbLib::CScopedLock guard(m_lock);
    // Before the first Initialize there is no manager whose addresses could be stale, so this
    // succeeds without doing anything.
    if (m_pConnectionManager)
        return m_pConnectionManager->MarkAdapterIPsStale(reserved1, reserved2);
    return S_OK;
}

HRESULT CCommunicationManager::CreateServer(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration,
                                            IServer** ppServer)
{
    return CreateQLObject<CServer>(pNetworkNode, pConfiguration, ppServer, true);
}

HRESULT CCommunicationManager::CreateClient(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration,
                                            IClient** ppClient)
{
    return CreateQLObject<CClient>(pNetworkNode, pConfiguration, ppClient, false);
}

template <class TObject, class TInterface>
HRESULT CCommunicationManager::CreateQLObject(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration,
                                              TInterface** ppOut, bool bServer)
{
    zbLib::CScopedLock guard(m_lock);
    if (pNetworkNode == nullptr)
    {
        TraceError(L"pNetworkNode == NULL");
        return E_INVALIDARG;
    }
    if (pConfiguration == nullptr)
    {
        TraceError(L"pConfiguration == NULL");
        return E_INVALIDARG;
    }
    if (ppOut == nullptr)
    {
        TraceError(L"The out pointer is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<TObject> object;
    {
        std::unique_ptr<TObject> made;
        ZBTRY
        {
            made = std::make_unique<TObject>();
        }
        ZBCATCH
        if (!made)
        {
            TraceError(L"Failed to allocate the QL object");
            return E_OUTOFMEMORY;
        }
        // One reference, held here; released on every failure below.
        object = made.release();
    }
    // Has to come before the presence check, which is handed this object.
    HRESULT hr = object->CQLObjectBase::Initialize(pNetworkNode, pConfiguration);
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the QL Server/ Client object");
        return hr;
    }
    if (!m_pConnectionManager)
    {
        TraceError(L"m_pConnectionManager == NULL: the communication manager is not initialized");
        return E_POINTER;
    }
    const bool present = bServer ? m_pConnectionManager->IsServerConnectionPresent(object.Get())
                                 : m_pConnectionManager->IsClientConnectionPresent(object.Get());
    if (present)
    {
        TraceError(L"QL Server/ Client object already present");
        return qlmod::HRESULT_NODE_ALREADY_PRESENT;
    }
    // The caller's pointer is touched only once everything has succeeded. It must be null or a
    // valid reference on entry, because an old value is released here; Detach then hands the new
    // object's reference to the caller.
    if (*ppOut != nullptr)
        (*ppOut)->Release();
    *ppOut = object.Detach();
    return S_OK;
}
} // namespace rv::ql
