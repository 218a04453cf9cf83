# Tasks, task lists and the worker thread.
list(APPEND ZBLIB_SOURCES
    task_list.cpp
    worker_thread.cpp)
