# The state directory and the machine-scope data protection.
list(APPEND WIN_SOURCES
    data_protection.cpp
    state_dir.cpp)
list(APPEND WIN_LIBS OpenSSL::Crypto)
