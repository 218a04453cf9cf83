#include "ql/client.h"

#include "core/trace.h"
#include "ql/connection_manager.h"

namespace rv::ql
{
HRESULT CClient::Connect(IConnectionCallback* pCallback)
{
    zbLib::CScopedLock guard(m_lock);
    SmartPtr<CConnectionManager> manager;
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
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
    zbLib::CScopedLock guard(m_lock);
    if (!IsStarted())
    {
        TraceWarning(L"Not connected");
        return S_OK;
    }
    SmartPtr<CConnectionManager> manager;
    if (FAILED(CConnectionManager::Acquire(&manager)))
        return E_POINTER;
    const HRESULT hr = manager->StopClient(this);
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
