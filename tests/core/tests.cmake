# A small service program the service shell tests run as a child process.
add_executable(core_servicehelper ${CMAKE_CURRENT_SOURCE_DIR}/core/servicehelper.cpp)
target_link_libraries(core_servicehelper PRIVATE core taro_resources)
add_dependencies(core_tst_service core_servicehelper)
target_compile_definitions(core_tst_service PRIVATE
    TARO_SERVICE_HELPER="$<TARGET_FILE:core_servicehelper>")
# The helper is started dozens of times; loading only the libraries it uses keeps that quick.
target_link_options(core_servicehelper PRIVATE -Wl,--as-needed)

# Writes the settings file without pause until it is killed; the settings test kills it.
add_executable(core_settingswriter ${CMAKE_CURRENT_SOURCE_DIR}/core/settingswriter.cpp)
target_link_libraries(core_settingswriter PRIVATE core taro_resources)
add_dependencies(core_tst_settings core_settingswriter)
target_compile_definitions(core_tst_settings PRIVATE
    TARO_SETTINGS_WRITER="$<TARGET_FILE:core_settingswriter>")
