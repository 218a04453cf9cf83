// The pairing exchange on one parsed packet: the sequence and identifier checks, the SRP step
// and the reply with its fields.
#include "core/kvc_access.h"
#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "core/trace.h"
#include "core/utils.h"
#include "discover/advertise_packet.h"
#include "discover/authorize_ack_packet.h"
#include "discover/authorize_packet.h"
#include "discover/challenge_packet.h"
#include "discover/client_entry.h"
#include "discover/dm_settings.h"
#include "discover/mac_address.h"
#include "discover/packet_utils.h"
#include "discover/process_packet.h"
#include "discover/response_packet.h"
#include "discover/srp_impl.h"
#include "platform/zblib/text_convert.h"

#include <cwchar>
#include <string_view>

namespace rv::discover
{
namespace
{
// Returned by CheckPacketID when the packet has no id field, as distinct from an id that is
// present but does not match.
constexpr HRESULT kNotFound = MakeHresult(0x80070490);

// A wide secret that is wiped when it goes, on every path.
struct CWipedText
{
    std::wstring text;
    CWipedText() = default;
    // Copying is forbidden because a copy would be a second buffer holding the secret.
    CWipedText(const CWipedText&) = delete;
    CWipedText& operator=(const CWipedText&) = delete;
    ~CWipedText() { CSecureMemoryHelper::SecureClear(&text); }
};

// Narrow (UTF-8) secret text as wide text in out; no unwiped copy is left behind.
void AssignWide(std::wstring& out, std::string_view narrow)
{
    // After the swap, converted holds whatever out contained before, so the wipe below clears the
    // old text and not the new.
    std::wstring converted = zbLib::Utf8ToWide(narrow);
    out.swap(converted);
    CSecureMemoryHelper::SecureClear(&converted);
}

// The key of the client entry that holds the SRP object of a role.
DWORD SrpKeyOf(DWORD mode)
{
    // One client entry can hold both roles at once, each under its own key, so ending one exchange
    // does not disturb the other. Any mode but client maps to the server key; ProcessSRP, its
    // caller, rejects unknown subtypes before it gets here.
    return mode == kSrpModeClient ? eClientEntry_SRPClient : eClientEntry_SRPServer;
}

// Makes an empty reply of the given packet class. The smart pointer takes over the reference from
// CreateInternalObject without adding one.
template <class T> SmartPtr<CPacket> NewReply()
{
    T* created = nullptr;
    SmartPtr<CPacket> packet;
    // A packet that cannot be made reaches its populate step as NULL and fails there.
    if (SUCCEEDED(CreateInternalObject(&created)))
        packet.Attach(created);
    return packet;
}
} // namespace

// Runs one step of the exchange for a parsed packet. The machine that receives an Advertise acts
// as server and the one that receives a Challenge as client; the order is Advertise, Challenge,
// Response, Authorize, AuthorizeACK. *ppOutgoingPacket is set and *pbContinue turned true
// together, at the very end, so a reply is handed out once all the bookkeeping for it has
// succeeded. S_OK with *pbContinue false means there is nothing to send.
HRESULT CProcessPacket::PostParseProcess(CPacket* pIncomingPacket, const std::wstring& ipText,
                                         CPacket** ppOutgoingPacket, bool* pbContinue)
{
    if (pIncomingPacket == nullptr || ppOutgoingPacket == nullptr || pbContinue == nullptr)
    {
        TraceError(L"pIncomingPacket: %p ppOutgoingPacket: %p", pIncomingPacket, ppOutgoingPacket);
        return E_INVALIDARG;
    }
    *pbContinue = false;
    if (!m_pClientEntry)
    {
        TraceError(L"m_pClientEntry is NULL");
        return E_FAIL;
    }
    zbLib::KVC* entry = m_pClientEntry.Get();

    DWORD subType = 0;
    pIncomingPacket->GetSubType(&subType);

    // Answering a Challenge proves nothing to the sender but gives it one guess at the password:
    // only a machine that asked to be found by advertising takes part.
    if (subType == kSubTypeChallenge)
    {
        bool advertising = false;
        KvcGetBool(m_pServerSettings.Get(), eDMSettings_BroadcastAdvertise, &advertising);
        if (!advertising)
        {
            TraceError(L"Challenge from client IP [%ls] refused: this machine does not advertise", ipText);
            return HRESULT_PACKET_OUT_OF_SEQUENCE;
        }
    }

    // An Advertise opens an exchange, so there is no earlier id to compare it with.
    if (subType != kSubTypeAdvertise)
    {
        // A mismatch leaves the exchange as it was: the right packet can still complete it.
        const HRESULT hr = CheckPacketID(pIncomingPacket, subType);
        if (FAILED(hr))
            return hr;
    }

    SmartPtr<ISRP> srp;
    // ProcessSRP fills this in before its first fallible SRP work, so that the error path knows
    // which role's object to drop. If it is still kSrpModeNone, RemoveSRPEntry traces that and
    // removes nothing.
    DWORD mode = kSrpModeNone;
    HRESULT hr = ProcessSRP(pIncomingPacket, srp.GetAddressOf(), &mode);
    if (FAILED(hr))
    {
        if (hr == HRESULT_SRP_AUTH_FAILED)
        {
            TraceInfo(L"Process SRP returned failed authentication");
            DWORD failed = 0;
            // A client without a count starts from 0, so its first failure stores 1. Only failed
            // authentication is counted here; other errors leave the number alone.
            // CheckClientEntry compares it with its limit when the next datagram arrives.
            KvcGetDword(entry, eClientEntry_FailedAuth, &failed);
            if (!entry->SetDWORD(eClientEntry_FailedAuth, failed + 1))
                TraceError(L"Failed to count the failed authorization");
        }
        else
        {
            TraceError(L"Failed to ProcessSRP: %08X", hr);
        }
        TraceInfo(L"Releasing stored SRP obj for client IP [%s]", ipText);
        // Dropping the object makes the peer start over. A second Response would meet a new,
        // uninitialized SRP object and be refused as out of sequence, so one Challenge cannot be
        // used for several password guesses.
        RemoveSRPEntry(mode);
        return hr;
    }

    SmartPtr<CPacket> reply;
    // The reply is built before the peer is entered in the trust store below, so a reply that
    // cannot be built leaves no entry behind in the server role.
    hr = ConstructOutgoingPacket(pIncomingPacket, srp.Get(), reply.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to ConstructResponsePacket: %08X", hr);
        RemoveSRPEntry(mode);
        return hr;
    }
    // The case of an incoming AuthorizeACK: the exchange is complete and the server's SRP object
    // has done its work.
    if (!reply)
    {
        TraceInfo(L"No need for Outgoing packet.");
        TraceInfo(L"Releasing stored SRP obj for client IP [%s]", ipText);
        RemoveSRPEntry(mode);
        return S_OK;
    }

    DWORD replyType = 0;
    reply->GetSubType(&replyType);
    if (replyType == kSubTypeAuthorize)
    {
        TraceInfo(L"Sending an AUTHORIZE to client IP [%s]", ipText);
        QWORD mac = 0;
        // The Authorize is already built but not yet handed out. If the store refuses the peer,
        // the reply is released on return and the peer gets no Authorize.
        hr = AuthorizeClient(pIncomingPacket, &mac);
        if (FAILED(hr))
        {
            TraceError(L"Failed AuthorizeClient: %08X", hr);
            RemoveSRPEntry(mode);
            return hr;
        }
        // The AuthorizeACK must come from the machine just entered, not name another.
        if (!entry->SetQword(eClientEntry_ResponseMAC, mac))
        {
            TraceError(L"Failed to keep the client's MAC");
            RemoveSRPEntry(mode);
            return E_OUTOFMEMORY;
        }
        // The SRP object stays for the AuthorizeACK.
    }
    else if (replyType == kSubTypeAuthorizeACK)
    {
        // The client role counts as finished once its AuthorizeACK is ready. The server role sets
        // the same flag in ProcessAuthorizeACK.
        if (!entry->SetBool(eClientEntry_Authorized, true))
        {
            TraceError(L"Failed to set the authorized flag");
            RemoveSRPEntry(mode);
            return E_OUTOFMEMORY;
        }
        TraceInfo(L"Releasing stored SRP obj for client IP [%s]", ipText);
        RemoveSRPEntry(mode);
    }

    *ppOutgoingPacket = reply.Detach();
    *pbContinue = true;
    return S_OK;
}

// Checks that the packet belongs to the exchange in progress. One id runs through it: if the
// server draws 7 for its Challenge, it keeps 7 as ClientID and the client keeps 7 as ServerID; the
// Response, Authorize and AuthorizeACK then all carry 7, and another value is out of sequence.
HRESULT CProcessPacket::CheckPacketID(CPacket* pIncomingPacket, DWORD subType)
{
    zbLib::KVC* entry = m_pClientEntry.Get();
    SmartPtr<zbLib::KVC> fields;
    HRESULT hr = pIncomingPacket->GetDataCollection(fields.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get packet data collection: %08X", hr);
        return hr;
    }
    BYTE id = 0;
    if (!KvcGetByte(fields.Get(), kHeaderKeyId, &id))
    {
        TraceError(L"Failed to get packet field ID");
        return kNotFound;
    }

    DWORD key = 0;
    switch (subType)
    {
    case kSubTypeResponse:
    // Both are answers to packets this machine sent as server, so they must bring back the id it
    // drew for its Challenge.
    case kSubTypeAuthorizeACK:
        key = eClientEntry_ClientID;
        break;
    case kSubTypeChallenge:
        // A Challenge brings a new id from the server, which is stored before the comparison below
        // and therefore matches it. A later Challenge replaces the id of an earlier one.
        if (!entry->SetByte(eClientEntry_ServerID, id))
        {
            TraceError(L"Failed to set client entry header ServerID");
            return E_FAIL;
        }
        key = eClientEntry_ServerID;
        break;
    // Sent by the server in answer to our Response, so it must repeat the id that came with the
    // Challenge.
    case kSubTypeAuthorize:
        key = eClientEntry_ServerID;
        break;
    default:
        TraceError(L"Invalid SubType: %d", subType);
        return E_UNEXPECTED;
    }

    BYTE stored = 0;
    // With no id stored there is nothing to compare and the packet passes this step. ProcessSRP
    // still refuses it if no exchange has been started, because the SRP object is then
    // uninitialized.
    if (KvcGetByte(entry, key, &stored) && stored != id)
    {
        TraceError(L"Mismatch of packet ID [%u] with Client ID [%u]", id, stored);
        return HRESULT_PACKET_OUT_OF_SEQUENCE;
    }
    return S_OK;
}

// Fetches the pairing password, from the plain setting if there is one and otherwise by decrypting
// the sealed one. The caller owns the text and has to wipe it; ProcessSRP does so by passing the
// buffer of a CWipedText.
HRESULT CProcessPacket::GetPassword(std::wstring& password)
{
    zbLib::KVC* settings = m_pServerSettings.Get();
    SmartPtr<zbLib::IString> text;
    if (KvcGetString(settings, eDMSettings_Password, text.GetAddressOf()))
    {
        // A copy: the caller wipes it, and the setting must stay usable for the next peer.
        if (const wchar_t* wide = text->GetStringW())
        {
            // The full length is reserved first so that the assignment does not have to grow the
            // buffer.
            const size_t length = std::wcslen(wide);
            password.reserve(length);
            password.assign(wide, length);
        }
        else
        {
            const char* narrow = text->GetStringA();
            AssignWide(password, narrow != nullptr ? narrow : "");
        }
        return S_OK;
    }

    if (!KvcGetString(settings, eDMSettings_EncryptedPassword, text.GetAddressOf()))
    {
        TraceError(L"Failed to get pw from settings");
        return E_FAIL;
    }
    std::wstring sealed;
    if (!zbLib::StringToWide(text.Get(), sealed))
    {
        TraceError(L"Failed to get pw from settings");
        return E_FAIL;
    }
    // The decrypted text is held in a secure string, and AssignWide wipes its own intermediate, so
    // the password passes through no ordinary string that outlives this call.
    CSecureStringA plain;
    const HRESULT hr = CSecureMemoryHelper::DecryptW(sealed.c_str(), &plain);
    if (FAILED(hr))
    {
        TraceError(L"Failed to decrypt pw: %08X", hr);
        return hr;
    }
    AssignWide(password, plain.View());
    return S_OK;
}

// Finds or creates the SRP object for the packet's role, runs the check that belongs to the packet
// and lets the packet do its calculation. On success the caller receives a reference in *ppSRP.
// pMode is optional and is set as soon as the role is known, so it is valid on later failures too.
HRESULT CProcessPacket::ProcessSRP(CPacket* pIncomingPacket, ISRP** ppSRP, DWORD* pMode)
{
    if (pIncomingPacket == nullptr || ppSRP == nullptr)
    {
        TraceError(L"pIncomingPacket: %p ppSRP: %p", pIncomingPacket, ppSRP);
        return E_INVALIDARG;
    }
    if (!m_pClientEntry)
    {
        TraceError(L"m_pClientEntry is NULL");
        return E_FAIL;
    }
    zbLib::KVC* entry = m_pClientEntry.Get();

    DWORD subType = 0;
    pIncomingPacket->GetSubType(&subType);
    DWORD mode = kSrpModeNone;
    switch (subType)
    {
    // These three are sent by the client, so this machine plays the server; the two below are sent
    // by the server.
    case kSubTypeAdvertise:
    case kSubTypeResponse:
    case kSubTypeAuthorizeACK:
        mode = kSrpModeServer;
        break;
    case kSubTypeChallenge:
    case kSubTypeAuthorize:
        mode = kSrpModeClient;
        break;
    default:
        TraceError(L"Invalid SubType [%d]", subType);
        return E_FAIL;
    }
    if (pMode != nullptr)
        *pMode = mode;
    const DWORD key = SrpKeyOf(mode);

    SmartPtr<ISRP> srp;
    // A failed lookup is normal at the start of an exchange. The pointer is emptied so that the
    // test below depends on it alone.
    if (!entry->GetObjectAs(key, ISRP::IID, srp.GetVoidAddressOf()))
        srp.SmartPtrRelease();
    // Remembered because only a new object has to be stored in the client entry at the end.
    const bool created = !srp;
    if (created)
    {
        TraceInfo(L"No existing ISRP object, creating new [%ls]",
                  mode == kSrpModeServer ? L"SRPServer" : L"SRPClient");
        CSRPImpl* object = nullptr;
        if (FAILED(CreateInternalObject(&object)))
        {
            TraceError(L"Failed to alloc new SRP");
            return E_OUTOFMEMORY;
        }
        srp.Attach(object);
    }

    HRESULT hr = S_OK;
    // An uninitialized object means that no exchange is running for this role. Only an Advertise
    // or a Challenge may start one; the other subtypes need the state of an earlier step and are
    // refused as out of sequence.
    if (!srp->IsInitialized())
    {
        if (!m_pServerSettings)
        {
            TraceError(L"Server Settings NULL");
            return E_FAIL;
        }
        CWipedText password;
        hr = GetPassword(password.text);
        if (FAILED(hr))
            return hr;
        if (subType != kSubTypeAdvertise && subType != kSubTypeChallenge)
        {
            TraceError(L"Out of sequence SRP packet received! Packet SubType: %d", subType);
            return HRESULT_PACKET_OUT_OF_SEQUENCE;
        }
        // The default remains in use when the setting is missing. That is traced but does not stop
        // the pairing, and the same goes for the SRP index below.
        DWORD saltSize = kDefaultSaltSize;
        if (!KvcGetDword(m_pServerSettings.Get(), eDMSettings_SaltSize, &saltSize))
            TraceError(L"Failed to get salt size setting.  Using default: %lu", saltSize);
        DWORD index = kDefaultSRPIndex;
        if (!KvcGetDword(m_pServerSettings.Get(), eDMSettings_SRPIndex, &index))
            TraceError(L"Failed to get SRP Index.  Using default: %lu", index);
        hr = srp->Initialize(mode, saltSize, nullptr, password.text.c_str(), index);
        // Wiped at once, ahead of the error test, so the password does not stay in memory for the
        // rest of the block; the destructor covers the earlier returns.
        CSecureMemoryHelper::SecureClear(&password.text);
        if (FAILED(hr))
        {
            TraceError(L"Failed to init SRP: %08X", hr);
            return hr;
        }
    }
    else if (subType == kSubTypeAuthorize)
    {
        // Both final checks come before CalculateSRP. When either fails, the calculation is
        // skipped and no reply is built.
        hr = ProcessAuthorize(pIncomingPacket, srp.Get());
        if (FAILED(hr))
        {
            TraceError(L"Failed to ProcessAuthorize: %08X", hr);
            return hr;
        }
    }
    else if (subType == kSubTypeAuthorizeACK)
    {
        hr = ProcessAuthorizeACK(pIncomingPacket, srp.Get());
        if (FAILED(hr))
        {
            TraceError(L"Failed to ProcessAUthorizeACK: %08X", hr);
            return hr;
        }
    }

    // Reached by all five subtypes. For an Advertise or a Response that finds an initialized
    // object this is the whole SRP step; the two final packets have passed their own check by now.
    hr = pIncomingPacket->CalculateSRP(srp.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to CalculateSRP on packet subtype [%d]: %08X", subType, hr);
        return hr;
    }
    // Stored after the calculation has succeeded, so a new object whose first step fails is
    // released on return and does not remain in the client entry.
    if (created && !entry->SetObject(key, srp.Get()))
    {
        TraceError(L"Failed to keep the new SRP obj");
        return E_OUTOFMEMORY;
    }
    *ppSRP = srp.Detach();
    return S_OK;
}

// Picks the reply class for the incoming subtype, gives it the right id and lets the matching
// Populate method fill it. *ppOutgoingPacket is cleared early and set at the end, so after S_OK a
// null there means that the exchange needs no further packet.
HRESULT CProcessPacket::ConstructOutgoingPacket(CPacket* pIncomingPacket, ISRP* pSRP,
                                                CPacket** ppOutgoingPacket)
{
    if (pIncomingPacket == nullptr || pSRP == nullptr || ppOutgoingPacket == nullptr)
    {
        TraceError(L"pIncomingPacket: %p pSRP: %p pOutgoingPacket: %p", pIncomingPacket, pSRP,
                   ppOutgoingPacket);
        return E_INVALIDARG;
    }
    *ppOutgoingPacket = nullptr;
    if (!m_pPacketIDGen)
    {
        TraceError(L"m_pPacketIDGen: %p", m_pPacketIDGen.Get());
        return E_FAIL;
    }
    if (!m_pClientEntry)
    {
        TraceError(L"m_pClientEntry is NULL");
        return E_FAIL;
    }
    zbLib::KVC* entry = m_pClientEntry.Get();
    DWORD subType = 0;
    HRESULT hr = pIncomingPacket->GetSubType(&subType);
    if (FAILED(hr))
    {
        TraceError(L"GetSubType Failed: %08X", hr);
        return hr;
    }

    // Relies on the subtype constants being consecutive in the order of the exchange: the reply to
    // a Challenge is the next value, a Response. Inserting a subtype between two others would
    // break this.
    const DWORD replyType = subType + 1;
    PacketHeader header{0, 0, 0, kPacketType, static_cast<BYTE>(replyType)};
    SmartPtr<CPacket> reply;
    switch (subType)
    {
    case kSubTypeAdvertise:
        reply = NewReply<CChallengePacket>();
        m_pPacketIDGen->GetNextID(&header.id);
        // Kept so that CheckPacketID can match the Response and the AuthorizeACK against it. An
        // Advertise that arrives during an exchange replaces the id, and answers bearing the old
        // one then fail as out of sequence.
        if (!entry->SetByte(eClientEntry_ClientID, header.id))
        {
            TraceError(L"Failed to set ClientEntry header ClientID");
            return E_FAIL;
        }
        hr = PopulateChallenge(pIncomingPacket, reply.Get(), pSRP);
        break;
    case kSubTypeChallenge:
    {
        reply = NewReply<CResponsePacket>();
        SmartPtr<zbLib::KVC> fields;
        hr = pIncomingPacket->GetDataCollection(fields.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to get packet Data collection");
            return hr;
        }
        // The client draws no id of its own; it repeats the one in the Challenge.
        if (!KvcGetByte(fields.Get(), kHeaderKeyId, &header.id))
        {
            TraceError(L"Failed to get packet header ID");
            return E_FAIL;
        }
        if (!entry->SetByte(eClientEntry_ServerID, header.id))
        {
            TraceError(L"Failed to set client entry header ServerID");
            return E_FAIL;
        }
        hr = PopulateResponse(pIncomingPacket, reply.Get(), pSRP);
        break;
    }
    case kSubTypeResponse:
        reply = NewReply<CAuthorizePacket>();
        // Taken from the entry, not from the packet: the server answers with the id it drew
        // itself.
        if (!KvcGetByte(entry, eClientEntry_ClientID, &header.id))
        {
            TraceError(L"Failed to get packet header ID from ClientEntry");
            return E_FAIL;
        }
        hr = PopulateAuthorize(pIncomingPacket, reply.Get(), pSRP);
        break;
    case kSubTypeAuthorize:
        reply = NewReply<CAuthorizeACKPacket>();
        if (!KvcGetByte(entry, eClientEntry_ServerID, &header.id))
        {
            TraceError(L"Failed to get packet header ID from ClientEntry");
            return E_FAIL;
        }
        hr = PopulateAuthorizeACK(pIncomingPacket, reply.Get(), pSRP);
        break;
    case kSubTypeAuthorizeACK:
        // End of the exchange: *ppOutgoingPacket stays null, which PostParseProcess takes as
        // nothing to send.
        return S_OK;
    default:
        TraceError(L"Unknown subtype: %d", subType);
        return E_INVALIDARG;
    }
    if (FAILED(hr))
    {
        TraceError(L"Failed to Construct Packet. SubType: %d: %08X", replyType, hr);
        return hr;
    }

    // The reply cannot be null here. If NewReply came back empty, the Populate method has already
    // failed on its null check.
    hr = reply->SetHeader(&header, false);
    if (FAILED(hr))
    {
        TraceError(L"Failed to SetHeader: %08X", hr);
        return hr;
    }
    TraceInfo(L"Successfully constructed reply packet of subtype: %d", replyType);
    *ppOutgoingPacket = reply.Detach();
    return S_OK;
}

// Server to client: the salt and the server's public value B, both of which the client needs to
// work out its side of SRP. No certificate hash, machine id or MAC is sent yet, as the peer has
// proved nothing so far.
HRESULT CProcessPacket::PopulateChallenge(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr || pPacket == nullptr || pSRP == nullptr)
    {
        TraceError(L"pIncomingPacket: %p pPacket: %p pSRP: %p", pIncomingPacket, pPacket, pSRP);
        return E_INVALIDARG;
    }
    HRESULT hr = CPacketUtils::TransferPacketField(kFieldSalt, pPacket, kSrpAttrSalt, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer salt to packet: %08X", hr);
        return hr;
    }
    hr = CPacketUtils::TransferPacketField(kFieldB, pPacket, kSrpAttrB, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer B value to packet: %08X", hr);
        return hr;
    }
    return S_OK;
}

