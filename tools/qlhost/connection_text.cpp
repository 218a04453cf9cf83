#include "connection_text.h"

#include "host_text.h"
#include "mac_text.h"
#include "qlmod/smart_ptr.h"

namespace qlhost
{
namespace
{
using rv::SmartPtr;

// ERROR_NOT_AUTHENTICATED: the component refused the peer's certificate.
constexpr HRESULT kPeerRefused = MakeHresult(0x800704DC);
// ERROR_CONNECTION_COUNT_LIMIT: a listener closed connections at once at its limits; the
// description says why and how many.
constexpr HRESULT kConnectionsRefused = MakeHresult(0x800704D6);

std::string SocketErrorWords(DWORD error)
{
    switch (error)
    {
    case 10053:
        return "the connection was aborted";
    case 10054:
        return "the peer reset the connection";
    case 10057:
        return "the peer closed the connection";
    case 10060:
        return "the peer did not complete the TLS handshake in time";
    case 10061:
        return "nothing listens there";
    case 0:
        return "no socket error";
    default:
        return "socket error " + std::to_string(error);
    }
}
} // namespace

std::string PeerIP(INetworkAddress* address)
{
    SmartPtr<IIPAddress> ip;
    SmartPtr<zbLib::IString> text;
    if (address == nullptr || BRX_FAILED(address->GetIP(0, ip.GetAddressOf())) || !ip ||
        (ip->GetString(text.GetAddressOf()) & 0x80000000u) != 0)
        return "?";
    return StringText(text.Get());
}

std::string PeerMac(INetworkAddress* address)
{
    QWORD mac = 0;
    if (address == nullptr || BRX_FAILED(address->GetMAC(&mac)) || mac == 0)
        return std::string();
    return qltools::FormatMac(mac);
}

ConnectionError ReadConnectionError(zbLib::KVC* errorData)
{
    ConnectionError out;
    if (errorData == nullptr)
        return out;
    INT result = E_FAIL;
    errorData->GetInt(qlmod::eErrorData_Result, &result);
    out.result = result;
    errorData->GetDWORD(qlmod::eErrorData_SocketError, &out.socketError);
    SmartPtr<INetworkAddress> address;
    if (errorData->GetObjectAs(qlmod::eErrorData_NetworkAddress, INetworkAddress::IID,
                               address.GetVoidAddressOf()))
    {
        out.ip = PeerIP(address.Get());
        out.mac = PeerMac(address.Get());
    }
    out.refused = out.result == kPeerRefused || out.result == kConnectionsRefused;
    SmartPtr<zbLib::IString> description;
    if (out.result == kConnectionsRefused &&
        errorData->GetObjectAs(qlmod::eErrorData_Description, zbLib::IString::IID,
                               description.GetVoidAddressOf()))
        out.words = StringText(description.Get());
    else
        out.words = out.refused
                        ? std::string("not a trusted machine: its certificate is not in the trust list")
                        : SocketErrorWords(out.socketError);
    return out;
}
} // namespace qlhost
