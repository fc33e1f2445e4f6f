# project_add_test(<name> LABEL <label> SOURCES <src...> LIBS <lib...> [THREADED])
#
# Builds one GoogleTest executable and registers its cases with ctest under the area label. THREADED
# suites also carry the "threaded" label, which the ThreadSanitizer pass of `make test` selects.
# Every test runs at a small platform time scale so the drivers' long waits pass quickly.
function(project_add_test name)
    cmake_parse_arguments(T "THREADED" "LABEL" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(labels ${T_LABEL})
    if(T_THREADED)
        list(APPEND labels threaded)
    endif()
    gtest_discover_tests(${name}
        TEST_LIST ${name}_TESTS
        PROPERTIES ENVIRONMENT "PLATFORM_TIME_SCALE=0.01"
        DISCOVERY_TIMEOUT 60)
    # Labels are set by a script that ctest reads after the discovered list, since a list value
    # does not survive the discovery's own property passing.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