// Client to server: the public value A, the proof M1 and this machine's identity. The identity
// travels in the same packet as the proof, so the server can enter the client as soon as the SRP
// step has succeeded.
HRESULT CProcessPacket::PopulateResponse(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr || pPacket == nullptr || pSRP == nullptr)
    {
        TraceError(L"pIncomingPacket: %p pPacket: %p pSRP: %p", pIncomingPacket, pPacket, pSRP);
        return E_INVALIDARG;
    }
    HRESULT hr = CPacketUtils::TransferPacketField(kFieldA, pPacket, kSrpAttrA, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer A Value to packet: %08X", hr);
        return hr;
    }
    hr = CPacketUtils::TransferPacketField(kFieldM1, pPacket, kSrpAttrM1, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer M1 value to packet: %08X", hr);
        return hr;
    }
    hr = GetAndSetExtraData(pPacket);
    if (FAILED(hr))
    {
        TraceError(L"Failed to GetAndSetExtraData: %08X", hr);
        return hr;
    }
    return S_OK;
}

// Server to client: the server's proof M2, which ProcessAuthorize verifies on the other side,
// together with the identity the client will store.
HRESULT CProcessPacket::PopulateAuthorize(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr || pPacket == nullptr || pSRP == nullptr)
    {
        TraceError(L"pIncomingPacket: %p pPacket: %p pSRP: %p", pIncomingPacket, pPacket, pSRP);
        return E_INVALIDARG;
    }
    HRESULT hr = CPacketUtils::TransferPacketField(kFieldM2, pPacket, kSrpAttrM2, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer M2 Value to packet: %08X", hr);
        return hr;
    }
    hr = GetAndSetExtraData(pPacket);
    if (FAILED(hr))
    {
        TraceError(L"Failed to GetAndSetExtraData: %08X", hr);
        return hr;
    }
    return S_OK;
}

