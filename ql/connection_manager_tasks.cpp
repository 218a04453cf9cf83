// The connection manager's queueing of connection work: socket I/O on a context's I/O queue,
// host callbacks on its callback queue, and the removal of a closed connection on the pool.
#include "core/trace.h"
#include "core/work_item_queue.h"
#include "core/zbcatch.h"
#include "ql/connection_context.h"
#include "ql/connection_manager.h"

#include <memory>
#include <utility>

namespace rv::ql
{
namespace
{
// The pool's stop event is set: the task must not run any more.
bool Aborted(HANDLE hStop)
{
    return WaitForSingleObject(hStop, 0) != WAIT_TIMEOUT;
}
} // namespace

HRESULT CConnectionManager::QueueTask(utils::CWorkItemQueue* pQueue, std::unique_ptr<utils::CWorkItem> task,
                                      const wchar_t* failure)
{
    if (pQueue == nullptr || !pQueue->Add(task.get(), 0, 1))
    {
        TraceError(failure);
        return E_UNEXPECTED;
    }
    task.release(); // the queue deletes it once it ran
    return S_OK;
}

HRESULT CConnectionManager::HandleSocketIO(CConnectionContext* pContext, DWORD eventCode, bool bInline)
{
    TraceInfo(L"Queueing socket IO to thread pool");
    if (IsShuttingDown() || pContext == nullptr)
        return S_OK;
    std::unique_ptr<utils::CWorkItem> task;
    ZBTRY
    {
        task = std::make_unique<CSockIOTask>(pContext, eventCode);
    }
    ZBCATCH
    if (!task)
        return E_OUTOFMEMORY;
    utils::CWorkItemQueue* queue = pContext->GetIOQueue();
    // Waking a pool thread costs more than the pass itself when the queue is idle.
    if (bInline && queue != nullptr && queue->TryRunInline(task.get()))
        return S_OK;
    return QueueTask(queue, std::move(task), L"Addition to Socket IO queue failed");
}

HRESULT CConnectionManager::HandleDataCB(CConnectionContext* pContext, zbLib::IMemory* pPayload,
                                         INetworkAddress* pAddress, WORD txn)
{
    TraceInfo(L"Queueing data CB to thread pool");
    if (IsShuttingDown() || pContext == nullptr)
        return S_OK;
    std::unique_ptr<utils::CWorkItem> task;
    ZBTRY
    {
        task = std::make_unique<CDataCBTask>(pContext, pPayload, pAddress, txn);
    }
    ZBCATCH
    if (!task)
        return E_OUTOFMEMORY;
    return QueueTask(pContext->GetCallbackQueue(), std::move(task), L"Addition to Callback queue failed");
}

HRESULT CConnectionManager::HandleAuthCB(CConnectionContext* pContext, zbLib::KVC* pAuthnData,
                                         INetworkAddress* pAddress)
{
    TraceInfo(L"Queueing Auth CB to thread pool");
    if (IsShuttingDown() || pContext == nullptr)
        return S_OK;
    std::unique_ptr<utils::CWorkItem> task;
    ZBTRY
    {
        task = std::make_unique<CAuthCBTask>(pContext, pAuthnData, pAddress);
    }
    ZBCATCH
    if (!task)
        return E_OUTOFMEMORY;
    return QueueTask(pContext->GetCallbackQueue(), std::move(task), L"Addition to Callback queue failed");
}

HRESULT CConnectionManager::HandleErrorCB(CConnectionContext* pContext, zbLib::KVC* pErrorData)
{
    TraceInfo(L"Queueing Error CB to thread pool");
    if (IsShuttingDown() || pContext == nullptr)
        return S_OK;
    std::unique_ptr<utils::CWorkItem> task;
    ZBTRY
    {
        task = std::make_unique<CErrorCBTask>(pContext, pErrorData);
    }
    ZBCATCH
    if (!task)
        return E_OUTOFMEMORY;
    return QueueTask(pContext->GetCallbackQueue(), std::move(task), L"Addition to Callback queue failed");
}

HRESULT CConnectionManager::HandleConnectionClose(CConnectionContext* pContext, QWORD mac,
                                                  const std::string& address, bool bServer)
{
    TraceInfo(L"Queueing connection close to thread pool");
    if (IsShuttingDown() || pContext == nullptr)
        return S_OK;
    std::unique_ptr<utils::CWorkItem> task;
    ZBTRY
    {
        task = std::make_unique<CConnectionCleanupTask>(this, pContext, mac, address, bServer);
    }
    ZBCATCH
    if (!task)
        return E_OUTOFMEMORY;
    const HRESULT hr = m_ThreadPool.QueueWorkItem(task.get(), nullptr, true);
    if (FAILED(hr))
    {
        TraceError(L"m_ThreadPool.QueueWorkItem failed");
        return hr;
    }
    task.release(); // the pool deletes it once it ran
    return S_OK;
}

void CConnectionManager::HandleIOPassEnd(CConnectionContext* pContext, bool bufferedData)
{
    if (IsShuttingDown() || pContext == nullptr)
        return;
    // Bytes the TLS layer holds never make the socket readable: another pass reads them.
    if (bufferedData &&
        SUCCEEDED(HandleSocketIO(pContext, CConnectionContext::eState_SocketConnectionReadable)))
        return;
    m_networkEventThread.RearmSocket(pContext);
}

CConnectionManager::CSockIOTask::CSockIOTask(CConnectionContext* pContext, DWORD eventCode)
    : m_pContext(pContext), m_eventCode(eventCode)
{
}

CConnectionManager::CSockIOTask::~CSockIOTask() = default;

void CConnectionManager::CSockIOTask::Execute(HANDLE hStop)
{
    if (Aborted(hStop))
    {
        TraceError(L"Aborted");
        return;
    }
    m_pContext->HandleIO(m_eventCode);
}

CConnectionManager::CDataCBTask::CDataCBTask(CConnectionContext* pContext, zbLib::IMemory* pPayload,
                                             INetworkAddress* pAddress, WORD txn)
    : m_pContext(pContext), m_pPayload(pPayload), m_pAddress(pAddress), m_txn(txn)
{
    // What waits for the sinks counts from here until the task is gone, run or not.
    m_pContext->OnSinkRequestQueued(m_pPayload ? m_pPayload->GetSize() : 0);
}

CConnectionManager::CDataCBTask::~CDataCBTask()
{
    m_pContext->OnSinkRequestDone(m_pPayload ? m_pPayload->GetSize() : 0);
}

void CConnectionManager::CDataCBTask::Execute(HANDLE hStop)
{
    if (Aborted(hStop))
    {
        TraceError(L"Aborted");
        return;
    }
    m_pContext->HandleDataCB(m_pPayload.Get(), m_pAddress.Get(), m_txn);
}

CConnectionManager::CAuthCBTask::CAuthCBTask(CConnectionContext* pContext, zbLib::KVC* pAuthnData,
                                             INetworkAddress* pAddress)
    : m_pContext(pContext), m_pAuthnData(pAuthnData), m_pAddress(pAddress)
{
}

CConnectionManager::CAuthCBTask::~CAuthCBTask() = default;

void CConnectionManager::CAuthCBTask::Execute(HANDLE hStop)
{
    if (Aborted(hStop))
    {
        TraceError(L"Aborted");
        return;
    }
    m_pContext->HandleAuthCB(m_pAuthnData.Get(), m_pAddress.Get());
}

CConnectionManager::CErrorCBTask::CErrorCBTask(CConnectionContext* pContext, zbLib::KVC* pErrorData)
    : m_pContext(pContext), m_pErrorData(pErrorData)
{
}

CConnectionManager::CErrorCBTask::~CErrorCBTask() = default;

void CConnectionManager::CErrorCBTask::Execute(HANDLE hStop)
{
    if (Aborted(hStop))
    {
        TraceError(L"Aborted");
        return;
    }
    m_pContext->HandleErrorCB(m_pErrorData.Get());
}

CConnectionManager::CConnectionCleanupTask::CConnectionCleanupTask(CConnectionManager* pManager,
                                                                   CConnectionContext* pContext, QWORD mac,
                                                                   std::string address, bool bServer)
    : m_pManager(pManager), m_pContext(pContext), m_mac(mac), m_address(std::move(address)),
      m_bServer(bServer)
{
}

CConnectionManager::CConnectionCleanupTask::~CConnectionCleanupTask() = default;

void CConnectionManager::CConnectionCleanupTask::Execute(HANDLE hStop)
{
    if (Aborted(hStop))
    {
        TraceError(L"Aborted");
        return;
    }
    TraceInfo(L"Closing the connection of %I64X at %hs", m_mac, m_address);
    m_pManager->CloseConnection(m_pContext.Get(), m_address, m_bServer);
}
} // namespace rv::ql
