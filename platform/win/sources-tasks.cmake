# The completion port behind the work-item pool.
list(APPEND WIN_SOURCES completion_port.cpp)
