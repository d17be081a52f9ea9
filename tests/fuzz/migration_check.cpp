// The migration target: the presets file and the camera file an earlier installation left in the
// user's data folder ("Tarnwell 5"), imported into an empty catalogue as the first start imports them.
// Input: two chunks, the presets file and the camera file (an empty chunk: no such file).
// Contract: importing the same files a second time changes no table's row count.

#include "fuzz/fuzz_catalogue.h"
#include "fuzz/fuzz_network.h"
#include "fuzz/fuzz_targets.h"

#include "qm/app/migration.h"
#include "support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qm::test {

namespace {

// The user's data folder of the target, made once for the process.
const TempDir& data_home() {
    static const TempDir folder;
    return folder;
}

void write_or_remove(const std::string& path, const FuzzBytes& bytes) {
    if (bytes.empty()) {
        std::remove(path.c_str());
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

bool fuzz_migration(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const FuzzBytes presets = input.chunk();
    const FuzzBytes cameras = input.chunk();
    const ScopedEnv home("XDG_DATA_HOME", data_home().path());
    const std::string folder = data_home().file("Tarnwell 5");
    std::filesystem::create_directories(folder);
    write_or_remove(folder + "/tarnwell5_presets.json", presets);
    write_or_remove(folder + "/tarnwell5_db.json", cameras);

    const FuzzProduct product;
    std::string empty;
    if (!check.expect(fuzz_catalogue_begin(&empty), empty)) return false;
    migrate_legacy_data();
    const std::map<std::string, long long> first = fuzz_catalogue_rows();
    migrate_legacy_data();
    check.expect(fuzz_catalogue_rows() == first, "a second import changes a row count");
    return check.ok();
}

} // namespace qm::test
