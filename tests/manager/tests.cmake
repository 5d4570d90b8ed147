# The manager's tests link the manager's own library and resources.
file(GLOB manager_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/manager/tst_*.cpp)
foreach(src ${manager_tests})
    get_filename_component(topic ${src} NAME_WE)
    target_link_libraries(manager_${topic} PRIVATE manager manager_resources)
    target_compile_definitions(manager_${topic} PRIVATE
        PLUME_MANAGER_PATH="$<TARGET_FILE:PlumeServer>")
    add_dependencies(manager_${topic} PlumeServer)
    # Full stacks, so the offscreen plugin's own leak can be told from ours.
    set_tests_properties(manager.${topic} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/manager/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")
endforeach()

# On a real X server with a tray host: the program twice, the tray and the window on screen.
add_executable(manager_desktop ${CMAKE_CURRENT_SOURCE_DIR}/manager/desktop.cpp)
target_link_libraries(manager_desktop PRIVATE testsupport taro_resources manager manager_resources)
target_compile_definitions(manager_desktop PRIVATE PLUME_MANAGER_PATH="$<TARGET_FILE:PlumeServer>")
add_dependencies(manager_desktop PlumeServer PlumeDaemon)
add_test(NAME manager.desktop
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/manager/run_x11.sh $<TARGET_FILE:manager_desktop>)
set_tests_properties(manager.desktop PROPERTIES
    LABELS manager
    TIMEOUT 900
    ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=800000;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/manager/lsan.supp")

# The manager program links only the foundation and platform.
add_test(NAME layers.manager_links
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_links.sh $<TARGET_FILE:PlumeServer>
        TaroSettings)
set_tests_properties(layers.manager_links PROPERTIES LABELS layers TIMEOUT 120)

# The software update on a real X server, with the real daemon and a TLS update server of the
# test's own.
add_executable(manager_update_desktop ${CMAKE_CURRENT_SOURCE_DIR}/manager/update_desktop.cpp)
target_link_libraries(manager_update_desktop PRIVATE testsupport taro_resources manager manager_resources)
add_dependencies(manager_update_desktop PlumeDaemon)
add_test(NAME manager.update_desktop
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/manager/run_x11.sh $<TARGET_FILE:manager_update_desktop>)
set_tests_properties(manager.update_desktop PROPERTIES
    LABELS manager
    TIMEOUT 900
    ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=800000;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/manager/lsan.supp")
# On a real X server: the Folders and Accounts pages over a real daemon, read from screenshots.
add_executable(manager_pages_x11 ${CMAKE_CURRENT_SOURCE_DIR}/manager/pages_x11.cpp)
target_link_libraries(manager_pages_x11 PRIVATE testsupport taro_resources manager manager_resources)
add_dependencies(manager_pages_x11 PlumeDaemon)
add_test(NAME manager.pages_x11
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/manager/run_x11.sh $<TARGET_FILE:manager_pages_x11>)
set_tests_properties(manager.pages_x11 PROPERTIES
    LABELS manager
    TIMEOUT 900
    ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=800000;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/manager/lsan.supp")
# Every page meets a daemon that goes away, each of them twice, and the daemon comes back.
set_tests_properties(manager.tst_daemonloss PROPERTIES TIMEOUT 1200)
# Five launches that fail, then one that serves, for each cause: slow under the sanitizers.
set_tests_properties(manager.tst_unwritable PROPERTIES TIMEOUT 1800)
set_property(TEST manager.tst_unwritable APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1500000")
# The Folders and Accounts tests run the cases they share on their own registry.
foreach(topic tst_folders tst_users)
    target_sources(manager_${topic} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/manager/registrytests.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/manager/registrytests.h)
endforeach()
