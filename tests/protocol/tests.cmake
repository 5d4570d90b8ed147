# The outside client of the command protocol checks its sealing, tokens and request flow
# against the openssl tool and a loopback stand-in, without the daemon.
add_test(NAME protocol.client_selftest
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/support/plumeclient_selftest.py)
set_tests_properties(protocol.client_selftest PROPERTIES
    LABELS protocol
    TIMEOUT 120
    ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC")

# The client's play command against the daemon program: the URL it prints plays in ffmpeg at
# the source's picture size.
add_test(NAME protocol.daemon_play_command
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/protocol/daemon_play_command.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(protocol.daemon_play_command PROPERTIES
    LABELS protocol
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
