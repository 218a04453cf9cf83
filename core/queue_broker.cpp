#include "core/queue_broker.h"

#include "core/trace.h"
#include "core/zbcatch.h"

namespace rv::utils
{
CQueueBroker::~CQueueBroker()
{
    Destroy();
}

HRESULT CQueueBroker::Initialize(CWorkItemPool* pool, int itemType)
{
    if (pool == nullptr)
        return E_INVALIDARG;
    zbLib::CScopedLock lock(m_lock);
    m_pool = pool;
    m_itemType = itemType;
    return S_OK;
}

HRESULT CQueueBroker::ReferenceQueue(CWorkItemQueue** out)
{
    if (out == nullptr)
    {
        TraceError(L"out == NULL");
        return E_POINTER;
    }
    *out = nullptr;
    HRESULT hr = S_OK;
    ZBTRY
    {
        zbLib::CScopedLock lock(m_lock);
        std::unique_ptr<CWorkItemQueue> queue;
        // The queue released longest ago that has nothing left to run: a queue given back
        // while its tasks still run (a host's sink that blocks) would hold the new user up
        // behind them. Such a queue waits in the list until it is idle.
        for (auto it = m_free.begin(); it != m_free.end(); ++it)
        {
            if ((*it)->IsLaunched())
                continue;
            queue = std::move(*it);
            m_free.erase(it);
            break;
        }
        if (!queue)
        {
            queue = std::make_unique<CWorkItemQueue>();
            hr = queue->Initialize(m_pool, m_itemType);
            if (FAILED(hr))
                return hr;
        }
        // A queue that cannot be entered in the busy set goes back to the free list.
        try
        {
            m_busy.insert(queue.get());
        }
        catch (...)
        {
            m_free.push_front(std::move(queue));
            throw;
        }
        *out = queue.release();
        TraceInfo(L"%Iu free, %Iu busy", m_free.size(), m_busy.size());
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return hr;
}

HRESULT CQueueBroker::ReleaseQueue(CWorkItemQueue* queue)
{
    ZBTRY
    {
        zbLib::CScopedLock lock(m_lock);
        if (queue == nullptr)
        {
            TraceError(L"queue == NULL");
            return E_INVALIDARG;
        }
        auto found = m_busy.find(queue);
        if (found == m_busy.end())
            TraceError(L"Queue %p not found", static_cast<const void*>(queue));
        else
        {
            m_free.emplace_back(queue);
            m_busy.erase(found);
        }
        TraceInfo(L"%Iu free, %Iu busy", m_free.size(), m_busy.size());
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    return S_OK;
}

void CQueueBroker::Destroy()
{
    std::deque<std::unique_ptr<CWorkItemQueue>> freed;
    {
        zbLib::CScopedLock lock(m_lock);
        if (!m_busy.empty())
            TraceError(L"====> FATAL - %Iu queues still busy during destroy call.  leaking them!",
                       m_busy.size());
        TraceInfo(L"Destroying %Iu free queues", m_free.size());
        freed.swap(m_free);
    }
    // A queue still running its last tasks is waited for outside the broker's lock.
}

size_t CQueueBroker::GetFreeCount() const
{
    zbLib::CScopedLock lock(m_lock);
    return m_free.size();
}

size_t CQueueBroker::GetBusyCount() const
{
    zbLib::CScopedLock lock(m_lock);
    return m_busy.size();
}
} // namespace rv::utils
