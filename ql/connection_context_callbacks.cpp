// The host callbacks of a connection context: the data of an authentication or an error is
// built where it happens and handed to the connection manager, which runs the sinks on the
// context's callback queue.
#include "ql/connection_context.h"

#include "core/result_convert.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/zblib/text_convert.h"
#include "ql/connection_manager.h"

#include <vector>

namespace rv::ql
{
bool CConnectionContext::CopyCallbacks(std::vector<SmartPtr<IConnectionCallback>>& out)
{
    zbLib::CScopedLock guard(m_stateLock);
    ZBTRY
    {
        out.assign(m_callbacks.begin(), m_callbacks.end());
    }
    ZBCATCH
    return !ZBCAUGHT();
}

HRESULT CConnectionContext::OnAuthenticationCompleteCB()
{
    SmartPtr<zbLib::KVC> data;
    if (BRX_FAILED(zbLib::CreateKVC(data.GetAddressOf())) || !data)
    {
        TraceError(L"Failed to create the Authn data KVC");
        return E_OUTOFMEMORY;
    }
    const SmartPtr<zbLib::IMemory> machineID = GetMachineID();
    const SmartPtr<zbLib::IMemory> certHash = GetCertHash();
    if (!machineID || !certHash || !data->SetObject(qlmod::eAuthnData_MachineID, machineID.Get()) ||
        !data->SetObject(qlmod::eAuthnData_CertHash, certHash.Get()))
    {
        TraceError(L"Failed to add the fields to the Authentication data KVC");
        return S_OK;
    }
    SmartPtr<CConnectionManager> manager;
    HRESULT hr = GetConnectionManager(manager.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"No connection manager: 0x%08X", hr);
        return hr;
    }
    SmartPtr<INetworkAddress> address;
    {
        zbLib::CScopedLock guard(m_stateLock);
        address = m_pNetworkAddress;
    }
    return manager->HandleAuthCB(this, data.Get(), address.Get());
}

HRESULT CConnectionContext::OnErrorCB(HRESULT hr)
{
    SmartPtr<zbLib::KVC> data;
    if (BRX_FAILED(zbLib::CreateKVC(data.GetAddressOf())) || !data)
    {
        TraceError(L"Failed to create the Error data KVC");
        return E_OUTOFMEMORY;
    }
    SmartPtr<zbLib::IString> description;
    if (BRX_FAILED(zbLib::CreateString(L"", description.GetAddressOf())) || !description)
    {
        TraceError(L"Failed to create the description for the error");
        return E_OUTOFMEMORY;
    }
    SmartPtr<INetworkAddress> address;
    {
        zbLib::CScopedLock guard(m_stateLock);
        address = m_pNetworkAddress;
    }
    if (!data->SetInt(qlmod::eErrorData_Result, hr) ||
        !data->SetDWORD(qlmod::eErrorData_SocketError, static_cast<DWORD>(GetLastSocketError())) ||
        !data->SetObject(qlmod::eErrorData_Description, description.Get()) || !address ||
        !data->SetObject(qlmod::eErrorData_NetworkAddress, address.Get()) ||
        !data->SetBool(qlmod::eErrorData_Flag, false) || !data->SetDWORD(qlmod::eErrorData_Kind, 2))
    {
        TraceError(L"Failed to add the fields to the Error data KVC");
        return S_OK;
    }
    SmartPtr<CConnectionManager> manager;
    const HRESULT got = GetConnectionManager(manager.GetAddressOf());
    if (FAILED(got))
    {
        TraceError(L"No connection manager: 0x%08X", got);
        return got;
    }
    return manager->HandleErrorCB(this, data.Get());
}