// Client to server: the session key and the MAC. The certificate hash and machine id are left out
// because the server already stored them from the Response; the MAC is repeated so that
// ProcessAuthorizeACK can match it with that packet.
HRESULT CProcessPacket::PopulateAuthorizeACK(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP)
{
    if (pIncomingPacket == nullptr)
    {
        TraceError(L"pIncomingPacket is NULL");
        return E_POINTER;
    }
    if (pPacket == nullptr)
    {
        TraceError(L"pPacket is NULL");
        return E_POINTER;
    }
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_POINTER;
    }
    // The client's own session key, which the server compares with its own.
    HRESULT hr = CPacketUtils::TransferPacketField(kFieldSessionKey, pPacket, kSrpAttrClientSessionKey, pSRP);
    if (FAILED(hr))
    {
        TraceError(L"Failed to transfer session key to packet: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> mac;
    hr = GetLocalAdapterMAC(mac.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get local MAC: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> fields;
    if (FAILED(pPacket->GetDataCollection(fields.GetAddressOf())) || !fields)
    {
        TraceError(L"Failed to get packet data collection");
        return E_FAIL;
    }
    if (!fields->SetObject(kFieldMAC, mac.Get()))
    {
        TraceError(L"Failed to set MAC");
        return E_FAIL;
    }
    return S_OK;
}

// Adds this machine's MAC, certificate hash and machine id to a reply. They are the fields
// ExtractMAC and ExtractMachineInfo require at the other end, so a Response or an Authorize
// without one of them would be refused there. All three values are fetched before the first is
// set.
HRESULT CProcessPacket::GetAndSetExtraData(CPacket* pPacket)
{
    if (pPacket == nullptr || !m_pServerSettings)
    {
        TraceError(L"pPacket: %p m_pServerSettings: %p", pPacket, m_pServerSettings.Get());
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> certHash;
    SmartPtr<zbLib::IMemory> machineID;
    HRESULT hr = GetMachineInformation(certHash.GetAddressOf(), machineID.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get machine information: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> mac;
    hr = GetLocalAdapterMAC(mac.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get local MAC: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> fields;
    if (FAILED(pPacket->GetDataCollection(fields.GetAddressOf())) || !fields)
    {
        TraceError(L"Failed to get packet data collection");
        return E_FAIL;
    }
    if (!fields->SetObject(kFieldMAC, mac.Get()))
    {
        TraceError(L"Failed to set MAC");
        return E_FAIL;
    }
    if (!fields->SetObject(kFieldCertHash, certHash.Get()))
    {
        TraceError(L"Failed to set cert hash");
        return E_FAIL;
    }
    if (!fields->SetObject(kFieldMachineID, machineID.Get()))
    {
        TraceError(L"Failed to set Machine ID");
        return E_FAIL;
    }
    return S_OK;
}

// Reads this machine's certificate hash and id from the settings. Neither output is written until
// both have been found, so a caller does not end up with one of the two.
HRESULT CProcessPacket::GetMachineInformation(zbLib::IMemory** ppCertHash, zbLib::IMemory** ppMachineID)
{
    if (ppCertHash == nullptr || ppMachineID == nullptr)
    {
        TraceError(L"pCertHash: %p pMachineID: %p", ppCertHash, ppMachineID);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> certHash;
    if (!KvcGetMemory(m_pServerSettings.Get(), eDMSettings_LocalCertHash, certHash.GetAddressOf()))
    {
        TraceError(L"Failed to retrieve cert hash");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> machineID;
    if (!KvcGetMemory(m_pServerSettings.Get(), eDMSettings_LocalMachineID, machineID.GetAddressOf()))
    {
        TraceError(L"Failed to get Machine ID");
        return E_FAIL;
    }
    utils::SetPointer(certHash, ppCertHash);
    utils::SetPointer(machineID, ppMachineID);
    return S_OK;
}

// Turns the local MAC, kept in the settings as an integer and a separate size, into the byte form
// a packet carries. The peer reverses this in ExtractMAC, whose limits on the size are the same.
HRESULT CProcessPacket::GetLocalAdapterMAC(zbLib::IMemory** ppMAC)
{
    if (ppMAC == nullptr)
    {
        TraceError(L"ppMAC is NULL");
        return E_POINTER;
    }
    QWORD image = 0;
    if (!KvcGetQword(m_pServerSettings.Get(), eDMSettings_LocalMAC, &image))
    {
        TraceError(L"Failed to get local MAC address.");
        return E_FAIL;
    }
    DWORD size = 0;
    // A MAC field of no bytes would be refused by every peer.
    if (!KvcGetDword(m_pServerSettings.Get(), eDMSettings_LocalMACSize, &size) || size == 0 ||
        size > kMaxMacFieldSize)
    {
        TraceError(L"Failed to get local MAC address size");
        return E_FAIL;
    }
    // The size test above guarantees that this buffer is large enough for the bytes written next.
    BYTE bytes[kMaxMacFieldSize] = {};
    MacImageToFieldBytes(image, size, bytes);
    SmartPtr<zbLib::IMemory> mac;
    if (BRX_FAILED(zbLib::CreateMemory(bytes, size, mac.GetAddressOf())) || !mac)
    {
        TraceError(L"Failed to alloc and set memory");
        return E_OUTOFMEMORY;
    }
    utils::SetPointer(mac, ppMAC);
    return S_OK;
}

// Forgets the SRP object of one role so that the next exchange in that role starts afresh. It
// returns S_OK on every path, even without a client entry or with an unknown mode, so cleanup does
// not hide the error that led to it.
HRESULT CProcessPacket::RemoveSRPEntry(DWORD mode)
{
    TraceInfo(L"RemoveSRPEntry mode: %d", mode);
    if (!m_pClientEntry)
        return S_OK;
    switch (mode)
    {
    case kSrpModeClient:
        m_pClientEntry->Remove(eClientEntry_SRPClient);
        break;
    case kSrpModeServer:
        m_pClientEntry->Remove(eClientEntry_SRPServer);
        // The MAC belonged to that exchange.
        m_pClientEntry->Remove(eClientEntry_ResponseMAC);
        break;
    default:
        TraceError(L"Invalid SRP Mode");
        break;
    }
    return S_OK;
}
} // namespace rv::discover
