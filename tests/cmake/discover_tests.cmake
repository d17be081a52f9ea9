# Registers the tests of one test program with ctest (run after each link of the program, as
# cmake -P): lists the program's tests and writes the ctest file that adds them.
#
# Tests of one suite run together in one process, in parts of at most CHUNK tests, each part named
# "<prefix><Suite>" (or "<prefix><Suite>.part<k>" when the suite has several parts). Suites matching
# one of the ISOLATE patterns (regular expressions on the suite name) get a process per test, named
# "<prefix><Suite>.<Test>". Every process writes GoogleTest's XML report into RESULTS_DIR, which
# names, times and (for a skipped test) gives the reason of each test; make test's closing report
# (tools/test-report.py) lists the skipped ones from there. A process whose tests were all skipped
# exits with 77 (the test main), which ctest reports as skipped.
#
# Given on the command line: TEST_EXECUTABLE, TEST_EXECUTOR (may be empty), SETTINGS (the file
# test_registration.cmake writes: TEST_PREFIX, TEST_WORKING_DIR, CTEST_FILE, RESULTS_DIR, CHUNK,
# ISOLATE, COST, ISOLATE_COST, TIMEOUT, ISOLATE_TIMEOUT, TEST_PROPERTIES, DISCOVERY_TIMEOUT).
cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")

if(NOT EXISTS "${TEST_EXECUTABLE}")
    message(FATAL_ERROR "test program not found: ${TEST_EXECUTABLE}")
endif()
execute_process(
    COMMAND ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Quotes a value for the ctest file.
function(qm_quote out value)
    set(guard "=")
    while(value MATCHES "]${guard}]")
        string(APPEND guard "=")
    endwhile()
    set(${out} "[${guard}[${value}]${guard}]" PARENT_SCOPE)
endfunction()

set(script "")
set(suites "")
# Parse: a suite line "Suite." (maybe "# TypeParam = ..."), then its tests indented by two spaces
# (maybe "# GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)")
        set(test "${CMAKE_MATCH_1}")
        if(suite STREQUAL "")
            continue()
        endif()
        string(MAKE_C_IDENTIFIER "${suite}" key)
        list(APPEND tests_${key} "${test}")
    elseif(line MATCHES "^([^ ]+)\\.( *#.*)?$")
        set(suite "${CMAKE_MATCH_1}")
        string(MAKE_C_IDENTIFIER "${suite}" key)
        list(APPEND suites "${suite}")
        set(tests_${key} "")
    endif()
endforeach()

# The reports of one program's tests go into a folder named after the prefix.
string(REGEX REPLACE "\\.$" "" results_folder "${TEST_PREFIX}")
string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" results_folder "${results_folder}")

set(common_properties SKIP_RETURN_CODE 77 WORKING_DIRECTORY "${TEST_WORKING_DIR}" ${TEST_PROPERTIES})

# Adds one ctest entry running the tests of `filter`, expected to take `cost` seconds and ended
# after `timeout` seconds; `disabled` when all its tests are.
function(qm_entry name filter cost timeout disabled)
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" file "${name}")
    set(command ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" "--gtest_filter=${filter}"
                "--gtest_output=xml:${RESULTS_DIR}/${results_folder}/${file}.xml")
    if(disabled)
        list(APPEND command "--gtest_also_run_disabled_tests")
    endif()
    qm_quote(quoted_name "${name}")
    set(line "add_test(${quoted_name}")
    foreach(arg IN LISTS command)
        qm_quote(quoted "${arg}")
        string(APPEND line " ${quoted}")
    endforeach()
    string(APPEND line ")\n")
    set(properties ${common_properties} COST ${cost})
    if(timeout GREATER 0)
        list(APPEND properties TIMEOUT ${timeout})
    endif()
    if(disabled)
        list(APPEND properties DISABLED TRUE)
    endif()
    string(APPEND line "set_tests_properties(${quoted_name} PROPERTIES")
    foreach(arg IN LISTS properties)
        qm_quote(quoted "${arg}")
        string(APPEND line " ${quoted}")
    endforeach()
    string(APPEND line ")\n")
    set(script "${script}${line}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(tests ${tests_${key}})
    list(LENGTH tests count)
    if(count EQUAL 0)
        continue()
    endif()
    set(isolated FALSE)
    foreach(pattern IN LISTS ISOLATE)
        if(suite MATCHES "${pattern}")
            set(isolated TRUE)
        endif()
    endforeach()
    string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${suite}")
    if(isolated)
        foreach(test IN LISTS tests)
            string(REGEX REPLACE "^DISABLED_" "" pretty_test "${test}")
            set(disabled FALSE)
            if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
                set(disabled TRUE)
            endif()
            qm_entry("${TEST_PREFIX}${pretty_suite}.${pretty_test}" "${suite}.${test}" ${ISOLATE_COST}
                     "${ISOLATE_TIMEOUT}" ${disabled})
        endforeach()
        continue()
    endif()
    # The enabled tests in parts of at most CHUNK; the disabled ones in an entry of their own, which
    # ctest lists as disabled.
    set(enabled "")
    set(disabled "")
    foreach(test IN LISTS tests)
        if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
            list(APPEND disabled "${suite}.${test}")
        else()
            list(APPEND enabled "${suite}.${test}")
        endif()
    endforeach()
    list(LENGTH enabled num_enabled)
    if(num_enabled GREATER 0)
        math(EXPR parts "(${num_enabled} + ${CHUNK} - 1) / ${CHUNK}")
        if(parts EQUAL 1)
            math(EXPR cost "${num_enabled} * ${COST}")
            qm_entry("${TEST_PREFIX}${pretty_suite}" "${suite}.*" ${cost} "${TIMEOUT}" FALSE)
        else()
            # Parts of even size.
            math(EXPR size "(${num_enabled} + ${parts} - 1) / ${parts}")
            foreach(part RANGE 1 ${parts})
                math(EXPR first "(${part} - 1) * ${size}")
                if(first GREATER_EQUAL num_enabled)
                    break()
                endif()
                list(SUBLIST enabled ${first} ${size} slice)
                list(LENGTH slice n)
                list(JOIN slice ":" filter)
                math(EXPR cost "${n} * ${COST}")
                qm_entry("${TEST_PREFIX}${pretty_suite}.part${part}" "${filter}" ${cost} "${TIMEOUT}" FALSE)
            endforeach()
        endif()
    endif()
    list(LENGTH disabled num_disabled)
    if(num_disabled GREATER 0)
        list(JOIN disabled ":" filter)
        qm_entry("${TEST_PREFIX}${pretty_suite}.disabled" "${filter}" 0 "${TIMEOUT}" TRUE)
    endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
