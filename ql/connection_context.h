// One TCP connection of the connection layer: a listener on a local address, a connection
// a listener accepted, or a client connection to a peer. It holds the socket and its event,
// its own TLS context and connection, the peer's identity (address, port, MAC and, once
// verified, its machine identifier and certificate hash), the host's sinks and the state
// bits that drive it. The connection manager makes, registers and closes contexts; the
// network-event thread watches their sockets; their work runs on two serial queues each.
//
// A connection counts as established only after the peer's certificate passed VerifyCert in
// this very handshake, or, for a resumed session, when the session's certificate passes it
// again after the handshake: the toolkit verifies nothing on resumption.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_base.h"
#include "cred/cert_verifier.h"
#include "cred/sslc_lib.h"
#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/event.h"
#include "platform/zblib/rw_lock.h"
#include "platform/zblib/socket.h"
#include "platform/zblib/string_object.h"
#include "ql/recv_message.h"
#include "ql/send_entry.h"
#include "qlmod/connection_callback.h"
#include "qlmod/credential_manager.h"
#include "qlmod/memory.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace rv::utils
{
class CQueueBroker;
class CWorkItemQueue;
} // namespace rv::utils

namespace rv::ql
{
class CConnectionManager;

class CConnectionContext : public CObjectBase, public rsabsafe_lib::sslc_lib::ICertVerifier
{
public:
    // The state bits; their names are what the traces print.
    enum EState : DWORD
    {
        eState_Unknown = 0,
        eState_Initialized = 1,
        eState_SocketError = 2,
        eState_SocketConnectionEstablished = 3,
        eState_PeerCertVerificationFailed = 4,
        eState_PeerCertVerified = 5,
        eState_SSLConnectionEstablished = 6,
        eState_SocketConnectionReadable = 7,
        eState_SocketConnectionWriteable = 8,
        eState_SocketConnectionClosing = 9,
        eState_MessageSent = 10,
        eState_MessageRecvd = 11,
        eState_NumBits = 12,
    };

    // The host's sinks, ordered by pointer value so that each is held once.
    struct CSinkOrder
    {
        bool operator()(const SmartPtr<IConnectionCallback>& a, const SmartPtr<IConnectionCallback>& b) const
        {
            return a.Get() < b.Get();
        }
    };
    using CallbackSet = std::set<SmartPtr<IConnectionCallback>, CSinkOrder>;

    CConnectionContext();
    ~CConnectionContext() override;

    // Releases what *pp held, makes a context with one reference and, when an owner is given,
    // SetOwnerAndNotify(owner). True when *pp is set.
    static bool CreateInstance(CConnectionContext** pp, IObjectOwner* owner = nullptr);

    // A context answers no interface.
    BRXRESULT QueryInterface(REFIID iid, void** ppv);
    ULONG AddRef() { return InternalAddRef(); }
    ULONG Release() { return InternalRelease(); }

    // Set-up, by the connection manager. pEncryptedKey and pEncryptedCert are the machine's
    // RSA private key and certificate (DER), sealed by the data protection as the credential
    // holds them; the context opens them only into its own TLS context. The I/O queue comes
    // from pCQueueBroker, the callback queue from pCallbackBroker (NULL: the same broker),
    // so that host sinks can run on threads of their own.
    HRESULT Initialize(zbLib::IMemory* pEncryptedKey, zbLib::IMemory* pEncryptedCert,
                       utils::CQueueBroker* pCQueueBroker, utils::CQueueBroker* pCallbackBroker = nullptr);
    // A listener on ipText:port (listener true), or a client connection to ipText:port
    // started without blocking, bound to bindIP first when one is given.
    HRESULT Create(INT addressFamily, const char* ipText, DWORD port, QWORD mac, bool listener,
                   const wchar_t* bindIP);
    // Adopts a socket that the listener listenSocket accepted from ipText:port.
    HRESULT Attach(SOCKET listenSocket, SOCKET acceptedSocket, const char* ipText, DWORD port);
    // A client that knows which machine it connects to: the peer's certificate must name
    // this machine identifier, not merely any trusted one. GUID_NULL checks no name.
    void SetExpectedPeerID(const GUID& machineID);
    HRESULT AddCallback(IConnectionCallback* pCallback);
    bool SetCallbacks(const CallbackSet& callbacks);
    // The server or client object the connection belongs to (CQLObjectBase::GetOwnerID); an
    // accepted connection belongs to the owner of its listener. 0: none.
    void SetOwnerID(QWORD ownerID) { m_ownerID.store(ownerID, std::memory_order_release); }
    QWORD GetOwnerID() const { return m_ownerID.load(std::memory_order_acquire); }
    // Closes TLS and the socket and wakes every waiter (once); final also lets go of the
    // manager, the sinks, the work queues and the network-address object. The sinks are the
    // host's: they are let go of after the context's locks, or handed to pReleased, so that
    // a caller holding locks of its own lets go of them once it has left those too.
    void Cleanup(bool final, CallbackSet* pReleased = nullptr);

