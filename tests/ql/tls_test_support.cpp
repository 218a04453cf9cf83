/*
 * Gives the TLS tests their setup and their counterparts: a stored configuration and machine
 * credential, connection contexts on real callback queues, certificates made with OpenSSL, bare
 * OpenSSL peers and a peer in a child process. A test usually gets its credential first, builds a
 * listener or client context on a CConnectionQueues, lets CHandshakeDriver take the handshake
 * steps, and flushes the callback queue before it looks at what the recording sink heard. Settings
 * go through the stored default configuration into the CDefaultConfiguration singleton, so they
 * hold for the whole process and outlast the call that made them. Failures come back as false or
 * an empty pointer, without a message.
 */
#include "tests/ql/tls_test_support.h"

#include "config/configuration_key.h"
#include "config/default_configuration.h"
#include "config/default_parameter.h"
#include "core/kvc_access.h"
#include "core/work_item_queue.h"
#include "cred/credential_key.h"
#include "cred/credential_manager.h"
#include "cred/store_interfaces.h"
#include "platform/win/clock.h"
#include "tests/config/config_test_support.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tlstest
{
namespace
{
using Clock = std::chrono::steady_clock;

// Port 0 is a valid argument: CRawTlsServer binds to it and lets the system pick a free port.
sockaddr_in Loopback(WORD port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Both calls' results are dropped, so a missing manager or configuration shows only as an empty
// pointer, which callers have to test for.
SmartPtr<rv::ql::IConfiguration> DefaultConfiguration()
{
    SmartPtr<rv::ql::IConfigurationManager> manager = qltest::GetManager();
    SmartPtr<rv::ql::IConfiguration> configuration;
    if (manager)
    {
        // A manager made anew loads the stored configurations first.
        manager->LoadConfiguration(rv::ql::eConfig_All);
        manager->GetConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf());
    }
    return configuration;
}

// Save reports success as 0. The singleton is loaded only after a successful save, so a failed one
// leaves it with the values it had.
bool ReloadDefaults(rv::ql::IConfiguration* configuration)
{
    return configuration->Save(0) == 0 && rv::ql::CDefaultConfiguration::GetInstance().Load(configuration);
}

SmartPtr<rv::ql::cred::ICredentialManager> CredentialManager()
{
    SmartPtr<rv::ql::cred::ICredentialManager> manager;
    manager.Attach(rv::ql::cred::CCredentialManager::Instance());
    return manager;
}

// The manager hands its stores out as IBrxBase, hence the query for the trust store's own
// interface. The result is empty when any step fails.
SmartPtr<rv::ql::cred::IAuthTrustStore> TrustStore()
{
    SmartPtr<rv::ql::cred::ICredentialManager> manager = CredentialManager();
    SmartPtr<IBrxBase> base;
    SmartPtr<rv::ql::cred::IAuthTrustStore> store;
    if (manager && SUCCEEDED(manager->GetStore(rv::ql::cred::eStore_AuthTrust, base.GetAddressOf())))
        store.QueryFrom(base.Get());
    return store;
}

// Sets its event when the queue reaches it: everything queued before has run. The event is
// shared with the waiter and closed by whichever of the two lets go of it last.
class CMarkerTask : public rv::utils::CWorkItem
{
public:
    explicit CMarkerTask(std::shared_ptr<zbLib::CEvent> done) : m_done(std::move(done)) {}
    void Execute(HANDLE) override { m_done->Set(); }

private:
    std::shared_ptr<zbLib::CEvent> m_done;
};
} // namespace

// Two lower-case digits a byte, high half first: 0x3C becomes "3c".
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Reads whole pairs only, so the last digit of an odd-length text is dropped: "abc" gives the
// single byte 0xAB. std::stoi throws when a pair does not begin with something it can read as a
// number.
Bytes FromHex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A null pointer and an empty block both give an empty vector, so a test cannot tell "no output"
// from "output of no bytes" by this result.
Bytes ToBytes(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetSize() == 0)
        return {};
    return Bytes(memory->GetData(), memory->GetData() + memory->GetSize());
}

