# Typed collection access, the locked collection, result conversions and small utilities.
list(APPEND CORE_SOURCES
    guid_text.cpp
    kvc_access.cpp
    result_convert.cpp
    sync_key_value_collection.cpp
    utils.cpp)
