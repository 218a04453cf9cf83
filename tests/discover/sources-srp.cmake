# The SRP-6a pairing object.
target_sources(qldiscover_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/srp_impl_test.cpp)
