# The streaming tests transcode whole clips: give them room on a loaded machine.
set_tests_properties(hls.tst_httplivestream hls.tst_httplivehandler PROPERTIES TIMEOUT 600)
# Real players read a whole minute of every variant; one function plays 21 clips and modes,
# past Qt Test's five minutes a function on a loaded machine.
set_tests_properties(hls.tst_httpliveplayers PROPERTIES TIMEOUT 900)
set_property(TEST hls.tst_httpliveplayers APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=800000")
# Every picture of clips with and without sound and with B-frames, from the start, after a seek
# and after a resume, counted by GStreamer and ffmpeg over Smooth Streaming and HLS through the
# daemon's own commands.
add_test(NAME hls.daemon_every_picture
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/hls/daemon_every_picture.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(hls.daemon_every_picture PROPERTIES
    LABELS hls
    TIMEOUT 1200
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
