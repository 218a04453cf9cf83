/*
 * Carries one TLS connection over an IPv4 socket, or one listening socket, from setup to teardown.
 * After CreateInstance and Initialize, Create opens a listening or connecting socket, while Attach
 * takes over an accepted one; InitializeSSLOptions then builds the TLS objects on that socket.
 * Progress is kept as a set of state bits, and setting a bit through SetState also wakes waiters,
 * calls the host's sinks or dispatches a message. m_stateLock guards the fields and must be
 * re-entrant, since methods holding it call others that take it again; m_ioLock keeps teardown
 * apart from passes over the TLS objects. Cleanup ends the connection and, when final, also gives
 * back the queues, managers and sinks.
 */
#include "ql/connection_context.h"

#include "config/default_configuration.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/ql_utils.h"
#include "core/queue_broker.h"
#include "core/result_convert.h"
#include "core/secure_memory_helper.h"
#include "core/trace.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "cred/credential_manager.h"
#include "cred/globals.h"
#include "cred/socket_bio.h"
#include "platform/win/clock.h"
#include "platform/zblib/text_convert.h"
#include "ql/connection_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <climits>
#include <utility>

namespace rv::ql
{
namespace
{
using rsabsafe_lib::sslc_lib::CGlobals;

// Indexed by state number, so the order has to follow EState. The last entry names eState_NumBits
// itself, which GetStateName accepts as an index.
constexpr const wchar_t* kStateNames[] = {
    L"eState_Unknown",
    L"eState_Initialized",
    L"eState_SocketError",
    L"eState_SocketConnectionEstablished",
    L"eState_PeerCertVerificationFailed",
    L"eState_PeerCertVerified",
    L"eState_SSLConnectionEstablished",
    L"eState_SocketConnectionReadable",
    L"eState_SocketConnectionWriteable",
    L"eState_SocketConnectionClosing",
    L"eState_MessageSent",
    L"eState_MessageRecvd",
    L"eState_NumBits",
};

// ERROR_NOT_AUTHENTICATED: the peer's certificate was rejected.
constexpr HRESULT kHrNotAuthenticated = MakeHresult(0x800704DC);

// The cipher lists by CryptoType. Anonymous and unencrypted suites are always left out: a
// peer must prove its certificate, and the traffic must be enciphered.
constexpr const char* kCipherListLegacy = "!ADH:EXP:MD5:SHA:RC4:!aNULL:!eNULL";
// A suite removed with "!" cannot be brought back by a later name, so HIGH adds no RC4 or MD5
// suite here. @STRENGTH sorts what has been gathered by key length, strongest first.
constexpr const char* kCipherListStrong = "!ADH:!LOW:!EXP:!MD5:!RC4:AES:SHA1:HIGH:@STRENGTH:!aNULL:!eNULL";
// Without @STRENGTH the order of the names is the order of preference: AES suites first, and
// MEDIUM ones only after them.
constexpr const char* kCipherListStandard = "!ADH:!LOW:!EXP:!MD5:!RC4:AES:SHA1:MEDIUM:!aNULL:!eNULL";

// A value other than 1 or 3 gets the standard list, so an unknown setting does not leave the
// connection without ciphers.
const char* CipherListFor(DWORD cryptoType)
{
    switch (cryptoType)
    {
    case 1:
        return kCipherListLegacy;
    case 3:
        return kCipherListStrong;
    default:
        return kCipherListStandard;
    }
}

bool ToAddress(const char* ipText, DWORD port, sockaddr_in* out)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The range check is needed because the cast above keeps only 16 bits: port 65979 would
    // otherwise become 443. On failure the caller's structure is left as it was.
    if (ipText == nullptr || port > 0xFFFF || ::inet_pton(AF_INET, ipText, &address.sin_addr) != 1)
        return false;
    *out = address;
    return true;
}

// Zeroes the plaintext in place; the buffer wipes itself again when it goes.
void Wipe(CSecureBytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}
} // namespace

CConnectionContext::CConnectionContext()
{
    // Starts with Unknown as the only state and bit 0 as the only bit of each wait set; Cleanup
    // returns the context to this same picture.
    m_states.set(eState_Unknown);
    m_writeWait.set(0);
    m_readWait.set(0);
}

CConnectionContext::~CConnectionContext()
{
    // Also covers a context that was never cleaned up, or was cleaned up without the final step.
    // What an earlier final Cleanup gave back is null by now and is skipped.
    Cleanup(true);
}

bool CConnectionContext::CreateInstance(CConnectionContext** pp, IObjectOwner* owner)
{
    if (pp == nullptr)
        return false;
    // An object already in the caller's pointer is released first, so the pointer must be null or
    // valid on entry. If the allocation below fails, it is left null.
    if (*pp != nullptr)
    {
        (*pp)->Release();
        *pp = nullptr;
    }
    std::unique_ptr<CConnectionContext> context;
    ZBTRY
    {
        context = std::make_unique<CConnectionContext>();
    }
    ZBCATCH
    if (!context)
        return false;
    // This reference belongs to the caller. It is taken before the owner is told, so the owner is
    // handed an object that is already held.
    context->AddRef();
    *pp = context.release();
    if (owner != nullptr)
        (*pp)->SetOwnerAndNotify(owner);
    return true;
}

