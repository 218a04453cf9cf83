// The message exchange of a connection context: the send queue and the write pass, the
// receive queue and the read pass, the dispatch of complete messages, the synchronous calls
// and their waiters, and the I/O pass that drives handshake, reading and writing.
#include "ql/connection_context.h"

#include "config/default_configuration.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/text_convert.h"
#include "ql/connection_manager.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rv::ql
{
namespace
{
constexpr HRESULT kHrNotConnected = HRESULT_FROM_WIN32(WSAENOTCONN);
constexpr HRESULT kHrShutdownInProgress = MakeHresult(0x8007045B);
constexpr HRESULT kHrTimeout = MakeHresult(0x800705B4);
constexpr HRESULT kHrNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kHrTypeMismatch = MakeHresult(0x80028CA0);
constexpr HRESULT kHrBadTransaction = MakeHresult(0x80070585);
constexpr HRESULT kHrInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// What one TLS read may give: one record's plaintext.
constexpr DWORD kTlsReadSize = SSL3_RT_MAX_PLAIN_LENGTH;
// Reset entries and messages kept for reuse.
constexpr size_t kFreeCacheSize = 10;
// Read rounds of one I/O pass while TLS holds bytes already.
constexpr int kMessagesPerPass = 4;
// A packet's header and digest go out in one write with the payload's first bytes, up to this
// size in all, so in one TLS record and one segment rather than a record of their own.
constexpr DWORD kCombinedWriteSize = SSL3_RT_MAX_PLAIN_LENGTH;

const wchar_t* BoolText(bool value)
{
    return value ? L"TRUE" : L"FALSE";
}

// A system-call error of the TLS layer that only means "not now".
bool IsRetryable(int error, INT lastSocketError)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || lastSocketError == 4 ||
           lastSocketError == 11 || lastSocketError == static_cast<INT>(WSAEWOULDBLOCK);
}

// The read phase a failure belongs to, as the trace names it.
const wchar_t* RefusalText(CRecvMessage::EPhase phase)
{
    switch (phase)
    {
    case CRecvMessage::EPhase::FixedHeader:
        return L"Validation of the fixed header data failed. Closing socket: %08X";
    case CRecvMessage::EPhase::VariableHeader:
        return L"Validation of the variable header data failed. Closing socket: %08X";
    case CRecvMessage::EPhase::HeaderHash:
        return L"Validation of the header hash data failed. Closing socket: %08X";
    default:
        return L"Validation of the data failed. Closing socket: %08X";
    }
}
} // namespace

struct CConnectionContext::CSyncWaiter
{
    zbLib::CEvent event;
    // Set by the dispatch once the response came; owned by the waiter from then on.
    std::unique_ptr<CRecvMessage> response;
};

void CConnectionContext::HandleIO(DWORD eventState)
{
    bool buffered = false;
    {
        zbLib::CScopedLock io(m_ioLock);
        // Before the write pass looks at the queue: a packet queued from here on asks for a
        // pass of its own.
        m_sendPassQueued.store(false, std::memory_order_release);
        for (int round = 1;; ++round)
        {
            if (IsCleanedUp())
            {
                TraceInfo(L"Object already cleaned up.");
                return;
            }
            if (eventState == eState_SocketConnectionEstablished ||
                eventState == eState_SocketConnectionReadable ||
                eventState == eState_SocketConnectionWriteable)
                SetState(static_cast<EState>(eventState));
            if (IsCleanedUp())
            {
                TraceInfo(L"Object already cleaned up.");
                return;
            }
            // A pass asked for before an outgoing connect completed has nothing to do yet.
            if (!IsServerSide() && !IsState(eState_SocketConnectionEstablished))
            {
                TraceInfo(L"Connect not completed yet");
            }
            else
            {
                buffered = false;
                const HRESULT hr = PerformSSLHandshake();
                if (hr == 1)
                    // The step took every whole record there was: only the socket can bring
                    // more, and the event thread asks for the pass that takes them.
                    TraceInfo(L"SSL Handshake waiting on IO");
                else if (SUCCEEDED(hr))
                {
                    if ((IsState(eState_SocketConnectionReadable) ||
                         (IsState(eState_SocketConnectionWriteable) && IsReadWait(2))) &&
                        !PauseReading())
                        HandleSSLRead();
                    if (IsState(eState_SocketConnectionWriteable) ||
                        (IsState(eState_SocketConnectionReadable) && IsWriteWait(1)))
                        HandleSSLWrite();
                    buffered = HoldsWholeRecords();
                }
            }
            ERR_clear_error();
            // Messages that TLS holds already are read here, a few per pass, as the pass that
            // would be queued for them would: no other pass waits behind this one meanwhile
            // but for a moment.
            if (!buffered || round >= kMessagesPerPass)
                break;
            eventState = eState_SocketConnectionReadable;
        }
    }
    SmartPtr<CConnectionManager> manager;
    if (SUCCEEDED(GetConnectionManager(manager.GetAddressOf())))
        manager->HandleIOPassEnd(this, buffered);
}

