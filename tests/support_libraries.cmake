# The shared test support (tests/support) and the scriptable PTP test camera (tests/testcamera):
# built for the tests, and for the benchmarks that drive test cameras when the tests are not built.
if(TARGET qm_test_support)
    return()
endif()
find_package(GTest REQUIRED)

file(GLOB support_sources CONFIGURE_DEPENDS ${QM_SOURCE_ROOT}/tests/support/*.cpp)
add_library(qm_test_support STATIC ${support_sources})
target_include_directories(qm_test_support PUBLIC ${QM_SOURCE_ROOT}/tests)
target_link_libraries(qm_test_support PUBLIC qm_core GTest::gtest GTest::gmock)
target_compile_definitions(qm_test_support PUBLIC QM_TEST_DATA="${QM_SOURCE_ROOT}/tests/data")

# The main function and the sanitizer run-time options of every test program: objects linked into
# each test program (a static library's member with the options would be left out, nothing refers
# to it).
add_library(qm_test_main OBJECT ${QM_SOURCE_ROOT}/tests/support/main/test_main.cpp
                                ${QM_SOURCE_ROOT}/tests/support/main/sanitizer_options.cpp)
target_link_libraries(qm_test_main PUBLIC GTest::gtest qm_core)

# The scriptable PTP test camera that every camera test links.
file(GLOB testcamera_sources CONFIGURE_DEPENDS ${QM_SOURCE_ROOT}/tests/testcamera/*.cpp)
add_library(qm_testcamera STATIC ${testcamera_sources})
target_link_libraries(qm_testcamera PUBLIC qm_test_support qm_mtp qm_cameratransport)
qm_unity_build(qm_test_support qm_testcamera)

# The started windowed application of the GUI tests and benchmarks (tests/support/gui): the
# program's start-up with its GUI application on the offscreen platform, a second catalogue
# connection, and the model signal log.
if(TARGET qm_app_gui)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    file(GLOB gui_support_sources CONFIGURE_DEPENDS ${QM_SOURCE_ROOT}/tests/support/gui/*.cpp)
    add_library(qm_test_support_gui STATIC ${gui_support_sources})
    target_link_libraries(qm_test_support_gui PUBLIC qm_test_support qm_app_gui Qt6::Test)
    qm_unity_build(qm_test_support_gui)
endif()
