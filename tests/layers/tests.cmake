# The manager's share of the daemon: a program linking only the core foundation and platform
# builds and runs, and nothing of the media engine or the server comes with it.
add_executable(layers_foundation ${CMAKE_CURRENT_SOURCE_DIR}/layers/foundation.cpp)
target_link_libraries(layers_foundation PRIVATE core platform taro_resources Qt5::Test)
add_test(NAME layers.foundation COMMAND layers_foundation)
add_test(NAME layers.foundation_links
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_links.sh $<TARGET_FILE:layers_foundation>)
set_tests_properties(layers.foundation layers.foundation_links PROPERTIES
    LABELS layers
    TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC")
