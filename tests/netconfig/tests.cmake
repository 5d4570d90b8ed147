# The recording stand-in for the dns_sd client library, opened by file name at run time.
add_library(fakednssd MODULE ${CMAKE_CURRENT_LIST_DIR}/../support/fakednssd.c)
set_target_properties(fakednssd PROPERTIES PREFIX "lib" OUTPUT_NAME "fakednssd")
foreach(target netconfig_tst_autodiscovery)
    add_dependencies(${target} fakednssd)
    target_compile_definitions(${target} PRIVATE FAKE_DNSSD_PATH="$<TARGET_FILE:fakednssd>")
endforeach()