BRXRESULT CConnectionContext::QueryInterface(REFIID /*iid*/, void** ppv)
{
    if (ppv == nullptr)
        return BRX_E_INVALIDARG;
    *ppv = nullptr;
    return BRX_E_NOINTERFACE;
}

// Can be called again: each queue, manager and helper object is obtained only when it is not there
// yet, while the brokers and the encrypted key and certificate are replaced. A failure leaves what
// was obtained so far in the members, where a second call finds it and the final Cleanup gives it
// back.
HRESULT CConnectionContext::Initialize(zbLib::IMemory* pEncryptedKey, zbLib::IMemory* pEncryptedCert,
                                       utils::CQueueBroker* pCQueueBroker,
                                       utils::CQueueBroker* pCallbackBroker)
{
    zbLib::CScopedLock guard(m_stateLock);
    if (pCQueueBroker == nullptr)
    {
        TraceError(L"pCQueueBroker == NULL");
        return E_INVALIDARG;
    }
    m_pCQueueBroker = pCQueueBroker;
    // Without a callback broker of its own, the context takes its callback queue from the I/O
    // broker too.
    m_pCallbackBroker = pCallbackBroker != nullptr ? pCallbackBroker : pCQueueBroker;
    HRESULT hr = S_OK;
    // Cleanup gives back one reference per queue, so a second Initialize must not take another.
    if (GetIOQueue() == nullptr)
    {
        utils::CWorkItemQueue* queue = nullptr;
        hr = m_pCQueueBroker->ReferenceQueue(&queue);
        if (FAILED(hr))
        {
            TraceError(L"Failed to init IO work queue: 0x%08X", hr);
            return hr;
        }
        // Stored with release order, so that a thread loading the pointer with acquire order sees
        // the queue fully set up.
        m_pIOQueue.store(queue, std::memory_order_release);
    }
    if (GetCallbackQueue() == nullptr)
    {
        utils::CWorkItemQueue* queue = nullptr;
        hr = m_pCallbackBroker->ReferenceQueue(&queue);
        if (FAILED(hr))
        {
            TraceError(L"Failed to init Callback queue: 0x%08X", hr);
            return hr;
        }
        m_pCallbackQueue.store(queue, std::memory_order_release);
    }
    ZBTRY
    {
        if (!m_pSSLContext)
            m_pSSLContext = std::make_unique<rsabsafe_lib::sslc_lib::CSSLContext>();
        if (!m_pSSL)
            m_pSSL = std::make_unique<rsabsafe_lib::sslc_lib::CSSL>();
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    if (pEncryptedKey == nullptr || pEncryptedCert == nullptr)
    {
        TraceError(L"Invalid Parameters");
        return E_INVALIDARG;
    }
    if (!m_pConnectionManager)
    {
        CConnectionManager* manager = CConnectionManager::TryInstance();
        if (manager == nullptr)
        {
            TraceError(L"Failed to get an instance of the ConnectionManager ptr");
            return E_OUTOFMEMORY;
        }
        // Attach takes over the reference that came with the instance instead of adding one.
        m_pConnectionManager.Attach(manager);
    }
    if (!m_pCredentialManager)
    {
        cred::CCredentialManager* manager = cred::CCredentialManager::TryInstance();
        if (manager == nullptr)
        {
            TraceError(L"Failed to get an instance of the CredentialManager ptr");
            return E_OUTOFMEMORY;
        }
        m_pCredentialManager.Attach(manager);
    }
    if (!m_pIPAddress && (BRX_FAILED(zbLib::CreateString(m_pIPAddress.GetAddressOf())) || !m_pIPAddress))
    {
        TraceError(L"Failed to allocate memory for the IP address");
        return E_OUTOFMEMORY;
    }
    if (!m_pMemoryReadBuffer &&
        (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, m_pMemoryReadBuffer.GetAddressOf())) ||
         !m_pMemoryReadBuffer))
    {
        TraceError(L"m_pMemoryReadBuffer == NULL");
        return E_OUTOFMEMORY;
    }
    if (!m_pNetworkAddress)
    {
        SmartPtr<IBrxBase> object;
        rv::core::CreateRvcoreObject(0, rv::core::GetModuleHelperObject(), object.GetAddressOf());
        if (!object || BRX_FAILED(m_pNetworkAddress.QueryFrom(object.Get())) || !m_pNetworkAddress)
        {
            TraceError(L"Failed to create the Network Address object. m_pNetworkAddress == NULL");
            return E_OUTOFMEMORY;
        }
    }
    // Kept encrypted here; InitializeSSLOptions decrypts both only while it loads them into the
    // TLS context.
    m_pEncryptedPrivKey = pEncryptedKey;
    m_pEncryptedCert = pEncryptedCert;
    SetState(eState_Initialized);
    ClearState(eState_Unknown);
    return S_OK;
}

// Ties the socket's network events to m_SocketEvent. On failure the socket is already closed, so
// callers return without closing it themselves.
bool CConnectionContext::SelectEvents(long networkEvents)
{
    if (m_socket.EventSelect(m_SocketEvent.GetHandle(), networkEvents))
        return true;
    TraceError(L"Failed to handle events on the underlying socket");
    m_socket.Close();
    return false;
}

