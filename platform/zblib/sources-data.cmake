# Data objects: memory, strings, streams, collections, archives and the factory registry.
list(APPEND ZBLIB_SOURCES
    archive.cpp
    byte_buffer.cpp
    data_blob.cpp
    factory_registry.cpp
    index_value_collection.cpp
    key_value_collection.cpp
    lib_object.cpp
    memory.cpp
    memory_stream.cpp
    serializable.cpp
    string_object.cpp)
list(APPEND ZBLIB_LIBS ${CMAKE_DL_LIBS})