SmartPtr<zbLib::IMemory> MakeMemory(const Bytes& bytes)
{
    SmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), memory.GetAddressOf());
    return memory;
}

int64_t UtcNow()
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    int64_t seconds = 0;
    win::UnixFromSystemTime(now, &seconds);
    return seconds;
}

// Can be called again and again: a configuration that is already there is taken, and one is
// created only when none can be fetched. Either way the singleton is loaded from it at the end.
bool EnsureDefaultConfiguration()
{
    SmartPtr<rv::ql::IConfigurationManager> manager = qltest::GetManager();
    if (!manager)
        return false;
    manager->LoadConfiguration(rv::ql::eConfig_All); // nothing stored yet: fails
    SmartPtr<rv::ql::IConfiguration> configuration;
    if (FAILED(manager->GetConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf())) ||
        !configuration)
    {
        if (FAILED(manager->CreateConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf())) ||
            !configuration)
            return false;
    }
    return rv::ql::CDefaultConfiguration::GetInstance().Load(configuration.Get());
}

// Fetches the default configuration, changes its data, then saves and reloads it, and stops at the
// first step that fails. It creates no configuration, so EnsureDefaultConfiguration or
// LoadMachineCredential has to come first on a new state directory.
bool SetParameter(DWORD key, DWORD value)
{
    SmartPtr<rv::ql::IConfiguration> configuration = DefaultConfiguration();
    SmartPtr<zbLib::KVC> data = qltest::DataOf(configuration.Get());
    return data && data->SetDWORD(key, value) && ReloadDefaults(configuration.Get());
}

bool SetByteParameter(DWORD key, BYTE value)
{
    SmartPtr<rv::ql::IConfiguration> configuration = DefaultConfiguration();
    SmartPtr<zbLib::KVC> data = qltest::DataOf(configuration.Get());
    return data && data->SetByte(key, value) && ReloadDefaults(configuration.Get());
}

bool SetBoolParameter(DWORD key, bool value)
{
    SmartPtr<rv::ql::IConfiguration> configuration = DefaultConfiguration();
    SmartPtr<zbLib::KVC> data = qltest::DataOf(configuration.Get());
    return data && data->SetBool(key, value) && ReloadDefaults(configuration.Get());
}

// Goes straight to the store rather than through a configuration, so it also works before one
// exists. The peer program relies on this: it sets the type first and only then has
// LoadMachineCredential make the credential.
bool SetCryptoType(DWORD cryptoType)
{
    qltest::CStoreAccess store;
    if (!store.PutDword(L"Ravexa\\Quillon\\Configuration", rv::ql::kCryptoTypeValue, cryptoType))
        return false;
    // Read again by the default configuration once configuration 1 exists.
    SmartPtr<rv::ql::IConfiguration> configuration = DefaultConfiguration();
    // Without a configuration there is nothing to reload, and the stored value alone counts as
    // success.
    return !configuration || rv::ql::CDefaultConfiguration::GetInstance().Load(configuration.Get());
}

// The members of out are filled one after another, so after a false return it may be half filled
// and must not be used.
bool LoadMachineCredential(CMachineCredential* out)
{
    using namespace rv::ql::cred;
    if (out == nullptr || !EnsureDefaultConfiguration())
        return false;
    SmartPtr<ICredentialManager> manager = CredentialManager();
    SmartPtr<ICredential> credential;
    // On a state directory without a credential, loading or fetching fails, and one is created
    // instead. Later calls find the stored one, which keeps the machine's identity the same
    // between runs.
    if (!manager || FAILED(manager->Load()) || FAILED(manager->GetCredential(credential.GetAddressOf())))
    {
        // The manager is tested again because a null manager also leads into this branch.
        if (!manager || FAILED(manager->CreateCredential(credential.GetAddressOf())))
            return false;
    }
    SmartPtr<zbLib::KVC> data;
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> hash;
    if (!credential || FAILED(credential->GetData(data.GetAddressOf())) || !data ||
        !rv::KvcGetMemory(data.Get(), eCred_PrivKey, out->key.GetAddressOf()) ||
        !rv::KvcGetMemory(data.Get(), eCred_Cert, out->cert.GetAddressOf()) ||
        !rv::KvcGetMemory(data.Get(), eCred_MachineID, id.GetAddressOf()) ||
        !rv::KvcGetMemory(data.Get(), eCred_CertHash, hash.GetAddressOf()))
        return false;
    out->machineID = ToBytes(id.Get());
    out->certHash = ToBytes(hash.Get());
    // A machine ID is the 16 raw bytes of a GUID, the same form NewMachineIDText fills in; any
    // other length counts as failure.
    return out->machineID.size() == 16 && !out->certHash.empty();
}

