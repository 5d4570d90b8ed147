# The outside client against the daemon program itself: hello, login and logout on 127.0.0.1.
# Skipped (77) while the daemon does not serve the hello and auth commands.
add_test(NAME proc.daemon_auth_cycle
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/proc/daemon_auth_cycle.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(proc.daemon_auth_cycle PROPERTIES
    LABELS proc
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc")
# One client's whole road against the daemon program: a folder shared over D-Bus, login,
# listing, a video played as HTTP Live Streaming and read by ffmpeg, stop, resume, preview.
add_test(NAME proc.daemon_video_road
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/proc/daemon_video_road.py
        --daemon $<TARGET_FILE:PlumeDaemon>)
set_tests_properties(proc.daemon_video_road PROPERTIES
    LABELS proc
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC;PLUME_IP_ECHO=127.0.0.1:1;PLUME_PIN_URL=http://127.0.0.1:1/proc")
