# The OpenGL test harness (a QGuiApplication, shared contexts, framebuffers with stencil, read-back
# checks), linked by every test folder that draws with OpenGL.
find_package(Qt6 REQUIRED COMPONENTS Gui OpenGL)
add_library(qm_gl_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/glharness.cpp)
target_include_directories(qm_gl_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qm_gl_harness PUBLIC qm_test_support qm_vg_gl Qt6::Gui Qt6::OpenGL)
# Read-backs are kept as PNG files for review.
target_compile_definitions(qm_gl_harness PRIVATE QM_GL_SCENE_DIR="${CMAKE_BINARY_DIR}/tests/vg_gl_scenes")

# qm_add_gl_tests(<folder> DEPS targets...): like qm_add_tests, registered once per OpenGL
# configuration of a run. Each configuration names the back-end paths it must draw with
# (see glharness.h); a missing path fails. Mesa's driver is unloaded at process exit, so its blocks
# would be reported as leaks from an unknown module: the harness turns leak detection off for these
# executables (the core fixture still checks the project's own blocks). A suite drawing in every
# configuration takes up to 150 s on two cores: its process is ended after 600 s.
function(qm_add_gl_tests folder)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    if(QM_TEST_FOLDERS AND NOT folder IN_LIST QM_TEST_FOLDERS)
        return()
    endif()
    if(QM_SANITIZE STREQUAL "thread")
        return()
    endif()
    string(REPLACE "/" "_" name "qm_tests_${folder}")
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE qm_gl_harness qm_test_main ${ARG_DEPS})
    qm_unity_build(${name})
    add_dependencies(qm_all_tests ${name})
    # Mesa's default (4.5 compatibility), two OpenGL 2 fallbacks, 3.3, and a 3.2 core profile asked
    # for through the default surface format; the harness maps each to its settings and paths.
    foreach(config gl gl21 gl30 gl33 core32)
        qm_register_tests(${name} NAME "_${config}" PREFIX "${folder}.${config}." LABELS "${folder}"
                          TIMEOUT 600 PROPERTIES ENVIRONMENT "QM_GL_CONFIG=${config}")
    endforeach()
endfunction()
