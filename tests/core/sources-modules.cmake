# Loaders, the module helper and the helpers over the network-driver services.
list(APPEND CORE_TEST_SOURCES
    brx_net_drv_helper_test.cpp
    interface_loader_test.cpp
    module_objects_test.cpp)

# Small modules for the loader tests, built into the output directory beside the real ones.
function(ql_test_module name)
    add_library(${name} SHARED ${ARGN})
    target_link_libraries(${name} PRIVATE qlcore zbL70U)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll" LIBRARY_OUTPUT_DIRECTORY ${QLMOD_OUT_DIR})
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    ql_warnings(${name})
endfunction()
ql_test_module(test_module_good modules/test_module_good.cpp)
ql_test_module(test_module_no_count modules/test_module_no_count.cpp)
ql_test_module(test_verifier modules/test_verifier.cpp)
cmake_language(DEFER CALL add_dependencies qlcore_tests
    test_module_good test_module_no_count test_verifier zbvrtrst brxneti rvcore zbset)