bool CConnectionContext::HoldsWholeRecords()
{
    // Bytes that TLS read ahead never make the socket readable again, so another pass must
    // take them; but part of a record is all a read can have left when it wanted to read, and
    // a pass for it could only find that again, and again. While reading waits for the sinks,
    // the pass that resumes it reads them.
    return m_pSSL && m_pSSL->WrapperIsValid() && !IsState(eState_SocketConnectionClosing) && !IsReadWait(1) &&
           !IsReadPaused() && SSL_has_pending(m_pSSL->WrapperGetHandle()) == 1;
}

bool CConnectionContext::HasWaiters()
{
    zbLib::CSharedLock guard(m_waiterLock);
    return !m_waiters.empty();
}

bool CConnectionContext::SinksAreBehind()
{
    // A response is never held back: a synchronous call (a sink's own, perhaps) waits for it.
    return (m_sinkQueuedRequests.load(std::memory_order_acquire) >= kMostQueuedRequests ||
            m_sinkQueuedBytes.load(std::memory_order_acquire) >= kMostQueuedBytes) &&
           !HasWaiters();
}

bool CConnectionContext::SinksCaughtUp()
{
    return (m_sinkQueuedRequests.load(std::memory_order_acquire) <= kMostQueuedRequests / 2 &&
            m_sinkQueuedBytes.load(std::memory_order_acquire) <= kMostQueuedBytes / 2) ||
           HasWaiters();
}

bool CConnectionContext::PauseReading()
{
    if (!SinksAreBehind())
    {
        m_readPaused.store(false, std::memory_order_release);
        return false;
    }
    m_readPaused.store(true, std::memory_order_release);
    // The sinks may have caught up since: whoever clears the flag first reads (here) or asks
    // for the pass that reads (OnSinkRequestDone).
    if (SinksCaughtUp() && m_readPaused.exchange(false, std::memory_order_acq_rel))
        return false;
    TraceInfo(L"The sinks are behind (%lu requests, %I64u bytes): reading paused",
              m_sinkQueuedRequests.load(std::memory_order_acquire),
              m_sinkQueuedBytes.load(std::memory_order_acquire));
    return true;
}

void CConnectionContext::OnSinkRequestQueued(DWORD bytes)
{
    m_sinkQueuedRequests.fetch_add(1, std::memory_order_acq_rel);
    m_sinkQueuedBytes.fetch_add(bytes, std::memory_order_acq_rel);
}

void CConnectionContext::OnSinkRequestDone(DWORD bytes)
{
    m_sinkQueuedRequests.fetch_sub(1, std::memory_order_acq_rel);
    m_sinkQueuedBytes.fetch_sub(bytes, std::memory_order_acq_rel);
    if (!IsReadPaused() || !SinksCaughtUp() || !m_readPaused.exchange(false, std::memory_order_acq_rel))
        return;
    TraceInfo(L"The sinks caught up: reading resumed");
    SmartPtr<CConnectionManager> manager;
    if (!IsCleanedUp() && SUCCEEDED(GetConnectionManager(manager.GetAddressOf())))
        manager->HandleSocketIO(this, eState_SocketConnectionReadable);
}