// Opens a listening socket, or starts an outgoing connection, after Initialize has made the
// address objects. For a client S_OK means only that the connection attempt is under way: its
// outcome comes later through m_SocketEvent and the states. Failures after the socket was made
// close it again.
HRESULT CConnectionContext::Create(INT addressFamily, const char* ipText, DWORD port, QWORD mac,
                                   bool listener, const wchar_t* bindIP)
{
    zbLib::CScopedLock guard(m_stateLock);
    if (!m_SocketEvent.IsCreated() && !m_SocketEvent.Create(TRUE, FALSE))
    {
        TraceError(L"m_SocketEvent.Create() == FALSE");
        return E_FAIL;
    }
    // The event may have been created by an earlier call and still be set, which would look like
    // activity on the new socket.
    m_SocketEvent.Reset();

    // The socket library here makes IPv4 sockets only, which is all the connection layer
    // uses; another family is refused as the home platform refuses an unsupported one.
    if (addressFamily != AF_INET || !m_socket.CreateTcp(TRUE))
    {
        // With a wrong family the socket call is skipped, so the socket has no error of its own to
        // report and the code is supplied here.
        m_lastSocketError =
            static_cast<INT>(addressFamily != AF_INET ? WSAEAFNOSUPPORT : m_socket.GetLastError());
        TraceError(L"Failed to create socket");
        return HRESULT_FROM_WIN32(static_cast<DWORD>(m_lastSocketError));
    }

    if (!m_pIPAddress || !m_pNetworkAddress)
    {
        TraceError(L"Invalid Parameters");
        m_socket.Close();
        return E_FAIL;
    }
    const std::wstring wideIP = zbLib::Utf8ToWide(ipText != nullptr ? ipText : "");
    m_pIPAddress->SetStringA(ipText);
    m_port = port;
    m_mac = mac;
    BRXRESULT result = m_pNetworkAddress->SetMAC(mac);
    if (BRX_FAILED(result))
    {
        TraceError(L"Failed to set the MAC address to the Network Address object");
        m_socket.Close();
        return utils::BrxresultToHresult(result);
    }
    result = m_pNetworkAddress->AddIP(wideIP.c_str());
    if (BRX_FAILED(result))
    {
        TraceError(L"Failed to add the address to the Network Address object");
        m_socket.Close();
        return utils::BrxresultToHresult(result);
    }

    SetSocketOptions();

    sockaddr_in remote{};
    const bool validAddress = ToAddress(ipText, port, &remote);
    if (listener)
    {
        // Selected before the socket listens, so that no early connection arrives unnoticed.
        if (!SelectEvents(FD_ACCEPT | FD_CLOSE))
            return E_FAIL;
        // Only takes effect for a bind that follows it.
        m_socket.SetReuseAddress(TRUE);
        if (!validAddress || !m_socket.Bind(remote) || !m_socket.Listen(SOMAXCONN))
        {
            // An address that did not parse ends the condition before any socket call, so
            // WSAEINVAL is reported in place of an unrelated socket error.
            m_lastSocketError = static_cast<INT>(validAddress ? m_socket.GetLastError() : WSAEINVAL);
            TraceError(
                L"Failed to bind listening socket to address: %s and port: %d and set it to listen mode ",
                wideIP, port);
            m_socket.Close();
            return HRESULT_FROM_WIN32(static_cast<DWORD>(m_lastSocketError));
        }
        TraceInfo(L"Listening %ls:%u", wideIP, port);
        m_bServerSide = true;
    }
    else
    {
        if ((!m_ConnectionEventTCP.IsCreated() && !m_ConnectionEventTCP.Create(TRUE, FALSE)))
        {
            TraceError(L"m_ConnectionEventTCP.Create() == FALSE");
            m_socket.Close();
            return E_FAIL;
        }
        // Both connection events are reset before the attempt starts; one left set by an earlier
        // attempt would release a waiter at once.
        m_ConnectionEventTCP.Reset();
        if ((!m_ConnectionEventSSL.IsCreated() && !m_ConnectionEventSSL.Create(TRUE, FALSE)))
        {
            TraceError(L"m_ConnectionEventSSL.Create() == FALSE");
            m_socket.Close();
            return E_FAIL;
        }
        m_ConnectionEventSSL.Reset();
        // Selected before Connect, so that the end of a quick connection attempt is not missed.
        if (!SelectEvents(FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE))
            return E_FAIL;
        if (bindIP != nullptr)
        {
            TraceInfo(L"Binding to IP %ls", bindIP);
            sockaddr_in local{};
            // Port 0 lets the system choose the local port. A failed bind is only traced: the
            // connection attempt goes on, and the system picks the local address.
            if (!ToAddress(zbLib::WideToUtf8(bindIP).c_str(), 0, &local) || !m_socket.Bind(local))
                TraceError(L"Failed to bind socket");
        }
        TraceInfo(L"Connecting %ls:%u", wideIP, port);
        if (!validAddress)
        {
            m_lastSocketError = static_cast<INT>(WSAEINVAL);
            TraceError(L"Failed to connect to address: %s and port: %d", wideIP, port);
            m_socket.Close();
            // The Win32 code goes into the low 16 bits of the result: with the Windows value 10022
            // for WSAEINVAL the caller gets 0x80072726.
            return HRESULT_FROM_WIN32(WSAEINVAL);
        }
        // A non-blocking connect normally reports WSAEWOULDBLOCK, which means it is still in
        // progress. Any other error ends the attempt here.
        if (!m_socket.Connect(remote) && m_socket.GetLastError() != WSAEWOULDBLOCK)
        {
            m_lastSocketError = static_cast<INT>(m_socket.GetLastError());
            TraceError(L"Failed to connect to address: %s and port: %d", wideIP, port);
            m_socket.Close();
            return HRESULT_FROM_WIN32(static_cast<DWORD>(m_lastSocketError));
        }
        m_bServerSide = false;
    }
    TraceInfo(L"Created context, socket=%p, event=%p",
              reinterpret_cast<void*>(static_cast<intptr_t>(m_socket.GetHandle())),
              m_SocketEvent.GetHandle());
    return S_OK;
}

