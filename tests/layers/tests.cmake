# The manager's share of the daemon: a program linking only the core foundation and platform
# builds and runs, and nothing of the media engine or the server comes with it.
add_executable(layers_foundation ${CMAKE_CURRENT_SOURCE_DIR}/layers/foundation.cpp)
target_link_libraries(layers_foundation PRIVATE core platform taro_resources Qt5::Test)
add_test(NAME layers.foundation COMMAND layers_foundation)
add_test(NAME layers.foundation_links
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_links.sh $<TARGET_FILE:layers_foundation>)
set_tests_properties(layers.foundation layers.foundation_links PROPERTIES
    LABELS layers
    TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;TZ=UTC")

# Includes follow the link lists: a file of one of our libraries includes headers only of its
# own folder and of the libraries its library links, directly or through others. The map is
# made from the build's own lists, so the layout and the build say the same.
set(layer_libraries ${PLUME_SUBSYSTEMS} daemon manager)
function(taro_layer_closure lib out)
    set(seen)
    set(todo ${lib})
    while(todo)
        list(POP_FRONT todo current)
        get_target_property(deps ${current} LINK_LIBRARIES)
        foreach(dep ${deps})
            if(TARGET ${dep} AND dep IN_LIST layer_libraries AND NOT dep IN_LIST seen)
                list(APPEND seen ${dep})
                list(APPEND todo ${dep})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()
set(layer_map "")
foreach(lib ${layer_libraries})
    taro_layer_closure(${lib} linked)
    list(JOIN linked " " linked)
    string(APPEND layer_map "${lib} ${linked}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/layers.map "${layer_map}")
add_test(NAME layers.includes
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_includes.sh ${CMAKE_SOURCE_DIR}
        ${CMAKE_CURRENT_BINARY_DIR}/layers.map)
set_tests_properties(layers.includes PROPERTIES LABELS layers TIMEOUT 120)