void CConnectionContext::HandleSSLWrite()
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    if (!m_pSSL || !m_pSSL->WrapperIsValid())
    {
        TraceError(L"Failed to get a pointer to the SSL object");
        return;
    }
    SSL* ssl = m_pSSL->WrapperGetHandle();
    for (;;)
    {
        CSendEntry* entry = GetFrontSendMessage();
        if (entry == nullptr)
            return;
        const uint64_t total = uint64_t{entry->HeaderSize()} + entry->PayloadSize();
        const uint64_t sent = uint64_t{entry->m_headerSent} + entry->m_payloadSent;
        if (sent >= total)
        {
            ReleaseMessage(entry);
            SetState(eState_MessageSent);
            continue;
        }
        ClearWriteWait(1);
        ClearWriteWait(2);
        const bool header = entry->m_headerSent == 0;
        const BYTE* data = nullptr;
        DWORD size = 0;
        const bool combined =
            header && entry->PayloadSize() > 0 && (entry->m_pCombined || CombineMessage(entry));
        if (combined)
        {
            data = entry->m_pCombined->GetData();
            size = entry->m_pCombined->GetSize();
        }
        else if (header)
        {
            data = entry->m_pHeader->GetData();
            size = entry->HeaderSize();
        }
        else
        {
            if (entry->m_payloadSent >= entry->PayloadSize())
            {
                TraceError(L"Invalid Data Size. Exiting the write loop.");
                ReleaseMessage(entry);
                return;
            }
            data = entry->m_pPayload->GetData() + entry->m_payloadSent;
            size = entry->PayloadSize() - entry->m_payloadSent;
        }
        // The write takes all bytes or none; a retry passes the same bytes again.
        errno = 0;
        const int ret = SSL_write(ssl, data, static_cast<int>(size));
        const int sysError = errno;
        const int error = SSL_get_error(ssl, ret);
        switch (error)
        {
        case SSL_ERROR_NONE:
            TraceInfo(L"SSL Write - Bytes written: %d", ret);
            if (combined)
            {
                entry->m_headerSent = entry->HeaderSize();
                entry->m_payloadSent = entry->m_pCombined->GetSize() - entry->HeaderSize();
                entry->m_pCombined.SmartPtrRelease();
            }
            else if (header)
                entry->m_headerSent += static_cast<DWORD>(ret);
            else
                entry->m_payloadSent += static_cast<DWORD>(ret);
            continue;
        case SSL_ERROR_SSL:
            TraceError(L"SSL Write Failure: SSL Error, Closing socket: %s", SSL_state_string_long(ssl));
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            return;
        case SSL_ERROR_WANT_READ:
            TraceInfo(L"SSL write not completed: WANT_READ. nRet=%d ", ret);
            ClearState(eState_SocketConnectionReadable);
            SetWriteWait(1);
            return;
        case SSL_ERROR_WANT_WRITE:
            TraceInfo(L"SSL write not completed: WANT_WRITE. nRet=%d ", ret);
            ClearState(eState_SocketConnectionWriteable);
            SetWriteWait(2);
            return;
        case SSL_ERROR_SYSCALL:
        {
            const INT last = GetLastSocketError();
            const bool retry = IsRetryable(sysError, last);
            TraceError(L"SYSCALL error, err=%d, last=%d, errno=%d, wsaerr=%d, retry=%ls", error, last,
                       sysError, sysError != 0 ? win::WsaErrorFromErrno(sysError) : 0, BoolText(retry));
            if (retry)
            {
                ClearState(eState_SocketConnectionWriteable);
                SetWriteWait(2);
                return;
            }
            [[fallthrough]];
        }
        case SSL_ERROR_ZERO_RETURN:
            TraceError(L"SSL Write Failure: SSL Syscall/ 0 return, Closing socket: %lX", ERR_get_error());
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAENOTCONN));
            return;
        default:
            // No other class can come from a write without callbacks that defer it; trying
            // again at once could only spin.
            TraceError(L"Unknown SSL err code: %d", error);
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            return;
        }
    }
}

bool CConnectionContext::CombineMessage(CSendEntry* pEntry)
{
    const DWORD headerSize = pEntry->HeaderSize();
    if (headerSize >= kCombinedWriteSize)
        return false;
    const DWORD payloadSize = std::min(pEntry->PayloadSize(), kCombinedWriteSize - headerSize);
    SmartPtr<zbLib::IMemory> combined;
    if (BRX_FAILED(zbLib::CreateMemory(headerSize + payloadSize, combined.GetAddressOf())) || !combined ||
        combined->GetData() == nullptr)
        // Written in two pieces then, as without the copy.
        return false;
    std::memcpy(combined->GetData(), pEntry->m_pHeader->GetData(), headerSize);
    std::memcpy(combined->GetData() + headerSize, pEntry->m_pPayload->GetData(), payloadSize);
    pEntry->m_pCombined = combined;
    return true;
}

