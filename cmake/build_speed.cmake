# Shorter cold builds: the common headers (the standard library, GoogleTest, Qt) are compiled once
# per group of targets that compile with the same flags, and each target of the group reuses that
# precompiled header. Targets link different Qt modules, and each module adds its definitions and
# position-independent code, which a precompiled header must match: a group is the set of Qt
# modules a target reaches, and whether it is a test. The header of each group is built by a small
# target of its own ("qm_pch_<group>") with the flags of the group's first target.
# Off by default: in a sanitizer build (-O0, debug information) most of a file's time is spent on
# its own code, and loading a header of 100-200 MB costs about what its parsing saves.
option(QM_PRECOMPILED_HEADERS "Compile the common headers once per group of targets" OFF)

set(QM_PCH_STD <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map> <utility>
    <vector>)
set(QM_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(QM_PCH_Core <QByteArray> <QCoreApplication> <QDir> <QFile> <QHash> <QList> <QObject> <QPointer> <QString>
    <QStringList> <QTimer> <QVariant>)
set(QM_PCH_Gui <QColor> <QIcon> <QImage> <QPainter> <QPixmap>)
set(QM_PCH_Widgets <QAction> <QApplication> <QCheckBox> <QComboBox> <QHBoxLayout> <QHeaderView> <QLabel>
    <QLineEdit> <QMenu> <QMessageBox> <QPushButton> <QSpinBox> <QTableView> <QToolButton> <QVBoxLayout>
    <QWidget>)
set(QM_PCH_Test <QSignalSpy> <QTest>)

# _qm_link_closure(<target> <out>): every target <target> links, directly or through others.
function(_qm_link_closure target out)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item IN_LIST seen OR item MATCHES "^::@")
            continue()
        endif()
        list(APPEND seen ${item})
        # An imported target found in another folder is named only.
        if(NOT TARGET ${item})
            continue()
        endif()
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
            list(APPEND queue ${aliased})
        endif()
        get_target_property(type ${item} TYPE)
        get_target_property(imported ${item} IMPORTED)
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
            get_target_property(links ${item} LINK_LIBRARIES)
            if(links)
                list(APPEND queue ${links})
            endif()
        endif()
        get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND queue ${interface})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# qm_precompile_headers(<targets...>): each C++ target gets the precompiled header of its group.
function(qm_precompile_headers)
    if(NOT QM_PRECOMPILED_HEADERS)
        return()
    endif()
    foreach(target ${ARGN})
        _qm_link_closure(${target} closure)
        set(group "lib")
        set(headers ${QM_PCH_STD})
        if(GTest::gtest IN_LIST closure)
            set(group "test")
            list(APPEND headers ${QM_PCH_TEST})
        endif()
        foreach(module Core Network DBus Gui OpenGL Multimedia Widgets OpenGLWidgets Test)
            if(Qt6::${module} IN_LIST closure)
                string(APPEND group "_${module}")
                if(QM_PCH_${module})
                    list(APPEND headers ${QM_PCH_${module}})
                endif()
            endif()
        endforeach()
        set(host qm_pch_${group})
        if(NOT TARGET ${host})
            set(source ${CMAKE_BINARY_DIR}/pch/${host}.cpp)
            file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header of the targets of group ${group}.\n")
            add_library(${host} OBJECT ${source})
            # The host compiles with the definitions, folders and options of the group's first
            # target; it links nothing, so that its header is built before any library.
            foreach(property COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_OPTIONS)
                set_property(TARGET ${host} PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
            endforeach()
            target_precompile_headers(${host} PRIVATE ${headers})
        endif()
        target_precompile_headers(${target} REUSE_FROM ${host})
    endforeach()
endfunction()

# qm_precompile_folder_headers(): every library and program made in the calling folder (not in its
# sub-folders) gets the precompiled header of its group.
function(qm_precompile_folder_headers)
    get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
    list(FILTER targets INCLUDE REGEX "^qm_")
    list(FILTER targets EXCLUDE REGEX "^qm_pch_")
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            qm_precompile_headers(${target})
        endif()
    endforeach()
endfunction()

# Unity builds of the product libraries, the test programs and the tests' support libraries: the
# sources of a target are compiled a batch at a time, as one file that includes them, so the common
# headers of a batch are parsed and their inline code generated once. On by default in the sanitizer
# builds that `make test` makes; off in the release build, which compiles the program file by file.
# The file-local names of one target's sources are unique in the target (a helper two files need is
# shared through the folder's internal header), so no batch changes which function a call reaches.
# A source that cannot share a file with the others is kept out with SKIP_UNITY_BUILD_INCLUSION and
# the reason beside it.
if(QM_SANITIZE STREQUAL "address" OR QM_SANITIZE STREQUAL "thread")
    set(_qm_unity_default ON)
else()
    set(_qm_unity_default OFF)
endif()
option(QM_UNITY_BUILD "Compile the libraries' and test programs' sources a batch at a time" ${_qm_unity_default})
set(QM_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per file of a unity build")

# qm_unity_build(<targets...>): the targets compile their sources in batches when QM_UNITY_BUILD is on.
function(qm_unity_build)
    if(NOT QM_UNITY_BUILD)
        return()
    endif()
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
    # GCC takes the sources a unity file includes for headers, and warns of every test class built on
    # a fixture of the file's anonymous namespace; within one unity file there is no such sharing.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        foreach(target ${ARGN})
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endforeach()
    endif()
endfunction()
