# The trust list and the TLS session cache, stored as configurations 3 and 4. The
# configuration manager registers the factories of their entries, which live here.
target_sources(qlcred PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/auth_trust_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth_trust_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_cache_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_cache_store.cpp)
target_link_libraries(qlcred PUBLIC qlconfig)
