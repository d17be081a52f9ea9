# The libFuzzer programs, one per parser of outside bytes, and the plain test that replays their
# checked-in corpora.
#
# qm_add_fuzzer(<name> ENTRY <file> CHECK <files...> DEPS <targets...> CORPUS <folder> [REPLAY] [THREADED])
#  - With QM_SANITIZE=fuzzer (clang, `make fuzz`): the program qm_fuzz_<name> from the entry point,
#    the check sources and the shared support, linked with -fsanitize=fuzzer and built by the custom
#    target qm_fuzzers. Every library it links is instrumented as well (the top CMakeLists.txt), so
#    the fuzzer sees the paths its inputs take through all of them. A line
#    "<name> <program> <corpus> <options file>" in <build>/fuzz_targets.txt tells tools/run-fuzz.sh
#    where the program, its checked-in corpus and its libFuzzer options (<name>.options beside the
#    entry point) are.
#  - In the other builds, with REPLAY: the check sources and libraries join qm_tests_fuzz, whose
#    test replays each target's corpus through its check function (under ThreadSanitizer only the
#    THREADED targets).
if(QM_SANITIZE STREQUAL "fuzzer" AND NOT TARGET qm_fuzzers)
    add_custom_target(qm_fuzzers)
endif()

function(qm_add_fuzzer name)
    cmake_parse_arguments(ARG "REPLAY;THREADED" "ENTRY;CORPUS" "CHECK;DEPS" ${ARGN})
    get_filename_component(entry ${ARG_ENTRY} ABSOLUTE)
    set(checks)
    foreach(check ${ARG_CHECK})
        get_filename_component(path ${check} ABSOLUTE)
        list(APPEND checks ${path})
    endforeach()
    if(QM_SANITIZE STREQUAL "fuzzer")
        add_executable(qm_fuzz_${name} ${entry} ${checks} ${QM_SOURCE_ROOT}/tests/fuzz/fuzz_support.cpp)
        target_include_directories(qm_fuzz_${name} PRIVATE ${QM_SOURCE_ROOT}/tests ${QM_SOURCE_ROOT}/lib/src)
        target_link_libraries(qm_fuzz_${name} PRIVATE ${ARG_DEPS})
        target_link_options(qm_fuzz_${name} PRIVATE -fsanitize=fuzzer)
        target_compile_definitions(qm_fuzz_${name} PRIVATE QM_TEST_DATA="${QM_SOURCE_ROOT}/tests/data")
        add_dependencies(qm_fuzzers qm_fuzz_${name})
        get_filename_component(folder ${entry} DIRECTORY)
        set_property(GLOBAL APPEND PROPERTY QM_FUZZ_MANIFEST
                     "${name} $<TARGET_FILE:qm_fuzz_${name}> ${ARG_CORPUS} ${folder}/${name}.options")
    elseif(ARG_REPLAY AND (ARG_THREADED OR NOT QM_SANITIZE STREQUAL "thread"))
        set_property(GLOBAL APPEND PROPERTY QM_FUZZ_REPLAY_NAMES ${name})
        set_property(GLOBAL APPEND PROPERTY QM_FUZZ_REPLAY_SOURCES ${checks})
        set_property(GLOBAL APPEND PROPERTY QM_FUZZ_REPLAY_DEPS ${ARG_DEPS})
    endif()
endfunction()
