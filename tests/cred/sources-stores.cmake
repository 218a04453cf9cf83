# The trust list and the TLS session cache over the real configuration manager and store.
target_sources(qlcred_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/auth_trust_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_cache_store_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/config/config_test_support.cpp)
add_dependencies(qlcred_tests zbset zbvrtrst)
