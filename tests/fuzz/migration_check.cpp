// The migration target: the presets file and the camera file an earlier installation left in the
// user's data folder ("Tarnwell 5"), imported into an empty catalogue as the first start imports them.
// Input: two chunks, the presets file and the camera file (an empty chunk: no such file).
// Contract: importing the same files a second time changes no table's row count.

#include "fuzz/fuzz_catalogue.h"
#include "fuzz/fuzz_memory_folder.h"
#include "fuzz/fuzz_network.h"
#include "fuzz/fuzz_targets.h"

#include "qm/app/migration.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::test {

namespace {

// The user's data folder of the target, made once for the process.
const TempDir& data_home() {
    static const std::unique_ptr<TempDir> folder = fuzz_make_memory_folder();
    return *folder;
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
    const auto first = fuzz_catalogue_counts();
    if (!check.expect(!first.empty(), "the rows of the catalogue cannot be counted")) return false;
    migrate_legacy_data();
    const auto again = fuzz_catalogue_counts();
    for (size_t i = 0; i < first.size(); ++i)
        if (!check.expect(i < again.size() && again[i] == first[i],
                          "a second import changes the row count of table " + first[i].first))
            break;
    return check.ok();
}

} // namespace qm::test
