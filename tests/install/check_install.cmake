# Installs the build folder BUILD into a fresh prefix PREFIX and checks that the program and every
# resource it reads at run time land where the installed program looks for them
# (<prefix>/share/orvanta6 beside <prefix>/bin).
if(NOT BUILD OR NOT PREFIX)
    message(FATAL_ERROR "usage: cmake -DBUILD=<build folder> -DPREFIX=<empty folder> -P check_install.cmake")
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install into ${PREFIX} failed (${result}):\n${output}")
endif()
set(expected
    bin/orvanta6
    share/orvanta6/DejaVuSans.ttf
    share/orvanta6/DejaVuSansMono.ttf
    share/orvanta6/barcode.wav
    share/orvanta6/photo.wav
    share/orvanta6/lost.wav
    share/orvanta6/translations/qmlib_de.qm
    share/orvanta6/scripts/Timelapse.py
    share/orvanta6/scripts/demo_capture.py)
set(missing)
foreach(item ${expected})
    if(NOT EXISTS ${PREFIX}/${item})
        list(APPEND missing ${item})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "missing after install into ${PREFIX}: ${missing}")
endif()
# The installed program runs from its new place (its version line).
execute_process(COMMAND ${PREFIX}/bin/orvanta6 -v RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output MATCHES "^Orvanta 6 ")
    message(FATAL_ERROR "the installed program did not run (${result}): ${output}${errors}")
endif()
file(REMOVE_RECURSE ${PREFIX})
