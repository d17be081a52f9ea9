// Camera presets in the catalogue, checked with the sqlite3 tool as an outside reader: what an
// addition stores, replacing and removing (settings included), and that a failed addition keeps the
// stored preset whole.

#include "app_fixture.h"

#include "qm/app/app_presets.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {
namespace {

// Drives the preset store of the application context, then reads the same database through the
// sqlite3 tool, so a test sees the stored rows and not just what the store reports about itself.
// The fixture opens the database and prepares the statements before a test body runs; preset()
// builds the input, and the query helpers return the tool's raw text for comparison. Two more
// signals are watched beside the rows: the version counter, which shows whether a call counted as
// a change, and the captured log lines.
class PresetsTest : public AppTest {
protected:
    // The database has to be open before prepare(), because SQLite compiles statements against an
    // open connection. If the assertion fails, prepare() is not reached and gtest skips the test
    // body.
    void SetUp() override {
        AppTest::SetUp();
        gblCtx->db.open();
        ASSERT_TRUE(gblCtx->db.isOpen());
        presets().prepare();
    }
    Presets& presets() { return gblCtx->presets; }
    // Settings missing from the list keep what a fresh CameraPreset holds, which the tests expect
    // to be empty.
    static CameraPreset preset(const char* name,
                               std::initializer_list<std::pair<PresetSetting, const char*>> values) {
        CameraPreset p;
        string_copy_cstr(p.name, name);
        for (const auto& [setting, value] : values)
            string_copy_cstr(p.settings[setting], value);
        return p;
    }
    // Gives the id followed by a newline, or an empty string when no row has that name. The name
    // is pasted into the SQL, so it must not contain a single quote.
    std::string presetId(const char* name) {
        return sqlite3Query(std::string("SELECT id FROM camera_presets WHERE name = '") + name + "';");
    }
    // Sorting by row id shows the settings in the order they were inserted, one "name|value" line
    // per row.
    std::string settings(const char* name) {
        return sqlite3Query(
            "SELECT setting_name, setting_value FROM camera_preset_settings WHERE preset_id = "
            "(SELECT id FROM camera_presets WHERE name = '" +
            std::string(name) + "') ORDER BY id;");
    }
    std::string orphans() {
        return sqlite3Query("SELECT COUNT(*) FROM camera_preset_settings "
                            "WHERE preset_id NOT IN (SELECT id FROM camera_presets);");
    }
};

TEST_F(PresetsTest, AdditionStoresTheNonEmptySettingsInTableOrder) {
    CameraPreset full;
    string_copy_cstr(full.name, "Full");
    // The value carries the index, so the third setting must come back as "iso|v2"; a wrong name
    // or a changed order breaks the match.
    for (u32 s = 0; s < PRESETSETTING_Count; ++s)
        string_copy_cstr(full.settings[s], ("v" + std::to_string(s)).c_str());
    const u64 counter = presets().version.counter();
    presets().add(full);
    EXPECT_EQ(settings("Full"),
              "aperture|v0\nshutter_speed|v1\niso|v2\nexposure|v3\nquality|v4\nmetering_mode|v5\n"
              "white_balance|v6\ncolour_temp|v7\nfocus_mode|v8\ndrive_mode|v9\nstorage|v10\n"
              "control_mode|v11\nmirror_lockup|v12\npixel_shift|v13\n");
    // Fourteen setting rows written by one add() count as a single change.
    EXPECT_EQ(presets().version.counter(), counter + 1);

    presets().add(preset("Bare", {}));
    EXPECT_NE(presetId("Bare"), "") << "an all-empty preset is a bare row";
    EXPECT_EQ(settings("Bare"), "");

    presets().add(preset("Some", {{PRESETSETTING_ISO, "400"}, {PRESETSETTING_PixelShift, "Off"}}));
    EXPECT_EQ(settings("Some"), "iso|400\npixel_shift|Off\n");
    EXPECT_TRUE(presets().exists(string_make("Some")));
    // Lookup by name is case-sensitive.
    EXPECT_FALSE(presets().exists(string_make("some")));
}

TEST_F(PresetsTest, EmptyNameStoresNothing) {
    LogCapture log(LOGCATEGORY_App);
    const u64 counter = presets().version.counter();
    presets().add(preset("", {{PRESETSETTING_ISO, "400"}}));
    presets().remove(string_make(""));
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_presets;"), "0\n");
    EXPECT_EQ(presets().version.counter(), counter);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// "Studio" is the sole row, so a plain rowid key would hand the same id out again after a delete;
// the test demands a different one.
TEST_F(PresetsTest, ReplacementGetsANewIdAndLeavesNoOrphans) {
    presets().add(preset("Studio", {{PRESETSETTING_Aperture, "f/2"}, {PRESETSETTING_ISO, "100"}}));
    const std::string oldId = presetId("Studio");
    // Capturing starts after the first addition, whose own "added preset" line would otherwise be
    // in the list.
    LogCapture log(LOGCATEGORY_App);
    presets().add(preset("Studio", {{PRESETSETTING_ShutterSpeed, "1/125"}}));
    EXPECT_NE(presetId("Studio"), oldId);
    EXPECT_EQ(settings("Studio"), "shutter_speed|1/125\n");
    EXPECT_EQ(orphans(), "0\n");
    EXPECT_EQ(log.messages(LOGLEVEL_Info),
              (std::vector<std::string>{"removed preset: Studio", "added preset: Studio"}));
}

TEST_F(PresetsTest, RemovalTakesTheSettingsWithIt) {
    presets().add(preset("Gone", {{PRESETSETTING_Aperture, "f/8"}}));
    presets().add(preset("Kept", {{PRESETSETTING_Aperture, "f/4"}}));
    LogCapture log(LOGCATEGORY_App);
    const u64 counter = presets().version.counter();
    presets().remove(string_make("Gone"));
    presets().remove(string_make("Never stored"));
    EXPECT_EQ(presetId("Gone"), "");
    EXPECT_EQ(orphans(), "0\n");
    EXPECT_EQ(settings("Kept"), "aperture|f/4\n");
    EXPECT_FALSE(presets().exists(string_make("Gone")));
    // Removing a name that was never stored still raises the counter and writes its log line,
    // hence two steps for one deleted row.
    EXPECT_EQ(presets().version.counter(), counter + 2);
    EXPECT_EQ(log.messages(LOGLEVEL_Info),
              (std::vector<std::string>{"removed preset: Gone", "removed preset: Never stored"}));
}

TEST_F(PresetsTest, FailedAdditionKeepsTheStoredPresetWhole) {
    presets().add(preset("Studio", {{PRESETSETTING_Aperture, "f/2"}}));
    const std::string oldId = presetId("Studio");
    // Settings are inserted in table order, so aperture "f/4" goes in before the trigger aborts on
    // iso. The failure therefore comes midway, and the old id and "f/2" survive only if the whole
    // addition is undone.
    sqlite3Script("CREATE TRIGGER refuse_iso BEFORE INSERT ON camera_preset_settings "
                  "WHEN NEW.setting_name = 'iso' BEGIN SELECT RAISE(ABORT, 'iso refused'); END;");
    LogCapture log(LOGCATEGORY_App);
    const u64 counter = presets().version.counter();
    presets().add(preset("Studio", {{PRESETSETTING_Aperture, "f/4"}, {PRESETSETTING_ISO, "200"}}));
    EXPECT_EQ(presetId("Studio"), oldId);
    EXPECT_EQ(settings("Studio"), "aperture|f/2\n");
    EXPECT_EQ(presets().version.counter(), counter);
    // The replacement logs nothing about a removal either, since that removal did not last.
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning), std::vector<std::string>{"failed to add preset: Studio"});
}

