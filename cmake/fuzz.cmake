# project_add_fuzzer(<name> SOURCES <src...> LIBS <lib...> [CORPUS <dir>])
#
# One libFuzzer target (LLVMFuzzerTestOneInput in its sources), built only when the compiler is
# clang (the `fuzz` preset: clang with libFuzzer, ASan and UBSan over the whole build). It is
# registered with ctest under the label "fuzz" as a short bounded run (PROJECT_FUZZ_SECONDS, 5 s by
# default) from its seed corpus: CORPUS, by default tests/fuzz/corpus/<name> beside this file's
# project. New inputs go to a corpus folder in the build tree, never into the seeds; a crash fails
# the test and leaves its input (crash-*) in the build folder. A later parser adds one line:
#   project_add_fuzzer(ntb16_fuzzer SOURCES ntb16_fuzzer.cpp LIBS sim_ncm)
set(PROJECT_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under ctest")

if(NOT TARGET fuzz)
    add_custom_target(fuzz)
endif()

function(project_add_fuzzer name)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT PROJECT_SANITIZE STREQUAL "fuzz")
        return()
    endif()
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT F_CORPUS)
        set(F_CORPUS ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    endif()
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env PLATFORM_TIME_SCALE=0.01
                     $<TARGET_FILE:${name}> -max_total_time=${PROJECT_FUZZ_SECONDS} -timeout=10
                     -rss_limit_mb=2048 -print_final_stats=1 ${work} ${F_CORPUS}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
    file(MAKE_DIRECTORY ${work})
endfunction()
