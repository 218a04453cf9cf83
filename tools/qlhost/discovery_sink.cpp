#include "discovery_sink.h"

#include "host_setup.h"
#include "host_text.h"
#include "json_text.h"
#include "mac_text.h"
#include "memory_text.h"
#include "qlmod/error_info.h"
#include "qlmod/initial_setup.h"
#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

#include <new>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace qlhost
{
namespace
{
using rv::SmartPtr;

std::string KvcText(zbLib::KVC* kvc, DWORD key)
{
    SmartPtr<zbLib::IString> text;
    if (kvc == nullptr || !kvc->GetObjectAs(key, zbLib::IString::IID, text.GetVoidAddressOf()))
        return std::string();
    return StringText(text.Get());
}
} // namespace

CDiscoverySink* CDiscoverySink::Create(COutput& output, bool json)
{
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0)
        return nullptr;
    CDiscoverySink* sink = new (std::nothrow) CDiscoverySink(output, json, event);
    if (sink == nullptr)
        close(event);
    return sink;
}

CDiscoverySink::CDiscoverySink(COutput& output, bool json, int endEvent)
    : m_output(output), m_json(json), m_endEvent(endEvent)
{
}

CDiscoverySink::~CDiscoverySink()
{
    close(m_endEvent);
}

HRESULT CDiscoverySink::OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes)
{
    QWORD mac = 0;
    std::vector<std::string> ips;
    if (pNetworkAddress != nullptr)
    {
        pNetworkAddress->GetMAC(&mac);
        DWORD count = 0;
        if (BRX_SUCCEEDED(pNetworkAddress->GetIPCount(&count)))
            for (DWORD i = 0; i < count; ++i)
            {
                SmartPtr<IIPAddress> ip;
                SmartPtr<zbLib::IString> text;
                if (BRX_SUCCEEDED(pNetworkAddress->GetIP(i, ip.GetAddressOf())) && ip &&
                    (ip->GetString(text.GetAddressOf()) & 0x80000000u) == 0 && text)
                    ips.push_back(StringText(text.Get()));
            }
    }
    DWORD nodeClass = 0;
    if (pAttributes != nullptr)
        pAttributes->GetDWORD(rv::discover::eNodeAttr_NodeClass, &nodeClass);
    SmartPtr<zbLib::IMemory> idHolder;
    SmartPtr<zbLib::IMemory> hashHolder;
    const std::string machineId =
        qltools::MachineIdText(MemoryAt(pAttributes, rv::discover::eNodeAttr_MachineID, idHolder));
    const std::string certHash =
        qltools::MemoryHex(MemoryAt(pAttributes, rv::discover::eNodeAttr_CertHash, hashHolder));
    m_paired.fetch_add(1);

    if (m_json)
    {
        m_output.Event(qltools::CJsonLine()
                           .Add("event", "node_discovered")
                           .Add("mac", qltools::FormatMac(mac))
                           .Add("ips", ips)
                           .Add("node_class", static_cast<uint64_t>(nodeClass))
                           .Add("machine_id", machineId)
                           .Add("cert_hash", certHash)
                           .Line());
        return S_OK;
    }
    std::string at;
    for (const std::string& ip : ips)
        at += (at.empty() ? " at " : ", ") + ip;
    m_output.Event("paired with " + qltools::FormatMac(mac) + at + " (machine " + machineId +
                   ", certificate hash " + certHash + ")\n");
    return S_OK;
}

HRESULT CDiscoverySink::OnError(zbLib::KVC* pErrorInfo)
{
    DWORD result = static_cast<DWORD>(E_FAIL);
    DWORD reason = static_cast<DWORD>(E_FAIL);
    DWORD kind = rv::utils::kErrorKindDiscovery;
    if (pErrorInfo != nullptr)
    {
        pErrorInfo->GetDWORD(rv::utils::kErrorInfoResult, &result);
        pErrorInfo->GetDWORD(rv::utils::kErrorInfoDetail, &reason);
        pErrorInfo->GetDWORD(rv::utils::kErrorInfoKind, &kind);
    }
    const std::string text1 = KvcText(pErrorInfo, rv::utils::kErrorInfoText1);
    const std::string text2 = KvcText(pErrorInfo, rv::utils::kErrorInfoText2);
    const std::string words = CodeInWords(static_cast<HRESULT>(reason));

    if (kind == rv::utils::kErrorKindPairingNotStored)
    {
        if (m_json)
            m_output.Event(qltools::CJsonLine()
                               .Add("event", "pairing_not_stored")
                               .Add("mac", text1)
                               .Add("result", CodeText(result))
                               .Add("reason", CodeText(reason))
                               .Add("reason_text", words)
                               .Line());
        else
            m_output.Event("pairing with " + text1 + " not stored: " + words + " (result " +
                           CodeText(result) + ", reason " + CodeText(reason) + ")\n");
        // The first one is what the command reports; discovery is stopped by the main thread.
        if (!m_notStored.load())
        {
            m_notStoredMac = text1;
            m_notStoredCause = static_cast<HRESULT>(reason);
            m_notStored.store(true);
            const uint64_t one = 1;
            (void)!write(m_endEvent, &one, sizeof(one));
        }
        return S_OK;
    }

    if (m_json)
    {
        qltools::CJsonLine line;
        line.Add("event", "error").Add("result", CodeText(result)).Add("reason", CodeText(reason));
        line.Add("reason_text", words);
        if (!text1.empty())
            line.Add("text", text1);
        if (!text2.empty())
            line.Add("detail", text2);
        m_output.Event(line.Line());
    }
    else
    {
        std::string message =
            FAILED(static_cast<HRESULT>(result)) ? "discovery failed: " : "discovery ended: ";
        message += words + " (result " + CodeText(result) + ", reason " + CodeText(reason) + ")";
        if (!text1.empty())
            message += ": " + text1;
        if (!text2.empty())
            message += ": " + text2;
        m_output.Event(message + "\n");
    }

    // A failed setup is reported on its own; discovery then ends with a report of its own.
    if (static_cast<HRESULT>(reason) != rv::discover::HRESULT_SETUP_FAILED)
    {
        m_endResult.store(static_cast<HRESULT>(result));
        m_ended.store(true);
        const uint64_t one = 1;
        (void)!write(m_endEvent, &one, sizeof(one));
    }
    return S_OK;
}

HRESULT CDiscoverySink::OnSendingPacket(zbLib::KVC* /*pPacketData*/)
{
    return S_OK;
}

HRESULT CDiscoverySink::OnPacketReceived(zbLib::KVC* /*pPacketData*/)
{
    m_packets.fetch_add(1);
    return S_OK;
}
} // namespace qlhost
