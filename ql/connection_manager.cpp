#include "ql/connection_manager.h"

#include "core/trace.h"
#include "core/work_item_queue.h"
#include "core/zbcatch.h"
#include "ql/connection_context.h"

#include <memory>
#include <utility>

namespace rv::ql
{
HRESULT CConnectionManager::QueueCallback(CConnectionContext* pContext,
                                          std::unique_ptr<utils::CWorkItem> task)
{
    utils::CWorkItemQueue* queue = pContext->GetCallbackQueue();
    if (queue == nullptr || !queue->Add(task.get(), 0, 1))
    {
        TraceError(L"Addition to Callback queue failed");
        return E_UNEXPECTED;
    }
    task.release(); // the queue deletes it once it ran
    return S_OK;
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
    return QueueCallback(pContext, std::move(task));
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
    return QueueCallback(pContext, std::move(task));
}

CConnectionManager::CAuthCBTask::CAuthCBTask(CConnectionContext* pContext, zbLib::KVC* pAuthnData,
                                             INetworkAddress* pAddress)
    : m_pContext(pContext), m_pAuthnData(pAuthnData), m_pAddress(pAddress)
{
}

CConnectionManager::CAuthCBTask::~CAuthCBTask() = default;

void CConnectionManager::CAuthCBTask::Execute(HANDLE hStop)
{
    if (WaitForSingleObject(hStop, 0) != WAIT_TIMEOUT)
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
    if (WaitForSingleObject(hStop, 0) != WAIT_TIMEOUT)
    {
        TraceError(L"Aborted");
        return;
    }
    m_pContext->HandleErrorCB(m_pErrorData.Get());
}
} // namespace rv::ql