// The entry is filed under mac, and ForgetMachine finds it by the same value. Use a different mac
// for each machine, as the peer program does by counting it up for every --trust.
bool TrustMachine(QWORD mac, const Bytes& machineID, const Bytes& certHash)
{
    SmartPtr<rv::ql::cred::IAuthTrustStore> store = TrustStore();
    return store && SUCCEEDED(store->Add(mac, MakeMemory(machineID).Get(), MakeMemory(certHash).Get()));
}

bool ForgetMachine(QWORD mac)
{
    SmartPtr<rv::ql::cred::IAuthTrustStore> store = TrustStore();
    return store && SUCCEEDED(store->Delete(mac));
}

CConnectionQueues::CConnectionQueues()
{
    // The broker is given the pool's address, so the pool is created first and has to outlive the
    // broker's use of it.
    m_pool.Create(4, 120000);
    m_broker.Initialize(&m_pool);
}

CConnectionQueues::~CConnectionQueues()
{
    // The pool first: callbacks still queued run (or are aborted) and let go of their
    // contexts, which give their queues back to the broker.
    m_pool.Destroy(INFINITE);
    m_broker.Destroy();
}

SmartPtr<CRecordingSink> CRecordingSink::Create()
{
    auto sink = std::make_unique<CRecordingSink>();
    SmartPtr<CRecordingSink> held(sink.release());
    return held;
}

// A value missing from the data leaves its vector empty instead of failing the callback, so tests
// should check the contents as well as the event's kind.
HRESULT CRecordingSink::OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData)
{
    CEvent event;
    event.kind = CEvent::Authenticated;
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> hash;
    rv::KvcGetMemory(pAuthnData, qlmod::eAuthnData_MachineID, id.GetAddressOf());
    rv::KvcGetMemory(pAuthnData, qlmod::eAuthnData_CertHash, hash.GetAddressOf());
    event.machineID = ToBytes(id.Get());
    event.certHash = ToBytes(hash.Get());
    event.hasAddress = pNetworkAddress != nullptr;
    // Callbacks run on pool threads while the test reads the events; the lock is needed only for
    // the push, since the event is local until then.
    std::lock_guard guard(m_lock);
    m_events.push_back(event);
    return S_OK;
}

HRESULT CRecordingSink::OnError(zbLib::KVC* pErrorData)
{
    CEvent event;
    event.kind = CEvent::Error;
    // Stays 0 when there is no error data or no result in it, so a recorded 0 can also mean that
    // nothing was reported.
    INT result = 0;
    if (pErrorData != nullptr)
        pErrorData->GetInt(qlmod::eErrorData_Result, &result);
    event.result = result;
    rv::KvcGetDword(pErrorData, qlmod::eErrorData_SocketError, &event.socketError);
    SmartPtr<INetworkAddress> address;
    // True only if the entry exists, can be had as an INetworkAddress and is not null.
    event.hasAddress = pErrorData != nullptr &&
                       pErrorData->GetObjectAs(qlmod::eErrorData_NetworkAddress, INetworkAddress::IID,
                                               address.GetVoidAddressOf()) &&
                       address;
    std::lock_guard guard(m_lock);
    m_events.push_back(event);
    return S_OK;
}

HRESULT CRecordingSink::OnData(INetworkAddress*, zbLib::IMemory*, zbLib::IMemory**)
{
    // This sink is for handshakes only: a request is refused and leaves no event behind.
    return E_NOTIMPL;
}

