// The checks on a sender before its datagram is parsed: same subnet, already paired, too many
// bad packets or failed pairings (which ban it).
#include "core/kvc_access.h"
#include "core/trace.h"
#include "discover/client_entry.h"
#include "discover/dm_settings.h"
#include "discover/process_packet.h"
#include "discover/server_utils.h"
#include "platform/win/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace rv::discover
{
namespace
{
// Address text for trace lines. It returns a question mark when the address cannot be converted,
// so logging a dropped packet does not add a failure of its own.
std::wstring TextOf(const sockaddr_storage& address)
{
    std::wstring text;
    if (FAILED(SockAddrToIPText(reinterpret_cast<const sockaddr*>(&address), text)))
        text = L"?";
    return text;
}
} // namespace

// Decides whether a datagram is worth parsing. There are three outcomes: an error code, S_OK with
// *pbContinue false for a packet to be dropped quietly, and S_OK with it true. Callers must look
// at both. ipText is filled after the subnet test, so it is not set for a sender from another
// subnet.
HRESULT CProcessPacket::PreParseProcess(std::wstring& ipText, bool* pbContinue)
{
    if (!m_pServerSettings || pbContinue == nullptr)
    {
        TraceError(L"m_pServerSettings: %p", m_pServerSettings.Get());
        return E_INVALIDARG;
    }
    *pbContinue = false;

    // The variable starts with the default, which stays in force when the setting cannot be read;
    // a stored 0 switches the subnet test off.
    DWORD checkSubnet = kDefaultCheckSameSubnet;
    KvcGetDword(m_pServerSettings.Get(), eDMSettings_CheckSameSubnet, &checkSubnet);
    if (checkSubnet != 0)
    {
        bool same = false;
        const HRESULT hr = CheckSameSubnet(&same);
        if (FAILED(hr))
        {
            TraceError(L"Failed to CheckSameSubnet: %08X", hr);
            return hr;
        }
        if (!same)
            return S_OK;
    }

    HRESULT hr = SockAddrToIPText(reinterpret_cast<const sockaddr*>(&m_packetAddr), ipText);
    if (FAILED(hr))
    {
        TraceError(L"Failed to get the sender's address text: %08X", hr);
        return hr;
    }

    hr = CheckClientEntry(ipText, pbContinue);
    if (FAILED(hr))
    {
        TraceError(L"Client failed ClientEntry checks: %08X", hr);
        return hr;
    }
    if (!*pbContinue)
        TraceInfo(L"ClientEntry check returned !bContinue");
    return S_OK;
}

HRESULT CProcessPacket::CheckSameSubnet(bool* pbSame)
{
    if (pbSame == nullptr)
    {
        TraceError(L"pbSame is NULL");
        return E_POINTER;
    }
    // The family test must precede the copies below, which read both addresses as sockaddr_in.
    if (m_listenAddr.ss_family != AF_INET || m_packetAddr.ss_family != AF_INET)
    {
        TraceError(L"Only IPv4 is supported.");
        return E_FAIL;
    }
    sockaddr_in listen{};
    sockaddr_in packet{};
    std::memcpy(&listen, &m_listenAddr, sizeof listen);
    std::memcpy(&packet, &m_packetAddr, sizeof packet);
    // A /24 network is assumed whatever the adapter's mask.
    constexpr uint32_t kFirstThreeOctets = 0xFFFFFF00u;
    *pbSame = (ntohl(listen.sin_addr.s_addr) & kFirstThreeOctets) ==
              (ntohl(packet.sin_addr.s_addr) & kFirstThreeOctets);
    if (!*pbSame)
        TraceWarning(L"Dropping non-link-local packet from IP [%ls]. Server is bound to IP [%ls]",
                     TextOf(m_packetAddr), TextOf(m_listenAddr));
    return S_OK;
}

// Applies the per-client limits in a fixed order: already authorized, too many bad packets, too
// many failed pairings. A client stopped by one of them gets S_OK with *pbContinue false; an error
// is returned for bad arguments or when the ban cannot be recorded. An authorized client returns
// before the counters are read, so old failures cannot ban it.
HRESULT CProcessPacket::CheckClientEntry(const std::wstring& ipText, bool* pbContinue)
{
    if (!m_pClientEntry || pbContinue == nullptr)
    {
        TraceError(L"m_pClientEntry: %p pbContinue: %p", m_pClientEntry.Get(), pbContinue);
        return E_INVALIDARG;
    }
    *pbContinue = false;
    zbLib::KVC* entry = m_pClientEntry.Get();
    zbLib::KVC* settings = m_pServerSettings.Get();

    // A machine that has completed pairing is not answered again while the client map lives.
    bool authorized = false;
    KvcGetBool(entry, eClientEntry_Authorized, &authorized);
    if (authorized)
    {
        TraceInfo(L"Client [%ls] already authorized.", ipText);
        return S_OK;
    }

    DWORD threshold = kDefaultBadPacketsThreshold;
    KvcGetDword(settings, eDMSettings_BadPacketsThreshold, &threshold);
    DWORD bad = 0;
    KvcGetDword(entry, eClientEntry_BadPackets, &bad);
    // The comparison is strict: with a threshold of 5, a count of 5 still passes and 6 bans. A
    // client with no count yet is taken as 0.
    if (bad > threshold)
    {
        TraceWarning(L"Client [%ls] has exceeded Bad Packets Threshold [%lu : %lu]", ipText, bad, threshold);
        if (!BanClient(entry, GetTickCount64()))
        {
            TraceError(L"Failed to set banned flag");
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    DWORD timeout = kDefaultTimeout;
    DWORD frequency = kDefaultAdvertiseFrequency;
    DWORD leeway = kDefaultFailedAuthorizeLeeway;
    KvcGetDword(settings, eDMSettings_Timeout, &timeout);
    KvcGetDword(settings, eDMSettings_AdvertiseFrequency, &frequency);
    KvcGetDword(settings, eDMSettings_FailedAuthorizeLeeway, &leeway);
    // The store can hold 0; it counts as the default rather than dividing by zero.
    if (frequency == 0)
        frequency = kDefaultAdvertiseFrequency;
    // Integer division, so a remainder is lost. With a timeout of 60, a frequency of 5 and a
    // leeway of 3 the limit is 15: 15 failures pass, the 16th leads to a ban. PostParseProcess
    // raises the count each time the SRP step reports failed authentication.
    const DWORD limit = timeout / frequency + leeway;
    DWORD failed = 0;
    KvcGetDword(entry, eClientEntry_FailedAuth, &failed);
    if (failed > limit)
    {
        TraceWarning(L"Client [%ls] has exceeded Failed Auth Attempts threshold [%lu : %lu]", ipText, failed,
                     limit);
        if (!BanClient(entry, GetTickCount64()))
        {
            TraceError(L"Failed to set banned flag");
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    *pbContinue = true;
    return S_OK;
}
} // namespace rv::discover
