# Shared helpers for the project's targets.

# ql_warnings(target): the project's own code builds warning-free.
function(ql_warnings target)
    target_compile_options(${target} PRIVATE ${QLMOD_WARNINGS})
endfunction()

# ql_library(name SOURCES ... [LIBS ...]): a static, position-independent library of the
# component, linked into the shared modules and into the test programs.
function(ql_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    ql_warnings(${name})
endfunction()

# ql_test(name SOURCES ... [LIBS ...]): one GoogleTest program, registered with CTest.
# Suites named ...Child are the bodies of child processes that a test starts from the same
# program (tests/support/child_process.h); they run only there and are not registered.
# Tests run on the machine's own network: the firewall's rules are recorded but kept out of its
# packet filter (tests of the packet filter lift this inside network namespaces of their own).
function(ql_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    ql_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Child.*"
        PROPERTIES ENVIRONMENT "QLMOD_OUT_DIR=${QLMOD_OUT_DIR}" ENVIRONMENT_MODIFICATION "QLMOD_FIREWALL=set:record")
endfunction()