// Takes over a socket that was accepted on listenSocket. It is connected already, so there is no
// connection attempt to wait for, and the TCP state is set right away.
HRESULT CConnectionContext::Attach(SOCKET listenSocket, SOCKET acceptedSocket, const char* ipText, DWORD port)
{
    zbLib::CScopedLock guard(m_stateLock);
    if (acceptedSocket < 0)
    {
        TraceError(L"Invalid socket handle passed");
        return E_FAIL;
    }
    // From here on the socket belongs to this context, also when a later step fails; Cleanup
    // closes it if it is still open.
    m_socket.Attach(acceptedSocket);
    // Connections are non-blocking whatever the accepting call left them.
    m_socket.SetNonBlocking(TRUE);
    const std::wstring wideIP = zbLib::Utf8ToWide(ipText != nullptr ? ipText : "");
    if (m_pIPAddress)
        m_pIPAddress->SetStringA(ipText);
    m_port = port;
    SetSocketOptions();
    if (!m_SocketEvent.IsCreated() && !m_SocketEvent.Create(TRUE, FALSE))
    {
        TraceError(L"m_SocketEvent.Create() == FALSE");
        return E_FAIL;
    }
    m_SocketEvent.Reset();
    // The first call drops whatever events were selected before. FD_CONNECT is left out of the
    // second, since an accepted socket has nothing left to connect.
    if (!SelectEvents(0) || !SelectEvents(FD_READ | FD_WRITE | FD_CLOSE))
        return E_FAIL;
    SetState(eState_SocketConnectionEstablished);
    m_listenSocket = listenSocket;
    m_bServerSide = true;
    m_handshakeStart = GetTickCount64();
    // Zero stands for an address not known yet. A MAC set earlier is kept, and the lookup is
    // skipped.
    if (m_mac == 0)
    {
        // The manager asks the adapters it keeps, rather than loading them again for every
        // connection the event thread accepts.
        QWORD mac = 0;
        const HRESULT found = m_pConnectionManager
                                  ? m_pConnectionManager->GetMACForIP(wideIP.c_str(), &mac)
                                  : utilities::CQLUtils::GetMACForIPFromPLD(wideIP.c_str(), &mac);
        // A failed lookup is not an error: m_mac stays 0 and the attach goes on with that.
        if (SUCCEEDED(found))
            m_mac = mac;
    }
    if (m_pNetworkAddress)
    {
        BRXRESULT result = m_pNetworkAddress->SetMAC(m_mac);
        if (BRX_FAILED(result))
        {
            TraceError(L"Failed to set the MAC address to the Network Address object");
            return utils::BrxresultToHresult(result);
        }
        result = m_pNetworkAddress->AddIP(wideIP.c_str());
        if (BRX_FAILED(result))
        {
            TraceError(L"Failed to add the address to the Network Address object");
            return utils::BrxresultToHresult(result);
        }
    }
    TraceInfo(L"Attached context, socket=%p, event=%p, IP:Port %ls:%u",
              reinterpret_cast<void*>(static_cast<intptr_t>(m_socket.GetHandle())), m_SocketEvent.GetHandle(),
              wideIP, port);
    return S_OK;
}

void CConnectionContext::SetExpectedPeerID(const GUID& machineID)
{
    zbLib::CScopedLock guard(m_stateLock);
    m_expectedPeerID = machineID;
}