// Returns a copy, so the caller can walk through it while callbacks add more. Events are only ever
// appended, which lets the peer program keep an index and print just the new ones after each
// connection.
std::vector<CRecordingSink::CEvent> CRecordingSink::Events()
{
    std::lock_guard guard(m_lock);
    return m_events;
}

// Works on the copy from Events, so it takes no lock itself; taking m_lock here as well would lock
// it twice. The results are in the order they were heard.
std::vector<HRESULT> CRecordingSink::Errors()
{
    std::vector<HRESULT> errors;
    for (const CEvent& event : Events())
        if (event.kind == CEvent::Error)
            errors.push_back(event.result);
    return errors;
}

// Once true it stays true, even when an error follows the authentication.
bool CRecordingSink::Authenticated()
{
    for (const CEvent& event : Events())
        if (event.kind == CEvent::Authenticated)
            return true;
    return false;
}

// Puts a marker behind the callbacks already queued and waits for it to run. True means those
// callbacks are done; one queued after the marker may still be waiting. False means no context, no
// queue, a marker that could not be added, or no sign of it within ms.
bool FlushCallbacks(CConnectionContext* context, DWORD ms)
{
    rv::utils::CWorkItemQueue* queue = context != nullptr ? context->GetCallbackQueue() : nullptr;
    if (queue == nullptr)
        return false;
    // Shared because the wait below may time out while the marker is still queued: the marker then
    // sets an event that is still alive.
    auto done = std::make_shared<zbLib::CEvent>();
    if (!done->Create(TRUE, FALSE))
        return false;
    auto marker = std::make_unique<CMarkerTask>(done);
    // Ownership passes to the queue only if Add succeeds; otherwise the unique_ptr still deletes
    // the marker. The release afterwards merely forgets the pointer, so it does no harm if the
    // queue has already run the task.
    if (!queue->Add(marker.get(), 0, 1))
        return false;
    marker.release();
    return WaitForSingleObject(done->GetHandle(), ms) == WAIT_OBJECT_0;
}

// The sink may be null: AcceptConnection passes none and sets the listener's callbacks afterwards.
SmartPtr<CConnectionContext> NewContext(const CMachineCredential& credential, CConnectionQueues& queues,
                                        IConnectionCallback* sink)
{
    SmartPtr<CConnectionContext> context;
    if (!CConnectionContext::CreateInstance(context.GetAddressOf()) ||
        FAILED(context->Initialize(credential.key.Get(), credential.cert.Get(), queues.Broker())))
        return {};
    context->AddCallback(sink);
    return context;
}

// A context returned from here need not be connected yet. CHandshakeDriver waits for the connect
// to finish before it takes the first handshake step.
SmartPtr<CConnectionContext> NewClient(const CMachineCredential& credential, CConnectionQueues& queues,
                                       IConnectionCallback* sink, WORD port, QWORD mac)
{
    SmartPtr<CConnectionContext> context = NewContext(credential, queues, sink);
    if (!context || FAILED(context->Create(AF_INET, "127.0.0.1", port, mac, false, nullptr)))
        return {};
    return context;
}

