#pragma once
// Shared by the benchmarks: a fresh temporary folder for the files a benchmark writes.

#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace qm::bench {

// Makes a new folder "<TMPDIR or /tmp>/<prefix>-<six random characters>"; "" when it cannot.
inline std::string make_temp_folder(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the last six characters of the name with random ones.
    std::string name = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-" + std::string(6, 'X');
    return mkdtemp(name.data()) ? name : std::string();
}

} // namespace qm::bench