void CConnectionContext::HandleSSLRead()
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    if (!m_pSSL || !m_pSSL->WrapperIsValid())
    {
        TraceError(L"Failed to get a pointer to the SSL object");
        return;
    }
    SSL* ssl = m_pSSL->WrapperGetHandle();
    if (m_readBufferSize != kTlsReadSize)
    {
        TraceInfo(L"SSL read buffer size Lib's: %d bytes, Internal: %d bytes", kTlsReadSize,
                  m_readBufferSize);
        if (!m_pMemoryReadBuffer || !m_pMemoryReadBuffer->SetSize(kTlsReadSize))
        {
            TraceError(L"Failed to allocate memory for the read buffer");
            return;
        }
        m_readBufferSize = kTlsReadSize;
    }
    for (;;)
    {
        CRecvMessage* message = GetCurrentRecvMessage();
        if (message == nullptr)
            message = CreateRecvMessage();
        if (message == nullptr)
        {
            TraceError(L"pRecvMessage == NULL");
            return;
        }
        if (message->IsRefused())
            ResetRecvMessage(message);
        const DWORD n = message->NextReadSize(m_readBufferSize);
        TraceInfo(L"Attempting to read %d bytes", n);
        ClearReadWait(1);
        ClearReadWait(2);
        errno = 0;
        const int ret = SSL_read(ssl, m_pMemoryReadBuffer->GetData(), static_cast<int>(n));
        const int sysError = errno;
        const int error = SSL_get_error(ssl, ret);
        switch (error)
        {
        case SSL_ERROR_NONE:
        {
            TraceInfo(L"Read %d bytes", ret);
            const CRecvMessage::EPhase phase = message->GetPhase();
            const HRESULT hr = message->Append(m_pMemoryReadBuffer->GetData(), static_cast<DWORD>(ret));
            if (FAILED(hr))
            {
                TraceError(RefusalText(message->GetPhase()), hr);
                SetSocketError(static_cast<INT>(WSAECONNABORTED));
                ResetRecvMessage(message);
                return;
            }
            if (message->IsComplete())
            {
                if (phase == CRecvMessage::EPhase::Payload)
                    TraceInfo(L"Validation of the data succeeded. Full packet read successfully");
                MoveRecvMessageToProcessedQueue(message);
                // One message per read: the next one is read by the pass's next round, or the
                // next pass.
                SetState(eState_MessageRecvd);
                return;
            }
            if (message->GetPhase() == CRecvMessage::EPhase::Payload)
                TraceInfo(L"Message not  yet complete (%I64d of %d bytes)", message->GetReceived(),
                          message->GetTotalLength());
            continue;
        }
        case SSL_ERROR_SSL:
            TraceError(L"SSL Read Failure: SSL Error, Closing socket: %s", SSL_state_string_long(ssl));
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            return;
        case SSL_ERROR_WANT_READ:
            TraceInfo(L"SSL Read not completed: WANT_READ. nRet=%d ", ret);
            ClearState(eState_SocketConnectionReadable);
            SetReadWait(1);
            return;
        case SSL_ERROR_WANT_WRITE:
            TraceInfo(L"SSL Read not completed: WANT_WRITE. nRet=%d ", ret);
            ClearState(eState_SocketConnectionWriteable);
            SetReadWait(2);
            return;
        case SSL_ERROR_SYSCALL:
        {
            const INT last = GetLastSocketError();
            const bool retry = IsRetryable(sysError, last);
            TraceError(L"SYSCALL error, err=%d, last=%d, errno=%d, wsaerr=%d, retry=%ls", error, last,
                       sysError, sysError != 0 ? win::WsaErrorFromErrno(sysError) : 0, BoolText(retry));
            if (retry)
            {
                ClearState(eState_SocketConnectionReadable);
                SetReadWait(1);
            }
            else
                SetSocketError(static_cast<INT>(WSAECONNABORTED));
            ERR_clear_error();
            return;
        }
        case SSL_ERROR_ZERO_RETURN:
            TraceInfo(L"SSL Read Failure: 0 return, Closing socket: %lX", ERR_get_error());
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAENOTCONN));
            return;
        default:
            TraceError(L"Unknown SSL err code: %d", error);
            ERR_clear_error();
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            return;
        }
    }
}

