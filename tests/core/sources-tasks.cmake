# The work-item pool, serial queues and the queue broker have their own test program, so
# that it can run alone under ThreadSanitizer.
ql_test(qlpool_tests
    SOURCES
        queue_broker_test.cpp
        work_item_pool_test.cpp
        work_item_queue_test.cpp
    LIBS qlmod_entry qltest_support)