HRESULT CConnectionContext::AddCallback(IConnectionCallback* pCallback)
{
    zbLib::CScopedLock guard(m_stateLock);
    // No sink is a valid choice for the host, so null is accepted and nothing is stored.
    if (pCallback == nullptr)
        return S_OK;
    ZBTRY
    {
        m_callbacks.insert(SmartPtr<IConnectionCallback>(pCallback));
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    return S_OK;
}

bool CConnectionContext::SetCallbacks(const CallbackSet& callbacks)
{
    // Replaces the whole set, where AddCallback adds to it.
    zbLib::CScopedLock guard(m_stateLock);
    ZBTRY
    {
        m_callbacks = callbacks;
    }
    ZBCATCH
    return true;
}

// Works in two stages. The first ends the connection and leaves the context in the Unknown state;
// it is skipped when that has been done already. The second runs only when final is true and gives
// back the queues, managers, address and sinks. The sinks go to pReleased when the caller passes
// one, so that it can let go of them after its own locks.
void CConnectionContext::Cleanup(bool final, CallbackSet* pReleased)
{
    TraceInfo(L"Destroying socket %ls:%u", IPAddressText(m_pIPAddress.Get()), m_port);
    if (!IsCleanedUp())
    {
        // First, so that every waiter wakes and work arriving from now on is refused.
        m_shutdown.Set();
        {
            // m_ioLock is taken first and m_stateLock inside it. Code that needs both has to keep
            // this order, or two threads could each wait for the lock the other holds.
            zbLib::CScopedLock io(m_ioLock);
            if (m_pSSL && m_pSSL->WrapperIsValid())
            {
                // A close notification only; the peer's answer is not waited for.
                SSL_shutdown(m_pSSL->WrapperGetHandle());
                // OpenSSL keeps its error queue per thread, so an entry left here could be taken
                // for a failure of the next connection this thread serves.
                ERR_clear_error();
            }
            // The session goes before the socket is closed below, because its BIO was made on the
            // socket's handle, and a closed handle's number can be given to a new socket.
            if (m_pSSL)
                m_pSSL->Destroy();
            if (m_pSSLContext)
                m_pSSLContext->Destroy();
            {
                // Under the state lock too, which readers of the socket's handle take.
                zbLib::CScopedLock guard(m_stateLock);
                if (m_socket.IsValid())
                {
                    // The event is unhooked before the socket closes, so the teardown itself does
                    // not signal it.
                    m_socket.EventSelect(nullptr, 0);
                    m_socket.Shutdown(SHUT_RDWR);
                    m_socket.Close();
                }
            }
            // Under the I/O lock: no pass holds an entry or a message while they go.
            EmptyQueues();
        }
        {
            zbLib::CScopedLock guard(m_stateLock);
            m_listenSocket = INVALID_SOCKET;
        }
        {
            zbLib::CScopedLock guard(m_stateLock);
            // Written directly rather than through SetState, so no state action runs and no sink
            // is called.
            m_states.reset();
            m_states.set(eState_Unknown);
            m_writeWait.reset();
            m_writeWait.set(0);
            m_readWait.reset();
            m_readWait.set(0);
        }
        TraceInfo(L"Cleaned up");
    }
    if (final)
    {
        // Taken out under the lock, let go of after it: a sink's destructor may call back into
        // the component, and the last reference to the manager ends the manager.
        CallbackSet sinks;
        SmartPtr<CConnectionManager> manager;
        SmartPtr<cred::ICredentialManager> credentialManager;
        SmartPtr<INetworkAddress> address;
        {
            zbLib::CScopedLock guard(m_stateLock);
            // Detach and Attach move the reference without changing its count, so nothing is
            // destroyed while the lock is held.
            manager.Attach(m_pConnectionManager.Detach());
            credentialManager.Attach(m_pCredentialManager.Detach());
            sinks.swap(m_callbacks);
            // Taking the pointer out and leaving null behind gives each queue back once, even when
            // the destructor runs a final Cleanup after an explicit one.
            utils::CWorkItemQueue* ioQueue = m_pIOQueue.exchange(nullptr, std::memory_order_acq_rel);
            utils::CWorkItemQueue* callbackQueue =
                m_pCallbackQueue.exchange(nullptr, std::memory_order_acq_rel);
            if (ioQueue != nullptr && m_pCQueueBroker != nullptr)
                m_pCQueueBroker->ReleaseQueue(ioQueue);
            if (callbackQueue != nullptr && m_pCallbackBroker != nullptr)
                m_pCallbackBroker->ReleaseQueue(callbackQueue);
            address.Attach(m_pNetworkAddress.Detach());
        }
        // The entries are moved, not copied, so no sink is released by the merge. Any that stay in
        // sinks are let go of at the end of this block, after the state lock.
        if (pReleased != nullptr)
            pReleased->merge(sinks);
    }
}

// States add up: setting one clears no other. The action runs on each call, even when the bit was
// set before, so a caller that wants it once has to test the bit first, as SetSocketError does.
void CConnectionContext::SetState(EState state)
{
    if (state >= eState_NumBits)
        return;
    TraceInfo(L"Set State=%ls", GetStateName(state));
    {
        zbLib::CScopedLock guard(m_stateLock);
        m_states.set(state);
    }
    // Outside this method's own lock, since the action may call the host's sinks.
    RunStateAction(state);
}

// Clears the bit only; no action is tied to leaving a state.
void CConnectionContext::ClearState(EState state)
{
    if (state >= eState_NumBits)
        return;
    TraceInfo(L"Clear State=%ls", GetStateName(state));
    zbLib::CScopedLock guard(m_stateLock);
    m_states.reset(state);
}

bool CConnectionContext::IsState(EState state)
{
    if (state >= eState_NumBits)
        return false;
    zbLib::CScopedLock guard(m_stateLock);
    return m_states.test(state);
}

const wchar_t* CConnectionContext::GetStateName(DWORD state)
{
    // eState_NumBits is a valid index here because the table has a name for it as well.
    return state <= eState_NumBits ? kStateNames[state] : L"<unknown>";
}

// Turns a state that was just set into its effects. On the client side the TCP and SSL events are
// set on failure as well as on success, so a thread they wake must look at the states to learn
// which it was.
void CConnectionContext::RunStateAction(EState state)
{
    switch (state)
    {
    case eState_SocketError:
        TraceError(L"Socket Error");
        if (!IsServerSide())
        {
            // A connection that failed before it was established still has a thread waiting on
            // these events. For example, an error after TCP came up but before TLS finished sets
            // only the SSL event.
            if (!IsState(eState_SocketConnectionEstablished))
                m_ConnectionEventTCP.Set();
            if (!IsState(eState_SSLConnectionEstablished))
                m_ConnectionEventSSL.Set();
        }
        else
        {
            // A server-side context has no connecting thread to wake, so the error is kept in a
            // flag.
            zbLib::CScopedLock guard(m_stateLock);
            m_bServerSocketError = true;
        }
        // Nothing more comes over this connection: a synchronous caller must not wait on.
        WakeWaiters();
        OnErrorCB(E_FAIL);
        break;
    case eState_SocketConnectionEstablished:
        if (!IsServerSide())
            m_ConnectionEventTCP.Set();
        break;
    // A rejected certificate ends the client's wait for TLS as well; without this the waiting
    // thread would not learn of it from this state.
    case eState_PeerCertVerificationFailed:
        if (!IsServerSide() && !IsState(eState_SSLConnectionEstablished))
            m_ConnectionEventSSL.Set();
        TraceError(L"Authentication Error");
        OnErrorCB(kHrNotAuthenticated);
        break;
    case eState_SSLConnectionEstablished:
        if (!IsServerSide())
            m_ConnectionEventSSL.Set();
        TraceInfo(L"Authentication Complete, Connection Established");
        OnAuthenticationCompleteCB();
        break;
    case eState_MessageRecvd:
        DispatchMessage();
        break;
    default:
        break;
    }
}

void CConnectionContext::SetWriteWait(DWORD bit)
{
    // Each wait set has bits 0 to 2. Other numbers are ignored by the setters and read as not set
    // by the tests.
    if (bit >= 3)
        return;
    zbLib::CScopedLock guard(m_stateLock);
    m_writeWait.set(bit);
}

void CConnectionContext::ClearWriteWait(DWORD bit)
{
    if (bit >= 3)
        return;
    zbLib::CScopedLock guard(m_stateLock);
    m_writeWait.reset(bit);
}

bool CConnectionContext::IsWriteWait(DWORD bit)
{
    if (bit >= 3)
        return false;
    zbLib::CScopedLock guard(m_stateLock);
    return m_writeWait.test(bit);
}

void CConnectionContext::SetReadWait(DWORD bit)
{
    if (bit >= 3)
        return;
    zbLib::CScopedLock guard(m_stateLock);
    m_readWait.set(bit);
}

void CConnectionContext::ClearReadWait(DWORD bit)
{
    if (bit >= 3)
        return;
    zbLib::CScopedLock guard(m_stateLock);
    m_readWait.reset(bit);
}

bool CConnectionContext::IsReadWait(DWORD bit)
{
    if (bit >= 3)
        return false;
    zbLib::CScopedLock guard(m_stateLock);
    return m_readWait.test(bit);
}

// Records the error and reports the failure once. The lock is held across both tests, so two
// threads cannot both find a bit clear. If error 10054 is followed by 10053, the sinks hear of one
// failure, and GetLastSocketError returns 10053.
void CConnectionContext::SetSocketError(INT error)
{
    zbLib::CScopedLock guard(m_stateLock);
    m_lastSocketError = error;
    // Closing comes before the error state, so a sink called for the error already finds the
    // connection marked as closing.
    if (!m_states.test(eState_SocketConnectionClosing))
        SetState(eState_SocketConnectionClosing);
    if (!m_states.test(eState_SocketError))
        SetState(eState_SocketError);
}

void CConnectionContext::SetLastSocketError(INT error)
{
    // Only stores the number: unlike SetSocketError it changes no state and calls no sink.
    zbLib::CScopedLock guard(m_stateLock);
    m_lastSocketError = error;
}

INT CConnectionContext::GetLastSocketError()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_lastSocketError;
}

