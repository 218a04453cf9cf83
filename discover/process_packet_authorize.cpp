// The end of the exchange: the peer's identity read from its packets, checked, entered in the
// trust store, and reported to the host.
#include "core/kvc_access.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "discover/client_entry.h"
#include "discover/hex_format.h"
#include "discover/mac_address.h"
#include "discover/process_packet.h"
#include "discover/srp_impl.h"
#include "discover/trust_store.h"
#include "platform/zblib/string_object.h"
#include "qlmod/error_info.h"

#include <openssl/crypto.h>

#include <cwchar>
#include <string>

namespace rv::discover
{
namespace
{
// Win32 ERROR_NOT_FOUND (0x490, decimal 1168) in HRESULT form. ProcessAuthorizeACK returns it when
// a session key is missing, which keeps that case apart from HRESULT_SRP_AUTH_FAILED, the code
// PostParseProcess counts as a failed attempt.
constexpr HRESULT kNotFound = MakeHresult(0x80070490);
// ExtractMachineInfo accepts exactly this many bytes; a shorter or longer id is refused with
// kBadFieldLength.
constexpr DWORD kMachineIDSize = 16;

// The digests a certificate hash can be made with: MD5, SHA-1, SHA-256.
bool IsCertHashSize(DWORD size)
{
    return size == 16 || size == 20 || size == 32;
}

// Failure comes back as an empty pointer, not as a code, so a caller must test the result before
// using it.
SmartPtr<zbLib::KVC> NewCollection()
{
    SmartPtr<zbLib::KVC> kvc;
    if (BRX_FAILED(zbLib::CreateKVC(kvc.GetAddressOf())))
        kvc.SmartPtrRelease();
    return kvc;
}
} // namespace

// Made on first use and then kept in the member. The caller gets a borrowed pointer: it must not
// release it. When TryInstance yields null nothing is kept, so the next call tries again.
rv::ql::ITrustStore* CProcessPacket::TrustStore()
{
    if (!m_pTrustStore)
        m_pTrustStore.Attach(rv::ql::CTrustStore::TryInstance());
    return m_pTrustStore.Get();
}

// Reads the MAC field of the packet into an integer. *pMAC is written as the last step, so a
// failing call leaves the caller's value as it was. A missing field gives E_FAIL; a field of a bad
// size, or one that decodes to zero, gives HRESULT_BAD_MAC.
HRESULT CProcessPacket::ExtractMAC(CPacket* pPacket, QWORD* pMAC)
{
    if (pPacket == nullptr)
    {
        TraceError(L"pPacket is NULL");
        return E_POINTER;
    }
    if (pMAC == nullptr)
    {
        TraceError(L"pMAC is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::KVC> fields;
    HRESULT hr = pPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get data collection: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> field;
    if (!KvcGetMemory(fields.Get(), kFieldMAC, field.GetAddressOf()))
    {
        TraceError(L"Failed to get MAC");
        return E_FAIL;
    }
    // Formatted once, for this trace and for the zero-address error further down.
    std::wstring text;
    FormatHexBytes(field->GetData(), field->GetSize(), text, true);
    TraceInfo(L"Filling MAC [%ls]", text);
    const DWORD size = field->GetSize();
    // The size is the peer's choice, so it is bounded before the bytes are decoded: an empty
    // field, or one longer than kMaxMacFieldSize, does not reach MacFromFieldBytes.
    if (size == 0 || size > kMaxMacFieldSize)
    {
        TraceError(L"Invalid MAC size: %Iu", static_cast<size_t>(size));
        return HRESULT_BAD_MAC;
    }
    const QWORD mac = MacFromFieldBytes(field->GetData(), size);
    // No adapter has the address 0; a peer that names it names nobody.
    if (mac == 0)
    {
        TraceError(L"Invalid MAC [%ls]", text);
        return HRESULT_BAD_MAC;
    }
    *pMAC = mac;
    return S_OK;
}

// Carries the certificate hash and machine id from the packet's field keys over to the eNodeAttr
// keys. Both are fetched and measured before the first SetObject, so a missing or wrongly sized
// field leaves pAttributes untouched; it can be left half filled if the second SetObject fails.
HRESULT CProcessPacket::ExtractMachineInfo(CPacket* pPacket, zbLib::KVC* pAttributes)
{
    if (pPacket == nullptr)
    {
        TraceError(L"pPacket is NULL");
        return E_POINTER;
    }
    if (pAttributes == nullptr)
    {
        TraceError(L"pAttributes is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::KVC> fields;
    HRESULT hr = pPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get data collection: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> certHash;
    if (!KvcGetMemory(fields.Get(), kFieldCertHash, certHash.GetAddressOf()))
    {
        TraceError(L"Failed to get/set cert hash");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> machineID;
    if (!KvcGetMemory(fields.Get(), kFieldMachineID, machineID.GetAddressOf()))
    {
        TraceError(L"Failed to get/set machine id");
        return E_FAIL;
    }
    // What the trust list keeps and the TLS peer check later compares: sizes no honest
    // machine sends otherwise.
    if (!IsCertHashSize(certHash->GetSize()))
    {
        TraceError(L"Invalid cert hash size: %lu", certHash->GetSize());
        return kBadFieldLength;
    }
    // The length must match exactly: a 20-byte hash with a 16-byte id passes both tests, the same
    // hash with a 15-byte id ends here.
    if (machineID->GetSize() != kMachineIDSize)
    {
        TraceError(L"Invalid machine id size: %lu", machineID->GetSize());
        return kBadFieldLength;
    }
    if (!pAttributes->SetObject(eNodeAttr_CertHash, certHash.Get()))
    {
        TraceError(L"Failed to get/set cert hash");
        return E_FAIL;
    }
    if (!pAttributes->SetObject(eNodeAttr_MachineID, machineID.Get()))
    {
        TraceError(L"Failed to get/set machine id");
        return E_FAIL;
    }
    return S_OK;
}

// Builds the address object the host is given. The IP comes from the client entry and the MAC from
// the packet, so no field of the packet decides which IP is reported. *ppAddress is set once both
// are in place; on any earlier failure it is not written.
HRESULT CProcessPacket::ExtractNetworkAddress(CPacket* pPacket, INetworkAddress** ppAddress)
{
    if (pPacket == nullptr)
    {
        TraceError(L"pPacket is NULL");
        return E_POINTER;
    }
    if (ppAddress == nullptr)
    {
        TraceError(L"ppAddress is NULL");
        return E_POINTER;
    }
    SmartPtr<IBrxBase> object;
    BRXRESULT created = core::CreateRvcoreObject(0, core::GetModuleHelperObject(), object.GetAddressOf());
    SmartPtr<INetworkAddress> address;
    if (BRX_SUCCEEDED(created))
        created = address.QueryFrom(object.Get());
    // The creation can also report success and still leave no address. BRX_E_NOINTERFACE stands in
    // for that case, because converting the success code would tell the caller that all went well.
    if (BRX_FAILED(created) || !address)
    {
        const HRESULT hr = utils::BrxresultToHresult(BRX_FAILED(created) ? created : BRX_E_NOINTERFACE);
        TraceError(L"Failed to create NetworkAddress obj: %08X", hr);
        return hr;
    }

    SmartPtr<zbLib::IString> ipObject;
    std::wstring ip;
    if (!KvcGetString(m_pClientEntry.Get(), eClientEntry_IP, ipObject.GetAddressOf()) ||
        !zbLib::StringToWide(ipObject.Get(), ip))
    {
        TraceError(L"Failed to get IP string");
        return E_FAIL;
    }
    TraceInfo(L"Filling IP Address [%ls]", ip);
    const BRXRESULT added = address->AddIP(ip.c_str());
    if (BRX_FAILED(added))
    {
        const HRESULT hr = utils::BrxresultToHresult(added);
        TraceError(L"Failed to add IP to NetworkAddress obj: %08X", hr);
        return hr;
    }

    QWORD mac = 0;
    HRESULT hr = ExtractMAC(pPacket, &mac);
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractMAC: %08X", hr);
        return hr;
    }
    const BRXRESULT set = address->SetMAC(mac);
    if (BRX_FAILED(set))
    {
        hr = utils::BrxresultToHresult(set);
        TraceError(L"Failed to SetMAC: %08X", hr);
        return hr;
    }
    utils::SetPointer(address, ppAddress);
    return S_OK;
}

// Enters the peer that sent this packet in the trust store. Both roles use it: ProcessAuthorize
// for the sender of an Authorize, PostParseProcess for the sender of a Response. It checks field
// shapes but no proof of the password, so it must be called after the SRP step for the packet has
// succeeded. pMAC is optional and is written after the entry has been stored.
HRESULT CProcessPacket::AuthorizeClient(CPacket* pIncomingPacket, QWORD* pMAC)
{
    if (pIncomingPacket == nullptr)
    {
        TraceError(L"pIncomingPacket: %p", pIncomingPacket);
        return E_INVALIDARG;
    }
    // A scratch collection that lets ExtractMachineInfo do the size checks here too; it is dropped
    // on return.
    SmartPtr<zbLib::KVC> attributes = NewCollection();
    if (!attributes)
    {
        TraceError(L"pAttributes is NULL");
        return E_POINTER;
    }
    HRESULT hr = ExtractMachineInfo(pIncomingPacket, attributes.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractMachineInfo: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> certHash;
    SmartPtr<zbLib::IMemory> machineID;
    // The results are not tested because ExtractMachineInfo has just set both keys and would have
    // returned an error otherwise.
    KvcGetMemory(attributes.Get(), eNodeAttr_CertHash, certHash.GetAddressOf());
    KvcGetMemory(attributes.Get(), eNodeAttr_MachineID, machineID.GetAddressOf());

    QWORD mac = 0;
    hr = ExtractMAC(pIncomingPacket, &mac);
    if (FAILED(hr))
    {
        TraceError(L"Failed to extract MAC: %08X", hr);
        return hr;
    }
    // The port stored with the peer is this machine's own listen port setting, not a value the
    // peer sent.
    DWORD port = 0;
    if (!KvcGetDword(m_pServerSettings.Get(), eDMSettings_ListenPort, &port))
    {
        TraceError(L"Failed to get server listen port");
        return E_FAIL;
    }
    rv::ql::ITrustStore* trustStore = TrustStore();
    if (trustStore == nullptr)
    {
        TraceError(L"Failed to allocate trust store");
        return E_OUTOFMEMORY;
    }

    TraceInfo(L"Authorizing client MAC [%I64X]", mac);
    hr = trustStore->Add(mac, certHash.Get(), machineID.Get(), port);
    if (FAILED(hr))
    {
        TraceError(L"Failed to add to trust store: %08X", hr);
        // The host hears of a failing Add through this report. The earlier failures in this method
        // are traced and returned, with no callback.
        ReportNotStored(mac, hr);
        return hr;
    }
    if (pMAC != nullptr)
        *pMAC = mac;
    return S_OK;
}

// The client role's last step, run on the server's Authorize. The M2 check must stay first:
// everything after it trusts the packet's identity fields, stores them and shows them to the host.
// A failure after AuthorizeClient stops the exchange but leaves the trust store entry in place.
HRESULT CProcessPacket::ProcessAuthorize(CPacket* pIncomingPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr)
    {
        TraceError(L"pIncomingPacket is NULL");
        return E_POINTER;
    }
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::KVC> fields;
    HRESULT hr = pIncomingPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Data Collection: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> m2;
    if (!KvcGetMemory(fields.Get(), kFieldM2, m2.GetAddressOf()))
    {
        TraceError(L"Failed to QI for M2");
        return E_FAIL;
    }
    // Verify gives two answers: hr tells whether the check could be carried out, verified whether
    // M2 matched. A mismatch with a successful hr becomes HRESULT_SRP_AUTH_FAILED, which
    // PostParseProcess adds to the failure count that can ban the sender.
    bool verified = false;
    hr = pSRP->Verify(m2.Get(), &verified);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Verify Authorize packet: %08X", hr);
        return hr;
    }
    TraceInfo(L"Verify of M2 %ls", verified ? L"SUCCEEDED" : L"FAILED");
    if (!verified)
        return HRESULT_SRP_AUTH_FAILED;

    hr = AuthorizeClient(pIncomingPacket);
    if (FAILED(hr))
    {
        TraceError(L"Failed AuthorizeClient: %08X", hr);
        return hr;
    }
    SmartPtr<INetworkAddress> address;
    hr = ExtractNetworkAddress(pIncomingPacket, address.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractNetworkAddress: %08X", hr);
        return hr;
    }
    // AuthorizeClient keeps its own collection to itself, so the fields are extracted again into
    // one meant for the host, to which NotifyNodeDiscovered adds the node class.
    SmartPtr<zbLib::KVC> attributes = NewCollection();
    if (!attributes)
    {
        TraceError(L"pNodeAttr is NULL");
        return E_POINTER;
    }
    hr = ExtractMachineInfo(pIncomingPacket, attributes.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractMachineInfo: %08X", hr);
        return hr;
    }
    hr = NotifyNodeDiscovered(address.Get(), attributes.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to NotifyNodeDiscovered: %08X", hr);
        return hr;
    }
    return S_OK;
}

// The server role's last step, run on the client's AuthorizeACK. It compares session keys, ties
// the packet's MAC to the one entered at the Response, marks the client as authorized and then
// tells the host. The stored SRP object and eClientEntry_ResponseMAC must both still be there, so
// RemoveSRPEntry may run only after this method.
HRESULT CProcessPacket::ProcessAuthorizeACK(CPacket* pIncomingPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr)
    {
        TraceError(L"pIncomingPacket is NULL");
        return E_POINTER;
    }
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::KVC> srpAttributes;
    HRESULT hr = pSRP->GetAttributes(srpAttributes.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get SRP attrs: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> fields;
    hr = pIncomingPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Data Collection: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> ownKey;
    if (!KvcGetMemory(srpAttributes.Get(), kSrpAttrServerSessionKey, ownKey.GetAddressOf()))
    {
        TraceError(L"Failed to get stored session key");
        return kNotFound;
    }
    SmartPtr<zbLib::IMemory> peerKey;
    if (!KvcGetMemory(fields.Get(), kFieldSessionKey, peerKey.GetAddressOf()))
    {
        TraceError(L"Failed to get packet session key");
        return kNotFound;
    }
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers; && skips it when they differ. Its running time does not depend on where the first
    // difference lies, unlike that of an ordinary memcmp.
    const bool same = ownKey->GetSize() == peerKey->GetSize() &&
                      CRYPTO_memcmp(ownKey->GetData(), peerKey->GetData(), ownKey->GetSize()) == 0;
    if (!same)
    {
        TraceInfo(L"Authorize ACK is NOT valid");
        return HRESULT_SRP_AUTH_FAILED;
    }
    TraceInfo(L"Authorize ACK is valid.");

    // The MAC entered at the Response is the one trusted; an acknowledgement that names another
    // would have the host told of a machine that never proved anything.
    QWORD mac = 0;
    hr = ExtractMAC(pIncomingPacket, &mac);
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractMAC: %08X", hr);
        return hr;
    }
    // Starts at 0 so that the trace below has a defined value to print when no MAC was kept for
    // this client.
    QWORD entered = 0;
    if (!KvcGetQword(m_pClientEntry.Get(), eClientEntry_ResponseMAC, &entered) || entered != mac)
    {
        TraceError(L"Authorize ACK names MAC [%I64X], the Response named [%I64X]", mac, entered);
        return HRESULT_BAD_MAC;
    }

    // Set before the host is told, so an error in the steps below does not clear it. From here on
    // CheckClientEntry drops datagrams from this client without an answer.
    if (!m_pClientEntry->SetBool(eClientEntry_Authorized, true))
    {
        TraceError(L"Failed to set the authorized flag");
        return E_OUTOFMEMORY;
    }

    SmartPtr<INetworkAddress> address;
    hr = ExtractNetworkAddress(pIncomingPacket, address.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to ExtractNetworkAddress: %08X", hr);
        return hr;
    }
    // The lookup key is read back from the address object, so the trust entry fetched belongs to
    // the very MAC the host is about to see.
    const BRXRESULT got = address->GetMAC(&mac);
    if (BRX_FAILED(got))
    {
        hr = utils::BrxresultToHresult(got);
        TraceError(L"failed to get MAC: %08X", hr);
        return hr;
    }
    rv::ql::ITrustStore* trustStore = TrustStore();
    if (trustStore == nullptr)
    {
        TraceError(L"m_pTrustStore is NULL");
        return E_POINTER;
    }
    // PopulateAuthorizeACK sends a session key and a MAC but no certificate hash or machine id.
    // Those two are therefore taken from the entry AuthorizeClient stored when the Response was
    // handled.
    SmartPtr<zbLib::KVC> trustEntry;
    hr = trustStore->Get(mac, trustEntry.GetAddressOf());
    if (FAILED(hr) || !trustEntry)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to get trust store entry with MAC [%I64X]: %08X", mac, hr);
        return hr;
    }

    SmartPtr<zbLib::KVC> attributes = NewCollection();
    if (!attributes)
    {
        TraceError(L"pNodeAttr is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::IMemory> certHash;
    SmartPtr<zbLib::IMemory> machineID;
    // The trust store and the host use different keys for the same two values. The chain stops at
    // the first failure, so neither SetObject runs unless both values were found.
    if (!KvcGetMemory(trustEntry.Get(), rv::ql::eTrustEntry_CertHash, certHash.GetAddressOf()) ||
        !KvcGetMemory(trustEntry.Get(), rv::ql::eTrustEntry_MachineID, machineID.GetAddressOf()) ||
        !attributes->SetObject(eNodeAttr_CertHash, certHash.Get()) ||
        !attributes->SetObject(eNodeAttr_MachineID, machineID.Get()))
    {
        TraceError(L"Failed to translate trust store attrs to node attrs");
        return E_FAIL;
    }

    hr = NotifyNodeDiscovered(address.Get(), attributes.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to NotifyNodeDiscovered: %08X", hr);
        return hr;
    }
    return S_OK;
}

// Tells the host that a peer got through the exchange but could not be kept. It returns nothing:
// AuthorizeClient passes the store's error on whether or not the report gets out.
void CProcessPacket::ReportNotStored(QWORD mac, HRESULT cause)
{
    if (!m_pCallback)
        return;
    // Declared outside the block because FillErrorInfo needs it afterwards. The MAC is written
    // highest byte first: 0x001122AABBCC becomes 00:11:22:aa:bb:cc, 17 characters that with the
    // terminator fill the 18-element buffer.
    std::wstring text;
    ZBTRY
    {
        wchar_t macText[18] = {};
        std::swprintf(macText, sizeof(macText) / sizeof(macText[0]), L"%02x:%02x:%02x:%02x:%02x:%02x",
                      static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
                      static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
                      static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
        text = macText;
    }
    ZBCATCH
    SmartPtr<zbLib::KVC> info;
    // The general E_FAIL goes first and the trust store's own error second, so the actual cause
    // travels with the report.
    const HRESULT hr =
        utils::FillErrorInfo(static_cast<DWORD>(E_FAIL), static_cast<DWORD>(cause), text.c_str(), nullptr,
                             false, utils::kErrorKindPairingNotStored, info.GetAddressOf());
    if (FAILED(hr))
    {
        // Without the collection the host could not tell this report from the end of discovery.
        TraceError(L"Failed to fill error info for the pairing not stored: %08X", hr);
        return;
    }
    TraceInfo(L"Reporting the pairing with MAC [%I64X] as not stored: %08X", mac, cause);
    m_pCallback->OnError(info.Get());
}

// Both roles end here to hand the paired machine to the host. Having no callback is not an error,
// so pairing still completes without a listener. An error from the callback is returned, and
// through ProcessSRP it makes PostParseProcess drop the SRP object and send no reply.
HRESULT CProcessPacket::NotifyNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes)
{
    if (pNetworkAddress == nullptr)
    {
        TraceError(L"pNetworkAddress is NULL");
        return E_POINTER;
    }
    if (pAttributes == nullptr)
    {
        TraceError(L"pAttributes is NULL");
        return E_POINTER;
    }
    if (!m_pCallback)
    {
        TraceError(L"m_pCallback is NULL");
        return S_OK;
    }
    // A missing node class is traced and tolerated; the host is still told of the machine.
    if (!pAttributes->SetDWORD(eNodeAttr_NodeClass, eNodeClass_Desktop))
        TraceError(L"Failed to set nodeclass to eNodeClass_Desktop");
    // Needed for the trace alone, so the result of GetMAC is not tested; if it fails without
    // writing, the trace shows 0.
    QWORD mac = 0;
    pNetworkAddress->GetMAC(&mac);
    TraceInfo(L"Firing OnNodeDiscovered callback for MAC [%I64X]", mac);
    const HRESULT hr = m_pCallback->OnNodeDiscovered(pNetworkAddress, pAttributes);
    if (FAILED(hr))
    {
        TraceError(L"Failed OnNodeDiscovered");
        return hr;
    }
    return S_OK;
}
} // namespace rv::discover