SmartPtr<CConnectionContext> NewListener(const CMachineCredential& credential, CConnectionQueues& queues,
                                         IConnectionCallback* sink, WORD* port)
{
    SmartPtr<CConnectionContext> context = NewContext(credential, queues, sink);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // choice is read back below, and *port is written only when everything worked.
    if (!context || FAILED(context->Create(AF_INET, "127.0.0.1", 0, 0x020000000002ull, true, nullptr)))
        return {};
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(context->GetSocketHandle(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return {};
    *port = ntohs(local.sin_port);
    return context;
}

SmartPtr<CConnectionContext> AcceptConnection(CConnectionContext* listener,
                                              const CMachineCredential& credential, CConnectionQueues& queues,
                                              DWORD ms)
{
    const SOCKET listenSocket = listener->GetSocketHandle();
    pollfd p{listenSocket, POLLIN, 0};
    // Exactly 1 means a connection is waiting. A time-out (0) and an error (-1) both end in an
    // empty pointer.
    if (::poll(&p, 1, static_cast<int>(ms)) != 1)
        return {};
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const int accepted = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (accepted < 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    SmartPtr<CConnectionContext> context = NewContext(credential, queues, nullptr);
    // Until Attach is called the accepted descriptor belongs to this function, so it is closed
    // here when no context could be made.
    if (!context)
    {
        ::close(accepted);
        return {};
    }
    // Set before Attach, so the new connection reports to the listener's sinks from its first
    // event on.
    context->SetCallbacks(listener->GetCallbacks());
    if (FAILED(context->Attach(listenSocket, accepted, text, listener->GetPort())))
        return {};
    return context;
}

CHandshakeDriver::CHandshakeDriver(CConnectionContext* context, DWORD ms) : m_context(context)
{
    // Started in the body and not in the initialiser list, because Run uses the other members and
    // they must all be built by then.
    m_thread = std::thread([this, ms] { Run(ms); });
}

CHandshakeDriver::~CHandshakeDriver()
{
    // The thread uses this object's members, so it has to end before they go; destroying a
    // std::thread that is still joinable would also terminate the process. While waiting, Run
    // looks at m_stop about every 20 ms, which keeps this short.
    Stop();
    Join();
}

// May be called more than once: later calls find nothing to join and return the same result.
// Reading m_result without a lock is fine because the thread has ended by then.
HRESULT CHandshakeDriver::Join()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_result;
}

// Does for one context what the network-event thread would do: finishes the connect, then takes
// handshake steps as data arrives. When it is stopped, the context is cleaned up or the deadline
// passes, it returns without touching m_result, which keeps its initial value.
void CHandshakeDriver::Run(DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    CConnectionContext* context = m_context.Get();
    const SOCKET fd = context->GetSocketHandle();
    if (fd < 0)
    {
        m_result = E_FAIL;
        return;
    }
    // The connect, as the network-event thread reports it.
    if (!context->IsServerSide() && !context->IsState(CConnectionContext::eState_SocketConnectionEstablished))
    {
        for (;;)
        {
            if (m_stop || context->IsCleanedUp() || Clock::now() > deadline)
                return;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) == 1)
                break;
        }
        // A socket also becomes writable when its connect failed; only SO_ERROR tells the two
        // apart, with 0 for an established connection.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
        {
            // The context keeps Windows socket error codes, so the errno value is translated
            // first.
            context->SetSocketError(static_cast<INT>(win::WsaErrorFromErrno(error)));
            m_result = E_FAIL;
            return;
        }
        context->SetState(CConnectionContext::eState_SocketConnectionEstablished);
    }
    // The I/O passes: one handshake step whenever the socket may have moved on.
    for (;;)
    {
        const HRESULT hr = context->PerformSSLHandshake();
        // 1 means the handshake needs another pass; any other value, success or failure, is final.
        if (hr != 1)
        {
            m_result = hr;
            return;
        }
        for (;;)
        {
            if (m_stop || context->IsCleanedUp() || Clock::now() > deadline)
                return;
            pollfd p{fd, POLLIN, 0};
            // Input ends the wait, and so do a hang-up and a poll error: the next handshake step
            // then finds out what happened. Only a quiet 20 ms leads to another round.
            if (::poll(&p, 1, 20) != 0)
                break;
        }
    }
}

// The driver works on its own thread while this one blocks in WaitForSecureConnection, as a caller
// of the component would. If the wait fails, the driver is stopped, or Join could last until
// driveMs is over; if it succeeds, the driver may finish its last step.
CConnectResult ConnectAndWait(CConnectionContext* client, DWORD driveMs)
{
    CConnectResult result;
    CHandshakeDriver driver(client, driveMs);
    result.wait = client->WaitForSecureConnection();
    if (FAILED(result.wait))
        driver.Stop();
    result.handshake = driver.Join();
    return result;
}

EVP_PKEY* TestKey()
{
    // Made once per process, because generating an RSA key is slow. Sharing it also matters:
    // MakeRawContext pairs a configured certificate with this key, so certificates for the raw
    // peers must be made with it.
    static const std::unique_ptr<EVP_PKEY, CX509Free> key(EVP_RSA_gen(1024));
    return key.get();
}

