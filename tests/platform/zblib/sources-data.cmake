list(APPEND ZBLIB_TEST_SOURCES
    archive_test.cpp
    collections_test.cpp
    memory_objects_test.cpp)
