# The SRP-6a pairing object over the SRP library; the module entry serves it through GetFactory.
target_sources(qldiscover PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/srp_impl.cpp)
target_link_libraries(qldiscover PUBLIC qlsrp)
target_link_libraries(qlmod_entry PUBLIC qldiscover)
