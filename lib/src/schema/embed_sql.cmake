# Writes a C++ source holding SQL files as constant byte arrays, so the program carries its SQL
# texts built in. Run as a script:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<name=path|name=path...> -P embed_sql.cmake
# Each input becomes `extern const char qm::sqltext_<name>_bytes[]` (zero-terminated) and
# `extern const unsigned long long qm::sqltext_<name>_size` (its length without the zero).

set(code "// Generated from the SQL files of the resources folder when the program is built.\n\nnamespace qm {\n")
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(input IN LISTS inputs)
    string(REPLACE "=" ";" pair "${input}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # 24 bytes to a line.
    string(REPEAT "[0-9a-f][0-9a-f]" 24 line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n    " hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND code
        "\nextern const char sqltext_${name}_bytes[];\n"
        "extern const unsigned long long sqltext_${name}_size;\n"
        "const char sqltext_${name}_bytes[] = {\n    ${bytes}0x00};\n"
        "const unsigned long long sqltext_${name}_size = ${size}ULL;\n")
endforeach()
string(APPEND code "\n} // namespace qm\n")

file(WRITE "${OUTPUT}" "${code}")
