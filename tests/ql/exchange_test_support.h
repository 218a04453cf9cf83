// What the message-exchange tests share: a connection manager running on this process
// (network-event thread, pools) whose machine trusts itself, so that servers and clients of
// one process connect over loopback; node objects; a host sink whose answer each test
// chooses; and a plain TLS peer, trusted by the machine, that writes and reads raw packets
// in whatever pieces a test wants.
#pragma once

#include "core/object_impl.h"
#include "ql/connection_manager.h"
#include "ql/ql_object_base.h"
#include "ql/ql_packet.h"
#include "tests/ql/tls_test_support.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace exchangetest
{
using rv::SmartPtr;
using rv::ql::CConnectionManager;
using rv::ql::CQLObjectBase;
using tlstest::Bytes;

Bytes ToBytes(const std::string& text);
SmartPtr<zbLib::IMemory> Memory(const Bytes& bytes);
SmartPtr<zbLib::IMemory> Memory(const std::string& text);

// A loopback port nobody listens on at the moment.
WORD FreeLoopbackPort();

// A node: its MAC, port and addresses (127.0.0.1 when none are given).
std::unique_ptr<CQLObjectBase> MakeNode(QWORD mac, WORD port, const std::vector<std::string>& addresses = {});

// A host sink. OnData runs the test's answer (none: no output, S_OK); every call is kept.
class CScriptedSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    using Answer =
        std::function<HRESULT(INetworkAddress* address, const Bytes& input, Bytes* output, bool* giveOutput)>;
    struct CError
    {
        HRESULT result = S_OK;
        DWORD socketError = 0;
        // The description's text, and the peer's first address.
        std::wstring description;
        std::string peer;
    };

    static SmartPtr<CScriptedSink> Create(Answer answer = nullptr);

    HRESULT OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData) override;
    HRESULT OnError(zbLib::KVC* pErrorData) override;
    HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                   zbLib::IMemory** ppOutput) override;

    void SetAnswer(Answer answer);
    std::vector<Bytes> Requests();
    std::vector<CError> Errors();
    size_t Authentications();
    // The address of the last peer that authenticated (NULL before).
    SmartPtr<INetworkAddress> LastPeer();
    // Waits until the sink heard n requests, n errors or n authentications.
    bool WaitForRequests(size_t n, DWORD ms = 10000);
    bool WaitForErrors(size_t n, DWORD ms = 10000);
    bool WaitForAuthentications(size_t n, DWORD ms = 10000);

private:
    bool WaitFor(const std::function<bool()>& done, DWORD ms);

    std::mutex m_lock;
    std::condition_variable m_changed;
    Answer m_answer;
    std::vector<Bytes> m_requests;
    std::vector<CError> m_errors;
    size_t m_authentications = 0;
    SmartPtr<INetworkAddress> m_lastPeer;
};

// An answer that sends back prefix + input.
CScriptedSink::Answer Echo(const std::string& prefix = "");

// A host sink that answers a request with its own bytes and keeps nothing, for loads whose
// memory is measured.
class CEchoSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    static SmartPtr<CEchoSink> Create();

    HRESULT OnAuthenticationComplete(INetworkAddress*, zbLib::KVC*) override { return S_OK; }
    HRESULT OnError(zbLib::KVC*) override { return S_OK; }
    HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                   zbLib::IMemory** ppOutput) override;
};

// The manager of this process, initialised on the machine credential of the current state
// directory, with the machine in its own trust list.
class CLoopbackManager
{
public:
    static constexpr QWORD kSelfMac = 0x02000000AA01ull;

    // poolThreads 0: the default pool size.
    explicit CLoopbackManager(int poolThreads = 0);
    ~CLoopbackManager();
    CLoopbackManager(const CLoopbackManager&) = delete;
    CLoopbackManager& operator=(const CLoopbackManager&) = delete;

    bool Ok() const { return m_ok; }
    CConnectionManager* operator->() const { return m_manager.Get(); }
    CConnectionManager* Get() const { return m_manager.Get(); }
    const tlstest::CMachineCredential& Credential() const { return m_credential; }

    // Cleans the manager up (again) and lets go of it.
    void Stop();

private:
    SmartPtr<CConnectionManager> m_manager;
    tlstest::CMachineCredential m_credential;
    bool m_ok = false;
};

// A wire packet (header, digest and payload) as CQLPacket writes it.
Bytes WirePacket(WORD messageType, WORD txn, DWORD result, const Bytes& payload, WORD hashType = 2);

// A plain TLS client with a certificate of its own (the machine trusts it under mac), for
// what the component's own contexts never do: pieces of any size, records of one byte,
// packets back to back, damaged packets, and a close right after a write.
class CRawPeer
{
public:
    explicit CRawPeer(QWORD mac = 0x02000000BB01ull);
    ~CRawPeer();
    CRawPeer(const CRawPeer&) = delete;
    CRawPeer& operator=(const CRawPeer&) = delete;

    // Trusts this peer in the current state directory (unless trust is false), connects to
    // 127.0.0.1:port and runs the client handshake.
    bool Connect(WORD port, bool trust = true);
    // Writes the bytes in TLS records of at most recordSize bytes each.
    bool Write(const Bytes& bytes, size_t recordSize = 16384);
    // Reads one whole packet (checked through the packet's read phases) within ms.
    bool ReadPacket(rv::ql::CQLPacket* packet, Bytes* payload, DWORD ms = 10000);
    // True when the component ended the connection within ms.
    bool SeesEnd(DWORD ms = 10000);
    // Closes the TLS session (close notification) and the socket.
    void Close();

private:
    bool ReadSome(Bytes* into, DWORD ms);

    QWORD m_mac;
    tlstest::CTestIdentity m_identity;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    Bytes m_pending;
};
} // namespace exchangetest
