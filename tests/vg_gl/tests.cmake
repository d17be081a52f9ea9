# The OpenGL back end's tests; they read the back end's own records, so they see its sources.
qm_add_gl_tests(vg_gl DEPS qm_vg_gl)
if(TARGET qm_tests_vg_gl)
    target_include_directories(qm_tests_vg_gl PRIVATE ${QM_SOURCE_ROOT}/lib/src)
endif()
