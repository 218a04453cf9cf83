# The machine's store: the settings database shared by the registry and the settings
# manager, the registry calls, and install directories.
list(APPEND ZBLIB_SOURCES
    install_dir.cpp
    registry.cpp
    settings_db.cpp
    sqlite_statement.cpp)
list(APPEND ZBLIB_LIBS SQLite::SQLite3)