// Fails the connection but leaves the socket open. Shutting down both directions ends traffic on
// it, while the handle stays valid until Cleanup closes it.
void CConnectionContext::AbortConnection(INT error)
{
    SetSocketError(error);
    // Taken only after SetSocketError has let go of the state lock, which keeps to the lock order
    // in Cleanup.
    zbLib::CScopedLock io(m_ioLock);
    if (m_socket.IsValid())
        m_socket.Shutdown(SHUT_RDWR);
}

SOCKET CConnectionContext::GetSocketHandle()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_socket.GetHandle();
}

HANDLE CConnectionContext::GetSocketEventHandle()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_SocketEvent.GetHandle();
}

long CConnectionContext::GetSelectedEvents()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_socket.GetSelectedEvents();
}

SmartPtr<zbLib::IString> CConnectionContext::GetIPAddress()
{
    // The returned pointer holds its own reference, so the string outlives a Cleanup on another
    // thread. It is the context's own object, not a copy.
    zbLib::CScopedLock guard(m_stateLock);
    return m_pIPAddress;
}

DWORD CConnectionContext::GetPort()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_port;
}

QWORD CConnectionContext::GetMACAddress()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_mac;
}

SmartPtr<zbLib::IMemory> CConnectionContext::GetMachineID()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_pMachineID;
}

