#include "tests/ql/exchange_test_support.h"

#include "core/kvc_access.h"
#include "platform/zblib/string_object.h"
#include "tests/ql/packet_receive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace exchangetest
{
namespace
{
using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(WORD port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

SmartPtr<zbLib::IMemory> Memory(const Bytes& bytes)
{
    SmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()),
                        memory.GetAddressOf());
    return memory;
}

SmartPtr<zbLib::IMemory> Memory(const std::string& text)
{
    return Memory(ToBytes(text));
}

WORD FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    WORD port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::unique_ptr<CQLObjectBase> MakeNode(QWORD mac, WORD port, const std::vector<std::string>& addresses)
{
    auto node = std::make_unique<CQLObjectBase>();
    node->SetMACAddress(mac);
    node->SetPort(port);
    if (addresses.empty())
        node->AddAddress("127.0.0.1");
    for (const std::string& address : addresses)
        node->AddAddress(address);
    return node;
}

SmartPtr<CScriptedSink> CScriptedSink::Create(Answer answer)
{
    auto sink = std::make_unique<CScriptedSink>();
    sink->m_answer = std::move(answer);
    SmartPtr<CScriptedSink> held(sink.release());
    return held;
}

SmartPtr<CEchoSink> CEchoSink::Create()
{
    auto sink = std::make_unique<CEchoSink>();
    SmartPtr<CEchoSink> held(sink.release());
    return held;
}

HRESULT CEchoSink::OnData(INetworkAddress*, zbLib::IMemory* pInput, zbLib::IMemory** ppOutput)
{
    return BRX_SUCCEEDED(zbLib::CreateMemory(pInput->GetData(), pInput->GetSize(), ppOutput)) ? S_OK : E_FAIL;
}

HRESULT CScriptedSink::OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC*)
{
    std::lock_guard guard(m_lock);
    ++m_authentications;
    m_lastPeer = pNetworkAddress;
    m_changed.notify_all();
    return S_OK;
}

HRESULT CScriptedSink::OnError(zbLib::KVC* pErrorData)
{
    CError error;
    INT result = 0;
    if (pErrorData != nullptr)
        pErrorData->GetInt(qlmod::eErrorData_Result, &result);
    error.result = result;
    rv::KvcGetDword(pErrorData, qlmod::eErrorData_SocketError, &error.socketError);
    SmartPtr<zbLib::IString> description;
    if (pErrorData != nullptr &&
        pErrorData->GetObjectAs(qlmod::eErrorData_Description, zbLib::IString::IID,
                                description.GetVoidAddressOf()) &&
        description)
        zbLib::StringToWide(description.Get(), error.description);
    SmartPtr<INetworkAddress> address;
    SmartPtr<IIPAddress> ip;
    SmartPtr<zbLib::IString> text;
    std::wstring wide;
    if (pErrorData != nullptr &&
        pErrorData->GetObjectAs(qlmod::eErrorData_NetworkAddress, INetworkAddress::IID,
                                address.GetVoidAddressOf()) &&
        address && BRX_SUCCEEDED(address->GetIP(0, ip.GetAddressOf())) && ip &&
        (ip->GetString(text.GetAddressOf()) & 0x80000000u) == 0 && zbLib::StringToWide(text.Get(), wide))
        error.peer.assign(wide.begin(), wide.end());
    std::lock_guard guard(m_lock);
    m_errors.push_back(error);
    m_changed.notify_all();
    return S_OK;
}

HRESULT CScriptedSink::OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                              zbLib::IMemory** ppOutput)
{
    const Bytes input = tlstest::ToBytes(pInput);
    Answer answer;
    {
        std::lock_guard guard(m_lock);
        m_requests.push_back(input);
        answer = m_answer;
        m_changed.notify_all();
    }
    if (!answer)
        return S_OK;
    Bytes output;
    bool giveOutput = false;
    const HRESULT hr = answer(pNetworkAddress, input, &output, &giveOutput);
    if (giveOutput && ppOutput != nullptr)
        *ppOutput = Memory(output).Detach();
    return hr;
}

void CScriptedSink::SetAnswer(Answer answer)
{
    std::lock_guard guard(m_lock);
    m_answer = std::move(answer);
}

std::vector<Bytes> CScriptedSink::Requests()
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::vector<CScriptedSink::CError> CScriptedSink::Errors()
{
    std::lock_guard guard(m_lock);
    return m_errors;
}

size_t CScriptedSink::Authentications()
{
    std::lock_guard guard(m_lock);
    return m_authentications;
}

SmartPtr<INetworkAddress> CScriptedSink::LastPeer()
{
    std::lock_guard guard(m_lock);
    return m_lastPeer;
}

bool CScriptedSink::WaitFor(const std::function<bool()>& done, DWORD ms)
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(ms), done);
}

