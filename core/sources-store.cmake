# Secure memory: data protection of secrets at rest, wiping in memory, base64.
list(APPEND CORE_SOURCES
    base64.cpp
    secure_memory_helper.cpp
    secure_string.cpp)
list(APPEND CORE_LIBS OpenSSL::Crypto)