    // State bits, from any thread. SetState runs the bit's action on every call.
    void SetState(EState state);
    void ClearState(EState state);
    bool IsState(EState state);
    static const wchar_t* GetStateName(DWORD state);
    void SetWriteWait(DWORD bit);
    void ClearWriteWait(DWORD bit);
    bool IsWriteWait(DWORD bit);
    void SetReadWait(DWORD bit);
    void ClearReadWait(DWORD bit);
    bool IsReadWait(DWORD bit);
    // Records error and sets eState_SocketConnectionClosing and eState_SocketError, each
    // only once, so that the host hears of the failure once per connection.
    void SetSocketError(INT error);
    void SetLastSocketError(INT error);
    INT GetLastSocketError();

    SOCKET GetSocketHandle();
    HANDLE GetSocketEventHandle();
    // The socket's selected network events (FD_*), for the network-event thread.
    long GetSelectedEvents();
    SmartPtr<zbLib::IString> GetIPAddress();
    DWORD GetPort();
    QWORD GetMACAddress();
    SmartPtr<zbLib::IMemory> GetMachineID();
    SmartPtr<zbLib::IMemory> GetCertHash();
    SOCKET GetListenSocket();
    CallbackSet GetCallbacks();
    bool IsCleanedUp() const { return m_shutdown.IsSet() != FALSE; }
    bool IsServerSide();
    utils::CWorkItemQueue* GetIOQueue() const { return m_pIOQueue.load(std::memory_order_acquire); }
    utils::CWorkItemQueue* GetCallbackQueue() const
    {
        return m_pCallbackQueue.load(std::memory_order_acquire);
    }
    // The peer's network address, as the sinks receive it.
    SmartPtr<INetworkAddress> GetNetworkAddress();
    HRESULT GetConnectionManager(CConnectionManager** ppManager);
    // The wide text of an IP string object for trace lines.
    static std::wstring IPAddressText(zbLib::IString* pIPAddress);

    void SetSocketOptions();
    // The connection's TLS context and connection, made once; false (traced) on failure.
    bool InitializeSSLOptions();

    // One step of the TLS handshake, from an I/O pass: S_OK established, 1 waiting for the
    // socket, E_FAIL failed (the socket error is recorded then).
    HRESULT PerformSSLHandshake();
    // The peer's one certificate against the trust list; called back by the toolkit during
    // the handshake, and after a resumed one.
    bool VerifyCert(X509* pCert) override;
    // Blocks a client's host thread until TLS is up or has failed; S_OK at once on the
    // server side.
    HRESULT WaitForSecureConnection();
    // store false: offer the session cached for the peer, before the handshake; store true:
    // keep the session of the completed handshake. Failures are traced; callers ignore them.
    HRESULT HandleClientSessionCaching(bool store);
    bool IsExpiredSession(SSL_SESSION* pSession);

    // An accepted connection whose first TLS record has not come within
    // kFirstRecordTimeoutMs, or whose handshake has not completed within the TLS connect
    // time-out, is ended here (socket error 10060; shutSocket: the socket is shut down too),
    // so that a peer that connects and says nothing, or trickles, cannot keep its place. True
    // when it ended it. The network-event thread calls it at the deadline (and shuts the
    // socket down itself); each handshake step calls it too.
    bool CheckHandshakeTimeout(bool shutSocket = true);
    // The tick (GetTickCount64) at which that time-out falls, 0 when none is pending.
    ULONGLONG GetHandshakeDeadline();
    // A peer that connects sends its first record at once: a few seconds, never more than the
    // TLS connect time-out, which still bounds the whole handshake.
    static constexpr DWORD kFirstRecordTimeoutMs = 3000;

    // Whether reading waits for the sinks: while the requests queued for them are more than
    // they may be (in number or bytes), the connection reads nothing and its socket is not
    // watched for data; it asks for a pass itself once the sinks caught up.
    bool IsReadPaused() const { return m_readPaused.load(std::memory_order_acquire); }
    // A request's payload is queued for the sinks, and they are done with it (the tasks that
    // carry it call these).
    void OnSinkRequestQueued(DWORD bytes);
    void OnSinkRequestDone(DWORD bytes);
    // Requests waiting for the sinks at most, and their payload bytes; reading resumes once
    // both are down to half.
    static constexpr DWORD kMostQueuedRequests = 64;
    static constexpr uint64_t kMostQueuedBytes = 16 * 1024 * 1024;