// The certificate is signed with the key it carries, whatever the issuer name says: a different
// issuerCN changes the name only and brings in no second key.
X509Ptr MakeCertificate(const CCertFields& fields, EVP_PKEY* key)
{
    if (key == nullptr)
        key = TestKey();
    X509Ptr cert(X509_new());
    // X.509 versions are encoded as one less than their name: 2 stands for version 3.
    if (!cert || X509_set_version(cert.get(), fields.version) != 1)
        return {};
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!fields.subjectOrganisation.empty())
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(fields.subjectOrganisation.c_str()),
                                   -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(fields.subjectCN.c_str()), -1, -1, 0);
    // An empty issuer means self-issued. The subject is copied here, after its entries were added,
    // so the issuer gets the organisation as well.
    if (fields.issuerCN.empty())
        X509_set_issuer_name(cert.get(), subject);
    else
    {
        X509_NAME* issuer = X509_get_issuer_name(cert.get());
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(fields.issuerCN.c_str()), -1, -1,
                                   0);
    }
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(fields.notBefore));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(fields.notAfter));
    X509_set_pubkey(cert.get(), key);
    // Signing comes last because the signature covers all the fields above; a change after it
    // would make the signature invalid. X509_sign returns the signature's length, so 0 or less is
    // a failure.
    if (X509_sign(cert.get(), key, fields.sha256 ? EVP_sha256() : EVP_sha1()) <= 0)
        return {};
    if (!fields.tamperSignature)
        return cert;
    // The signature is the last field of the encoding: flip its final byte.
    Bytes der = CertificateDer(cert.get());
    // Flipping one bit keeps the length and the structure, for example 0x3C becomes 0x3D. The
    // certificate still parses, and only the signature check can reject it.
    der.back() ^= 0x01;
    // d2i_X509 moves the pointer it is given past what it read, so it gets a separate one.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes CertificateDer(X509* cert)
{
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, and it has to go back
    // through OPENSSL_free. A failed encoding gives a length below zero and an empty result.
    const int length = i2d_X509(cert, &der);
    Bytes bytes;
    if (length > 0)
        bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The text and the bytes order the first three groups differently. On a little-endian machine raw
// bytes starting 78 56 34 12 are printed as "{12345678-", while the last eight bytes appear in
// memory order. The text has 38 characters, which fits the buffer with its terminator.
std::string NewMachineIDText(Bytes* bytes)
{
    GUID id{};
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    char text[40] = {};
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2,
                  id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                  id.Data4[6], id.Data4[7]);
    if (bytes != nullptr)
    {
        const auto* raw = reinterpret_cast<const BYTE*>(&id);
        bytes->assign(raw, raw + sizeof id);
    }
    return text;
}

// The subject's common name is the machine ID as text and machineID holds the same ID as raw
// bytes, so a test can compare what the component reads from the certificate with what was put in.
CTestIdentity MakeTestIdentity()
{
    CTestIdentity identity;
    CCertFields fields;
    fields.subjectCN = NewMachineIDText(&identity.machineID);
    // Valid from a minute ago, so that a small difference between clocks does not make it look not
    // yet valid, and for ten years of 365 days, or 315,360,000 seconds.
    fields.notBefore = UtcNow() - 60;
    fields.notAfter = UtcNow() + 10LL * 365 * 24 * 3600;
    identity.cert = MakeCertificate(fields);
    const Bytes der = CertificateDer(identity.cert.get());
    // EVP_Digest writes into the vector's buffer, so it needs its full length, the 20 bytes of a
    // SHA-1 digest, beforehand. The hash is taken over the whole DER encoding, signature included.
    identity.sha1.resize(20);
    unsigned int size = 20;
    EVP_Digest(der.data(), der.size(), identity.sha1.data(), &size, EVP_sha1(), nullptr);
    return identity;
}

