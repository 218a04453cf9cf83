# The work-item pool, serial work queues and the queue broker.
list(APPEND CORE_SOURCES
    queue_broker.cpp
    work_item_pool.cpp
    work_item_queue.cpp)
