# The Smooth Streaming media tests transcode whole clips: give them room on a loaded machine.
set_tests_properties(ssf.tst_ssfmedia ssf.tst_ssfhandler PROPERTIES TIMEOUT 600)