namespace
{
SslCtxPtr MakeRawContext(const CRawTlsConfig& config, bool server)
{
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx)
        return {};
    SSL_CTX_set_min_proto_version(ctx.get(), config.minVersion);
    SSL_CTX_set_max_proto_version(ctx.get(), config.maxVersion);
    // The level the component uses (the system's default may be higher); a cipher list may
    // lower it further.
    SSL_CTX_set_security_level(ctx.get(), 1);
    SSL_CTX_set_cipher_list(ctx.get(), config.ciphers.c_str());
    // A configuration without a certificate is allowed, and that peer then presents none.
    if (config.cert != nullptr)
    {
        SSL_CTX_use_certificate(ctx.get(), config.cert);
        SSL_CTX_use_PrivateKey(ctx.get(), TestKey());
    }
    // A server that asks for client certificates needs a session ID context, or OpenSSL refuses to
    // resume its sessions. The length leaves out the terminator: 7 bytes.
    static const unsigned char kContext[] = "tlstest";
    SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
    // Whatever the peer presents is accepted: these peers test the component, not themselves.
    SSL_CTX_set_verify(ctx.get(), config.requestClientCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       [](int, X509_STORE_CTX*) { return 1; });
    return ctx;
}

// Limits each blocking read and write to five seconds, so a peer that falls silent cannot hold a
// thread that someone will join.
void SetTimeouts(int fd)
{
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
} // namespace

CRawTlsServer::CRawTlsServer(const CRawTlsConfig& config)
    : m_ctx(MakeRawContext(config, true)), m_renegotiate(config.renegotiate)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    // If any step fails, no thread is started and m_port keeps its initial value, which is how a
    // test notices. On success the socket is already listening when the constructor returns, so a
    // client can connect at once.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
}

CRawTlsServer::~CRawTlsServer()
{
    // The order matters: once the accepting thread is joined nobody adds to m_connections, so the
    // list can be walked without the lock. The connection threads end when their client goes, or
    // when a read times out and they see m_stop.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (std::thread& connection : m_connections)
        connection.join();
    if (m_listen >= 0)
        ::close(m_listen);
}

void CRawTlsServer::WatchRenegotiation(const SSL* ssl, int where, int ret)
{
    // OpenSSL calls this as a plain function, so the server is reached through the watch that
    // Serve stored on the connection.
    auto* watch = static_cast<CRenegotiationWatch*>(SSL_get_app_data(ssl));
    if (watch == nullptr)
        return;
    // The first completed handshake is the connection's own; a second is the renegotiation.
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && ++watch->handshakes == 2)
        ++watch->server->m_renegotiated;
    // For an alert, ret holds the level in its high byte and the description in its low byte: a
    // no_renegotiation warning is 0x0164, and 0x64 is 100, the code compared with here.
    if ((where & SSL_CB_READ_ALERT) != 0 && (ret & 0xFF) == SSL_AD_NO_RENEGOTIATION)
        ++watch->server->m_renegotiationsRefused;
}

