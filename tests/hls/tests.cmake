# The streaming tests transcode whole clips: give them room on a loaded machine.
set_tests_properties(hls.tst_httplivestream hls.tst_httplivehandler PROPERTIES TIMEOUT 600)
# Real players read a whole minute of every variant.
set_tests_properties(hls.tst_httpliveplayers PROPERTIES TIMEOUT 900)
