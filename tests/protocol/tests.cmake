# The outside client of the command protocol checks its sealing, tokens and request flow
# against the openssl tool and a loopback stand-in, without the daemon.
add_test(NAME protocol.client_selftest
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/support/plumeclient_selftest.py)
set_tests_properties(protocol.client_selftest PROPERTIES
    LABELS protocol
    TIMEOUT 120
    ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC")
