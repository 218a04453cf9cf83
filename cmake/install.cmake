# cmake --install: the component, the common-client library and the sibling modules in the
# library directory (the modules keep their file names there, beside libqlmod.so), the
# programs in the program directory, the host-facing headers under include/qlmod.

set(QLMOD_INSTALL_LIBRARIES qlmod zbL70U)
# The sibling modules that exist in this tree.
foreach(module zbset zbvrtrst brxneti rvcore fwassist)
    if(TARGET ${module})
        list(APPEND QLMOD_INSTALL_LIBRARIES ${module})
    endif()
endforeach()
install(TARGETS ${QLMOD_INSTALL_LIBRARIES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(TARGETS qlctl qlhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(qlctl qlhost PROPERTIES INSTALL_RPATH "$ORIGIN/${QLMOD_LIBDIR_FROM_BINDIR}")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qlmod DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
