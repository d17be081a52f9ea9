# Text through the OpenGL back end; the DejaVu fonts are found with the renderer's tests.
qm_add_gl_tests(vg_text DEPS qm_vg_gl)
if(TARGET qm_tests_vg_text)
    target_compile_definitions(qm_tests_vg_text PRIVATE ${QM_DEJAVU_DEFINITIONS})
endif()