HRESULT CConnectionContext::HandleAuthCB(zbLib::KVC* pAuthnData, INetworkAddress* pAddress)
{
    // Here, on the callback queue, no lock of this connection is held: the manager may take
    // its map lock, under which it closes contexts.
    if (IsServerSide() && GetListenSocket() != INVALID_SOCKET)
    {
        SmartPtr<CConnectionManager> manager;
        if (SUCCEEDED(GetConnectionManager(manager.GetAddressOf())))
            manager->MarkStaleConnections(this);
    }
    std::vector<SmartPtr<IConnectionCallback>> sinks;
    if (!CopyCallbacks(sinks))
        return E_OUTOFMEMORY;
    TraceInfo(L"%Iu callbacks", sinks.size());
    for (const SmartPtr<IConnectionCallback>& sink : sinks)
    {
        if (!sink)
        {
            TraceError(L"pCB == NULL");
            continue;
        }
        sink->OnAuthenticationComplete(pAddress, pAuthnData);
    }
    return S_OK;
}

HRESULT CConnectionContext::HandleErrorCB(zbLib::KVC* pErrorData)
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    std::vector<SmartPtr<IConnectionCallback>> sinks;
    if (!CopyCallbacks(sinks))
        return E_OUTOFMEMORY;
    TraceInfo(L"%Iu callbacks", sinks.size());
    for (const SmartPtr<IConnectionCallback>& sink : sinks)
    {
        if (!sink)
        {
            TraceError(L"pCB == NULL");
            continue;
        }
        sink->OnError(pErrorData);
    }
    bool serverSocketError = false;
    {
        zbLib::CScopedLock guard(m_stateLock);
        serverSocketError = m_bServerSocketError;
    }
    if (serverSocketError)
        OnConnectionClose();
    return S_OK;
}

HRESULT CConnectionContext::HandleDataCB(zbLib::IMemory* pPayload, INetworkAddress* pAddress, WORD txn)
{
    if (pPayload == nullptr)
    {
        TraceError(L"pMemory == NULL");
        return E_INVALIDARG;
    }
    std::vector<SmartPtr<IConnectionCallback>> sinks;
    if (!CopyCallbacks(sinks))
        return E_OUTOFMEMORY;
    TraceInfo(L"%Iu callbacks", sinks.size());
    HRESULT hr = S_OK;
    for (const SmartPtr<IConnectionCallback>& sink : sinks)
    {
        if (!sink)
        {
            TraceError(L"pCB == NULL");
            continue;
        }
        TraceInfo(L"Sending OnData for txn %d (data size = %Iu)", txn, size_t{pPayload->GetSize()});
        SmartPtr<zbLib::IMemory> output;
        hr = sink->OnData(pAddress, pPayload, output.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"OnData() call failed: 0x%08X", hr);
            SendResponse(txn, utils::HresultToBrxresult(hr), nullptr);
            return hr;
        }
        // Every success goes back as a success, also one the result table has no row for.
        DWORD result = utils::HresultToBrxresult(hr);
        if (BRX_FAILED(result))
            result = BRX_S_OK;
        if (output)
            SendResponse(txn, result, output.Get());
        else
            TraceWarning(L"pMemoryOutput == NULL");
    }
    return hr;
}

void CConnectionContext::OnConnectionClose()
{
    SOCKET listenSocket = INVALID_SOCKET;
    bool serverSide = false;
    QWORD mac = 0;
    SmartPtr<zbLib::IString> ip;
    {
        zbLib::CScopedLock guard(m_stateLock);
        listenSocket = m_listenSocket;
        serverSide = m_bServerSide;
        mac = m_mac;
        ip = m_pIPAddress;
    }
    // Listeners and client connections are closed by their owners, not here.
    if (!serverSide || listenSocket == INVALID_SOCKET)
        return;
    if (m_closeQueued.exchange(true, std::memory_order_acq_rel))
        return;
    SmartPtr<CConnectionManager> manager;
    const HRESULT hr = GetConnectionManager(manager.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"No connection manager: 0x%08X", hr);
        return;
    }
    std::wstring wide;
    if (!ip || !zbLib::StringToWide(ip.Get(), wide))
        wide.clear();
    manager->HandleConnectionClose(this, mac, zbLib::WideToUtf8(wide), true);
}
} // namespace rv::ql