SmartPtr<zbLib::IMemory> CConnectionContext::GetCertHash()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_pCertHash;
}

SOCKET CConnectionContext::GetListenSocket()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_listenSocket;
}

SmartPtr<INetworkAddress> CConnectionContext::GetNetworkAddress()
{
    // Null once a final Cleanup has run, so callers have to check it.
    zbLib::CScopedLock guard(m_stateLock);
    return m_pNetworkAddress;
}

CConnectionContext::CallbackSet CConnectionContext::GetCallbacks()
{
    // Returns a copy that holds a reference to each sink, so the caller can go through it and call
    // the sinks without the lock, even while the set changes.
    zbLib::CScopedLock guard(m_stateLock);
    return m_callbacks;
}

bool CConnectionContext::IsServerSide()
{
    zbLib::CScopedLock guard(m_stateLock);
    return m_bServerSide;
}

HRESULT CConnectionContext::GetConnectionManager(CConnectionManager** ppManager)
{
    zbLib::CScopedLock guard(m_stateLock);
    if (ppManager == nullptr || !m_pConnectionManager)
        return E_POINTER;
    CConnectionManager* manager = m_pConnectionManager.Get();
    // The new reference is added before the old one is released: if the caller's pointer already
    // holds this same manager, its count cannot drop to zero in between.
    manager->AddRef();
    if (*ppManager != nullptr)
        (*ppManager)->Release();
    *ppManager = manager;
    return S_OK;
}

std::wstring CConnectionContext::IPAddressText(zbLib::IString* pIPAddress)
{
    std::wstring text;
    // Gives a readable placeholder instead of failing, so trace lines can use the result
    // unchecked.
    if (pIPAddress == nullptr || !zbLib::StringToWide(pIPAddress, text))
        return L"<null_ip_addr>";
    return text;
}

const wchar_t* CConnectionContext::ServerText()
{
    return IsServerSide() ? L"TRUE" : L"FALSE";
}

// Turns off Nagle's algorithm, so small messages are sent without being held back, and turns on
// keep-alive, so a silent loss of the peer is noticed. A failure is only traced, since the
// connection works without either.
void CConnectionContext::SetSocketOptions()
{
    if (!m_socket.SetNoDelay(TRUE))
        TraceError(L"Failed to turn off the nagle algorithm");
    CDefaultConfiguration& defaults = CDefaultConfiguration::GetInstance();
    if (!m_socket.SetKeepAlive(defaults.GetKeepAliveTime(), defaults.GetKeepAliveInterval()))
        TraceError(L"WSAIoctl(SIO_KEEPALIVE_VALS) failed: %d", m_socket.GetLastError());
}

