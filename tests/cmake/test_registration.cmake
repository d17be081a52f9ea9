# qm_register_tests(<target> PREFIX <prefix> LABELS <labels...> [NAME <name>] [EXECUTOR <program>]
#                   [ISOLATE <suite patterns...>] [COST <seconds>] [TIMEOUT <seconds>]
#                   [PROPERTIES <property value>...])
# Registers the GoogleTest tests of a test program with ctest after each link (see
# discover_tests.cmake): the tests of a suite share a process, in parts of at most
# QM_TESTS_PER_PROCESS tests; suites matching an ISOLATE pattern (a regular expression on the suite
# name) run a process per test. COST is the seconds one test is expected to take (ctest starts the
# costliest entries first), TIMEOUT the limit of one entry of a suite's tests (default 300 s: quick
# tests together; a folder with long suites gives more); a test in a process of its own, a windowed
# program, has 600 s. NAME tells apart several registrations of one program.
set(QM_TESTS_PER_PROCESS 40 CACHE STRING "At most this many tests of a suite share a test process")

function(qm_register_tests target)
    cmake_parse_arguments(ARG "" "PREFIX;NAME;EXECUTOR;COST;TIMEOUT" "LABELS;ISOLATE;PROPERTIES" ${ARGN})
    if(NOT ARG_COST)
        set(ARG_COST 1)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}${ARG_NAME}")
    set(ctest_file "${base}_tests.cmake")
    set(settings_file "${base}_settings.cmake")
    set(include_file "${base}_include.cmake")
    # The settings the discovery reads (lists and patterns pass through a file unchanged).
    set(settings "")
    foreach(variable TEST_PREFIX TEST_WORKING_DIR CTEST_FILE RESULTS_DIR CHUNK ISOLATE COST ISOLATE_COST TIMEOUT
                     ISOLATE_TIMEOUT TEST_PROPERTIES DISCOVERY_TIMEOUT)
        set(value_TEST_PREFIX "${ARG_PREFIX}")
        set(value_TEST_WORKING_DIR "${CMAKE_CURRENT_BINARY_DIR}")
        set(value_CTEST_FILE "${ctest_file}")
        set(value_RESULTS_DIR "${CMAKE_BINARY_DIR}/test-results")
        set(value_CHUNK "${QM_TESTS_PER_PROCESS}")
        set(value_ISOLATE "${ARG_ISOLATE}")
        set(value_COST "${ARG_COST}")
        # A test in a process of its own starts a windowed program: a cold run (no timings of an
        # earlier run) starts these first, so that the run ends on quick tests.
        set(value_ISOLATE_COST 40)
        set(value_TIMEOUT "${ARG_TIMEOUT}")
        # The slowest windowed program took 150 s on a loaded machine.
        set(value_ISOLATE_TIMEOUT 600)
        # Mesa keeps its compiled shaders in the build folder, shared by every test process of the
        # build, instead of in the home folder of the user running the tests.
        set(value_TEST_PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT_MODIFICATION
            "MESA_SHADER_CACHE_DIR=set:${CMAKE_BINARY_DIR}/mesa-shader-cache" ${ARG_PROPERTIES})
        set(value_DISCOVERY_TIMEOUT 120)
        string(APPEND settings "set(${variable} [==[${value_${variable}}]==])\n")
    endforeach()
    # Written only when it changes, so that an unchanged configuration lists nothing again.
    file(CONFIGURE OUTPUT "${settings_file}" CONTENT "${settings}" @ONLY)
    set(executor "")
    if(ARG_EXECUTOR)
        set(executor "-DTEST_EXECUTOR=${ARG_EXECUTOR}")
    endif()
    # Listed again whenever the program, its settings or the discovery change.
    add_custom_command(OUTPUT "${ctest_file}"
        COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>" ${executor}
                "-DSETTINGS=${settings_file}" -P "${QM_SOURCE_ROOT}/tests/cmake/discover_tests.cmake"
        DEPENDS ${target} "${settings_file}" "${QM_SOURCE_ROOT}/tests/cmake/discover_tests.cmake"
        COMMENT "Listing the tests of ${target}${ARG_NAME}"
        VERBATIM)
    add_custom_target(${target}${ARG_NAME}_list ALL DEPENDS "${ctest_file}")
    if(TARGET qm_all_tests)
        add_dependencies(qm_all_tests ${target}${ARG_NAME}_list)
    endif()
    file(WRITE "${include_file}"
         "if(EXISTS \"${ctest_file}\")\n"
         "    include(\"${ctest_file}\")\n"
         "else()\n"
         "    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
