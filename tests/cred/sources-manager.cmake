# The credential manager over the real settings manager module; the fault tests reach the
# settings database directly.
target_sources(qlcred_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/credential_manager_test.cpp)
target_link_libraries(qlcred_tests PRIVATE SQLite::SQLite3)
add_dependencies(qlcred_tests zbset zbvrtrst)