void CConnectionContext::DispatchMessage()
{
    std::unique_ptr<CRecvMessage> message = PopProcessedMessage();
    if (!message)
        return;
    CQLPacket& packet = message->Packet();
    const WORD txn = packet.GetTransactionID();
    if (packet.GetMessageType() == CQLPacket::kMessageTypeRequest)
    {
        TraceInfo(L"Request Message, txn=%d", txn);
        OnDataCB(message.get());
        ReleaseRecvMessage(std::move(message));
        return;
    }
    TraceInfo(L"Response message: txn=%d", txn);
    bool found = false;
    {
        zbLib::CExclusiveLock guard(m_waiterLock);
        auto waiter = m_waiters.find(txn);
        if (waiter != m_waiters.end())
        {
            found = true;
            if (!waiter->second->response)
            {
                TraceInfo(L"Signalling synchronous caller for txn %d", txn);
                waiter->second->response = std::move(message);
                waiter->second->event.Set();
            }
        }
    }
    if (!found)
        TraceError(
            L"txn %d is an async call or callback (its a response and noone is waiting). This just should "
            L"not be! Dropping the message!?",
            txn);
    else if (message)
        // The caller takes the first response; a second one (two sinks answered) must not
        // take its place.
        TraceError(L"txn %d has its response already. Dropping the second one", txn);
    if (message)
        ReleaseRecvMessage(std::move(message));
}

HRESULT CConnectionContext::OnDataCB(CRecvMessage* pMessage)
{
    if (pMessage == nullptr)
    {
        TraceError(L"pMessage == NULL");
        return E_INVALIDARG;
    }
    // A request of zero length has an empty payload object: its sinks hear it too.
    SmartPtr<zbLib::IMemory> payload;
    if (!pMessage->Packet().GetPayload(payload.GetAddressOf()) || !payload)
    {
        TraceError(L"Failed to get the data sent");
        return E_FAIL;
    }
    SmartPtr<CConnectionManager> manager;
    const HRESULT hr = GetConnectionManager(manager.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"No connection manager: 0x%08X", hr);
        return hr;
    }
    return manager->HandleDataCB(this, payload.Get(), GetNetworkAddress().Get(),
                                 pMessage->Packet().GetTransactionID());
}

void CConnectionContext::SendResponse(WORD txn, DWORD result, zbLib::IMemory* pPayload)
{
    zbLib::CByteBuffer header;
    CQLPacket packet;
    if (FAILED(packet.Marshal(CQLPacket::kMessageTypeResponse, txn, result, pPayload, header)))
    {
        TraceError(L"Failed to marshal the data passed, to a QL packet");
        return;
    }
    TraceInfo(L"Queueing response for txn %d", txn);
    SmartPtr<zbLib::IMemory> payload;
    if (pPayload != nullptr && !packet.GetPayload(payload.GetAddressOf()))
        TraceWarning(L"Failed to get the payload data for the QL packet");
    AddToSendQueue(txn, header, payload.Get(), false);
}

HRESULT CConnectionContext::AddToSendQueue(WORD txn, const zbLib::CByteBuffer& header,
                                           zbLib::IMemory* pPayload, bool sync)
{
    const std::wstring ip = IPAddressText(GetIPAddress().Get());
    const DWORD port = GetPort();
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", ip, port, ServerText());
    // A connection that failed never writes again: a caller must not wait for it.
    if (IsCleanedUp() || IsState(eState_SocketConnectionClosing))
    {
        TraceError(L"Already shutdown");
        return kHrNotConnected;
    }
    SmartPtr<CConnectionManager> manager;
    HRESULT hr = GetConnectionManager(manager.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"No connection manager: 0x%08X", hr);
        return hr;
    }
    if (header.Size() == 0 || header.Data() == nullptr || header.Size() > 0xFFFFFFFFu)
    {
        TraceError(L"Invalid data passed");
        return E_INVALIDARG;
    }
    std::unique_ptr<CSendEntry> entry = CreateMessage();
    if (!entry || !entry->m_pHeader)
    {
        TraceError(L"Failed to allocate memory for the message to be sent");
        return E_OUTOFMEMORY;
    }
    if (!zbLib::AssignMemory(entry->m_pHeader.Get(), header.Data(), static_cast<DWORD>(header.Size())))
    {
        TraceError(L"Failed to take ownership of the memory for the message to be sent");
        return E_OUTOFMEMORY;
    }
    entry->m_pPayload = pPayload;

    std::shared_ptr<CSyncWaiter> waiter;
    bool queued = false;
    ZBTRY
    {
        if (sync)
        {
            waiter = std::make_shared<CSyncWaiter>();
            if (!waiter->event.Create(TRUE, FALSE))
            {
                hr = HRESULT_FROM_WIN32(win::GetLastError());
                TraceError(L"CreateEvent() == NULL, 0x%08X", hr);
                return E_OUTOFMEMORY;
            }
            zbLib::CExclusiveLock guard(m_waiterLock);
            m_waiters[txn] = waiter;
        }
        {
            zbLib::CScopedLock guard(m_sendLock);
            // Cleanup empties the queue once; an entry added after it would never go.
            if (!IsCleanedUp())
            {
                m_sendQueue.push_back(std::move(entry));
                queued = true;
            }
        }
    }
    ZBCATCH
    if (!queued)
    {
        if (waiter)
            RemoveWaiter(txn, waiter);
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
        TraceError(L"Already shutdown");
        return kHrNotConnected;
    }
    // A failure recorded since the check above may have woken the waiters before this one was
    // there: its wait ends at once with the connection's error.
    if (waiter && IsState(eState_SocketConnectionClosing))
        waiter->event.Set();
    // On an established connection the pass may run here at once, when no other pass of it
    // runs or waits: the caller holds none of the context's locks. A handshake still going
    // always runs on the pool, as its steps may consult the trust list.
    const bool inlinePass =
        IsState(eState_SSLConnectionEstablished) && !IsState(eState_SocketConnectionClosing);
    if (!m_sendPassQueued.exchange(true, std::memory_order_acq_rel) &&
        FAILED(manager->HandleSocketIO(this, eState_Unknown, inlinePass)))
        m_sendPassQueued.store(false, std::memory_order_release);
    TraceInfo(L"Added txn %d, sync = %ls con = %ls:%u, server=%ls", txn, BoolText(sync), ip, port,
              ServerText());
    return S_OK;
}

