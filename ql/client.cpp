#include "ql/client.h"

#include "core/trace.h"
#include "ql/connection_manager.h"

namespace rv::ql
{
HRESULT CClient::Connect(IConnectionCallback* pCallback)
{
    // Declared before the lock, so let go of after it.
    SmartPtr<CConnectionManager> manager;
    zbLib::CScopedLock guard(m_lock);
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    if (IsStarted())
    {
        // Also when its connection ended since: what it holds stays until Disconnect, and a
        // connect that failed must not take it along.
        if (manager->HasObjectConnections(this, false))
        {
            TraceError(L"Already connected: disconnect the client first");
            return qlmod::HRESULT_ALREADY_STARTED;
        }
        TraceInfo(L"The connections of the client were closed meanwhile");
        SetStarted(false);
    }
    const HRESULT hr = manager->StartClient(this, pCallback);
    if (FAILED(hr))
    {
        TraceError(L"Failed to connect to the remote host");
        return hr;
    }
    SetStarted(true);
    TraceInfo(L"Client connected");
    return S_OK;
}

HRESULT CClient::Disconnect()
{
    // The host's sinks the connections held, and the manager, are let go of after the lock.
    CConnectionContext::CallbackSet released;
    SmartPtr<CConnectionManager> manager;
    zbLib::CScopedLock guard(m_lock);
    if (!IsStarted())
    {
        TraceWarning(L"Not connected");
        return S_OK;
    }
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    const HRESULT hr = manager->StopClient(this, &released);
    if (FAILED(hr))
    {
        TraceError(L"Failed to disconnect from the remote machine");
        return hr;
    }
    SetStarted(false);
    TraceInfo(L"Client disconnected");
    return S_OK;
}

HRESULT CClient::SendData(zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput)
{
    if (pInput == nullptr)
    {
        TraceError(L"pInput == NULL");
        return E_INVALIDARG;
    }
    if (!IsStarted())
    {
        TraceError(L"Not connected");
        return E_FAIL;
    }
    SmartPtr<CConnectionManager> manager;
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    const HRESULT hr = manager->SendClientData(this, pInput, ppSyncOutput);
    if (FAILED(hr))
        TraceError(L"Failed to send data to the remote server");
    return hr;
}
} // namespace rv::ql
