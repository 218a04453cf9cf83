#include "serve_sink.h"

#include "async_request.h"
#include "connection_text.h"
#include "host_setup.h"
#include "host_text.h"
#include "json_text.h"
#include "memory_text.h"
#include "qlmod/smart_ptr.h"

#include <new>

namespace qlhost
{
using rv::SmartPtr;

CServeSink* CServeSink::Create(COutput& output, bool json, const CCommandRunner* runner)
{
    return new (std::nothrow) CServeSink(output, json, runner);
}

CServeSink::CServeSink(COutput& output, bool json, const CCommandRunner* runner)
    : m_output(output), m_json(json), m_runner(runner)
{
}

CServeSink::~CServeSink()
{
    SetServer(nullptr);
}

void CServeSink::SetServer(IServer* server)
{
    std::lock_guard guard(m_lock);
    if (server != nullptr)
        server->AddRef();
    if (m_server != nullptr)
        m_server->Release();
    m_server = server;
}

HRESULT CServeSink::OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData)
{
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> hash;
    const std::string machine = qltools::MachineIdText(MemoryAt(pAuthnData, qlmod::eAuthnData_MachineID, id));
    const std::string ip = PeerIP(pNetworkAddress);
    if (pNetworkAddress != nullptr)
    {
        std::lock_guard guard(m_lock);
        m_authenticated[pNetworkAddress] = SmartPtr<INetworkAddress>(pNetworkAddress);
    }
    if (m_json)
        m_output.Event(
            qltools::CJsonLine()
                .Add("event", "authenticated")
                .Add("ip", ip)
                .Add("mac", PeerMac(pNetworkAddress))
                .Add("machine_id", machine)
                .Add("cert_hash", qltools::MemoryHex(MemoryAt(pAuthnData, qlmod::eAuthnData_CertHash, hash)))
                .Line());
    else
        m_output.Event("authenticated " + ip + " (machine " + machine + ")\n");
    return S_OK;
}

HRESULT CServeSink::OnError(zbLib::KVC* pErrorData)
{
    const ConnectionError error = ReadConnectionError(pErrorData);
    const std::string code = CodeText(static_cast<DWORD>(error.result));
    bool authenticated = false;
    {
        SmartPtr<INetworkAddress> address;
        if (pErrorData != nullptr &&
            pErrorData->GetObjectAs(qlmod::eErrorData_NetworkAddress, INetworkAddress::IID,
                                    address.GetVoidAddressOf()))
        {
            std::lock_guard guard(m_lock);
            authenticated = m_authenticated.erase(address.Get()) != 0;
        }
    }
    const std::string when = authenticated || error.refused ? std::string() : " before it authenticated";
    if (m_json)
        m_output.Event(qltools::CJsonLine()
                           .Add("event", error.refused ? "refused" : "connection_ended")
                           .Add("ip", error.ip)
                           .Add("mac", error.mac)
                           .Add("result", code)
                           .Add("socket_error", static_cast<uint64_t>(error.socketError))
                           .Add("reason", error.words)
                           .Add("authenticated", authenticated)
                           .Line());
    else if (error.refused)
        m_output.Event("refused " + error.ip + ": " + error.words + " (" + code + ")\n");
    else
        m_output.Event("connection from " + error.ip + " ended" + when + ": " + error.words + " (" + code +
                       ")\n");
    return S_OK;
}

HRESULT CServeSink::Answer(const std::string& input, std::string& output, std::string& error)
{
    if (m_runner == nullptr)
    {
        output = input;
        return S_OK;
    }
    if (!m_runner->Run(input, output, error))
        return E_FAIL;
    if (output.empty())
    {
        // An answer without a byte reaches the peer as a failure: say so here.
        error = "the command wrote no answer";
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CServeSink::OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                           zbLib::IMemory** ppOutput)
{
    const std::string_view bytes(pInput != nullptr ? reinterpret_cast<const char*>(pInput->GetData()) : "",
                                 pInput != nullptr ? pInput->GetSize() : 0);
    uint64_t number = 0;
    std::string_view data;
    const bool async = ParseAsyncRequest(bytes, number, data);
    if (!async)
        data = bytes;
    const std::string ip = PeerIP(pNetworkAddress);
    std::string output;
    std::string error;
    const HRESULT hr = Answer(std::string(data), output, error);
    if (m_json)
    {
        qltools::CJsonLine line;
        line.Add("event", "request").Add("ip", ip).Add("bytes", static_cast<uint64_t>(data.size()));
        line.Add("async", async);
        if (async)
            line.Add("number", number);
        line.Add("answered", SUCCEEDED(hr));
        if (FAILED(hr))
            line.Add("error", error);
        m_output.Event(line.Line());
    }
    else
        m_output.Event("request from " + ip + ": " + std::to_string(data.size()) + " bytes" +
                       (async ? " (asynchronous, number " + std::to_string(number) + ")" : std::string()) +
                       (SUCCEEDED(hr) ? ", answered with " + std::to_string(output.size()) + " bytes"
                                      : ", not answered: " + error) +
                       "\n");

    if (async)
    {
        // The peer's component drops a response to an asynchronous request: the answer goes
        // back as a request of this side.
        const std::string answer = AsyncAnswer(number, hr, SUCCEEDED(hr) ? output : std::string());
        SmartPtr<zbLib::IMemory> memory;
        SmartPtr<IServer> server;
        {
            std::lock_guard guard(m_lock);
            server = m_server;
        }
        if (server && BRX_SUCCEEDED(zbLib::CreateMemory(answer.data(), static_cast<DWORD>(answer.size()),
                                                        memory.GetAddressOf())))
        {
            const HRESULT sent = server->SendData(pNetworkAddress, memory.Get(), nullptr);
            if (FAILED(sent))
                m_output.Event(m_json ? qltools::CJsonLine()
                                            .Add("event", "answer_not_sent")
                                            .Add("ip", ip)
                                            .Add("number", number)
                                            .Add("result", CodeText(static_cast<DWORD>(sent)))
                                            .Line()
                                      : "the answer to " + ip + " could not be sent: " +
                                            CodeText(static_cast<DWORD>(sent)) + "\n");
        }
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    if (ppOutput == nullptr ||
        BRX_FAILED(zbLib::CreateMemory(output.data(), static_cast<DWORD>(output.size()), ppOutput)))
        return E_OUTOFMEMORY;
    return S_OK;
}
} // namespace qlhost
