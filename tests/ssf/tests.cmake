# The Smooth Streaming media tests transcode whole clips: give them room on a loaded machine.
set_tests_properties(ssf.tst_ssfmedia ssf.tst_ssfhandler PROPERTIES TIMEOUT 600)
# The times of Smooth Streaming as players see them, with B-frames and without, from the start
# and from a seek: every picture 40 ms long and shown 40 ms after the last, every fragment where
# the manifest puts it, each beep within 40 ms of its flash, read from the fragments, by ffmpeg
# and through GStreamer's player.
add_test(NAME ssf.daemon_ssf_timing
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/ssf/daemon_ssf_timing.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(ssf.daemon_ssf_timing PROPERTIES
    LABELS ssf
    TIMEOUT 1200
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc;PLUME_UPDATE_URL=https://127.0.0.1:1/version")