// Failed handshakes count too, so true only says that n of them are over, not how they went. n is
// the total since the server started, not a number of further ones.
bool CRawTlsServer::WaitForHandshakes(int n, DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (m_completed + m_failed < n)
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CRawTlsServer::Run()
{
    while (!m_stop)
    {
        pollfd p{m_listen, POLLIN, 0};
        // The short time-out is what lets the loop notice m_stop while no client comes.
        if (::poll(&p, 1, 20) != 1)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard guard(m_lock);
        m_connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void CRawTlsServer::Serve(int fd)
{
    SetTimeouts(fd);
    SSL* ssl = SSL_new(m_ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1)
    {
        // Counted before m_completed: a test that WaitForHandshakes lets go on then finds the
        // resumption already counted.
        if (SSL_session_reused(ssl) == 1)
            ++m_resumed;
        ++m_completed;
        // The hello request goes out now; the client answers it with what it reads next, and
        // the callback sees the handshake that follows or the client's refusal.
        CRenegotiationWatch watch{this};
        if (m_renegotiate)
        {
            SSL_set_app_data(ssl, &watch);
            SSL_set_info_callback(ssl, &CRawTlsServer::WatchRenegotiation);
            // A request that did not go out leaves both counts at 0.
            if (SSL_renegotiate(ssl) == 1)
                SSL_do_handshake(ssl);
        }
        // Held open until the client goes, as a real server holds it.
        char byte = 0;
        while (!m_stop && SSL_read(ssl, &byte, 1) > 0)
        {
        }
        // The watch lives in this block only, so the callback that points to it is taken off
        // before the block ends.
        SSL_set_info_callback(ssl, nullptr);
    }
    else
    {
        ++m_failed;
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

// Produces a genuine first flight without a network: the client writes into a memory BIO, and its
// bytes are taken from there. An empty result means failure.
Bytes ClientHello()
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
    if (ssl == nullptr)
        return {};
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object owns both BIOs from here on, and SSL_free releases them, so out has to be
    // read before that.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // Cannot complete, as no server answers. It stops once the hello is written, so its result is
    // not looked at.
    SSL_do_handshake(ssl);
    Bytes hello(static_cast<size_t>(BIO_pending(out)));
    if (!hello.empty() &&
        BIO_read(out, hello.data(), static_cast<int>(hello.size())) != static_cast<int>(hello.size()))
        hello.clear();
    SSL_free(ssl);
    ERR_clear_error();
    return hello;
}

// Does the handshake and hangs up; no application data is sent.
bool RunRawTlsClient(WORD port, const CRawTlsConfig& config)
{
    SslCtxPtr ctx = MakeRawContext(config, false);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    bool completed = false;
    if (ctx && fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    {
        SetTimeouts(fd);
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        // In TLS 1.2 the client finishes last: a server that refused it never sent its own
        // Finished, so a completed connect is one the server completed too.
        completed = SSL_connect(ssl) == 1;
        SSL_free(ssl);
    }
    // OpenSSL's error queue belongs to the thread. An entry left from an expected failure could be
    // mistaken for the error of a later TLS call on the test's thread.
    ERR_clear_error();
    if (fd >= 0)
        ::close(fd);
    return completed;
}

CPeerProcess::~CPeerProcess()
{
    // SIGKILL cannot be caught or ignored, so the Wait that follows comes to an end, and it reaps
    // the child so that no zombie stays. After an earlier Wait, m_pid is -1 and nothing is
    // signalled.
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
    if (m_out >= 0)
        ::close(m_out);
}

bool CPeerProcess::Start(const std::string& stateDir, const std::vector<std::string>& args)
{
    int pipeFds[2] = {-1, -1};
    // Both ends close themselves at exec. The copy that dup2 makes on standard output does not
    // inherit the flag, so it alone stays open in the child.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const std::string program = qltest::OutDir() + "/qltls_peer";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants a null-terminated array of pointers. They point into the strings of argv, which
    // therefore must not change once this is filled.
    std::vector<char*> raw;
    for (std::string& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    // A program that cannot be executed still makes Start return true: the child exits with 127,
    // ReadLine meets the end of the pipe, and Wait returns 127. The parent closes its copy of the
    // write end, since ReadLine would otherwise never see that end.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::setenv("QLMOD_STATE_DIR", stateDir.c_str(), 1);
        ::execv(program.c_str(), raw.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0)
    {
        ::close(pipeFds[0]);
        return false;
    }
    m_pid = pid;
    m_out = pipeFds[0];
    return true;
}

// One read may bring several lines or part of one, so whatever follows the newline stays in
// m_buffer: after "port 4711\nauth" arrives, the call returns "port 4711" and the next one goes on
// from "auth". Text without a final newline is never returned.
bool CPeerProcess::ReadLine(std::string* line, DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos)
        {
            *line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return true;
        }
        // Worked out anew each round, so ms limits the whole call and not each read. A line
        // already in the buffer is returned even when no time is left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (m_out < 0 || left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        char chunk[512];
        const ssize_t got = ::read(m_out, chunk, sizeof chunk);
        // 0 is the end of the output, reached when the child has closed it or exited; a negative
        // value is an error.
        if (got <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

// Blocks until the child ends, without a time limit. A child killed by a signal is reported as
// shells do it, as 128 plus the signal: SIGKILL, 9, gives 137.
int CPeerProcess::Wait()
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, 0);
    // Cleared at once because the system may give a reaped process number to another process,
    // which the destructor must not kill.
    m_pid = -1;
    if (done < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace tlstest
