#include "ql/server.h"

#include "core/trace.h"
#include "ql/connection_manager.h"

namespace rv::ql
{
HRESULT CServer::Start(IConnectionCallback* pCallback)
{
    // Declared before the lock, so let go of after it.
    SmartPtr<CConnectionManager> manager;
    zbLib::CScopedLock guard(m_lock);
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    if (IsStarted())
    {
        // A second listener on the same addresses could only fail, and its failure would
        // take the running one along.
        if (manager->HasObjectConnections(this, true))
        {
            TraceError(L"Already started: the server listens, stop it first");
            return qlmod::HRESULT_ALREADY_STARTED;
        }
        TraceInfo(L"The listeners of the server were closed meanwhile");
        SetStarted(false);
    }
    const HRESULT hr = manager->StartServer(this, pCallback);
    if (FAILED(hr))
    {
        TraceError(L"Failed to start the listener");
        return hr;
    }
    SetStarted(true);
    TraceInfo(L"Started Server");
    return S_OK;
}

HRESULT CServer::Stop()
{
    // The host's sinks the listeners held, and the manager, are let go of after the lock.
    CConnectionContext::CallbackSet released;
    SmartPtr<CConnectionManager> manager;
    zbLib::CScopedLock guard(m_lock);
    if (!IsStarted())
    {
        TraceWarning(L"Not started");
        return S_OK;
    }
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    const HRESULT hr = manager->StopServer(this, &released);
    if (FAILED(hr))
    {
        TraceError(L"Failed to stop the listener");
        return hr;
    }
    SetStarted(false);
    TraceInfo(L"Stopped Server");
    return S_OK;
}

HRESULT CServer::SendData(INetworkAddress* pClientAddress, zbLib::IMemory* pInput,
                          zbLib::IMemory** ppSyncOutput)
{
    if (pInput == nullptr)
    {
        TraceError(L"pInput == NULL");
        return E_INVALIDARG;
    }
    if (!IsStarted())
    {
        TraceError(L"Not started");
        return E_FAIL;
    }
    SmartPtr<CConnectionManager> manager;
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    const HRESULT hr = manager->SendServerData(this, pClientAddress, pInput, ppSyncOutput);
    if (FAILED(hr))
        TraceError(L"Failed to send data to the remote host");
    return hr;
}
} // namespace rv::ql
