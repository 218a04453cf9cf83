// Lends serial work queues out and takes them back, so that queues are reused rather than
// made and destroyed for every user.
#pragma once

#include "core/work_item_queue.h"
#include "platform/zblib/critical_section.h"

#include <deque>
#include <memory>
#include <set>

namespace rv::utils
{
class CWorkItemPool;

class CQueueBroker
{
public:
    CQueueBroker() = default;
    ~CQueueBroker();
    CQueueBroker(const CQueueBroker&) = delete;
    CQueueBroker& operator=(const CQueueBroker&) = delete;

    // The pool that new queues run on, and the type their runs have there (see
    // CWorkItemQueue::Initialize).
    HRESULT Initialize(CWorkItemPool* pool, int itemType = 0);
    // The idle queue released longest ago, or a new one. A queue that still runs tasks is
    // never lent.
    HRESULT ReferenceQueue(CWorkItemQueue** out);
    // Takes a lent queue back as it is (tasks still in it stay with it). A queue the broker
    // did not lend is left alone (traced, S_OK).
    HRESULT ReleaseQueue(CWorkItemQueue* queue);
    // Destroys the free queues. Queues still lent out are not touched: their users still
    // run tasks on them. Released later, they are destroyed by the next Destroy.
    void Destroy();

    size_t GetFreeCount() const;
    size_t GetBusyCount() const;

private:
    mutable zbLib::CCriticalSection m_lock;
    std::deque<std::unique_ptr<CWorkItemQueue>> m_free;
    // Lent out: owned by their users until released.
    std::set<CWorkItemQueue*> m_busy;
    CWorkItemPool* m_pool = nullptr;
    int m_itemType = 0;
};
} // namespace rv::utils