// Builds the TLS context and session for the current socket, in the role that Create or Attach
// chose; Initialize must have stored the key and certificate. Returns true at once when both
// objects exist. The failures after the context was made destroy it again, so a later call starts
// afresh.
bool CConnectionContext::InitializeSSLOptions()
{
    if (!m_pSSLContext || !m_pSSL)
    {
        TraceError(L"Failed to get a pointer to the SSL object");
        return false;
    }
    if (m_pSSLContext->WrapperIsValid() && m_pSSL->WrapperIsValid())
        return true;
    // Once cleaned up, a connection never gets TLS objects again.
    if (IsCleanedUp())
    {
        TraceInfo(L"Object already cleaned up.");
        return false;
    }
    CDefaultConfiguration& defaults = CDefaultConfiguration::GetInstance();
    const bool serverSide = IsServerSide();
    const BYTE method = defaults.GetSSLMethod();
    // Both configured methods are TLS 1.2 exactly: the protocols they once named are no
    // longer safe.
    if (method != 1 && method != 2)
    {
        TraceInfo(L"Failed to determine the SSL method to be used");
        return false;
    }
    if (!m_pSSLContext->Initialize(serverSide ? TLS_server_method() : TLS_client_method()))
    {
        TraceError(L"Failed to initialize the SSL context with the method");
        return false;
    }
    SSL_CTX* context = m_pSSLContext->WrapperGetHandle();
    // With both limits at TLS 1.2, the cipher list set below decides every suite; TLS 1.3 suites
    // are configured separately and would not be governed by it.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1)
    {
        TraceError(L"Failed to set the protocol version of the SSL context");
        m_pSSLContext->Destroy();
        return false;
    }
    // Set before the certificate is loaded, because OpenSSL checks the certificate's key against
    // the level at that point. Level 1 asks for about 80 bits of security, so an RSA key shorter
    // than 1024 bits is refused.
    SSL_CTX_set_security_level(context, 1);
    // The peer proved who it is in the handshake; a renegotiation could present another
    // certificate in the middle of the connection. Neither side starts or accepts one.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify_depth(context, 1);
    if (SSL_CTX_set_cipher_list(context, CipherListFor(defaults.GetCryptoType())) != 1)
    {
        TraceError(L"Failed to set the cipher list: no cipher suite is left");
        m_pSSLContext->Destroy();
        return false;
    }

    bool loaded = false;
    {
        CSecureBytes certificate;
        CSecureBytes privateKey;
        // One chain of conditions rather than early returns, so every outcome reaches the two Wipe
        // calls below. The certificate has to be loaded before the check that the private key
        // belongs to it.
        HRESULT hr = CSecureMemoryHelper::Decrypt(m_pEncryptedCert->GetData(), m_pEncryptedCert->GetSize(),
                                                  &certificate);
        if (FAILED(hr))
            TraceError(L"Failed to decrypt the certificate data: %08X", hr);
        else if (FAILED(hr = CSecureMemoryHelper::Decrypt(m_pEncryptedPrivKey->GetData(),
                                                          m_pEncryptedPrivKey->GetSize(), &privateKey)))
            TraceError(L"Failed to decrypt the priv key data: %08X", hr);
        else if (certificate.empty() || certificate.size() > INT_MAX ||
                 !m_pSSLContext->UseCertificate(certificate.data(), certificate.size()))
            TraceError(L"Failed to set the certificate information to the context");
        else if (!m_pSSLContext->UsePrivateKey(privateKey.data(), privateKey.size()))
            TraceError(L"Failed to set the private key information to the context");
        else if (SSL_CTX_check_private_key(context) != 1)
            TraceError(L"Private key verification on the context failed");
        else
            loaded = true;
        // The TLS context has its own copies by now, so the plaintext is not needed while the
        // session is set up.
        Wipe(privateKey);
        Wipe(certificate);
    }
    if (!loaded)
    {
        // Drops what the failed loading left in this thread's OpenSSL error queue, so it is not
        // read as the cause of a later failure.
        ERR_clear_error();
        m_pSSLContext->Destroy();
        return false;
    }

    // A session copies the certificate, versions, options and ciphers from the context when it is
    // made, so those had to be complete before this line.
    if (!m_pSSL->Initialize(context))
    {
        TraceError(L"Failed to initialize the SSL session with the SSL Context");
        m_pSSLContext->Destroy();
        return false;
    }
    SSL* ssl = m_pSSL->WrapperGetHandle();
    // No session and a clean state before anything is set on the connection.
    SSL_set_session(ssl, nullptr);
    SSL_clear(ssl);
    BIO* bio = rsabsafe_lib::sslc_lib::NewSocketBIO(GetSocketHandle());
    if (bio == nullptr)
    {
        TraceError(L"Failed to create the socket BIO.");
        m_pSSL->Destroy();
        m_pSSLContext->Destroy();
        return false;
    }
    // The session takes over the single reference to the BIO for both reading and writing, so the
    // BIO is freed with the session and not here.
    SSL_set_bio(ssl, bio, bio);
    // Whole records and more at once, rather than each record's header and body in two
    // reads; what is read ahead is served by the next pass without waiting for the socket.
    SSL_set_read_ahead(ssl, 1);

    SSL_CTX_set_info_callback(context, CGlobals::CtxInfoCallback);
    SSL_set_info_callback(ssl, CGlobals::CtxInfoCallback);
    // OpenSSL looks this callback up on the context during the handshake, so setting it after the
    // session was made is early enough. The argument travels as void*, which keeps no type; it is
    // converted to ICertVerifier first because that base may lie at another address than the whole
    // object.
    SSL_CTX_set_cert_verify_callback(context, CGlobals::SSLCTXAppVerify_CB,
                                     static_cast<rsabsafe_lib::sslc_lib::ICertVerifier*>(this));
    // The verify mode was copied when the session was made, so it is set on the session. The
    // second flag matters on the server side: a client that sends no certificate is refused
    // instead of being let through unidentified.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Lets a callback that receives only the session or the context find this object. The pointers
    // are not counted references; they stay valid because the destructor runs Cleanup, which
    // destroys both TLS objects first.
    SSL_set_app_data(ssl, this);
    SSL_CTX_set_app_data(context, this);

    const bool caching = defaults.GetSessionCaching();
    const long timeout = defaults.GetSessionCacheTimeout();
    if (serverSide)
    {
        // Fixes the role before the first handshake step: a server waits for the peer's hello, a
        // client sends its own.
        SSL_set_accept_state(ssl);
        if (caching)
        {
            SSL_CTX_set_timeout(context, timeout);
            // The last flag stops OpenSSL from clearing out expired sessions by itself from time
            // to time; they stay until the context is freed.
            SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
        }
    }
    else
    {
        SSL_set_connect_state(ssl);
        if (caching)
        {
            SSL_CTX_set_timeout(context, timeout);
            SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
            HandleClientSessionCaching(false);
        }
    }
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(m_pIPAddress.Get()), m_port, ServerText());
    return true;
}
} // namespace rv::ql
