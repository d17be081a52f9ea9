// The start-up clean-up: what interrupted saves left in the photo, fallback, backup and data
// folders and the photo cache goes, with one line per folder; and the options file saved under a kill at any
// point is the old or the new one afterwards, with no temporary file left beside it.

#include "app_fixture.h"

#include "qm/app/app_leftovers.h"
#include "qm/app/app_options.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "support/killpoint.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using qm::test::text_of;

namespace qm::test {
namespace {

const std::string k_uuid = "0a1b2c3d-0000-1000-8000-00163e5e6c00";

class LeftoversTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        options().setDefaults();
    }
    Options& options() { return gblCtx->options; }
    std::string home(const std::string& name) const { return m_home.dir().file(name); }
    void setFolders(const std::string& photos, const std::string& fallback, const std::string& backup) {
        folder_set(options().photoPath, photos.c_str());
        folder_set(options().fallbackPath, fallback.c_str());
        folder_set(options().backupPath, backup.c_str());
    }
    // The names in the data folder of temporary files of the options file.
    std::vector<std::string> optionsTemporaries() const {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dataFolder(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("orvanta6_options.json.", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0)
                out.push_back(name);
        }
        return out;
    }
};

TEST_F(LeftoversTest, EachFolderIsCleanedOnceWithOneLineGivingTheCount) {
    const std::string data = ".local/share/Orvanta 6/";
    struct File {
        std::string path; // below the home folder
        std::string bytes;
        bool removed;
    };
    const File files[] = {
        {"photos/TWP_1.jpg." + k_uuid + ".tmp", "half", true},
        {"photos/TWP_1.jpg", "", true}, // an older version's empty claim beside it
        {"photos/TWP_2.jpg", "a photo", false},
        {"photos/front/TWP_3.jpg." + k_uuid + ".tmp", "half", true},
        {"photos/Backup/TWP_4.jpg." + k_uuid + ".tmp", "in the fallback folder", true},
        {"backup/TWP_5.jpg." + k_uuid + ".tmp", "half", true},
        {"backup/TWP_6.jpg.part", "an older transfer", false},
        {data + "orvanta6_options.json." + k_uuid + ".tmp", "{\"sessionName\": \"new\"}", true},
        {data + "orvanta6_options.json", "{}", false},
        {data + "photos/TWP_7.jpg." + k_uuid + ".tmp", "not a folder of ours", false},
        {data + "cache/3/" + k_uuid + "_3.jpeg." + k_uuid + ".tmp", "half a level", true},
        {data + "cache/3/" + k_uuid + "_3.jpeg", "a level", false},
    };
    for (const File& f : files)
        ASSERT_TRUE(m_home.dir().write(f.path, f.bytes)) << f.path;
    // The fallback folder lies inside the photo folder: it is cleaned as part of it and once more.
    setFolders(home("photos"), home("photos/Backup"), home("backup/"));

    LogCapture log(LOGCATEGORY_App);
    app_remove_leftovers(options());
    log_flush();
    for (const File& f : files)
        EXPECT_EQ(m_home.dir().exists(f.path), !f.removed) << f.path;
    const std::pair<std::string, u32> lines[] = {{home("photos"), 4u},
                                                 {home("photos/Backup"), 0u},
                                                 {home("backup"), 1u},
                                                 {dataFolder(), 1u},
                                                 {dataFolder() + "/cache", 1u}};
    for (const auto& [folder, count] : lines)
        EXPECT_EQ(log.count(LOGLEVEL_Info,
                            "removed " + std::to_string(count) + " leftover temporary files in: " + folder),
                  1u)
            << folder << "\n"
            << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 5u) << log.text();

    // An empty or missing folder is no error; one that does not exist gets no line.
    log.clear();
    setFolders(home("photos"), "", home("nowhere"));
    app_remove_leftovers(options());
    log_flush();
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 3u) << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size(), 0u) << log.text();
}

// Fork-heavy: the AddressSanitizer build runs it, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD
TEST_F(LeftoversTest, OptionsSavedUnderAKillAreTheOldOrTheNewFileAfterTheCleanUp) {
    setFolders(home("photos"), home("fallback"), "");
    const std::string file = ".local/share/Orvanta 6/orvanta6_options.json";
    for (const KillPoint point : k_all_kill_points) {
        SCOPED_TRACE(std::string("killed ") + killpoint_name(point));
        ASSERT_TRUE(m_home.dir().write(file, "{\"sessionName\": \"old\"}"));
        ASSERT_TRUE(kill_save_at(point, [&] {
            string_copy_cstr(options().sessionName, "new");
            options().save();
        }));

        app_remove_leftovers(options());
        EXPECT_TRUE(optionsTemporaries().empty()) << "no orvanta6_options.json.*.tmp remains";
        const bool renamed = point == KillPoint::AfterRename || point == KillPoint::AfterFolderSync;
        options().setDefaults();
        LogCapture log(LOGCATEGORY_App);
        options().load();
        log_flush();
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size(), 0u)
            << "the file reads whole\n"
            << log.text();
        EXPECT_EQ(text_of(options().sessionName), renamed ? "new" : "old");
    }
}

#endif // QM_TSAN_BUILD

} // namespace
} // namespace qm::test
