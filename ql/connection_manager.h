// The process-wide owner of the connection layer. It keeps every connection context in two
// maps (client contexts, and the listeners and accepted connections of servers), the
// network-event thread, the work-item pools with their queue brokers, the machine's TLS key
// and certificate as the credential stores them, the transaction numbering and a cache of
// the machine's adapters. Servers and clients start, stop and send through it; contexts
// queue their work through it.
//
// Every connection has two serial queues: one for its I/O passes and one for its host
// callbacks. They run on two separate pools. I/O passes never block, so their pool has a
// fixed number of threads; host sinks may block (a sink may even send synchronously from
// inside its callback), so their queues run on a pool that gives a queue a thread of its own
// whenever none is free. A blocked sink therefore never holds up an I/O pass, nor the
// callbacks of another connection. A pass of an established connection whose I/O queue is
// idle runs at once on the thread that asked for it (a sender, a sink sending its answer, the
// network-event thread), still as the queue's only pass: waking a pool thread costs more
// than the pass.
#pragma once

#include "core/adapter_utils.h"
#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/queue_broker.h"
#include "core/singleton.h"
#include "core/work_item.h"
#include "core/work_item_pool.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/rw_lock.h"
#include "platform/zblib/socket.h"
#include "ql/connection_context.h"
#include "ql/network_event_thread.h"
#include "qlmod/connection_callback.h"
#include "qlmod/memory.h"

#include <atomic>
#include <bitset>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rv::discover
{
class CPacketIDGen;
} // namespace rv::discover

namespace rv::ql
{
class CConfigurationManager;
class CConnectionContext;
class CQLObjectBase;
namespace cred
{
class CCredentialManager;
struct IAuthTrustCheck;
} // namespace cred

// The manager's own identifier; it has no operations of its own beyond IBrxBase.
struct IConnectionManager : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("6B662D9F-5EA6-4456-9473-D24DAC707A5C");
    using Base = IBrxBase;
};

class CConnectionManager : public CObjectImpl<IBrxBaseSingletonImpl<CConnectionManager>, IConnectionManager>
{
public:
    using ContextList = std::vector<SmartPtr<CConnectionContext>>;

