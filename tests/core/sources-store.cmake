# Secure memory and base64.
list(APPEND CORE_TEST_SOURCES
    base64_test.cpp
    secure_memory_helper_test.cpp)
list(APPEND CORE_TEST_LIBS OpenSSL::Crypto)
