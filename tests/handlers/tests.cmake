# Real players play whole clips at playback pace, and thirty starts run on a busy machine: give
# the RTSP tests room when the machine is loaded besides.
set_tests_properties(handlers.tst_rtsp PROPERTIES TIMEOUT 1200)