    CConnectionManager();
    ~CConnectionManager() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::ConnectionManagerSlot(); }
    // The process's manager, for the servers and clients of hosts; E_POINTER, traced, when
    // it cannot be had.
    static HRESULT Acquire(SmartPtr<CConnectionManager>* pManager);

    // Socket library, TLS globals, the machine's credential, the network-event thread, the
    // pools and brokers. A second call does nothing; a failure cleans up what was made.
    HRESULT Initialize();
    // Stops queueing at once, then closes every connection (waking every waiting caller),
    // stops the network-event thread and drains the pools. A second call does nothing. The
    // host's sinks the connections held are let go of after the manager's locks.
    void Cleanup();
    // The use a communication manager makes of the connections: AddUse initializes (when not
    // yet) and counts the user; ReleaseUse gives a use up, and the last one cleans up, so that
    // one communication manager going does not end the connections another still uses.
    // endConnections: clean up whoever else still uses them.
    HRESULT AddUse();
    void ReleaseUse(bool endConnections);

    // A server listens on each of its addresses; a client connects to each of its remote
    // addresses in turn and returns once TLS is up or a step failed. A failure at the first
    // address leaves nothing registered; one at a later address is S_OK, keeping what came
    // before (and the failed client connection, until StopClient).
    HRESULT StartServer(CQLObjectBase* pServer, IConnectionCallback* pCallback);
    HRESULT StartClient(CQLObjectBase* pClient, IConnectionCallback* pCallback);
    // Closes the object's own listeners or client connections (those it made, by its owner
    // number); connections a server accepted stay open. S_OK when something was closed, else
    // E_FAIL. The host's sinks the closed connections held go to pReleased when given, for a
    // caller that lets go of them after its own locks.
    HRESULT StopServer(CQLObjectBase* pServer, CConnectionContext::CallbackSet* pReleased = nullptr);
    HRESULT StopClient(CQLObjectBase* pClient, CConnectionContext::CallbackSet* pReleased = nullptr);
    // Whether a context of the object's MAC is registered under one of its addresses (of any
    // object of that node).
    bool IsServerConnectionPresent(CQLObjectBase* pServer);
    bool IsClientConnectionPresent(CQLObjectBase* pClient);
    // Whether the object itself has a listener (server) or a client connection registered.
    bool HasObjectConnections(CQLObjectBase* pQLObject, bool bServer);
    // Sends pInput as a request over each connection of the object (for a server, the
    // authenticated connections its listeners accepted from pClientAddress, the peer's address
    // as its sinks received it). ppSyncOutput NULL: asynchronous; otherwise each response is
    // waited for in turn and its payload given.
    HRESULT SendServerData(CQLObjectBase* pServer, INetworkAddress* pClientAddress, zbLib::IMemory* pInput,
                           zbLib::IMemory** ppSyncOutput);
    HRESULT SendClientData(CQLObjectBase* pClient, zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput);

    // The contexts a send of the object goes to (counted references).
    HRESULT GetConnectionContext(CQLObjectBase* pQLObject, INetworkAddress* pClientAddress, ContextList& out);
    // A new context set up with the machine's credential and the brokers.
    HRESULT CreateConnectionContext(CConnectionContext** ppContext);
    // Removes and closes the contexts of the owner under the address: in the client map all,
    // in the server map its listeners. Their sinks go to pReleased when given. The number
    // closed.
    size_t CloseObjectConnections(QWORD ownerID, const std::string& address, bool bServer,
                                  CConnectionContext::CallbackSet* pReleased = nullptr);
    // Removes and closes exactly this context, registered under the address. Another
    // context under the same address (a listener of this machine, whose accepted
    // connections from itself share its address and MAC) is never taken in its place.
    bool CloseConnection(CConnectionContext* pContext, const std::string& address, bool bServer);
    bool FindConnection(QWORD mac, const std::string& address, bool bServer);
    // From the network-event thread: a connection the listener accepted. The manager owns
    // acceptedSocket from the call on, whatever the result.
    HRESULT AssignToFreeThread(SOCKET listenSocket, SOCKET acceptedSocket, const wchar_t* peerAddress);
    // From an accepted context after an error: queues its removal on the pool.
    HRESULT HandleConnectionClose(CConnectionContext* pContext, QWORD mac, const std::string& address,
                                  bool bServer);
    // An accepted connection has authenticated its peer: the older accepted connections of
    // the same machine (same address, MAC, listener and machine identifier) are ended. Only
    // an authenticated connection replaces another, so a peer that merely connects from a
    // trusted machine's address cannot end that machine's connection.
    void MarkStaleConnections(CConnectionContext* pAuthenticated);

    // Queue pContext->HandleIO(eventCode) on the context's I/O queue. bInline: run it at once
    // on the calling thread instead when the queue is idle, still as the queue's one pass at a
    // time. Only for a caller that holds no lock an I/O pass takes.
    HRESULT HandleSocketIO(CConnectionContext* pContext, DWORD eventCode, bool bInline = false);
    // Queue pContext->HandleDataCB(pPayload, pAddress, txn) on the context's callback queue.
    HRESULT HandleDataCB(CConnectionContext* pContext, zbLib::IMemory* pPayload, INetworkAddress* pAddress,
                         WORD txn);
    // Queue pContext->HandleAuthCB(pAuthnData, pAddress) on the context's callback queue.
    HRESULT HandleAuthCB(CConnectionContext* pContext, zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
    // Queue pContext->HandleErrorCB(pErrorData) on the context's callback queue.
    HRESULT HandleErrorCB(CConnectionContext* pContext, zbLib::KVC* pErrorData);
    // The end of an I/O pass: another pass when TLS holds bytes already, else the socket is
    // armed again.
    void HandleIOPassEnd(CConnectionContext* pContext, bool bufferedData);

    // From the network-event thread, at most once a second while connections are watched:
    // the authenticated connections whose peer (machine identifier and certificate hash) is no
    // longer in the trust list as stored now, for that thread to end. Costs one look at the
    // store's change stamp while the list did not change.
    void FindConnectionsNoLongerTrusted(ContextList& revoked);

    // The IPv4 addresses (text) of a local adapter; false when it has none or is unknown.
    bool GetAdapterIPs(const GUID& adapter, std::vector<std::wstring>& out);
    // The MAC of a peer's IPv4 address, from the cached adapters: one adapter's own, or the
    // kernel's neighbour entry on one of them (read at each call). 0x80070490 when none knows
    // it. Accepted connections are named by it, so it is asked once per accepted connection.
    HRESULT GetMACForIP(const wchar_t* ip, QWORD* mac);
    // Fills the cache; with services given, the services object it was read from is kept.
    bool LoadAdapters(utils::AdapterMap& cache, SmartPtr<IBrxNetServices>* services = nullptr);
    // The next GetAdapterIPs loads the adapters again. Both arguments are ignored.
    HRESULT MarkAdapterIPsStale(DWORD reserved1, DWORD reserved2);

    // 1 to 65,535 and round again, never 0 and never one still pending; 0 before Initialize.
    // pending: the number stays taken until EndTransaction (a synchronous call's wait).
    WORD GetNextTransactionId(bool pending = false);
    void EndTransaction(WORD txn);
    // While set, nothing is queued any more.
    bool IsShuttingDown() const { return m_shuttingDown.load(std::memory_order_acquire); }
    // Between a successful Initialize and the next Cleanup.
    bool IsInitialized();
    HRESULT LoadSSLCredentials();

    // Threads of each pool from the next Initialize on; 0 (the default) is twice the number
    // of processors. Tests make it small to show that blocked sinks hold up no I/O, and
    // negative to make the pools' creation fail.
    void SetThreadPoolSize(int threads) { m_poolSize.store(threads, std::memory_order_release); }
    CNetworkEventThread& GetNetworkEventThread() { return m_networkEventThread; }

    // The tasks of the per-connection queues and of the pool. Each holds counted references
    // to what it carries, so that a connection removed meanwhile stays valid until the task
    // has run; one that runs after the pool's stop event is set does nothing.
    class CSockIOTask : public utils::CWorkItem
    {
    public:
        CSockIOTask(CConnectionContext* pContext, DWORD eventCode);
        ~CSockIOTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        DWORD m_eventCode;
    };

    class CDataCBTask : public utils::CWorkItem
    {
    public:
        CDataCBTask(CConnectionContext* pContext, zbLib::IMemory* pPayload, INetworkAddress* pAddress,
                    WORD txn);
        ~CDataCBTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        SmartPtr<zbLib::IMemory> m_pPayload;
        SmartPtr<INetworkAddress> m_pAddress;
        WORD m_txn;
    };

    class CAuthCBTask : public utils::CWorkItem
    {
    public:
        CAuthCBTask(CConnectionContext* pContext, zbLib::KVC* pAuthnData, INetworkAddress* pAddress);
        ~CAuthCBTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        SmartPtr<zbLib::KVC> m_pAuthnData;
        SmartPtr<INetworkAddress> m_pAddress;
    };

    class CErrorCBTask : public utils::CWorkItem
    {
    public:
        CErrorCBTask(CConnectionContext* pContext, zbLib::KVC* pErrorData);
        ~CErrorCBTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionContext> m_pContext;
        SmartPtr<zbLib::KVC> m_pErrorData;
    };

    class CConnectionCleanupTask : public utils::CWorkItem
    {
    public:
        CConnectionCleanupTask(CConnectionManager* pManager, CConnectionContext* pContext, QWORD mac,
                               std::string address, bool bServer);
        ~CConnectionCleanupTask() override;
        void Execute(HANDLE hStop) override;
        int GetType() override { return 0; }

    private:
        SmartPtr<CConnectionManager> m_pManager;
        // The connection to remove; the MAC and address only say where it is registered.
        SmartPtr<CConnectionContext> m_pContext;
        QWORD m_mac;
        std::string m_address;
        bool m_bServer;
    };

private:
    // The contexts of one kind by address text.
    struct CContextMap
    {
        zbLib::CRWLock lock;
        std::multimap<std::string, SmartPtr<CConnectionContext>> contexts;
    };

    class CPendingTransaction;

    HRESULT StartQLObject(CQLObjectBase* pQLObject, IConnectionCallback* pCallback, bool bServer);
    HRESULT StopQLObject(CQLObjectBase* pQLObject, bool bServer,
                         CConnectionContext::CallbackSet* pReleased = nullptr);
    // Cleanup under the lifecycle lock; the sinks of the closed connections go to released.
    void CleanupLocked(CConnectionContext::CallbackSet& released);
    bool IsConnectionPresent(CQLObjectBase* pQLObject, bool bServer);
    HRESULT SendQLData(CQLObjectBase* pQLObject, INetworkAddress* pClientAddress, zbLib::IMemory* pInput,
                       zbLib::IMemory** ppSyncOutput);
    CContextMap& MapOf(bool bServer) { return bServer ? m_serverMap : m_clientMap; }
    // Puts the task on a queue of the context; the queue owns it from then on.
    HRESULT QueueTask(utils::CWorkItemQueue* pQueue, std::unique_ptr<utils::CWorkItem> task,
                      const wchar_t* failure);

    // Initialize and Cleanup, one at a time; held while the network-event thread is stopped,
    // which may be waiting for the object lock.
    zbLib::CCriticalSection m_lifecycleLock;
    zbLib::CCriticalSection m_objectLock;
    bool m_initialized = false;
    // Something was set up that Cleanup must take down.
    bool m_setUp = false;
    bool m_socketStarted = false;
    bool m_globalsInitialized = false;
    bool m_poolsCreated = false;
    CContextMap m_clientMap;
    CContextMap m_serverMap;
    CNetworkEventThread m_networkEventThread;
    utils::CWorkItemPool m_ThreadPool;
    utils::CWorkItemPool m_CallbackPool;
    utils::CQueueBroker m_queueBroker;
    utils::CQueueBroker m_callbackBroker;
    SmartPtr<CConfigurationManager> m_pConfigurationManager;
    SmartPtr<cred::CCredentialManager> m_pCredentialManager;
    SmartPtr<zbLib::IMemory> m_pPrivKey;
    SmartPtr<zbLib::IMemory> m_pCert;
    SmartPtr<discover::CPacketIDGen> m_pTransactionIDGen;
    // The transaction numbers of synchronous calls still waiting, under the object lock.
    std::bitset<0x10000> m_pendingTxns;
    // The trust list's version that the connected peers were last checked at; used on the
    // network-event thread alone, and reset by Cleanup once that thread has stopped.
    SmartPtr<cred::IAuthTrustCheck> m_pTrustCheck;
    QWORD m_trustVersion = 0;
    bool m_trustVersionKnown = false;
    HRESULT m_trustCheckFailure = S_OK;
    // The communication managers that use the connections, under the lifecycle lock.
    int m_uses = 0;
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<int> m_poolSize{0};
    zbLib::CCriticalSection m_adapterLock;
    utils::AdapterMap m_adapters;
    // What the cache was read from; it also makes the address objects the adapters are asked with.
    SmartPtr<IBrxNetServices> m_pAdapterServices;
    bool m_adaptersStale = false;
};
} // namespace rv::ql
