# Each data folder case starts a daemon twice, the first start building its caches.
set_tests_properties(daemon.tst_datafolder PROPERTIES TIMEOUT 1500)
set_property(TEST daemon.tst_datafolder APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=900000")
# SIGTERM ends the daemon program within 2 s, also while its threads are held in work that
# never ends (a test build's switch), with what a stop keeps kept.
add_test(NAME daemon.daemon_stop
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/daemon_stop.py --daemon $<TARGET_FILE:PlumeDaemon>)
# It times the stop in wall time: alone, so the suite's other work does not take its cores.
set_tests_properties(daemon.daemon_stop PROPERTIES
    LABELS daemon
    RUN_SERIAL TRUE
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
# Many client sessions lapsing, one of them never ending, hold up neither a control call nor
# SIGTERM.
add_test(NAME daemon.daemon_lapse
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/daemon_lapse.py --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(daemon.daemon_lapse PROPERTIES
    LABELS daemon
    RUN_SERIAL TRUE
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