HRESULT CConnectionContext::WaitForSyncCall(WORD txn, zbLib::IMemory** ppOutput)
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    std::shared_ptr<CSyncWaiter> waiter;
    {
        zbLib::CSharedLock guard(m_waiterLock);
        auto found = m_waiters.find(txn);
        if (found == m_waiters.end())
        {
            TraceError(L"Waiter could not find txn %d", txn);
            return kHrNotFound;
        }
        waiter = found->second;
    }
    if (!waiter->event.IsCreated())
    {
        TraceError(L"Sync call event NULL for txn %d", txn);
        RemoveWaiter(txn, waiter);
        return E_HANDLE;
    }
    const HANDLE handles[] = {m_shutdown.GetHandle(), waiter->event.GetHandle()};
    const DWORD result =
        zbLib::WaitForAny(handles, 2, CDefaultConfiguration::GetInstance().GetSyncCallTimeout());
    if (result == WAIT_OBJECT_0 + 1)
    {
        TraceInfo(L"Waiter for txn %d woken up", txn);
        std::unique_ptr<CRecvMessage> message;
        {
            zbLib::CExclusiveLock guard(m_waiterLock);
            auto found = m_waiters.find(txn);
            if (found == m_waiters.end() || found->second != waiter)
            {
                TraceError(L"Waiter woken up, could not find txn %d", txn);
                return kHrNotFound;
            }
            message = std::move(waiter->response);
            m_waiters.erase(found);
        }
        HRESULT hr = S_OK;
        if (!message)
        {
            // Woken by the connection's failure: its error, rather than a wait to the end.
            if (IsState(eState_SocketConnectionClosing))
            {
                const INT error = GetLastSocketError();
                hr = HRESULT_FROM_WIN32(static_cast<DWORD>(error != 0 ? error : WSAECONNABORTED));
                TraceError(L"Sync call - the connection failed for txn %d: 0x%08X", txn, hr);
                return hr;
            }
            TraceError(L"pMessage == NULL");
            return E_POINTER;
        }
        CQLPacket& packet = message->Packet();
        const DWORD remote = packet.GetResult();
        if (packet.GetMessageType() != CQLPacket::kMessageTypeResponse)
        {
            TraceError(L"Wrong message type: %d", packet.GetMessageType());
            hr = kHrTypeMismatch;
        }
        else if (packet.GetTransactionID() != txn)
        {
            TraceError(L"Bad trans id. Got %d, waiting for %d", packet.GetTransactionID(), txn);
            hr = kHrBadTransaction;
        }
        else if (BRX_FAILED(remote))
        {
            // Any failure of the object model's type; one without an HRESULT of its own is E_FAIL.
            hr = utils::BrxresultToHresult(remote);
            if (SUCCEEDED(hr))
                hr = E_FAIL;
            TraceError(L"Remote sync call failed: 0x%08X", hr);
        }
        else if (packet.GetPayloadLength() == 0)
        {
            TraceError(L"Invalid data size for txn %d", txn);
            hr = kHrInvalidData;
        }
        else
        {
            SmartPtr<zbLib::IMemory> payload;
            if (ppOutput == nullptr || !packet.GetPayload(payload.GetAddressOf()) || !payload)
            {
                TraceError(L"Failed to unmarshall data from packet for txn %d", txn);
                hr = E_FAIL;
            }
            else
            {
                if (*ppOutput != nullptr)
                    (*ppOutput)->Release();
                *ppOutput = payload.Detach();
            }
        }
        ReleaseRecvMessage(std::move(message));
        return hr;
    }
    HRESULT hr = E_FAIL;
    if (result == WAIT_OBJECT_0)
    {
        TraceError(L"Sync call - Shutdown event");
        hr = kHrShutdownInProgress;
    }
    else if (result == WAIT_TIMEOUT)
    {
        TraceError(L"Sync call - Wait timed out");
        hr = kHrTimeout;
    }
    else
        TraceError(L"Sync call - Wait failed");
    // The waiter goes with the wait, also on shut-down: Cleanup may have emptied the map
    // before this waiter entered it.
    RemoveWaiter(txn, waiter);
    return hr;
}

