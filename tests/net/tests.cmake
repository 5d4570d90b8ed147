# The load test keeps a hundred connections busy: run it alone so timings stay meaningful.
set_tests_properties(net.tst_load PROPERTIES RUN_SERIAL TRUE TIMEOUT 400)
# The slow-reader attack against the daemon program itself, while another address is answered.
add_test(NAME net.daemon_slow_readers
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/net/daemon_slow_readers.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(net.daemon_slow_readers PROPERTIES
    LABELS net
    TIMEOUT 400
    RUN_SERIAL TRUE
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
# Unread MP3 streams from four hosts against the daemon program, the attack repeated after the
# daemon's stall time, while another address is answered.
add_test(NAME net.daemon_busy_streams
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/net/daemon_busy_streams.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(net.daemon_busy_streams PROPERTIES
    LABELS net
    TIMEOUT 400
    RUN_SERIAL TRUE
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
# Unread MP3 streams, slow bodies and silent connections, each from many addresses at once,
# against the daemon program, while fresh addresses are answered.
add_test(NAME net.daemon_many_addresses
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/net/daemon_many_addresses.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(net.daemon_many_addresses PROPERTIES
    LABELS net
    TIMEOUT 300
    RUN_SERIAL TRUE
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
