# The streaming tests send whole clips at playback pace: give them room on a loaded machine.
set_tests_properties(rtp.tst_rtpstream PROPERTIES TIMEOUT 600)