void CConnectionContext::WakeWaiters()
{
    zbLib::CExclusiveLock guard(m_waiterLock);
    // Each waiting thread finds no response and ends with the connection's error; it removes
    // its waiter itself.
    for (auto& [txn, waiter] : m_waiters)
        if (!waiter->response)
            waiter->event.Set();
}

void CConnectionContext::RemoveWaiter(WORD txn, const std::shared_ptr<CSyncWaiter>& waiter)
{
    std::unique_ptr<CRecvMessage> response;
    {
        zbLib::CExclusiveLock guard(m_waiterLock);
        auto found = m_waiters.find(txn);
        if (found != m_waiters.end() && found->second == waiter)
            m_waiters.erase(found);
        response = std::move(waiter->response);
    }
    if (response)
        ReleaseRecvMessage(std::move(response));
}

bool CConnectionContext::WantsWriteReadiness()
{
    return m_handshakeWantsWrite.load(std::memory_order_acquire) || IsReadWait(2) ||
           (IsWriteWait(2) && HasMessagesToSend());
}

std::unique_ptr<CSendEntry> CConnectionContext::CreateMessage()
{
    std::unique_ptr<CSendEntry> entry;
    ZBTRY
    {
        {
            zbLib::CScopedLock guard(m_sendLock);
            if (!m_freeSendEntries.empty())
            {
                entry = std::move(m_freeSendEntries.front());
                m_freeSendEntries.pop_front();
            }
        }
        if (!entry)
            entry = std::make_unique<CSendEntry>();
        if (!entry->m_pHeader && BRX_FAILED(zbLib::CreateMemory(DWORD{0}, entry->m_pHeader.GetAddressOf())))
            entry->m_pHeader.SmartPtrRelease();
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        TraceError(L"Failed to create a new message for sending data");
        return nullptr;
    }
    return entry;
}

void CConnectionContext::ReleaseMessage(CSendEntry* pEntry)
{
    if (pEntry == nullptr)
        return;
    zbLib::CScopedLock guard(m_sendLock);
    pEntry->Reset();
    if (m_sendQueue.empty())
    {
        TraceError(L"Send Message Queue is empty");
        return;
    }
    std::unique_ptr<CSendEntry> released;
    if (m_sendQueue.front().get() == pEntry)
    {
        released = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
    }
    else
    {
        for (auto it = m_sendQueue.begin(); it != m_sendQueue.end(); ++it)
        {
            if (it->get() != pEntry)
                continue;
            TraceError(L"Released send message is not at front of queue. Messages are out of order");
            released = std::move(*it);
            m_sendQueue.erase(it);
            break;
        }
        if (!released)
        {
            TraceError(L"Failed to find released send message in Send Queue. Deleting it ");
            return;
        }
    }
    if (m_freeSendEntries.size() < kFreeCacheSize)
    {
        ZBTRY
        {
            m_freeSendEntries.push_back(std::move(released));
        }
        ZBCATCH
        if (ZBCAUGHT())
            TraceError(L"Exception occurred while releasing message. Deleting it");
    }
    else
        TraceInfo(L"Deleting message to reduce free send queue cache size");
    TraceInfo(L"Released messages, %Iu pending, %Iu free", m_sendQueue.size(), m_freeSendEntries.size());
}

