// The options record: construction, the defaults that are easy to get wrong, what a reset keeps,
// the metadata mappings and the rows of the table.

#include "app_fixture.h"

#include "qm/app/app_options.h"
#include "qm/core/config.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>

using qm::test::text_of;

namespace qm::test {
namespace {

// Checks the options record on its own: its state before and after setDefaults, what a reset
// keeps, and the tables of rows that describe its members. The fixture does not call setDefaults,
// because one test needs the record as constructed; tests that depend on default values call it
// first. The table tests use the static fields() of the record types, where a row carries a key, a
// kind and a file position, and member() turns a row plus a record into the address of that
// member.
class OptionsTest : public AppTest {
protected:
    Options& options() { return gblCtx->options; }
};

TEST_F(OptionsTest, FreshRecordIsEmptyUntilTheDefaults) {
    const Options& o = options();
    EXPECT_EQ(text_of(o.filenameExpression), "");
    EXPECT_EQ(text_of(o.transportBackend), "");
    EXPECT_FALSE(folder_not_empty(o.photoPath));
    EXPECT_FALSE(o.checkForUpdates);
    EXPECT_EQ(o.networkPort, 0);
    // The stamp starts at 1 and setDefaults adds one per call, so this value also shows that no
    // reset has run yet.
    EXPECT_EQ(o.version.counter(), 1u);
    // The three file paths are the exception to the empty record: they already point into the data
    // folder before any defaults are set.
    EXPECT_EQ(text_of(filepath_string(o.optionsPath)), dataFolder() + "/orvanta6_options.json");
    EXPECT_EQ(text_of(filepath_string(o.scriptParametersPath)),
              dataFolder() + "/orvanta6_scriptparameters.json");
    EXPECT_EQ(text_of(filepath_string(o.databasePath)), dataFolder() + "/orvanta6_db.sqlite");
}

TEST_F(OptionsTest, DefaultsFollowTheUsersPicturesFolderAndHostName) {
    struct Case {
        const char* name;
        std::string userDirs; // user-dirs.dirs in XDG_CONFIG_HOME; empty: none
        std::string pictures;
    };
    // $HOME inside the file has to be replaced by the home folder. The first case thus gives
    // Fotos/Orvanta 6 under the home folder for photos, with Backup and script.py beneath it;
    // without the file, Pictures takes the place of Fotos.
    const Case cases[] = {
        {"user-dirs.dirs names the pictures folder", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n",
         m_home.home() + "/Fotos"},
        {"no user-dirs.dirs", "", m_home.home() + "/Pictures"},
    };
    // gethostname need not end a shortened name with a null byte, so the buffer is zeroed and its
    // last byte held back.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    for (const Case& c : cases) {
        TempDir config;
        if (!c.userDirs.empty()) {
            ASSERT_TRUE(config.write("user-dirs.dirs", c.userDirs));
        }
        // Set before setDefaults, which must look up the pictures folder again on every call; a
        // remembered folder would still give Fotos in the second case. Declared after config, xdg
        // is destroyed first, while the folder it names still exists.
        ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
        Options& o = options();
        o.setDefaults();
        const std::string photos = c.pictures + "/Orvanta 6";
        EXPECT_EQ(text_of(folder_string(o.photoPath)), photos) << c.name;
        EXPECT_EQ(text_of(folder_string(o.fallbackPath)), photos + "/Backup") << c.name;
        EXPECT_EQ(text_of(filepath_string(o.scriptFile)), photos + "/script.py") << c.name;
        EXPECT_FALSE(folder_not_empty(o.backupPath)) << c.name;
        EXPECT_EQ(text_of(o.applicationName), std::string(host)) << c.name;
    }
}

TEST_F(OptionsTest, DefaultsOfEnumTextsNumbersAndViews) {
    Options& o = options();
    o.setDefaults();
    struct Case {
        const char* member;
        std::string value;
        std::string expected;
    };
    // The values are turned into text while this table is built, so setDefaults has to run before
    // it. Enums and the bool appear as their numbers, and floats pass through std::to_string on
    // both sides, so they are compared as rounded text and not bit by bit.
    const Case cases[] = {
        {"defaultStorage", text_of(o.defaultStorage), "Disk"},
        {"defaultControlMode", text_of(o.defaultControlMode), "Both"},
        {"networkDiscoveryMode", text_of(o.networkDiscoveryMode), "Broadcast"},
        {"cameraSelectionMode", text_of(o.cameraSelectionMode), "Single"},
        {"defaultFocusMode", text_of(o.defaultFocusMode), "Not set"},
        {"transportBackend", text_of(o.transportBackend), "USB"},
        {"transportBackendConfig", text_of(o.transportBackendConfig.value()), "USB"},
        {"filenameExpression", text_of(o.filenameExpression), "TWP_[S]"},
        {"uniqueTag", text_of(o.uniqueTag), "CustomTag"},
        {"barcodeFormat", text_of(o.barcodeFormat), "QRCode"},
        {"networkMulticastGroup", text_of(o.networkMulticastGroup), "239.4.6.8"},
        {"apiServerEndpoint", text_of(o.apiServerEndpoint), "tcp://127.0.0.1:54544"},
        {"apiPublisherEndpoint", text_of(o.apiPublisherEndpoint), "tcp://127.0.0.1:54543"},
        {"photoMetadataUserCommentMapping", text_of(o.photoMetadataUserCommentMapping), "Barcode"},
        {"networkMode", std::to_string(o.networkMode), "0"},
        {"networkTransferMode", std::to_string(o.networkTransferMode), "0"},
        {"networkTransferSize", std::to_string(o.networkTransferSize), "52428800"},
        {"networkPort", std::to_string(o.networkPort), "54442"},
        {"lineHistory", std::to_string(o.lineHistory), "4000"},
        {"backgroundColour.red", std::to_string(o.backgroundColour.red), std::to_string(0.1f)},
        {"backgroundColour.alpha", std::to_string(o.backgroundColour.alpha), std::to_string(1.0f)},
        {"preview.backgroundColour.red", std::to_string(o.preview.backgroundColour.red),
         std::to_string(0.0f)},
        {"filmstrip.filterBatchNum", std::to_string(o.filmstrip.filterBatchNum), "-1"},
        {"photodb.filterSessionNum", std::to_string(o.photodb.filterSessionNum), "-1"},
        {"dashboard.highlightWarnings", std::to_string(o.dashboard.highlightWarnings), "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.member;
    EXPECT_TRUE(o.checkForUpdates);
    EXPECT_TRUE(o.legacyShortcuts);
    EXPECT_TRUE(o.applyPhotoRotation);
    EXPECT_FALSE(o.applyCameraRotation);
    for (const LoupeOptions& loupe : o.loupe) {
        EXPECT_FLOAT_EQ(loupe.centerX, 0.5f);
        EXPECT_FLOAT_EQ(loupe.centerY, 0.5f);
        EXPECT_EQ(loupe.zoom, 100);
        EXPECT_FALSE(loupe.showInfo);
    }
    // The live views reverse the pair checked above for the record itself, where the photo
    // rotation is on and the camera rotation off. Copying the root's defaults into them would
    // break this.
    for (const LiveviewOptions& view : o.liveview) {
        EXPECT_TRUE(view.applyCameraRotation) << "live views turn by the camera";
        EXPECT_FALSE(view.applyPhotoRotation) << "live views do not turn by the photo";
        EXPECT_EQ(view.overlayTransparency, 50);
        EXPECT_EQ(view.brightnessBoost, 100);
    }
}

TEST_F(OptionsTest, ShortcutsAreTheCommandsInOrderWithSevenKeys) {
    Options& o = options();
    o.setDefaults();
    const optionfields_t rows = ShortcutOptions::fields();
    // This has to stop the test on a mismatch, because row 73 is read next and exists only if the
    // table has 74 rows.
    ASSERT_EQ(rows.count, 74u);
    EXPECT_STREQ(rows.fields[0].key, "cameraShoot");
    EXPECT_STREQ(rows.fields[73].key, "showWindowLog");
    std::vector<std::string> keyed;
    for (u64 i = 0; i < rows.count; ++i) {
        // member() returns an untyped pointer, so this cast holds only while every row of
        // ShortcutOptions stands for a String. A member of another type would need its kind
        // checked first.
        const String& key = *static_cast<String*>(rows.fields[i].member(&o.shortcuts));
        if (string_not_empty(key))
            keyed.push_back(std::to_string(i) + " " + rows.fields[i].key + " " + text_of(key));
    }
    // Comparing the whole list also proves that the other 67 commands have no key. The index in
    // each text catches a command that was moved, even if its key stayed the same.
    EXPECT_EQ(keyed,
              (std::vector<std::string>{"0 cameraShoot F5", "1 cameraAutofocus F6", "2 cameraMultiShoot F7",
                                        "3 runScript F8", "51 toggleFullScreen F2", "52 showOptions Ctrl+O",
                                        "53 gotoBarcodeField F9"}));
}

TEST_F(OptionsTest, ResetKeepsTheUsersChoicesAndForgetsTheNotice) {
    Options& o = options();
    o.setDefaults();
    // Language, editor and skipped version are the three texts that must outlast a reset.
    // Everything else changed below has to go back to its default.
    string_copy_cstr(o.language, "de");
    string_copy_cstr(o.customEditor, "/usr/bin/gimp");
    string_copy_cstr(o.skippedUpdateVersion, "v6.8");
    string_copy_cstr(o.noticeID, "notice-7");
    string_copy_cstr(o.noticeShownDate, "2026-12-01");
    o.noticeDismissed = true;
    stringarray_append(o.photoPathHistory, string_make("/photos/old"));
    buffer_set(o.photodbState, "state", 5);
    o.sequenceNum = 40;
    // One live view and one shortcut stand for the nested records, which the reset must reach as
    // well.
    o.liveview[3].applyMirror = true;
    string_copy_cstr(o.shortcuts.photoView, "V");
    // Counter and id are read after the changes, so the checks below cover the resets alone: the
    // id must stay, while the counter grows with each call.
    const u64 counter = o.version.counter();
    const u64 id = o.version.id();

    // The second call starts from an already reset record, so the kept texts must survive that one
    // too.
    o.setDefaults();
    o.setDefaults();
    EXPECT_EQ(o.version.counter(), counter + 2);
    EXPECT_EQ(o.version.id(), id);
    EXPECT_EQ(text_of(o.language), "de");
    EXPECT_EQ(text_of(o.customEditor), "/usr/bin/gimp");
    EXPECT_EQ(text_of(o.skippedUpdateVersion), "v6.8");
    EXPECT_EQ(text_of(o.noticeID), "");
    EXPECT_EQ(text_of(o.noticeShownDate), "");
    EXPECT_FALSE(o.noticeDismissed);
    EXPECT_EQ(stringarray_size(o.photoPathHistory), 0u);
    EXPECT_EQ(buffer_num_bytes(o.photodbState), 0u);
    // The sequence restarts at 1, not at 0.
    EXPECT_EQ(o.sequenceNum, 1);
    EXPECT_FALSE(o.liveview[3].applyMirror);
    EXPECT_EQ(text_of(o.shortcuts.photoView), "");
}

TEST_F(OptionsTest, MetadataMappingsAreTheFourExifFieldsInOrder) {
    Options& o = options();
    // Addresses are compared, not texts, so what metadataMapping returns must be the member itself
    // and a write through it changes the option. The order is the one in which makeGridOptions
    // lists the fields.
    String* const expected[] = {&o.photoMetadataUserCommentMapping, &o.photoMetadataImageDescriptionMapping,
                                &o.photoMetadataCopyrightMapping, &o.photoMetadataArtistMapping};
    for (u32 field = 0; field < 4; ++field) {
        EXPECT_EQ(o.metadataMapping(field), expected[field]) << field;
        // Called on a const record, it must still lead to the same member.
        EXPECT_EQ(static_cast<const Options&>(o).metadataMapping(field), expected[field]) << field;
    }
    // The assert below is expected, so m_checkAsserts is switched off and the capture is in place
    // before the call. Index 4 is the first past the four mappings; it must raise one assert and
    // still return null, so a caller gets no stray address.
    m_checkAsserts = false;
    AssertCapture asserts;
    EXPECT_EQ(o.metadataMapping(4), nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("ASSERT: false"), std::string::npos) << asserts.last();
}

// The options file writes every record's members in its own order: each record's positions must
// be a complete order without gaps or repeats (the root's 113 is the log levels, not a member).
TEST_F(OptionsTest, FilePositionsOrderEveryMemberOnce) {
    // reserved holds positions in the file that are taken by something without a row in the table.
    struct Case {
        const char* record;
        optionfields_t rows;
        std::set<u16> reserved;
    };
    const Case cases[] = {
        {"Options", Options::fields(), {113}},
        {"PreviewOptions", PreviewOptions::fields(), {}},
        {"DashboardOptions", DashboardOptions::fields(), {}},
        {"FilmstripOptions", FilmstripOptions::fields(), {}},
        {"PhotoDbOptions", PhotoDbOptions::fields(), {}},
        {"ShortcutOptions", ShortcutOptions::fields(), {}},
        {"LoupeOptions", LoupeOptions::fields(), {}},
        {"LiveviewOptions", LiveviewOptions::fields(), {}},
    };
    for (const Case& c : cases) {
        // Starting with the reserved positions does two things: a row that claims 113 is reported
        // as shared, and 113 does not count as a gap.
        std::set<u16> positions = c.reserved;
        std::set<std::string> keys;
        for (u64 i = 0; i < c.rows.count; ++i) {
            EXPECT_TRUE(positions.insert(c.rows.fields[i].file_position).second)
                << c.record << "." << c.rows.fields[i].key << " shares position "
                << c.rows.fields[i].file_position;
            EXPECT_TRUE(keys.insert(c.rows.fields[i].key).second) << c.record << "." << c.rows.fields[i].key;
        }
        // begin() and rbegin() of an empty set must not be dereferenced, so the test ends here if
        // there are no positions.
        ASSERT_FALSE(positions.empty()) << c.record;
        // With distinct positions that start at 1, the highest equals their number only if none is
        // missing: 1, 2, 4 has a highest of 4 but a size of 3.
        EXPECT_EQ(*positions.begin(), 1) << c.record;
        EXPECT_EQ(*positions.rbegin(), positions.size()) << c.record << ": gaps in the file order";
    }
}

TEST_F(OptionsTest, RowsReachTheirMembers) {
    Options& o = options();
    const optionfields_t rows = Options::fields();
    // Row 0 is read next, so an empty table has to end the test here.
    ASSERT_GT(rows.count, 0u);
    EXPECT_STREQ(rows.fields[0].key, "photoPath");
    // The row holds no typed pointer, so the addresses are compared as void*; kind tells a caller
    // which type to cast to.
    EXPECT_EQ(rows.fields[0].member(&o), static_cast<void*>(&o.photoPath));
    // The port is looked up by key so that the test does not depend on its index. Without this
    // flag, a missing or renamed row would let the loop end with nothing checked.
    bool sawPort = false;
    for (u64 i = 0; i < rows.count; ++i) {
        if (std::string(rows.fields[i].key) != "networkPort") continue;
        sawPort = true;
        EXPECT_EQ(rows.fields[i].kind, OPTIONKIND_Int);
        EXPECT_EQ(rows.fields[i].member(&o), static_cast<void*>(&o.networkPort));
    }
    EXPECT_TRUE(sawPort);
    // Declaration order: each row's member lies after the one before it.
    for (u64 i = 1; i < rows.count; ++i)
        EXPECT_LT(rows.fields[i - 1].member(&o), rows.fields[i].member(&o)) << rows.fields[i].key;
}

} // namespace
} // namespace qm::test
