# A copy of the daemon program with a fontconfig folder beside it burns an ASS subtitle in with
# the folder's font.
add_test(NAME av.daemon_fontconfig_folder
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/av/daemon_fontconfig_folder.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(av.daemon_fontconfig_folder PROPERTIES
    LABELS av
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
# Vetting runs the daemon program's children on files made at test time, some of them for
# their whole CPU limit: on a machine running everything at once one test function waits for
# several such children, past Qt Test's own limit of five minutes a function.
set_tests_properties(av.tst_vetting PROPERTIES TIMEOUT 1800)
set_property(TEST av.tst_vetting APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=900000")
