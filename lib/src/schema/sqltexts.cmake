# The catalogue's SQL texts (schema, upgrade to version 2, reference data) are kept as files in the
# resources folder, where a same-named file may also replace them at run time, and are built into
# qm_schema as constant texts when the program is built.
set(QM_SQL_FILES
    db_schema=${QM_SOURCE_ROOT}/resources/db_schema.sql
    db_diff_v2=${QM_SOURCE_ROOT}/resources/db_diff_v2.sql
    db_data=${QM_SOURCE_ROOT}/resources/db_data.sql)
set(QM_SQL_PATHS)
foreach(entry IN LISTS QM_SQL_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND QM_SQL_PATHS ${path})
endforeach()

set(QM_SQL_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/schema/sqltexts_embedded.cpp)
string(REPLACE ";" "|" QM_SQL_INPUTS "${QM_SQL_FILES}")
add_custom_command(
    OUTPUT ${QM_SQL_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QM_SQL_SOURCE} "-DINPUTS=${QM_SQL_INPUTS}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/src/schema/embed_sql.cmake
    DEPENDS ${QM_SQL_PATHS} ${CMAKE_CURRENT_SOURCE_DIR}/src/schema/embed_sql.cmake
    COMMENT "Embedding the catalogue's SQL texts"
    VERBATIM)
target_sources(qm_schema PRIVATE ${QM_SQL_SOURCE})