bool CScriptedSink::WaitForRequests(size_t n, DWORD ms)
{
    return WaitFor([&] { return m_requests.size() >= n; }, ms);
}

bool CScriptedSink::WaitForErrors(size_t n, DWORD ms)
{
    return WaitFor([&] { return m_errors.size() >= n; }, ms);
}

bool CScriptedSink::WaitForAuthentications(size_t n, DWORD ms)
{
    return WaitFor([&] { return m_authentications >= n; }, ms);
}

CScriptedSink::Answer Echo(const std::string& prefix)
{
    return [prefix](INetworkAddress*, const Bytes& input, Bytes* output, bool* giveOutput)
    {
        *output = ToBytes(prefix);
        output->insert(output->end(), input.begin(), input.end());
        *giveOutput = true;
        return S_OK;
    };
}

CLoopbackManager::CLoopbackManager(int poolThreads)
{
    if (!tlstest::LoadMachineCredential(&m_credential) ||
        !tlstest::TrustMachine(kSelfMac, m_credential.machineID, m_credential.certHash))
        return;
    m_manager.Attach(CConnectionManager::Instance());
    if (!m_manager)
        return;
    m_manager->SetThreadPoolSize(poolThreads);
    m_ok = SUCCEEDED(m_manager->Initialize());
}

CLoopbackManager::~CLoopbackManager()
{
    Stop();
}

void CLoopbackManager::Stop()
{
    if (!m_manager)
        return;
    m_manager->Cleanup();
    m_manager->SetThreadPoolSize(0);
    m_manager.SmartPtrRelease();
}

Bytes WirePacket(WORD messageType, WORD txn, DWORD result, const Bytes& payload, WORD hashType)
{
    rv::ql::CQLPacket packet;
    zbLib::CByteBuffer out;
    SmartPtr<zbLib::IMemory> input = Memory(payload);
    if (FAILED(packet.Marshal(messageType, txn, result, input.Get(), out, hashType)))
        return {};
    Bytes wire(out.Data(), out.Data() + out.Size());
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

CRawPeer::CRawPeer(QWORD mac) : m_mac(mac), m_identity(tlstest::MakeTestIdentity()) {}

CRawPeer::~CRawPeer()
{
    Close();
    SSL_CTX_free(m_ctx);
}

bool CRawPeer::Connect(WORD port, bool trust)
{
    if (!m_identity.cert || (trust && !tlstest::TrustMachine(m_mac, m_identity.machineID, m_identity.sha1)))
        return false;
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr)
        return false;
    SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(m_ctx, 1);
    SSL_CTX_use_certificate(m_ctx, m_identity.cert.get());
    SSL_CTX_use_PrivateKey(m_ctx, tlstest::TestKey());
    // The component's certificate is not this peer's business here.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval timeout{0, 50000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        const int ret = SSL_connect(m_ssl);
        if (ret == 1)
            return true;
        if (SSL_get_error(m_ssl, ret) != SSL_ERROR_WANT_READ || Clock::now() > deadline)
        {
            ERR_clear_error();
            return false;
        }
    }
}

bool CRawPeer::Write(const Bytes& bytes, size_t recordSize)
{
    for (size_t offset = 0; offset < bytes.size(); offset += recordSize)
    {
        const size_t n = std::min(recordSize, bytes.size() - offset);
        if (SSL_write(m_ssl, bytes.data() + offset, static_cast<int>(n)) != static_cast<int>(n))
        {
            ERR_clear_error();
            return false;
        }
        // Single bytes go one record, and one segment, at a time.
        if (recordSize == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

bool CRawPeer::ReadSome(Bytes* into, DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    BYTE buffer[16384];
    while (Clock::now() < deadline)
    {
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        if (got > 0)
        {
            into->insert(into->end(), buffer, buffer + got);
            return true;
        }
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ)
            return false;
    }
    return false;
}

bool CRawPeer::ReadPacket(rv::ql::CQLPacket* packet, Bytes* payload, DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        packet->Reset();
        const qltest::CReceiveResult r = qltest::ReceivePacket(*packet, m_pending);
        if (r.Refused())
            return false;
        if (r.Complete())
        {
            payload->assign(m_pending.begin() + static_cast<long>(r.length - packet->GetPayloadLength()),
                            m_pending.begin() + static_cast<long>(r.length));
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(r.length));
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !ReadSome(&m_pending, static_cast<DWORD>(left)))
            return false;
    }
}

bool CRawPeer::SeesEnd(DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    BYTE buffer[512];
    while (Clock::now() < deadline)
    {
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        if (got > 0)
            continue;
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ)
            return true;
    }
    return false;
}

void CRawPeer::Close()
{
    if (m_ssl != nullptr)
    {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}
} // namespace exchangetest
