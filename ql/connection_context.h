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
#include "cred/credential_manager_interface.h"
#include "cred/sslc_lib.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/event.h"
#include "platform/zblib/memory.h"
#include "platform/zblib/rw_lock.h"
#include "platform/zblib/socket.h"
#include "platform/zblib/string_object.h"
#include "qlmod/connection_callback.h"

#include <bitset>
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
    // holds them; the context opens them only into its own TLS context.
    HRESULT Initialize(zbLib::IMemory* pEncryptedKey, zbLib::IMemory* pEncryptedCert,
                       utils::CQueueBroker* pCQueueBroker);
    // A listener on ipText:port (listener true), or a client connection to ipText:port
    // started without blocking, bound to bindIP first when one is given.
    HRESULT Create(INT addressFamily, const char* ipText, DWORD port, QWORD mac, bool listener,
                   const wchar_t* bindIP);
    // Adopts a socket that the listener listenSocket accepted from ipText:port.
    HRESULT Attach(SOCKET listenSocket, SOCKET acceptedSocket, const char* ipText, DWORD port);
    HRESULT AddCallback(IConnectionCallback* pCallback);
    bool SetCallbacks(const CallbackSet& callbacks);
    // Closes TLS and the socket and wakes every waiter (once); final also lets go of the
    // manager, the sinks, the work queues and the network-address object.
    void Cleanup(bool final);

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
    utils::CWorkItemQueue* GetIOQueue() const { return m_pIOQueue; }
    utils::CWorkItemQueue* GetCallbackQueue() const { return m_pCallbackQueue; }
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

    // An accepted connection whose handshake has not completed within the TLS connect
    // time-out is ended here (socket error 10060, the socket shut down), so that a peer that
    // connects and says nothing cannot keep its place. True when it ended it. The network-
    // event thread calls it at the deadline; each handshake step calls it too.
    bool CheckHandshakeTimeout();
    // The tick (GetTickCount64) at which that time-out falls, 0 when none is pending.
    ULONGLONG GetHandshakeDeadline();

    // The host callbacks, run on the callback queue: each calls every sink of a copy of the
    // sink set, without any lock of the context held.
    HRESULT HandleAuthCB(zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
    HRESULT HandleErrorCB(zbLib::KVC* pErrorData);

private:
    void RunStateAction(EState state);
    HRESULT OnAuthenticationCompleteCB();
    HRESULT OnErrorCB(HRESULT hr);

    // Records the error and shuts the socket down, so that the peer sees the end at once.
    void AbortConnection(INT error);
    // Selects events onto m_SocketEvent; on failure closes the socket (traced).
    bool SelectEvents(long networkEvents);
    // The checks of VerifyCert; false after tracing the one that failed.
    bool CheckPeerCertificate(X509* pCert);
    // Whether the trust list holds the machine with this certificate. Each peer hashed its
    // certificate with its own digest type when it paired, so the digest is chosen by the
    // length of the hash stored for that machine; the matching hash becomes m_pCertHash.
    bool IsTrusted(zbLib::IMemory* pMachineID, zbLib::IMemory* pCertDer);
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
    // The send lock with the send queue and the free send-entry cache, and the receive lock
    // with the receive, free and processed queues, belong to the message exchange.
    zbLib::CCriticalSection m_sendLock;
    zbLib::CCriticalSection m_recvLock;
    CallbackSet m_callbacks;
    SmartPtr<zbLib::IMemory> m_pMachineID;
    SmartPtr<zbLib::IMemory> m_pCertHash;
    zbLib::CCriticalSection m_ioLock;
    SOCKET m_listenSocket = INVALID_SOCKET;
    // Guards the waiters of synchronous calls (the message exchange).
    zbLib::CRWLock m_waiterLock;
    zbLib::CShutdownFlag m_shutdown;
    bool m_bServerSocketError = false;
    utils::CWorkItemQueue* m_pIOQueue = nullptr;
    utils::CWorkItemQueue* m_pCallbackQueue = nullptr;
    utils::CQueueBroker* m_pCQueueBroker = nullptr;
    DWORD m_readBufferSize = 0;
    SmartPtr<zbLib::IMemory> m_pMemoryReadBuffer;
    SmartPtr<INetworkAddress> m_pNetworkAddress;
    // When an accepted connection's handshake began (GetTickCount64), 0 for other contexts.
    ULONGLONG m_handshakeStart = 0;
    CLiveObjectCounter<CConnectionContext> m_liveCounter;
};
} // namespace rv::ql
