#The GPU layer of the views : textures drawn and read back through the GL harness, the photo
#tracker against a stand - in image node and the real image thread, live - view cameras and input.
qm_add_gl_tests(gpu DEPS qm_app_gui_gpu)
if(TARGET qm_tests_gpu)
    # A request whose task block cannot be allocated: the tests wrap the allocator.
    target_link_options(qm_tests_gpu PRIVATE -Wl,--wrap=_ZN2qm12memory_allocEmmjj)
endif()
