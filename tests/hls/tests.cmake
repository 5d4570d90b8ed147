# The streaming tests transcode whole clips: give them room on a loaded machine.
set_tests_properties(hls.tst_httplivestream hls.tst_httplivehandler PROPERTIES TIMEOUT 600)
