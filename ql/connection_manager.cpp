/*
 * Keeps the TLS connections of servers and clients in two maps, one per side, keyed by address
 * text, and routes every start, stop, lookup, send and accept through them. Initialize brings up
 * sockets, transaction numbers, credentials, the event thread and the pools, and CleanupLocked
 * takes them down again. A start or an accepted socket makes a context, has its socket monitored
 * and registers it; a send finds matching contexts, marshals a packet for each and queues it,
 * waiting for the response when the caller wants one. The lifecycle, object, adapter and map locks
 * guard separate state. Where both are needed, the object lock is taken before a map lock, and a
 * context is taken out of its map under the lock but closed after it is left.
 */
#include "ql/connection_manager.h"

#include "config/configuration_key.h"
#include "config/configuration_manager.h"
#include "core/kvc_access.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "cred/auth_trust_check.h"
#include "cred/credential_key.h"
#include "cred/credential_manager.h"
#include "cred/globals.h"
#include "discover/internal_object.h"
#include "discover/packet_id_gen.h"
#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "ql/connection_context.h"
#include "ql/ql_object_base.h"
#include "ql/ql_packet.h"

#include <unistd.h>

#include <utility>

namespace rv::ql
{
namespace
{
// Idle pool threads end after two minutes.
constexpr DWORD kPoolIdleMs = 120000;
// StartQLObject returns this when it finds the shutdown flag raised, so a caller can tell a
// refused start from the E_OUTOFMEMORY of a registration that failed.
constexpr HRESULT kHrShutdownInProgress = MakeHresult(0x8007045B);

// A null text becomes an empty string, so AssignToFreeThread needs no separate null test for the
// peer address.
std::string NarrowText(const wchar_t* text)
{
    return text != nullptr ? zbLib::WideToUtf8(text) : std::string();
}
} // namespace

// A synchronous call's hold on its transaction number, given up however the call ends.
class CConnectionManager::CPendingTransaction
{
public:
    // A null manager makes the guard do nothing. SendQLData passes null for an asynchronous send,
    // whose number was not marked as pending.
    CPendingTransaction(CConnectionManager* pManager, WORD txn) : m_pManager(pManager), m_txn(txn) {}
    ~CPendingTransaction()
    {
        if (m_pManager != nullptr)
            m_pManager->EndTransaction(m_txn);
    }
    // A copy would end the number twice, and the second time could free it after another call had
    // been given it.
    CPendingTransaction(const CPendingTransaction&) = delete;
    CPendingTransaction& operator=(const CPendingTransaction&) = delete;

private:
    // Not counted: the guard lives in a stack frame of the manager's own SendQLData, so the
    // manager outlives it.
    CConnectionManager* m_pManager;
    WORD m_txn;
};

CConnectionManager::CConnectionManager() = default;

// Attach takes over the reference TryInstance hands out, so the caller's pointer holds it and
// releases it. pManager itself must not be null; a missing instance is reported as E_POINTER.
HRESULT CConnectionManager::Acquire(SmartPtr<CConnectionManager>* pManager)
{
    pManager->Attach(TryInstance());
    if (!*pManager)
    {
        TraceError(L"Failed to get an instance of the ConnectionManager ptr");
        return E_POINTER;
    }
    return S_OK;
}

// Runs whether or not Initialize was called or succeeded: with nothing set up, CleanupLocked
// returns at its first test.
CConnectionManager::~CConnectionManager()
{
    Cleanup();
}

// Holds the lifecycle lock for the whole set-up, so a second caller waits and then finds the work
// done. AddUse calls in with that lock already held, so the lock has to admit its owner again.
// Each step that needs undoing records itself in a flag or member, which lets one Cleanup serve a
// failure at any point.
HRESULT CConnectionManager::Initialize()
{
    zbLib::CScopedLock lifecycle(m_lifecycleLock);
    TraceInfo(L"Initializing");
    if (m_initialized)
    {
        TraceInfo(L"Already Initialized");
        return S_OK;
    }
    // Raised before the first step, while m_initialized waits for the last. A failure halfway
    // therefore still gets past the first test in CleanupLocked.
    m_setUp = true;
    HRESULT hr = S_OK;
    do
    {
        if (!zbLib::CSocket::Startup())
        {
            TraceError(L"zbLib::CSocket::Startup() == FALSE");
            hr = E_FAIL;
            break;
        }
        m_socketStarted = true;
        {
            // GetNextTransactionId reads the generator under this lock, and may be called from
            // other threads.
            zbLib::CScopedLock guard(m_objectLock);
            hr = discover::CreateInternalObject(m_pTransactionIDGen.GetAddressOf());
        }
        if (FAILED(hr))
        {
            TraceError(L"Failed to create the transaction id generator: 0x%08X", hr);
            break;
        }
        if (!rsabsafe_lib::sslc_lib::CGlobals::Initialize(2))
        {
            TraceError(L"Failed to initialize the SSL library globals");
            hr = E_FAIL;
            break;
        }
        m_globalsInitialized = true;
        hr = LoadSSLCredentials();
        if (FAILED(hr))
        {
            TraceError(L"Failed to load the SSL credentials and the default parameters");
            break;
        }
        hr = m_networkEventThread.Initialize(this);
        if (FAILED(hr))
        {
            TraceError(L"Failed to initialize the network event thread object");
            break;
        }
        // Zero means that no size was asked for and selects the default. The same number goes to
        // both pools: a requested 8 passes 8 to each Create call.
        const int requested = m_poolSize.load(std::memory_order_acquire);
        const int threads = requested != 0 ? requested : utils::CWorkItemPool::GetDefaultPoolSize();
        hr = m_ThreadPool.Create(threads, kPoolIdleMs);
        if (FAILED(hr))
        {
            TraceError(L"Failed to create thread pool: 0x%08X", hr);
            break;
        }
        // Set as soon as the first pool exists, so that a failure to create the callback pool
        // still gets the first one destroyed.
        m_poolsCreated = true;
        hr = m_CallbackPool.Create(threads, kPoolIdleMs);
        if (FAILED(hr))
        {
            TraceError(L"Failed to create callback thread pool: 0x%08X", hr);
            break;
        }
        // The two brokers run on separate pools, so a sink that blocks in a callback takes no
        // thread away from the work of the queue broker.
        hr = m_queueBroker.Initialize(&m_ThreadPool);
        if (SUCCEEDED(hr))
            // A callback queue's run never waits for a free thread: a sink may block.
            hr = m_callbackBroker.Initialize(&m_CallbackPool, utils::CWorkItem::kTypeNeedsThread);
        if (FAILED(hr))
        {
            TraceError(L"Failed to initialize Queue broker: 0x%08X", hr);
            break;
        }
    } while (false);
    if (FAILED(hr))
    {
        // Takes the lifecycle lock once more and leaves m_shuttingDown raised, so starts and
        // accepts stay refused until a later Initialize succeeds. The error of the failed step is
        // what the caller gets.
        Cleanup();
        return hr;
    }
    {
        // An empty cache makes the first address lookup after a start load the adapters afresh.
        zbLib::CScopedLock adapters(m_adapterLock);
        m_adaptersStale = false;
        m_adapters.clear();
        m_pAdapterServices.SmartPtrRelease();
    }
    m_initialized = true;
    // Lowered last: until here StartQLObject registers nothing and AssignToFreeThread closes what
    // it is given, if the flag is still up from an earlier Cleanup.
    m_shuttingDown.store(false, std::memory_order_release);
    return S_OK;
}

// Initialize and Cleanup hold this lock throughout, so the call blocks while either runs and tells
// the state before or after it, not one in between.
bool CConnectionManager::IsInitialized()
{
    zbLib::CScopedLock lifecycle(m_lifecycleLock);
    return m_initialized;
}

// Ends everything whatever the number of users. The count kept by AddUse plays no part here and
// stays as it is.
void CConnectionManager::Cleanup()
{
    // The host's sinks the connections held, let go of once the lock below is left.
    CConnectionContext::CallbackSet released;
    // First, before any lock: from now on nothing is queued and no connection is removed
    // through the pool.
    m_shuttingDown.store(true, std::memory_order_release);
    zbLib::CScopedLock lifecycle(m_lifecycleLock);
    CleanupLocked(released);
}

// Counts a user only when the manager is up, so a failed call must not be paired with ReleaseUse.
// The first user pays for the set-up; for later ones Initialize returns at once.
HRESULT CConnectionManager::AddUse()
{
    zbLib::CScopedLock lifecycle(m_lifecycleLock);
    const HRESULT hr = Initialize();
    if (SUCCEEDED(hr))
        ++m_uses;
    return hr;
}

// Drops one user and tears down when none is left, or at once if endConnections is set. With two
// users, ReleaseUse(false) leaves one and returns, and the next call reaches zero and cleans up;
// ReleaseUse(true) on the first call would clean up with one user still counted. The sinks go into
// a set declared before the lock, so they are destroyed after it is left.
void CConnectionManager::ReleaseUse(bool endConnections)
{
    CConnectionContext::CallbackSet released;
    zbLib::CScopedLock lifecycle(m_lifecycleLock);
    // Keeps a surplus release from taking the count below zero. Such a call still goes on to
    // CleanupLocked, which returns if nothing is set up.
    if (m_uses > 0)
        --m_uses;
    if (!endConnections && m_uses > 0)
    {
        TraceInfo(L"%d users of the connections are left", m_uses);
        return;
    }
    m_shuttingDown.store(true, std::memory_order_release);
    CleanupLocked(released);
}

// The caller holds m_lifecycleLock and has raised m_shuttingDown. The order matters: first the
// source of new connections, then the connections, then the pools that work for them, and last the
// libraries underneath. Sinks taken from the contexts are collected in released, for the caller to
// let go of once its lock is left.
void CConnectionManager::CleanupLocked(CConnectionContext::CallbackSet& released)
{
    if (!m_setUp)
        return;
    TraceInfo(L"Cleaning up resources created");
    // The thread first, without the object lock (an accept may be waiting for it): no
    // connection is accepted and no readiness reported from here on.
    m_networkEventThread.Cleanup();
    // The trust check and what was remembered about it are dropped together, so a later Initialize
    // does not start with the old version or failure.
    m_pTrustCheck.SmartPtrRelease();
    m_trustVersionKnown = false;
    m_trustCheckFailure = S_OK;

    // Clients first, then servers. Listeners and the connections they accepted share the server
    // map, so one pass closes both.
    for (bool server : {false, true})
    {
        std::multimap<std::string, SmartPtr<CConnectionContext>> contexts;
        {
            CContextMap& map = MapOf(server);
            zbLib::CExclusiveLock guard(map.lock);
            // The swap empties the map in one short step. A CloseConnection that comes in
            // meanwhile finds its context gone and returns false, which leaves the closing to the
            // loop below.
            contexts.swap(map.contexts);
        }
        // Closed here rather than left to their last reference: a caller waiting in a
        // synchronous call or a connect holds one, and must wake now.
        for (auto& [address, context] : contexts)
            context->Cleanup(true, &released);
    }

    if (m_poolsCreated)
    {
        // The wait has no limit, so the connections must be closed by now: work still blocked in
        // one could keep Destroy from returning. The lifecycle lock is held during the wait, so
        // work on either pool must not wait for that lock, as AddUse or IsInitialized would. A
        // failure is logged and the teardown goes on.
        HRESULT hr = m_ThreadPool.Destroy(INFINITE);
        if (FAILED(hr))
            TraceError(L"Failed to destroy the thread pool: 0x%08X", hr);
        hr = m_CallbackPool.Destroy(INFINITE);
        if (FAILED(hr))
            TraceError(L"Failed to destroy the thread pool: 0x%08X", hr);
        m_poolsCreated = false;
    }
    // The libraries go in the reverse order of their set-up, after the contexts that used them
    // were closed. Each flag is cleared with its step, so no step is undone twice.
    if (m_globalsInitialized)
    {
        rsabsafe_lib::sslc_lib::CGlobals::Cleanup();
        m_globalsInitialized = false;
    }
    if (m_socketStarted)
    {
        if (!zbLib::CSocket::Cleanup())
            TraceError(L"zbLib::CSocket::Cleanup() == FALSE");
        m_socketStarted = false;
    }
    {
        // Under the object lock a send in progress sees either the generator or none at all, and
        // in the second case GetNextTransactionId returns 0.
        zbLib::CScopedLock guard(m_objectLock);
        m_pConfigurationManager.SmartPtrRelease();
        m_pCredentialManager.SmartPtrRelease();
        m_pTransactionIDGen.SmartPtrRelease();
        m_pPrivKey.SmartPtrRelease();
        m_pCert.SmartPtrRelease();
        m_initialized = false;
    }
    {
        // The adapter references go before the services object they were loaded from.
        zbLib::CScopedLock adapters(m_adapterLock);
        m_adaptersStale = false;
        m_adapters.clear();
        m_pAdapterServices.SmartPtrRelease();
    }
    // Makes a further Cleanup, such as the destructor's, return at once, and lets Initialize start
    // over.
    m_setUp = false;
}

// Walks from the configuration to the credential manager, its credential, that credential's data
// and at last the key and certificate, which CreateConnectionContext hands to each new context. A
// failure on the way leaves the members filled so far; Initialize answers it with Cleanup, which
// releases them.
HRESULT CConnectionManager::LoadSSLCredentials()
{
    zbLib::CScopedLock guard(m_objectLock);
    CConfigurationManager* configurationManager = CConfigurationManager::TryInstance();
    if (configurationManager == nullptr)
    {
        TraceError(L"Failed to allocate the ConfigurationManager object");
        return E_OUTOFMEMORY;
    }
    // The member owns the object from here on, so the error returns below need no release of their
    // own.
    m_pConfigurationManager.Attach(configurationManager);
    HRESULT hr = m_pConfigurationManager->LoadConfiguration(eConfig_All);
    if (FAILED(hr))
    {
        TraceError(L"Failed to load all configurations: %08X", hr);
        return hr;
    }
    cred::CCredentialManager* credentialManager = cred::CCredentialManager::TryInstance();
    if (credentialManager == nullptr)
    {
        TraceError(L"Failed to allocate the CredentialManager object");
        return E_OUTOFMEMORY;
    }
    m_pCredentialManager.Attach(credentialManager);
    hr = m_pCredentialManager->Load();
    if (FAILED(hr))
    {
        TraceError(L"Load failed on the Credential Manager: %08X", hr);
        return hr;
    }
    SmartPtr<cred::ICredential> credential;
    hr = m_pCredentialManager->GetCredential(credential.GetAddressOf());
    // A success code without an object counts as a failure too and becomes E_POINTER, so the
    // caller never sees success with no credential loaded.
    if (FAILED(hr) || !credential)
    {
        TraceError(L"Failed to get the credentials needed for the SSL connection: %08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    SmartPtr<zbLib::KVC> data;
    hr = credential->GetData(data.GetAddressOf());
    if (FAILED(hr) || !data)
    {
        TraceError(L"Failed to get the Credential data KVC: %08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Both stay sealed by the data protection; each context opens them into its own TLS
    // context only.
    if (!KvcGetMemory(data.Get(), cred::eCred_PrivKey, m_pPrivKey.GetAddressOf()) || !m_pPrivKey)
    {
        TraceError(L"Failed to get the private key value from the credential data KVC object");
        return E_OUTOFMEMORY;
    }
    if (!KvcGetMemory(data.Get(), cred::eCred_Cert, m_pCert.GetAddressOf()) || !m_pCert)
    {
        TraceError(L"Failed to get the certificate value from the credential data KVC object");
        return E_OUTOFMEMORY;
    }
    // Logs where the two blocks are, not what they contain.
    TraceInfo(L"PrivKey = %p, cert = %p", static_cast<void*>(m_pPrivKey.Get()),
              static_cast<void*>(m_pCert.Get()));
    return S_OK;
}

// Hands the caller a counted context that already has the key, the certificate and both brokers,
// but no socket yet. The object lock keeps the key and certificate from being replaced or released
// between reading and passing them. AssignToFreeThread calls this with the lock held, so it must
// be reentrant.
HRESULT CConnectionManager::CreateConnectionContext(CConnectionContext** ppContext)
{
    zbLib::CScopedLock guard(m_objectLock);
    if (ppContext == nullptr || !CConnectionContext::CreateInstance(ppContext) || *ppContext == nullptr)
    {
        TraceError(L"Failed to allocate connectioncontext object");
        return E_OUTOFMEMORY;
    }
    TraceInfo(L"Key %p, cert %p", static_cast<void*>(m_pPrivKey.Get()), static_cast<void*>(m_pCert.Get()));
    const HRESULT hr =
        (*ppContext)->Initialize(m_pPrivKey.Get(), m_pCert.Get(), &m_queueBroker, &m_callbackBroker);
    // The half-made context is released and the pointer set back to null, so that on failure the
    // caller has nothing to release.
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the connectioncontext object with the new connection");
        (*ppContext)->Release();
        *ppContext = nullptr;
    }
    return hr;
}

// The last argument of the shared methods chooses the map: true for servers, false for clients.
HRESULT CConnectionManager::StartServer(CQLObjectBase* pServer, IConnectionCallback* pCallback)
{
    return StartQLObject(pServer, pCallback, true);
}

HRESULT CConnectionManager::StartClient(CQLObjectBase* pClient, IConnectionCallback* pCallback)
{
    return StartQLObject(pClient, pCallback, false);
}

// With pReleased given, the sinks of the closed connections are collected there, so that the
// caller decides when they are let go of.
HRESULT CConnectionManager::StopServer(CQLObjectBase* pServer, CConnectionContext::CallbackSet* pReleased)
{
    return StopQLObject(pServer, true, pReleased);
}

HRESULT CConnectionManager::StopClient(CQLObjectBase* pClient, CConnectionContext::CallbackSet* pReleased)
{
    return StopQLObject(pClient, false, pReleased);
}

bool CConnectionManager::IsServerConnectionPresent(CQLObjectBase* pServer)
{
    return IsConnectionPresent(pServer, true);
}

bool CConnectionManager::IsClientConnectionPresent(CQLObjectBase* pClient)
{
    return IsConnectionPresent(pClient, false);
}

// pClientAddress picks the peer and must not be null here: a null address is what makes
// GetConnectionContext search the client map instead.
HRESULT CConnectionManager::SendServerData(CQLObjectBase* pServer, INetworkAddress* pClientAddress,
                                           zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput)
{
    return SendQLData(pServer, pClientAddress, pInput, ppSyncOutput);
}

// Passing no peer address selects the client map, where the object's own connections are.
HRESULT CConnectionManager::SendClientData(CQLObjectBase* pClient, zbLib::IMemory* pInput,
                                           zbLib::IMemory** ppSyncOutput)
{
    return SendQLData(pClient, nullptr, pInput, ppSyncOutput);
}

// Starts one connection, or one listener, for each address of the object, in order. Each context
// gets its sink, peer ID and owner first, then its socket, then monitoring, then its place in the
// map; a client also waits until its TLS connection stands. A context that fails before it is
// registered goes with its local reference at the end of the round.
HRESULT CConnectionManager::StartQLObject(CQLObjectBase* pQLObject, IConnectionCallback* pCallback,
                                          bool bServer)
{
    if (pQLObject == nullptr)
    {
        TraceError(L"pQLObject == NULL");
        return E_INVALIDARG;
    }
    std::vector<CQLObjectBase::CAddress> addresses;
    if (!pQLObject->GetAddresses(addresses))
        return E_OUTOFMEMORY;
    if (addresses.empty())
    {
        TraceError(L"No addresses passed for the IServer/ IClient object");
        return E_INVALIDARG;
    }
    const DWORD port = pQLObject->GetPort();
    const QWORD mac = pQLObject->GetMACAddress();
    HRESULT hr = S_OK;
    size_t index = 0;
    for (; index < addresses.size(); ++index)
    {
        const CQLObjectBase::CAddress& address = addresses[index];
        TraceInfo(L"Creating Connection context for IP:%hs Port:%d Address Family:%d", address.text, port,
                  address.family);
        // Held here for the whole start, also while a client waits for its connection.
        SmartPtr<CConnectionContext> context;
        hr = CreateConnectionContext(context.GetAddressOf());
        if (FAILED(hr) || !context)
        {
            TraceError(L"Failed to allocate the connection context object");
            if (SUCCEEDED(hr))
                hr = E_POINTER;
            break;
        }
        // Added before Create makes the socket, so the sink is in place for whatever the
        // connection reports from then on.
        hr = context->AddCallback(pCallback);
        if (FAILED(hr))
        {
            TraceError(L"Failed to register the callback for the connection context");
            break;
        }
        std::wstring bindIP;
        // A client is bound to the first address that GetAdapterIPs finds for its adapter. Failing
        // to find one is no error: bindIP stays empty and Create is given null. Calling front() is
        // valid because the method returns true only with at least one entry.
        if (!bServer)
        {
            std::vector<std::wstring> ips;
            if (!GetAdapterIPs(pQLObject->GetAdapterID(), ips))
                TraceWarning(L"Failed to get the IPs for the adapter");
            else
                bindIP = ips.front();
        }
        if (!bServer)
            context->SetExpectedPeerID(pQLObject->GetPeerMachineID());
        // Lookups, sends and stops compare this ID to tell the object's connections from others at
        // the same address, so it must be set before the context is in the map.
        context->SetOwnerID(pQLObject->GetOwnerID());
        hr = context->Create(static_cast<INT>(address.family), address.text.c_str(), port, mac, bServer,
                             bindIP.empty() ? nullptr : bindIP.c_str());
        if (FAILED(hr))
        {
            TraceError(L"Failed to initialize the connection context object");
            break;
        }
        // The last argument turns monitoring on or off. It starts before the registration, so the
        // failure branch below has to turn it off again.
        if (!m_networkEventThread.MonitorSocket(context.Get(), false, true))
        {
            TraceError(L"Failed to monitor the connection context object");
            hr = E_FAIL;
            break;
        }
        bool registered = false;
        bool shuttingDown = false;
        // Adding to the map allocates and may throw. The two flags tell the outcomes apart
        // afterwards: not registered while shutting down gives kHrShutdownInProgress, not
        // registered otherwise means that memory ran out.
        ZBTRY
        {
            CContextMap& map = MapOf(bServer);
            zbLib::CExclusiveLock guard(map.lock);
            // Cleanup raises the flag before it empties the map under this lock: a context
            // registered after that would be left behind, and its caller wait for nothing.
            shuttingDown = IsShuttingDown();
            if (!shuttingDown)
            {
                map.contexts.emplace(address.text, context);
                registered = true;
            }
        }
        ZBCATCH
        if (!registered)
        {
            m_networkEventThread.MonitorSocket(context.Get(), false, false);
            context->Cleanup(true);
            if (shuttingDown)
            {
                TraceError(L"The connection manager is shutting down");
                hr = kHrShutdownInProgress;
            }
            else
                hr = E_OUTOFMEMORY;
            break;
        }
        if (!bServer)
        {
            // The wait happens with no map lock held, so other connections can be used, registered
            // and closed meanwhile. Cleanup can also reach this context through the map and wake
            // the waiter.
            hr = context->WaitForSecureConnection();
            if (FAILED(hr))
            {
                TraceError(L"Failed to establish a connection");
                break;
            }
        }
    }
    if (FAILED(hr))
    {
        // With addresses A, B and C, a failure at B leaves index at 1 and the call returns S_OK
        // with A running. A failure at A leaves index at 0: StopQLObject then takes out a client
        // that was registered before its wait failed, and the caller gets the original error, not
        // the result of the stop.
        if (index == 0)
        {
            StopQLObject(pQLObject, bServer);
            return hr;
        }
        // What an earlier address started stays; the later addresses are not tried.
        return S_OK;
    }
    return S_OK;
}

// Succeeds if at least one address had something to close, so stopping an object twice gives S_OK
// and then E_FAIL. For a server this ends the listeners; the connections they accepted stay
// registered.
HRESULT CConnectionManager::StopQLObject(CQLObjectBase* pQLObject, bool bServer,
                                         CConnectionContext::CallbackSet* pReleased)
{
    if (pQLObject == nullptr)
    {
        TraceError(L"pServer == NULL");
        return E_INVALIDARG;
    }
    std::vector<CQLObjectBase::CAddress> addresses;
    if (!pQLObject->GetAddresses(addresses))
        return E_OUTOFMEMORY;
    if (addresses.empty())
    {
        TraceError(L"No addresses passed for the IServer/ IClient object");
        return E_FAIL;
    }
    bool closed = false;
    for (const CQLObjectBase::CAddress& address : addresses)
    {
        TraceInfo(L"Stopping %ls @ address %ls", bServer ? L"Server" : L"Client",
                  zbLib::Utf8ToWide(address.text));
        if (CloseObjectConnections(pQLObject->GetOwnerID(), address.text, bServer, pReleased) != 0)
            closed = true;
    }
    return closed ? S_OK : E_FAIL;
}

// Works in two phases: matching contexts are moved out under the exclusive lock, then closed
// without it. An accepted context carries the socket of its listener, while the listener itself
// has INVALID_SOCKET there, and that is how the two are told apart in the server map. Returns how
// many were taken out, zero if none matched.
size_t CConnectionManager::CloseObjectConnections(QWORD ownerID, const std::string& address, bool bServer,
                                                  CConnectionContext::CallbackSet* pReleased)
{
    ContextList removed;
    ZBTRY
    {
        CContextMap& map = MapOf(bServer);
        zbLib::CExclusiveLock guard(map.lock);
        auto [begin, end] = map.contexts.equal_range(address);
        for (auto it = begin; it != end;)
        {
            CConnectionContext* context = it->second.Get();
            // Only what the object made: another object of the same node, or a peer on this
            // machine accepted under the same address, keeps its connections.
            if (context->GetOwnerID() != ownerID || (bServer && context->GetListenSocket() != INVALID_SOCKET))
            {
                if (bServer && context->GetOwnerID() == ownerID)
                    TraceInfo(L"Ignoring valid connection context for cleanup");
                ++it;
                continue;
            }
            // The reference moves to the list before the entry is erased, which keeps the context
            // alive for closing. Should the list fail to grow, the walk ends here and the contexts
            // taken out before are still closed below.
            removed.push_back(std::move(it->second));
            it = map.contexts.erase(it);
        }
    }
    ZBCATCH
    // Closed outside the map's lock: closing lets go of the host's sinks.
    for (const SmartPtr<CConnectionContext>& context : removed)
    {
        // Monitoring ends first, so the event thread is no longer watching the socket when it is
        // closed.
        m_networkEventThread.MonitorSocket(context.Get(), false, false);
        context->Cleanup(true, pReleased);
    }
    return removed.size();
}

// Removes one particular context, found by its pointer among those at the address. Whoever takes
// the entry out of the map does the closing, so of two callers racing for the same context one
// closes it and the other gets false.
bool CConnectionManager::CloseConnection(CConnectionContext* pContext, const std::string& address,
                                         bool bServer)
{
    if (pContext == nullptr)
        return false;
    // Takes over the map's reference and holds it until the method returns, so pContext stays
    // valid through Cleanup.
    SmartPtr<CConnectionContext> removed;
    {
        CContextMap& map = MapOf(bServer);
        zbLib::CExclusiveLock guard(map.lock);
        auto [begin, end] = map.contexts.equal_range(address);
        for (auto it = begin; it != end; ++it)
        {
            if (it->second.Get() != pContext)
                continue;
            removed = std::move(it->second);
            map.contexts.erase(it);
            break;
        }
    }
    if (!removed)
    {
        TraceInfo(L"The connection at %hs is no longer registered", address);
        return false;
    }
    // Outside the map's lock: closing lets go of the host's sinks, whose destructors may call
    // back into the manager.
    m_networkEventThread.MonitorSocket(pContext, false, false);
    pContext->Cleanup(true);
    return true;
}

// Uses the same test as CloseObjectConnections: for a server, its listeners count and accepted
// connections do not. True therefore means that a stop at this moment would have something to
// close.
bool CConnectionManager::HasObjectConnections(CQLObjectBase* pQLObject, bool bServer)
{
    if (pQLObject == nullptr)
        return false;
    std::vector<CQLObjectBase::CAddress> addresses;
    if (!pQLObject->GetAddresses(addresses))
        return false;
    const QWORD ownerID = pQLObject->GetOwnerID();
    CContextMap& map = MapOf(bServer);
    zbLib::CSharedLock guard(map.lock);
    for (const CQLObjectBase::CAddress& address : addresses)
    {
        auto [begin, end] = map.contexts.equal_range(address.text);
        for (auto it = begin; it != end; ++it)
            if (it->second->GetOwnerID() == ownerID &&
                (!bServer || it->second->GetListenSocket() == INVALID_SOCKET))
                return true;
    }
    return false;
}

// Called with a connection that has just authenticated, ends older ones the same peer left behind,
// as when it lost its link and connected again. Returns without effect for a client or listener,
// which has no listen socket recorded, and for a context without a machine ID. References are
// collected under the shared lock and acted on after it is left.
void CConnectionManager::MarkStaleConnections(CConnectionContext* pAuthenticated)
{
    if (pAuthenticated == nullptr)
        return;
    const SOCKET listenSocket = pAuthenticated->GetListenSocket();
    const SmartPtr<zbLib::IMemory> machineID = pAuthenticated->GetMachineID();
    if (listenSocket == INVALID_SOCKET || !machineID)
        return;
    ContextList stale;
    // The key is rebuilt from the context's IP address. It has to come out as the same text
    // AssignToFreeThread registered the peer under, or the range is empty and nothing is found.
    ZBTRY
    {
        const std::wstring wide = CConnectionContext::IPAddressText(pAuthenticated->GetIPAddress().Get());
        const std::string key = zbLib::WideToUtf8(wide);
        const QWORD mac = pAuthenticated->GetMACAddress();
        zbLib::CSharedLock guard(m_serverMap.lock);
        auto [begin, end] = m_serverMap.contexts.equal_range(key);
        for (auto it = begin; it != end; ++it)
        {
            CConnectionContext* older = it->second.Get();
            // A candidate must come from the same listener, owner and MAC address and must itself
            // be authenticated. One already closing is left alone, so it is not ended twice.
            if (older == pAuthenticated || older->GetListenSocket() != listenSocket ||
                older->GetOwnerID() != pAuthenticated->GetOwnerID() || older->GetMACAddress() != mac ||
                !older->IsState(CConnectionContext::eState_SSLConnectionEstablished) ||
                older->IsState(CConnectionContext::eState_SocketConnectionClosing))
                continue;
            // Compared by content, since each context has its own block. Two peers that share an
            // address text but differ in machine ID both keep their connections.
            const SmartPtr<zbLib::IMemory> olderID = older->GetMachineID();
            if (zbLib::MemoryEquals(olderID.Get(), machineID.Get()))
                stale.push_back(it->second);
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return;
    // Ended outside the map's lock: each one's error path asks for its removal.
    for (const SmartPtr<CConnectionContext>& older : stale)
    {
        TraceInfo(L"Marking stale connection context for cleanup");
        older->SetSocketError(static_cast<INT>(WSAECONNABORTED));
    }
}

// Matches by MAC address, not by owner, and in the server map also counts accepted connections. It
// thus answers more broadly than HasObjectConnections: another object with the same MAC address at
// this address is enough.
bool CConnectionManager::FindConnection(QWORD mac, const std::string& address, bool bServer)
{
    CContextMap& map = MapOf(bServer);
    zbLib::CSharedLock guard(map.lock);
    auto [begin, end] = map.contexts.equal_range(address);
    for (auto it = begin; it != end; ++it)
        if (it->second->GetMACAddress() == mac)
            return true;
    return false;
}

// One address with a match is enough for true; the rest are not looked at.
bool CConnectionManager::IsConnectionPresent(CQLObjectBase* pQLObject, bool bServer)
{
    if (pQLObject == nullptr)
    {
        TraceError(L"pQLObject == NULL");
        return false;
    }
    std::vector<CQLObjectBase::CAddress> addresses;
    pQLObject->GetAddresses(addresses);
    if (addresses.empty())
    {
        TraceError(L"No addresses passed for the IServer/ IClient object");
        return false;
    }
    for (const CQLObjectBase::CAddress& address : addresses)
    {
        if (FindConnection(pQLObject->GetMACAddress(), address.text, bServer))
        {
            TraceInfo(L"Connection context for IP:%hs Port:%d Address Family:%d already present",
                      address.text, pQLObject->GetPort(), address.family);
            return true;
        }
    }
    return false;
}

// Collects the connections a send should go to. Without a peer address these are the object's own
// clients, in whatever state; with one, the authenticated connections that the object's listeners
// accepted from that peer. The list holds counted references, so the contexts outlive the map lock
// even if they are closed meanwhile.
HRESULT CConnectionManager::GetConnectionContext(CQLObjectBase* pQLObject, INetworkAddress* pClientAddress,
                                                 ContextList& out)
{
    out.clear();
    if (pQLObject == nullptr)
    {
        TraceError(L"pQLObject == NULL");
        return E_INVALIDARG;
    }
    // The answer when nothing matches and no step reports a more specific error.
    HRESULT hr = E_FAIL;
    ZBTRY
    {
        std::vector<CQLObjectBase::CAddress> addresses;
        if (!pQLObject->GetAddresses(addresses))
            return E_OUTOFMEMORY;
        if (addresses.empty())
        {
            TraceError(L"No addresses passed for the IServer/ IClient object");
            return E_FAIL;
        }
        if (pClientAddress == nullptr)
        {
            // Only the object's own connections: another client of the same node, or another
            // node, may be registered under the same address text.
            const QWORD ownerID = pQLObject->GetOwnerID();
            // Shared, so several sends can search at once; starts, stops and accepts take the lock
            // exclusively.
            zbLib::CSharedLock guard(m_clientMap.lock);
            for (const CQLObjectBase::CAddress& address : addresses)
            {
                auto [begin, end] = m_clientMap.contexts.equal_range(address.text);
                for (auto it = begin; it != end; ++it)
                    if (it->second->GetOwnerID() == ownerID)
                        out.push_back(it->second);
            }
        }
        else
        {
            const QWORD ownerID = pQLObject->GetOwnerID();
            zbLib::CSharedLock guard(m_serverMap.lock);
            for (const CQLObjectBase::CAddress& address : addresses)
            {
                // The object's listener on this address. Connections it accepted may be
                // registered under the same text (a peer on this machine) and before it
                // (a listener started again), so it is picked by kind, not by position.
                CConnectionContext* listener = nullptr;
                auto [begin, end] = m_serverMap.contexts.equal_range(address.text);
                for (auto it = begin; it != end && listener == nullptr; ++it)
                    if (it->second->GetListenSocket() == INVALID_SOCKET &&
                        it->second->GetOwnerID() == ownerID)
                        listener = it->second.Get();
                // The object may not be listening on this address, for example because its start
                // stopped at an earlier one. The other addresses are still tried.
                if (listener == nullptr)
                    continue;
                SmartPtr<INetworkAddress> peer;
                if (BRX_FAILED(peer.QueryFrom(pClientAddress)) || !peer)
                {
                    TraceError(L"pNetworkAddressClientInternal == NULL");
                    hr = E_NOINTERFACE;
                    break;
                }
                // A peer may have several IP addresses, and its connection is registered under the
                // one it came from, so each is looked up in turn.
                DWORD count = 0;
                const BRXRESULT counted = peer->GetIPCount(&count);
                if (BRX_FAILED(counted))
                {
                    hr = utils::BrxresultToHresult(counted);
                    TraceError(L"Failed to get the IP address count for the client: %08X", hr);
                    break;
                }
                // Accepted contexts are tied to their listener by this handle. If the listener has
                // socket 7, a context under the peer's address with listen socket 7 is taken, and
                // one with listen socket 9 belongs to another listener and is passed over.
                const SOCKET listenSocket = listener->GetSocketHandle();
                for (DWORD i = 0; i < count; ++i)
                {
                    SmartPtr<IIPAddress> ip;
                    if (BRX_FAILED(peer->GetIP(i, ip.GetAddressOf())) || !ip)
                    {
                        TraceError(L"Failed to get the Brxneti IP address for the client");
                        break;
                    }
                    SmartPtr<zbLib::IString> text;
                    std::wstring wide;
                    // A result with its top bit set is a failure. One address that cannot be read
                    // ends the search for this listener but keeps what was found before.
                    if ((ip->GetString(text.GetAddressOf()) & 0x80000000u) != 0 || !text ||
                        !zbLib::StringToWide(text.Get(), wide))
                    {
                        TraceError(L"Failed to get the encoded string IP address");
                        break;
                    }
                    // Authenticated connections only: one that has proved nothing yet (or
                    // never speaks TLS) must not hold a send up until its deadline.
                    auto [from, to] = m_serverMap.contexts.equal_range(zbLib::WideToUtf8(wide));
                    for (auto it = from; it != to; ++it)
                        if (it->second->GetListenSocket() == listenSocket &&
                            it->second->GetOwnerID() == ownerID &&
                            it->second->IsState(CConnectionContext::eState_SSLConnectionEstablished) &&
                            !it->second->IsState(CConnectionContext::eState_SocketConnectionClosing))
                            out.push_back(it->second);
                }
            }
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        out.clear();
        return E_OUTOFMEMORY;
    }
    // Contexts already found outweigh an error met later: hr is returned only if the list is
    // empty.
    return out.empty() ? hr : S_OK;
}

// Sends the same input to every connection found, one after the other, each in a packet with its
// own transaction number. The first failure ends the loop, and packets queued before it are not
// taken back. A synchronous call waits for each response before it goes on to the next connection,
// so the waits add up.
HRESULT CConnectionManager::SendQLData(CQLObjectBase* pQLObject, INetworkAddress* pClientAddress,
                                       zbLib::IMemory* pInput, zbLib::IMemory** ppSyncOutput)
{
    if (pQLObject == nullptr)
    {
        TraceError(L"pQLObject == NULL");
        return E_INVALIDARG;
    }
    if (pInput == nullptr)
    {
        TraceError(L"pInput == NULL");
        return E_INVALIDARG;
    }
    ContextList contexts;
    HRESULT hr = GetConnectionContext(pQLObject, pClientAddress, contexts);
    if (FAILED(hr) || contexts.empty())
    {
        TraceError(L"Failed to get a connection context for the object passed");
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The presence of the output pointer is what makes the call synchronous. What it points to
    // must be null or a counted reference on entry, because an existing value is released below.
    const bool sync = ppSyncOutput != nullptr;
    for (const SmartPtr<CConnectionContext>& context : contexts)
    {
        zbLib::CByteBuffer header;
        // A synchronous call's number stays taken until its wait ends, so that no later call
        // is given it while the response is still to come.
        const WORD txn = GetNextTransactionId(sync);
        if (txn == 0)
        {
            // A transaction id of 0 is refused by every peer.
            TraceError(L"No transaction id: the manager is not initialized");
            return E_UNEXPECTED;
        }
        // Made before the first step that can fail, so every return from here on gives the number
        // back. It lasts until the end of this round and so covers the wait.
        CPendingTransaction pending(sync ? this : nullptr, txn);
        CQLPacket packet;
        hr = packet.Marshal(CQLPacket::kMessageTypeRequest, txn, BRX_S_OK, pInput, header);
        if (FAILED(hr))
        {
            TraceError(L"Failed to marshal the data passed to a QL packet");
            return hr;
        }
        SmartPtr<zbLib::IMemory> payload;
        // Without a payload the packet is still queued, with a null one beside its header.
        if (!packet.GetPayload(payload.GetAddressOf()))
            TraceWarning(L"Failed to get the payload data for the QL packet");
        // The connection learns here that a response is awaited, before the wait below begins.
        hr = context->AddToSendQueue(txn, header, payload.Get(), sync);
        if (FAILED(hr))
        {
            TraceError(L"Failed to add the data passed to the internal send queue");
            return hr;
        }
        if (sync)
        {
            // Each connection's response replaces the one before; an earlier one is never
            // left in the output when a later wait fails.
            if (*ppSyncOutput != nullptr)
            {
                (*ppSyncOutput)->Release();
                *ppSyncOutput = nullptr;
            }
            hr = context->WaitForSyncCall(txn, ppSyncOutput);
            if (FAILED(hr))
            {
                TraceError(L"Sync Call failed");
                return hr;
            }
        }
    }
    return hr;
}

// Makes a registered connection out of a socket that a listener accepted. The method owns
// acceptedSocket from the call on: it closes the socket itself until the context has adopted it,
// and the context does so afterwards, so the caller must not close it on failure.
HRESULT CConnectionManager::AssignToFreeThread(SOCKET listenSocket, SOCKET acceptedSocket,
                                               const wchar_t* peerAddress)
{
    // Declared before the lock: a context that fails goes, with the sinks it took over, once
    // the lock is left.
    SmartPtr<CConnectionContext> context;
    // Held to the end, across the map locks taken below. Code holding a map lock must therefore
    // not ask for this one, or the two threads could block each other.
    zbLib::CScopedLock guard(m_objectLock);
    // Cleanup raises the flag first and ends the event thread before it empties the maps, so an
    // accept that passes this test is registered in time to be closed with the rest.
    if (IsShuttingDown())
    {
        TraceInfo(L"Shutting down: the accepted connection is closed");
        ::close(acceptedSocket);
        return E_ABORT;
    }
    HRESULT hr = CreateConnectionContext(context.GetAddressOf());
    if (FAILED(hr) || !context)
    {
        TraceError(L"Failed to allocate connectioncontext object");
        ::close(acceptedSocket);
        return E_OUTOFMEMORY;
    }
    // Stays 0 if no listener matches, as when it was stopped just after the accept. The context
    // then has neither sinks nor an owner taken over.
    DWORD port = 0;
    {
        zbLib::CSharedLock map(m_serverMap.lock);
        for (auto& [address, candidate] : m_serverMap.contexts)
        {
            // Found by its socket, not by key: the map is keyed by address text, and the peer's
            // address says nothing about which listener took it.
            if (candidate->GetListenSocket() == INVALID_SOCKET &&
                candidate->GetSocketHandle() == listenSocket)
            {
                // The connection belongs to the server whose listener took it.
                context->SetCallbacks(candidate->GetCallbacks());
                context->SetOwnerID(candidate->GetOwnerID());
                port = candidate->GetPort();
                break;
            }
        }
    }
    std::string key;
    {
        ZBTRY
        {
            key = NarrowText(peerAddress);
        }
        ZBCATCH
        if (ZBCAUGHT())
        {
            ::close(acceptedSocket);
            return E_OUTOFMEMORY;
        }
    }
    hr = context->Attach(listenSocket, acceptedSocket, key.c_str(), port);
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the connectioncontext object with the new connection");
        // A context that adopted the socket closes it when it goes.
        if (context->GetSocketHandle() != acceptedSocket)
            ::close(acceptedSocket);
        return hr;
    }
    bool registered = false;
    // Monitoring and registration happen under one exclusive lock. An early event may lead to
    // CloseConnection, which needs the same lock and so cannot look for the entry before it is
    // there.
    ZBTRY
    {
        // An older connection of the same peer is ended only once this one has
        // authenticated (MarkStaleConnections): a connection that has proved nothing yet
        // must not end one that has.
        zbLib::CExclusiveLock map(m_serverMap.lock);
        if (!m_networkEventThread.MonitorSocket(context.Get(), true, true))
        {
            TraceError(L"Failed to monitor the connection context object");
            return E_FAIL;
        }
        m_serverMap.contexts.emplace(key, context);
        registered = true;
    }
    ZBCATCH
    if (!registered)
    {
        // The registration threw after monitoring had begun, so that is undone before the last
        // reference to the context goes.
        m_networkEventThread.MonitorSocket(context.Get(), false, false);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Returns a number that no synchronous call is waiting on, or 0 if there is no generator or all
// are taken. With 5 and 6 pending, a generator that yields 5, 6 and 7 is asked three times and 7
// is returned. Finding and marking happen under one lock, so two callers cannot both claim a
// number. Without pending the number is not marked and may come round again.
WORD CConnectionManager::GetNextTransactionId(bool pending)
{
    zbLib::CScopedLock guard(m_objectLock);
    if (!m_pTransactionIDGen)
        return 0;
    // At most one round of the numbers: 0, and those still pending, are passed over.
    for (size_t tries = 0; tries <= m_pendingTxns.size(); ++tries)
    {
        WORD id = 0;
        m_pTransactionIDGen->GetNextID(&id);
        if (id == 0 || m_pendingTxns.test(id))
            continue;
        if (pending)
            m_pendingTxns.set(id);
        return id;
    }
    TraceError(L"Every transaction id is pending");
    return 0;
}

// Called by the guard in SendQLData when a synchronous call ends. Resetting a number that is not
// marked changes nothing.
void CConnectionManager::EndTransaction(WORD txn)
{
    zbLib::CScopedLock guard(m_objectLock);
    m_pendingTxns.reset(txn);
}

// Sets a mark and leaves the loading to the next lookup, so the notifier is not held up and
// several changes in a row cost one reload. The two arguments are not used.
HRESULT CConnectionManager::MarkAdapterIPsStale(DWORD, DWORD)
{
    zbLib::CScopedLock guard(m_adapterLock);
    m_adaptersStale = true;
    return S_OK;
}

// The caller holds m_adapterLock when cache is the shared one. The cache is emptied first, so a
// failure leaves it empty and the next lookup tries again. An empty adapter list counts as a
// failure, and kept, if given, receives the services object on success.
bool CConnectionManager::LoadAdapters(utils::AdapterMap& cache, SmartPtr<IBrxNetServices>* kept)
{
    cache.clear();
    if (kept != nullptr)
        kept->SmartPtrRelease();
    SmartPtr<IBrxNetServices> services;
    HRESULT hr = utils::LoadPLDServices(services.GetAddressOf());
    if (FAILED(hr) || !services)
    {
        TraceError(L"Failed to load PLD services or pIBrxNetServices == NULL.hr = 0x%08X", hr);
        return false;
    }
    hr = utils::LoadAdapters(services.Get(), cache);
    if (FAILED(hr) || cache.empty())
    {
        TraceError(L"Failed to load the adapters.hr = 0x%08X", hr);
        return false;
    }
    if (kept != nullptr)
        *kept = services;
    return true;
}

// Asks each adapter in turn whether it has the address and returns the MAC address of the first
// that does. The output is written on success only. The shared cache is copied under the lock and
// questioned without it, so a slow adapter does not hold up other lookups.
HRESULT CConnectionManager::GetMACForIP(const wchar_t* ip, QWORD* mac)
{
    if (ip == nullptr || mac == nullptr)
    {
        TraceError(L"ip or mac is NULL");
        return E_INVALIDARG;
    }
    ZBTRY
    {
        utils::AdapterMap adapters;
        SmartPtr<IBrxNetServices> services;
        {
            zbLib::CScopedLock guard(m_adapterLock);
            if (m_adapters.empty() || m_adaptersStale || !m_pAdapterServices)
            {
                // Cleared before the load, under the lock MarkAdapterIPsStale needs too: a change
                // reported meanwhile waits and then marks the new cache stale. Reached also when
                // the cache is filled but has no services object, since GetAdapterIPs loads
                // without keeping one.
                m_adaptersStale = false;
                if (!LoadAdapters(m_adapters, &m_pAdapterServices))
                {
                    TraceError(L"LoadAdapters failed");
                    return E_FAIL;
                }
            }
            adapters = m_adapters;
            services = m_pAdapterServices;
        }
        SmartPtr<IIPAddress> address;
        if (BRX_FAILED(services->CreateObject(brxneti::CLSID_IPAddress, IIPAddress::IID,
                                              address.GetVoidAddressOf())) ||
            !address)
        {
            TraceError(L"Failed to create the Brxneti IP Address object");
            return E_OUTOFMEMORY;
        }
        const brxneti::PLDResult set = address->SetFromString(ip);
        if ((set & 0x80000000u) != 0)
        {
            TraceError(L"Failed to decode the IP Address string");
            return utils::PLDResultToHresult(set);
        }
        for (auto& [id, adapter] : adapters)
        {
            SmartPtr<IAdapterInterface> info;
            QWORD found = 0;
            // An adapter that lacks this interface or does not know the address is passed over,
            // and the next one is asked.
            if (BRX_SUCCEEDED(info.QueryFrom(adapter.Get())) && info &&
                (info->GetMACAddressForIP(address.Get(), &found) & 0x80000000u) == 0)
            {
                *mac = found;
                return S_OK;
            }
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    // Every adapter was asked and none had the address, which callers can tell from the E_FAIL of
    // a failed load.
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Lists the adapter's addresses as text, leaving out IPv6. True means at least one was found,
// which StartQLObject relies on when it takes the first. An error partway ends the walk but keeps
// what was read: if the third of three addresses fails, the first two are returned with true.
bool CConnectionManager::GetAdapterIPs(const GUID& adapter, std::vector<std::wstring>& out)
{
    out.clear();
    // An all-zero ID names no adapter, so the cache is not loaded for it.
    if (adapter == GUID{})
    {
        TraceError(L"Adapter ID is NULL GUID");
        return false;
    }
    ZBTRY
    {
        utils::AdapterMap adapters;
        {
            zbLib::CScopedLock guard(m_adapterLock);
            if (m_adapters.empty() || m_adaptersStale)
            {
                m_adaptersStale = false;
                if (!LoadAdapters(m_adapters))
                {
                    TraceError(L"LoadAdapters failed");
                    return false;
                }
            }
            // Counted references: the adapters are asked below without the lock.
            adapters = m_adapters;
        }
        auto found = adapters.find(adapter);
        if (found == adapters.end())
        {
            TraceError(L"Failed to find the adapter ID in the cache");
            return false;
        }
        SmartPtr<IAdapterInterface> info;
        if (BRX_FAILED(info.QueryFrom(found->second.Get())) || !info)
        {
            TraceError(L"pAdapterInfo2 == NULL");
            return false;
        }
        SmartPtr<IIPAddressEnum> ips;
        brxneti::PLDResult r = info->GetIPAddressEnumerator(ips.GetAddressOf());
        if ((r & 0x80000000u) != 0 || !ips)
        {
            TraceError(L"GetAdapterInfo failed or pIEnumAdapterIPTypes == NULL. hr = 0x%08X",
                       (r & 0x80000000u) != 0 ? utils::PLDResultToHresult(r) : E_POINTER);
            return false;
        }
        DWORD count = 0;
        r = ips->GetCount(&count);
        if ((r & 0x80000000u) != 0)
        {
            TraceError(L"GetCount failed. hr = 0x%08X", utils::PLDResultToHresult(r));
            return false;
        }
        for (DWORD i = 0; i < count; ++i)
        {
            SmartPtr<IIPAddress> ip;
            r = ips->Next(ip.GetAddressOf());
            // The end marker has no failure bit and needs its own test. Meeting it here means that
            // the enumerator ran out before the count it gave was reached.
            if ((r & 0x80000000u) != 0 || r == brxneti::PLD_S_NO_MORE)
            {
                TraceError(L"GetNextItem failed. hr = 0x%08X", utils::PLDResultToHresult(r));
                break;
            }
            if (!ip)
            {
                TraceError(L"pBrxNetIP == NULL");
                break;
            }
            DWORD type = 0;
            r = ip->GetType(&type);
            if ((r & 0x80000000u) != 0)
            {
                TraceError(L"GetType failed. hr = 0x%08X", utils::PLDResultToHresult(r));
                break;
            }
            // Skipped, not an error. An adapter that has nothing but IPv6 addresses ends with an
            // empty list and false.
            if (type == brxneti::PLD_ADDRESS_IPV6)
                continue;
            SmartPtr<zbLib::IString> text;
            std::wstring wide;
            r = ip->GetString(text.GetAddressOf());
            if ((r & 0x80000000u) != 0 || !text || !zbLib::StringToWide(text.Get(), wide))
            {
                TraceError(L"Encode failed. hr = 0x%08X", utils::PLDResultToHresult(r));
                break;
            }
            out.push_back(wide);
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        out.clear();
    // Also covers running out of memory: the list was cleared then, so a partial one is not passed
    // off as complete.
    return !out.empty();
}
} // namespace rv::ql
