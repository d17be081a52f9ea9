#pragma once
// The screenshot run's demo catalogue for tests: the source tree (the build root of the program)
// and the demo batch read as the screenshot run reads it.

#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {

// The source tree (its folder is compiled in: a compiler cache may rewrite __FILE__ into a path
// relative to the build folder, which a test run from another folder cannot use).
inline std::string demo_source_root() {
    return QM_SOURCE_ROOT;
}

// The demo batch with every "${BUILDROOT}" replaced by the source tree; empty when unreadable.
inline std::string demo_sql() {
    std::ifstream in(demo_source_root() + "/lib/src/app/screenshot/screenshot_data.sql");
    std::stringstream text;
    text << in.rdbuf();
    std::string sql = text.str();
    const std::string marker = "${BUILDROOT}";
    for (size_t at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at))
        sql.replace(at, marker.size(), demo_source_root());
    return sql;
}

} // namespace qm::test
