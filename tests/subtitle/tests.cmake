# Text drawing needs a Gui application. These run on the daemon's own headless platform: Qt's
# offscreen platform never frees its screen, which the leak check would count against them.
set_tests_properties(subtitle.tst_overlay subtitle.tst_textdrawing PROPERTIES
    ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:minimal:enable_fonts")
# The hostile files test measures memory growth: a sanitizer's quarantine of freed blocks would
# count as growth.
set_tests_properties(subtitle.tst_hostile PROPERTIES
    ENVIRONMENT_MODIFICATION
    "QT_QPA_PLATFORM=set:minimal:enable_fonts;ASAN_OPTIONS=string_append::quarantine_size_mb=16")
# Dense moments draw text and measure memory growth, as the hostile files test does.
set_tests_properties(subtitle.tst_densemoments PROPERTIES
    ENVIRONMENT_MODIFICATION
    "QT_QPA_PLATFORM=set:minimal:enable_fonts;ASAN_OPTIONS=string_append::quarantine_size_mb=16")