TEST_F(PresetsTest, UnpreparedStatementsAreReported) {
    Presets unprepared;
    LogCapture log(LOGCATEGORY_App);
    // exists() answers false without an error line; the two messages expected below come from
    // add() and remove().
    EXPECT_FALSE(unprepared.exists(string_make("Studio")));
    unprepared.add(preset("Studio", {{PRESETSETTING_ISO, "100"}}));
    unprepared.remove(string_make("Studio"));
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              (std::vector<std::string>{"preset insertion statements not prepared",
                                        "preset removal statements not prepared"}));
    EXPECT_EQ(unprepared.version.counter(), 1u);
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_presets;"), "0\n");
}

TEST(PresetSettings, NamesAndPropertiesFollowTheTable) {
    EXPECT_STREQ(presetsetting_name(PRESETSETTING_ColourTemperature), "colour_temp");
    EXPECT_EQ(presetsetting_property(PRESETSETTING_MeteringMode), CAMERAPROPERTYTYPE_MeteringMode);
    EXPECT_EQ(presetsetting_property(PRESETSETTING_ControlMode), CAMERAPROPERTYTYPE_ControlMode);
    EXPECT_STREQ(presetsetting_name(PRESETSETTING_Count), "");
    EXPECT_EQ(presetsetting_property(PRESETSETTING_Count), CAMERAPROPERTYTYPE_Count);
}

} // namespace
} // namespace qm::test
