# Sibling-module loaders, the module helper and the helpers over the network-driver services.
list(APPEND CORE_SOURCES
    adapter_utils.cpp
    brx_net_drv_helper.cpp
    interface_loader.cpp
    module_file_policy.cpp
    module_helper.cpp
    module_helper_object.cpp
    module_objects.cpp
    ql_utils.cpp
    trusted_interface_loader.cpp
    zb_settings_loader.cpp)