    // The host callbacks, run on the callback queue: each calls every sink of a copy of the
    // sink set, without any lock of the context held.
    HRESULT HandleAuthCB(zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
    HRESULT HandleErrorCB(zbLib::KVC* pErrorData);
    // A request's payload to every sink in turn; a sink's output goes back as the response.
    HRESULT HandleDataCB(zbLib::IMemory* pPayload, INetworkAddress* pAddress, WORD txn);

    // One I/O pass, on the I/O queue: the handshake, then a read pass and a write pass as the
    // socket's readiness allows, again (a few times at most) while TLS holds bytes already. eventState names
    // what caused it: 0 a packet to send or a new accepted connection, 3 the connect completed, 7 readable, 8
    // writeable.
    void HandleIO(DWORD eventState);
    // Queues a packet written by CQLPacket::Marshal (header holds header and digest) with
    // its payload (may be NULL), and asks for an I/O pass. sync registers a waiter for txn
    // first, so that the response can never come before it.
    HRESULT AddToSendQueue(WORD txn, const zbLib::CByteBuffer& header, zbLib::IMemory* pPayload, bool sync);
    // Waits for the response of txn (the configured synchronous-call time-out) and gives its
    // payload.
    HRESULT WaitForSyncCall(WORD txn, zbLib::IMemory** ppOutput);
    // Whether the next readiness to wait for includes room to write: TLS wants to write, or
    // a read wanted to write.
    bool WantsWriteReadiness();
    // The cipher suite the handshake chose; empty before it completed.
    std::string GetCipherName();

private:
    // A synchronous caller's wait for its response.
    struct CSyncWaiter;
    using SendQueue = std::deque<std::unique_ptr<CSendEntry>>;
    using RecvQueue = std::deque<std::unique_ptr<CRecvMessage>>;

    void RunStateAction(EState state);
    // The sinks as counted references, taken under the state lock so that they are called
    // without it; false (traced) when memory runs out.
    bool CopyCallbacks(std::vector<SmartPtr<IConnectionCallback>>& out);
    HRESULT OnAuthenticationCompleteCB();
    HRESULT OnErrorCB(HRESULT hr);
    HRESULT OnDataCB(CRecvMessage* pMessage);
    // An accepted connection that failed asks the manager to remove it (once).
    void OnConnectionClose();

    // The write and read passes, under the I/O lock.
    void HandleSSLWrite();
    // Copies the entry's header and the payload's first bytes (up to one TLS record in all)
    // into its combined buffer; false without memory.
    static bool CombineMessage(CSendEntry* pEntry);
    void HandleSSLRead();
    // Whether TLS holds whole records already that a further pass must read.
    bool HoldsWholeRecords();
    // Before a read pass: whether it is to be left out because the sinks are behind.
    bool PauseReading();
    // The sinks have more than they may have waiting, and no synchronous call of this
    // connection waits for a response that only reading can bring.
    bool SinksAreBehind();
    bool SinksCaughtUp();
    bool HasWaiters();
    ULONGLONG HandshakeDeadline(bool* firstRecord);
    // The action of eState_MessageRecvd: the oldest complete message to its sinks or waiter.
    void DispatchMessage();
    void SendResponse(WORD txn, DWORD result, zbLib::IMemory* pPayload);
    // Drops the waiter of txn if it is still the one given; the response it got is released.
    void RemoveWaiter(WORD txn, const std::shared_ptr<CSyncWaiter>& waiter);
    // The connection failed: every synchronous caller still waiting wakes.
    void WakeWaiters();

    // The send queue and its free cache, under the send lock.
    std::unique_ptr<CSendEntry> CreateMessage();
    void ReleaseMessage(CSendEntry* pEntry);
    CSendEntry* GetFrontSendMessage();
    bool HasMessagesToSend();
    // The receive queues and the free cache, under the receive lock.
    CRecvMessage* CreateRecvMessage();
    CRecvMessage* GetCurrentRecvMessage();
    void ReleaseRecvMessage(std::unique_ptr<CRecvMessage> pMessage);
    void MoveRecvMessageToProcessedQueue(CRecvMessage* pMessage);
    std::unique_ptr<CRecvMessage> PopProcessedMessage();
    void ResetRecvMessage(CRecvMessage* pMessage);
    // Empties every queue and wakes every waiter (Cleanup).
    void EmptyQueues();

    // Records the error and shuts the socket down, so that the peer sees the end at once.
    void AbortConnection(INT error);
    // Selects events onto m_SocketEvent; on failure closes the socket (traced).
    bool SelectEvents(long networkEvents);
    // The checks of VerifyCert; false after tracing the one that failed. The peer's identity
    // comes out only when every check passed: the context takes it after that decision.
    bool CheckPeerCertificate(X509* pCert, SmartPtr<zbLib::IMemory>* pMachineID,
                              SmartPtr<zbLib::IMemory>* pCertHash);
    // Whether the trust list holds the machine with this certificate. Each peer hashed its
    // certificate with its own digest type when it paired, so the digest is chosen by the
    // length of the hash stored for that machine; that hash is *pMatched.
    bool IsTrusted(zbLib::IMemory* pMachineID, zbLib::IMemory* pCertDer, SmartPtr<zbLib::IMemory>* pMatched);
    // After the toolkit's handshake completed: the peer must have passed VerifyCert.
    bool IsPeerVerified(SSL* pSSL);
    // The trace texts "TRUE" and "FALSE" of the side.
    const wchar_t* ServerText();

    zbLib::CCriticalSection m_stateLock;
    std::unique_ptr<rsabsafe_lib::sslc_lib::CSSLContext> m_pSSLContext;
    std::unique_ptr<rsabsafe_lib::sslc_lib::CSSL> m_pSSL;
    SmartPtr<CConnectionManager> m_pConnectionManager;
    SmartPtr<cred::ICredentialManager> m_pCredentialManager;
    zbLib::CSocket m_socket;
    zbLib::CEvent m_SocketEvent;
    zbLib::CEvent m_ConnectionEventTCP;
    zbLib::CEvent m_ConnectionEventSSL;
    std::bitset<eState_NumBits> m_states;
    std::bitset<3> m_writeWait;
    std::bitset<3> m_readWait;
    bool m_bServerSide = true;
    INT m_lastSocketError = 0;
    SmartPtr<zbLib::IMemory> m_pEncryptedPrivKey;
    SmartPtr<zbLib::IMemory> m_pEncryptedCert;
    SmartPtr<zbLib::IString> m_pIPAddress;
    DWORD m_port = 0;
    QWORD m_mac = 0;
    zbLib::CCriticalSection m_sendLock;
    SendQueue m_sendQueue;
    SendQueue m_freeSendEntries;
    zbLib::CCriticalSection m_recvLock;
    RecvQueue m_recvQueue;
    RecvQueue m_freeRecvMessages;
    RecvQueue m_processedQueue;
    CallbackSet m_callbacks;
    SmartPtr<zbLib::IMemory> m_pMachineID;
    GUID m_expectedPeerID{};
    SmartPtr<zbLib::IMemory> m_pCertHash;
    zbLib::CCriticalSection m_ioLock;
    SOCKET m_listenSocket = INVALID_SOCKET;
    // The waiters of synchronous calls by transaction id. A waiter is shared with the thread
    // that waits, so that its event stays valid until that thread is done with it.
    zbLib::CRWLock m_waiterLock;
    std::map<WORD, std::shared_ptr<CSyncWaiter>> m_waiters;
    zbLib::CShutdownFlag m_shutdown;
    bool m_bServerSocketError = false;
    std::atomic<utils::CWorkItemQueue*> m_pIOQueue{nullptr};
    std::atomic<utils::CWorkItemQueue*> m_pCallbackQueue{nullptr};
    utils::CQueueBroker* m_pCQueueBroker = nullptr;
    utils::CQueueBroker* m_pCallbackBroker = nullptr;
    DWORD m_readBufferSize = 0;
    SmartPtr<zbLib::IMemory> m_pMemoryReadBuffer;
    SmartPtr<INetworkAddress> m_pNetworkAddress;
    // When an accepted connection's handshake began (GetTickCount64), 0 for other contexts.
    ULONGLONG m_handshakeStart = 0;
    // The peer's first handshake message has been read.
    std::atomic<bool> m_firstRecordSeen{false};
    // Requests queued for the sinks, their bytes, and whether reading waits for them.
    std::atomic<DWORD> m_sinkQueuedRequests{0};
    std::atomic<uint64_t> m_sinkQueuedBytes{0};
    std::atomic<bool> m_readPaused{false};
    // The last handshake step wanted to write.
    std::atomic<bool> m_handshakeWantsWrite{false};
    // Set once the manager was asked to remove this connection.
    std::atomic<bool> m_closeQueued{false};
    std::atomic<QWORD> m_ownerID{0};
    // An I/O pass was asked for by a send and has not begun: further sends need no pass of
    // their own, that one writes what they queued.
    std::atomic<bool> m_sendPassQueued{false};
    CLiveObjectCounter<CConnectionContext> m_liveCounter;
};
} // namespace rv::ql
