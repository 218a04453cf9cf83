# Tasks, task lists and the worker thread.
list(APPEND ZBLIB_TEST_SOURCES
    task_list_test.cpp
    worker_thread_test.cpp)
