# The load test keeps a hundred connections busy: run it alone so timings stay meaningful.
set_tests_properties(net.tst_load PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
