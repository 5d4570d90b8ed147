# Each data folder case starts a daemon twice, the first start building its caches.
set_tests_properties(daemon.tst_datafolder PROPERTIES TIMEOUT 1500)
set_property(TEST daemon.tst_datafolder APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=900000")
