list(APPEND CORE_TEST_SOURCES
    kvc_access_test.cpp
    result_convert_test.cpp
    utils_test.cpp)