CSendEntry* CConnectionContext::GetFrontSendMessage()
{
    zbLib::CScopedLock guard(m_sendLock);
    return m_sendQueue.empty() ? nullptr : m_sendQueue.front().get();
}

bool CConnectionContext::HasMessagesToSend()
{
    zbLib::CScopedLock guard(m_sendLock);
    return !m_sendQueue.empty();
}

CRecvMessage* CConnectionContext::CreateRecvMessage()
{
    zbLib::CScopedLock guard(m_recvLock);
    ZBTRY
    {
        if (m_recvQueue.empty())
        {
            std::unique_ptr<CRecvMessage> message;
            // The one released last: its buffer is the one most likely warm and large enough.
            if (!m_freeRecvMessages.empty())
            {
                message = std::move(m_freeRecvMessages.back());
                m_freeRecvMessages.pop_back();
            }
            else
                message = CRecvMessage::Create();
            if (message)
                m_recvQueue.push_back(std::move(message));
        }
    }
    ZBCATCH
    if (m_recvQueue.empty())
    {
        TraceError(L"Failed to create a new message for receiving data");
        return nullptr;
    }
    return m_recvQueue.front().get();
}

CRecvMessage* CConnectionContext::GetCurrentRecvMessage()
{
    zbLib::CScopedLock guard(m_recvLock);
    return m_recvQueue.empty() ? nullptr : m_recvQueue.front().get();
}

void CConnectionContext::ResetRecvMessage(CRecvMessage* pMessage)
{
    zbLib::CScopedLock guard(m_recvLock);
    if (pMessage != nullptr)
        pMessage->Reset();
}

void CConnectionContext::ReleaseRecvMessage(std::unique_ptr<CRecvMessage> pMessage)
{
    if (!pMessage)
        return;
    zbLib::CScopedLock guard(m_recvLock);
    pMessage->Reset();
    if (m_freeRecvMessages.size() < kFreeCacheSize)
    {
        ZBTRY
        {
            m_freeRecvMessages.push_back(std::move(pMessage));
        }
        ZBCATCH
        if (ZBCAUGHT())
            TraceError(L"Exception occurred while releasing message. Deleting it");
    }
    TraceInfo(L"Released recv message, %Iu Processed, %Iu free, %Iu recv", m_processedQueue.size(),
              m_freeRecvMessages.size(), m_recvQueue.size());
}

void CConnectionContext::MoveRecvMessageToProcessedQueue(CRecvMessage* pMessage)
{
    zbLib::CScopedLock guard(m_recvLock);
    auto found = m_recvQueue.begin();
    for (; found != m_recvQueue.end(); ++found)
        if (found->get() == pMessage)
            break;
    if (found == m_recvQueue.end())
    {
        TraceError(L"Failed to find released recv message in Queue. Deleting it ");
        return;
    }
    if (found != m_recvQueue.begin())
        TraceError(L"Message to be moved to processed queue is not at front of the recv queue");
    ZBTRY
    {
        m_processedQueue.push_back(std::move(*found));
    }
    ZBCATCH
    if (ZBCAUGHT())
        TraceError(L"Failed to move message to processed queue");
    m_recvQueue.erase(found);
}

std::unique_ptr<CRecvMessage> CConnectionContext::PopProcessedMessage()
{
    zbLib::CScopedLock guard(m_recvLock);
    if (m_processedQueue.empty())
        return nullptr;
    std::unique_ptr<CRecvMessage> message = std::move(m_processedQueue.front());
    m_processedQueue.pop_front();
    return message;
}

void CConnectionContext::EmptyQueues()
{
    {
        zbLib::CScopedLock guard(m_sendLock);
        m_sendQueue.clear();
        m_freeSendEntries.clear();
    }
    {
        zbLib::CScopedLock guard(m_recvLock);
        m_recvQueue.clear();
        m_freeRecvMessages.clear();
        m_processedQueue.clear();
    }
    std::map<WORD, std::shared_ptr<CSyncWaiter>> waiters;
    {
        zbLib::CExclusiveLock guard(m_waiterLock);
        waiters.swap(m_waiters);
        // Each waiting thread holds its waiter and wakes on the shut-down flag already set.
        for (auto& [txn, waiter] : waiters)
            waiter->event.Set();
    }
}
} // namespace rv::ql
