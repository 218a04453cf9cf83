# The credential manager. The module's class table hands it out, so the module entry
# links the credential library.
target_sources(qlcred PRIVATE ${CMAKE_CURRENT_LIST_DIR}/credential_manager.cpp)
target_link_libraries(qlcred PUBLIC qlconfig)
target_link_libraries(qlmod_entry PUBLIC qlcred)
