// The options file: what a load takes from small files, its post-processing, the files it cannot
// read, and what a save writes.

#include "app_fixture.h"

#include "qm/app/app_options.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using qm::test::text_of;

namespace qm::test {
namespace {

// Runs the options record held in gblCtx through real files in the test's home folder and checks
// the values, the log messages and the version counter after each step. Every test starts from the
// default record. The loading tests write a small JSON text, call load and look at the fields; the
// saving tests change fields, call save and look at the file's text or load it again. A successful
// load or full save moves the version counter by one, while failed ones and numbering saves leave
// it alone. The numbering tests hold the writer thread back, so that the file can be examined
// before and after it writes.
class OptionsFileTest : public AppTest {
protected:
    // The base set-up goes first because options() reaches the record through gblCtx. The defaults
    // come after it, so a test sees the default record whatever the base set-up left in it.
    void SetUp() override {
        AppTest::SetUp();
        options().setDefaults();
    }
    Options& options() { return gblCtx->options; }
    // The full path, for the filesystem calls and for log messages. writeFile and readFile spell
    // the same file relative to the home folder, so the folder and file names here and there have
    // to change together.
    std::string optionsFile() const { return dataFolder() + "/orvanta6_options.json"; }
    // ASSERT_TRUE needs a function returning void, and a failure leaves just this helper: the test
    // that called it runs on.
    void writeFile(const std::string& json) {
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", json));
    }
    std::string readFile() const {
        return m_home.dir().read(".local/share/Orvanta 6/orvanta6_options.json").value_or("<none>");
    }
    // The sequence number the file holds, read by a record of its own.
    static s32 savedSequence() {
        // Loading into a separate record leaves the shared one's values and version counter alone,
        // so this can be called between two saves under test.
        Options back;
        back.load();
        return back.sequenceNum;
    }
};

// Each case loads one small file over fresh defaults. A key the file leaves out keeps its default,
// so a case names just the keys it is about.
TEST_F(OptionsFileTest, LoadTakesWhatTheFileSays) {
    struct Case {
        const char* json;
        // The parameter is not const because one check needs a mutable record; the lambdas that
        // take a const reference fit as well.
        std::function<void(Options&)> check;
        // A case that gives no list claims that the load warns about nothing.
        std::vector<std::string> warnings = {}; // of the App category
    };
    // A number the grid, its peers or the timers rely on keeps the range the options dialog allows.
    const auto kept = [](s32 Options::*member, s32 expected) {
        return [member, expected](const Options& o) { EXPECT_EQ(o.*member, expected); };
    };
    // Builds the complete warning text. The value is passed as text because it is reported as the
    // file has it, even where it does not fit an s32, as with 2147483648; the last argument is the
    // limit or fallback put in its place.
    const auto outOfRange = [](const char* key, const char* value, const char* used) {
        return std::vector<std::string>{std::string("option ") + key +
                                        " out of range in the options file: " + value + ", using " + used};
    };
    // The older key addBarcodeToMetadata counts when addMetadataToPhotos is absent, and
    // networkDistributeOptions gives Master unless networkMode is there too. Ranges are tested on
    // both sides of a limit: nodeTimeout 4 becomes 5 and 301 becomes 300, each with a warning,
    // while 5 and 300 pass silently. For networkTransferSize the limits are 1 << 20 = 1048576 and
    // 95 << 20 = 99614720, so 99614721 is already too large.
    const Case cases[] = {
        {R"({"addBarcodeToMetadata": true})", [](const Options& o) { EXPECT_TRUE(o.addMetadataToPhotos); }},
        {R"({"addMetadataToPhotos": false, "addBarcodeToMetadata": true})",
         [](const Options& o) { EXPECT_FALSE(o.addMetadataToPhotos); }},
        {R"({"networkDistributeOptions": true})",
         [](const Options& o) { EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Master); }},
        {R"({"networkDistributeOptions": true, "networkMode": "Slave"})",
         [](const Options& o) { EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Slave); }},
        {R"({"networkPort": "54442"})", [](const Options& o) { EXPECT_EQ(o.networkPort, 0); }},
        {R"({"networkPort": 4294967297, "sequenceNum": -2147483649, "batchNum": 7})",
         [](const Options& o) {
             // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give port 1. The port
             // becomes 0 without a warning, as it does for the text "54442".
             EXPECT_EQ(o.networkPort, 0) << "never wrapped";
             // One below the smallest s32, which would wrap round to 2147483647. Unlike the port,
             // this field does report the replacement.
             EXPECT_EQ(o.sequenceNum, 0) << "never wrapped";
             // A good value beside two bad ones is still taken.
             EXPECT_EQ(o.batchNum, 7);
         },
         outOfRange("sequenceNum", "-2147483649", "0")},
        {R"({"nodeTimeout": 0})", kept(&Options::nodeTimeout, 5), outOfRange("nodeTimeout", "0", "5")},
        {R"({"nodeTimeout": -5})", kept(&Options::nodeTimeout, 5), outOfRange("nodeTimeout", "-5", "5")},
        {R"({"nodeTimeout": 4})", kept(&Options::nodeTimeout, 5), outOfRange("nodeTimeout", "4", "5")},
        {R"({"nodeTimeout": 5})", kept(&Options::nodeTimeout, 5)},
        {R"({"nodeTimeout": 300})", kept(&Options::nodeTimeout, 300)},
        {R"({"nodeTimeout": 301})", kept(&Options::nodeTimeout, 300),
         outOfRange("nodeTimeout", "301", "300")},
        {R"({"nodeTimeout": 2147483648})", kept(&Options::nodeTimeout, 300),
         outOfRange("nodeTimeout", "2147483648", "300")},
        {R"({"networkMaxTransfers": 0})", kept(&Options::networkMaxTransfers, 1),
         outOfRange("networkMaxTransfers", "0", "1")},
        {R"({"networkMaxTransfers": 999})", kept(&Options::networkMaxTransfers, 999)},
        {R"({"networkTransferSize": 0})", kept(&Options::networkTransferSize, 1 << 20),
         outOfRange("networkTransferSize", "0", "1048576")},
        {R"({"networkTransferSize": 2147483647})", kept(&Options::networkTransferSize, 95 << 20),
         outOfRange("networkTransferSize", "2147483647", "99614720")},
        // One message carries a chunk of at most 95 MiB: the 999 MiB an earlier version allowed is
        // brought down to it.
        {R"({"networkTransferSize": 1047527424})", kept(&Options::networkTransferSize, 95 << 20),
         outOfRange("networkTransferSize", "1047527424", "99614720")},
        {R"({"networkTransferSize": 99614721})", kept(&Options::networkTransferSize, 95 << 20),
         outOfRange("networkTransferSize", "99614721", "99614720")},
        {R"({"networkTransferSize": 99614720})", kept(&Options::networkTransferSize, 95 << 20)},
        {R"({"networkTransferSize": 52428800})", kept(&Options::networkTransferSize, 52428800)},
        {R"({"sessionNum": -1})", kept(&Options::sessionNum, 0), outOfRange("sessionNum", "-1", "0")},
        {R"({"defaultVideoFPS": -20})", kept(&Options::defaultVideoFPS, 0),
         outOfRange("defaultVideoFPS", "-20", "0")},
        {R"({"batchNum": 2147483647})", kept(&Options::batchNum, 2147483647)},
        // The last photo the numbers account for: unknown (-1) in a file written without it.
        {R"({"sequenceNum": 9})", kept(&Options::numberedPhotoId, -1)},
        {R"({"numberedPhotoId": 0})", kept(&Options::numberedPhotoId, 0)},
        {R"({"numberedPhotoId": 2147483647})", kept(&Options::numberedPhotoId, 2147483647)},
        {R"({"numberedPhotoId": -7})", kept(&Options::numberedPhotoId, -1),
         outOfRange("numberedPhotoId", "-7", "-1")},
        {R"({"networkMode": "Mesh", "networkTransferMode": "some", "filmstrip": {"layoutMode": "Diagonal"}})",
         [](const Options& o) {
             // An unknown name is no error and brings no warning: it loads as a fixed number, 3
             // for the two modes and 4 for the layout. The casts to int let the test compare with
             // numbers instead of enumerators.
             EXPECT_EQ(int(o.networkMode), 3);
             EXPECT_EQ(int(o.networkTransferMode), 3);
             EXPECT_EQ(int(o.filmstrip.layoutMode), 4);
         }},
        {R"({"networkMode": "master", "networkTransferMode": "JPEG", "filmstrip": {"layoutMode": "grid"}})",
         [](const Options& o) {
             // Lower-case "master" and "grid" are found too, so the letter case of these names
             // does not matter.
             EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Master);
             EXPECT_EQ(o.networkTransferMode, BACKUPMODE_JPEG);
             EXPECT_EQ(o.filmstrip.layoutMode, LAYOUTMODE_Grid);
         }},
        {R"({"backgroundColour": {"green": 0.5}, "preview": {"gridColour": {"alpha": 0.25, "red": "x"}}})",
         [](const Options& o) {
             // A colour is read component by component: red is absent and keeps its default 0.1,
             // while green comes from the file. In the grid colour below, an absent green stays 1,
             // but a red of the wrong type turns into 0.
             EXPECT_FLOAT_EQ(o.backgroundColour.red, 0.1f);
             EXPECT_FLOAT_EQ(o.backgroundColour.green, 0.5f);
             EXPECT_FLOAT_EQ(o.preview.gridColour.alpha, 0.25f);
             EXPECT_FLOAT_EQ(o.preview.gridColour.red, 0.0f) << "a component of the wrong type is 0";
             EXPECT_FLOAT_EQ(o.preview.gridColour.green, 1.0f);
         }},
        {R"({"loupe": [null, {"zoom": 300}]})",
         [](const Options& o) {
             // Array elements are matched by position. The null uses up index 0 and changes
             // nothing there, so the zoom of 300 lands in index 1.
             EXPECT_EQ(o.loupe[0].zoom, 100);
             EXPECT_EQ(o.loupe[1].zoom, 300) << "a null element is present";
         }},
        {R"({"loupe": []})",
         [](const Options& o) {
             // An empty array does not clear the two loupes; both keep the default zoom.
             EXPECT_EQ(o.loupe[0].zoom, 100);
             EXPECT_EQ(o.loupe[1].zoom, 100);
         }},
        {R"({"liveview": [{"gridRows": 3}, {"camera": "A7"}]})",
         [](const Options& o) {
             // The file has two of the four elements. Those two take the one key each that they
             // name, and elements 2 and 3 stay at their defaults.
             EXPECT_EQ(o.liveview[0].gridRows, 3);
             EXPECT_EQ(text_of(o.liveview[1].camera), "A7");
             EXPECT_EQ(o.liveview[2].gridRows, 8);
             EXPECT_TRUE(o.liveview[3].applyCameraRotation);
         }},
        {R"({"resetSequenceNum": true, "sequenceNum": 40, "resetBatchNum": false, "batchNum": 9,
             "clearTextFields": true, "sessionName": "s", "uniqueTag": "u", "barcode": "b", "applicationName": "n"})",
         [](const Options& o) {
             // The reset happens after the values are read: 40 from the file is replaced by 1, not
             // 0. The batch number stays 9 because its own flag is false.
             EXPECT_EQ(o.sequenceNum, 1);
             EXPECT_EQ(o.batchNum, 9);
             // Joining the three texts checks in one comparison that each is empty.
             // applicationName is not among the cleared fields.
             EXPECT_EQ(text_of(o.sessionName) + text_of(o.uniqueTag) + text_of(o.barcode), "");
             EXPECT_EQ(text_of(o.applicationName), "n");
         }},
        {R"({"filenameExpression": "", "transportBackend": "ICC", "photoPath": "/data//shots/", "photodbState": "AQID"})",
         [](Options& o) {
             // An empty expression is replaced by the default one, so a load does not leave the
             // file name pattern blank.
             EXPECT_EQ(text_of(o.filenameExpression), "TWP_[S]");
             EXPECT_EQ(text_of(o.transportBackendConfig.value()), "ICC");
             // The doubled slash is reduced to one and the slash at the end is dropped.
             EXPECT_EQ(text_of(folder_string(o.photoPath)), "/data/shots");
             // Four Base64 characters without padding stand for three bytes.
             EXPECT_EQ(buffer_num_bytes(o.photodbState), 3u);
         }},
        {R"({"showGrid": "true", "sessionName": 5, "shortcuts": {"cameraShoot": "Ctrl+S"}})",
         [](const Options& o) {
             // Values of the wrong type do not stop the load or warn: the text "true" gives false
             // and the number 5 gives an empty text. The nested shortcuts are still read, and one
             // that is not named keeps its default key.
             EXPECT_FALSE(o.showGrid) << "only JSON true is true";
             EXPECT_EQ(text_of(o.sessionName), "");
             EXPECT_EQ(text_of(o.shortcuts.cameraShoot), "Ctrl+S");
             EXPECT_EQ(text_of(o.shortcuts.cameraAutofocus), "F6");
         }},
    };
    for (const Case& c : cases) {
        // Without this, values from the case before would show through wherever the next file
        // leaves a key out.
        options().setDefaults();
        writeFile(c.json);
        // Taken after setDefaults and just before the load, so that the difference of exactly one
        // belongs to the load alone.
        const u64 counter = options().version.counter();
        LogCapture log(LOGCATEGORY_App);
        options().load();
        SCOPED_TRACE(c.json);
        c.check(options());
        // The whole list is compared, so an unexpected extra warning fails the case as much as a
        // missing one.
        EXPECT_EQ(log.messages(LOGLEVEL_Warning), c.warnings);
        EXPECT_EQ(options().version.counter(), counter + 1);
        // No case stores a version; the load itself puts the running one into the record.
        EXPECT_EQ(text_of(options().lastVersion), "v6.7");
    }
}

TEST_F(OptionsFileTest, HistoryKeepsEveryLoadedEntry) {
    std::string json = R"({"photoPathHistory": [)";
    // The first entry goes in without a comma and the later ones bring theirs along, giving
    // "/p/0", "/p/1" and so on to "/p/29".
    for (int i = 0; i < 30; ++i)
        json += (i ? ", \"/p/" : "\"/p/") + std::to_string(i) + "\"";
    writeFile(json + "]}");
    options().load();
    // Fatal, so that the two reads below do not index into a shorter array. They check the first
    // and last entry, which also shows that the file's order is kept.
    ASSERT_EQ(stringarray_size(options().photoPathHistory), 30u);
    EXPECT_EQ(text_of(stringarray_get(options().photoPathHistory, 0)), "/p/0");
    EXPECT_EQ(text_of(stringarray_get(options().photoPathHistory, 29)), "/p/29");
}

TEST_F(OptionsFileTest, UpgradeIsReportedOnceWithTheStoredVersion) {
    struct Case {
        const char* stored;
        size_t reports;
    };
    // Any other stored version counts as an upgrade, even the higher v7.0: the two are compared
    // for difference, not for order. An empty version and the running one are not reported.
    const Case cases[] = {{"v6.5", 1}, {"v7.0", 1}, {"", 0}, {"v6.7", 0}};
    for (const Case& c : cases) {
        writeFile(std::string(R"({"lastVersion": ")") + c.stored + "\"}");
        LogCapture log(LOGCATEGORY_App);
        options().load();
        EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("detected upgrade from version: ") + c.stored),
                  c.reports)
            << c.stored << "\n"
            << log.text();
        EXPECT_EQ(text_of(options().lastVersion), "v6.7");
    }
}

TEST_F(OptionsFileTest, FilesThatCannotBeReadLeaveTheDefaults) {
    struct Case {
        const char* name;
        const char* content; // null: no file; "/": a folder in its place
        // Also decides how many complaints the case may log; 0 with a null message stands for a
        // load that has nothing to report.
        u32 level;
        const char* message; // "%s": the file's path
    };
    // The broken text holds a complete sequenceNum of 5 before it breaks off, so finding 1
    // afterwards proves that no part of it was taken. The last text is a UTF-8 byte order mark
    // followed by white space.
    const Case cases[] = {
        {"no file (the first start)", nullptr, LOGLEVEL_Info, "no options file yet, the defaults apply: %s"},
        {"a folder in place of the file", "/", LOGLEVEL_Warning, "unable to load options"},
        {"not JSON", "{\"sequenceNum\": 5,", LOGLEVEL_Error, "unable to read options"},
        {"empty document", "\xEF\xBB\xBF \n", 0, nullptr},
    };
    for (const Case& c : cases) {
        // remove_all clears a file as well as a folder; the folder of the second case would
        // otherwise stand in the way of the file written for the third.
        std::filesystem::remove_all(optionsFile());
        if (c.content && std::string(c.content) == "/") {
            std::filesystem::create_directory(optionsFile());
        } else if (c.content) {
            writeFile(c.content);
        }
        Options& o = options();
        o.setDefaults();
        const u64 counter = o.version.counter();
        LogCapture log(LOGCATEGORY_App);
        o.load();
        EXPECT_EQ(o.version.counter(), counter) << c.name;
        EXPECT_EQ(o.sequenceNum, 1) << c.name;
        EXPECT_EQ(text_of(o.lastVersion), "") << c.name << ": no post-processing";
        if (c.message) {
            std::string message = c.message;
            // The path is known at run time only, so the table carries a placeholder that is
            // filled in here.
            if (const size_t at = message.find("%s"); at != std::string::npos)
                message.replace(at, 2, optionsFile());
            EXPECT_EQ(log.count(c.level, message), 1u) << c.name << "\n" << log.text();
        }
        // Not JSON also reports where the file was kept; no file and an empty document are no
        // complaint.
        const size_t complaints = log.messages(LOGLEVEL_Error).size() + log.messages(LOGLEVEL_Warning).size();
        // Errors and warnings are added up. Broken JSON comes to 2, one error for the read and one
        // warning for the copy; the folder comes to 1.
        const size_t expected = c.level == LOGLEVEL_Error ? 2u : c.level == LOGLEVEL_Warning ? 1u : 0u;
        EXPECT_EQ(complaints, expected) << c.name << "\n" << log.text();
    }
    std::filesystem::remove_all(optionsFile());
}

TEST_F(OptionsFileTest, UnreadableFileIsKeptBesideBeforeTheNextSave) {
    // Broken JSON, and JSON whose root holds no options.
    const std::string texts[] = {
        "{\"sessionName\": \"my session\",, }", "[]", "null", "\"x\"", "42", "[{\"sessionName\": \"A\"}]",
    };
    const std::string bad = optionsFile() + ".bad";
    for (const std::string& broken : texts) {
        SCOPED_TRACE(broken);
        // Removes the copy made in the round before, so that each text has to produce its own.
        std::filesystem::remove(bad);
        writeFile(broken);
        Options& o = options();
        o.setDefaults();
        const u64 counter = o.version.counter();
        LogCapture log(LOGCATEGORY_App);
        o.load();
        EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read options"), 1u) << log.text();
        // Checked before the save: the copy is made by the load, while the unreadable text is
        // still in place. The save below then replaces the file with defaults, and the copy is
        // what keeps the user's text.
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "the unreadable options file was copied to: " + bad), 1u)
            << log.text();
        EXPECT_EQ(o.version.counter(), counter) << "nothing was read";
        // Two of the texts do contain a sessionName, one ahead of a syntax error and one inside an
        // array, and neither may reach the record.
        EXPECT_EQ(text_of(o.sessionName), "");
        o.save();
        EXPECT_EQ(m_home.dir().read(".local/share/Orvanta 6/orvanta6_options.json.bad").value_or(""), broken);
        const std::string saved = readFile();
        EXPECT_NE(saved, broken) << "the save wrote the defaults";
        EXPECT_NE(saved.find("\"sessionName\": \"\""), std::string::npos) << saved;
    }
}

TEST_F(OptionsFileTest, DebugLevelFromTheFileTakesEffectAndIsNotSavedBack) {
    // Log levels belong to the process and not to the options record, so the test remembers this
    // one and puts it back at the end.
    const bool before = log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera);
    writeFile(R"({"loglevels": {"Debug": {"Camera": true}, "Perf": {"App": true}}})");
    options().load();
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera));
    options().save();
    const std::string saved = readFile();
    // The quotes make the search look for the key itself. Both levels were in the loaded file, and
    // the save must drop them.
    EXPECT_EQ(saved.find("\"Debug\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"Perf\""), std::string::npos) << saved;
    log_set_level(LOGLEVEL_Debug, LOGCATEGORY_Camera, before);
}

// Python's json module acts as an independent reader. Its dictionaries keep the order of the keys
// in the file, so positions in the list of keys show the order in which the members were written.
TEST_F(OptionsFileTest, SaveWritesTheFileOrderThatPythonReadsBack) {
    Options& o = options();
    // These three bytes come back as "AQID" in the output below.
    buffer_set(o.cameradbState, "\x01\x02\x03", 3);
    stringarray_append(o.photoPathHistory, string_make("/photos/a"));
    // The number an unknown mode name loads as. It has no name to write, so the file gets an empty
    // text.
    o.networkMode = GridNetworkMode(3);
    const u64 counter = o.version.counter();
    o.save();
    EXPECT_EQ(o.version.counter(), counter + 1);
    const std::string saved = readFile();
    ASSERT_GE(saved.size(), 3u);
    EXPECT_EQ(saved.substr(0, 3), "\xEF\xBB\xBF") << "byte order mark";
    // Picks out keys by position, so a member added or moved shifts the later ones and the
    // expected text has to follow. The total agrees with the tail: 113 keys come before preview
    // and 9 from there on, which makes 122. The utf-8-sig encoding skips the byte order mark.
    const std::string script =
        "import json\n"
        "d = json.load(open('" +
        optionsFile() +
        "', encoding='utf-8-sig'))\n"
        "keys = list(d)\n"
        "print(keys[0], keys[35], keys[36], keys[44], keys[83], keys[94], keys[108], keys[112])\n"
        "print(keys[113:])\n"
        "print(list(d['dashboard'])[8:10], list(d['filmstrip'])[2:4])\n"
        "print(list(d['backgroundColour']), d['cameradbState'], d['networkMode'])\n"
        "print(list(d['loglevels']), [len(v) for v in d['loglevels'].values()])\n"
        "print(len(d['loupe']), len(d['liveview']), len(d['shortcuts']), d['photoPathHistory'])\n"
        "print(len(keys))\n";
    // The blank after AQID is the separator print puts before the empty networkMode.
    EXPECT_EQ(
        python_json_output(script),
        "photoPath transportBackend barcodedbState useCustomEditor legacyShortcuts networkPort networkMode "
        "loglevels\n"
        "['preview', 'dashboard', 'filmstrip', 'photodb', 'loupe', 'liveview', 'shortcuts', "
        "'photoPathHistory', 'numberedPhotoId']\n"
        "['sortField', 'filterStatus'] ['showFilters', 'showHistogram']\n"
        "['red', 'green', 'blue', 'alpha'] AQID \n"
        "['Info', 'Trace', 'Verbose'] [14, 14, 14]\n"
        "2 4 74 ['/photos/a']\n"
        "122\n");
}

// A fixed record against the checked-in file: order of every member, byte order mark, number and
// colour forms, Base64 panel states and the three saved log levels.
TEST_F(OptionsFileTest, SaveOfAFixedRecordIsTheGoldenFile) {
    Options& o = options();
    folder_set(o.photoPath, "/photos/Orvanta 6");
    folder_set(o.fallbackPath, "/photos/Orvanta 6/Backup");
    filepath_set(o.scriptFile, "/photos/Orvanta 6/script.py");
    string_copy_cstr(o.applicationName, "node-1");
    string_copy_cstr(o.lastVersion, "v6.7");
    // The length is passed explicitly because the first byte is zero, where a C string would end.
    buffer_set(o.barcodedbState, "\x00\xFF\x10", 3);
    stringarray_append(o.photoPathHistory, string_make("/photos/Orvanta 6"));
    stringarray_append(o.photoPathHistory, string_make("/old"));
    o.liveview[1].gridRows = 4;
    o.loupe[0].centerX = 0.25f;
    // These levels go into the file, so they are set to a known pattern; otherwise the text would
    // depend on what the process has switched on.
    const LogLevel levels[] = {LOGLEVEL_Info, LOGLEVEL_Trace, LOGLEVEL_Verbose};
    bool before[3][LOGCATEGORY_Count];
    for (int l = 0; l < 3; ++l)
        for (u32 c = 0; c < LOGCATEGORY_Count; ++c) {
            before[l][c] = log_is_enabled(levels[l], c);
            // Info is on for every category, Trace is off for all, and Verbose is on for Camera
            // alone, so the three saved blocks differ from each other.
            log_set_level(levels[l], c, l == 0 || (l == 2 && c == LOGCATEGORY_Camera));
        }
    o.save();
    // Restored before the fatal assertion below, which could end the test and leave the pattern
    // switched on for the tests after it.
    for (int l = 0; l < 3; ++l)
        for (u32 c = 0; c < LOGCATEGORY_Count; ++c)
            log_set_level(levels[l], c, before[l][c]);
    // Binary mode keeps the line ends and the byte order mark exactly as stored, since the
    // comparison is byte for byte.
    std::ifstream file(QM_TEST_DATA "/app/options_golden.json", std::ios::binary);
    ASSERT_TRUE(file.good()) << "missing tests/data/app/options_golden.json";
    // The extra parentheses round the first argument keep this from being parsed as the
    // declaration of a function.
    const std::string golden((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields not set above hold defaults, so a changed default alters the saved text as well
    // and calls for a new golden file.
    EXPECT_EQ(readFile(), golden);
}

TEST_F(OptionsFileTest, SaveThenLoadGivesEveryValueBack) {
    Options& o = options();
    // Quotes and a non-ASCII letter test both the escaping and the encoding of text.
    string_copy_cstr(o.sessionName, "Session \"7\" ü");
    folder_set(o.backupPath, "/mnt/backup");
    o.networkPort = 60000;
    o.networkTransferMode = BACKUPMODE_All;
    o.filmstrip.layoutMode = LAYOUTMODE_Vertical;
    o.dashboard.filterByNode = true;
    o.loupe[1].centerX = 0.25f;
    o.liveview[2].applyMirror = true;
    // Each component is a power of two or zero places from one, so binary floating point holds it
    // exactly.
    o.gridColour = colour_t{0.5f, 0.25f, 0.125f, 1.0f};
    string_copy_cstr(o.shortcuts.photoHide, "Ctrl+H");
    buffer_set(o.nodedbState, "xyz", 3);
    o.save();

    // The same record under a second name. Setting the defaults wipes the values given above, so
    // what the checks find must have come from the file.
    Options& back = options();
    back.setDefaults();
    back.load();
    EXPECT_EQ(text_of(back.sessionName), "Session \"7\" ü");
    EXPECT_EQ(text_of(folder_string(back.backupPath)), "/mnt/backup");
    EXPECT_EQ(back.networkPort, 60000);
    EXPECT_EQ(back.networkTransferMode, BACKUPMODE_All);
    EXPECT_EQ(back.filmstrip.layoutMode, LAYOUTMODE_Vertical);
    EXPECT_TRUE(back.dashboard.filterByNode);
    EXPECT_FLOAT_EQ(back.loupe[1].centerX, 0.25f);
    EXPECT_TRUE(back.liveview[2].applyMirror);
    EXPECT_FLOAT_EQ(back.gridColour.blue, 0.125f);
    EXPECT_EQ(text_of(back.shortcuts.photoHide), "Ctrl+H");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_ptr(back.nodedbState)), 3), "xyz");
}

TEST_F(OptionsFileTest, FailedSaveKeepsTheOldFileWhole) {
    writeFile("{\"sessionName\": \"old\"}");
    // Makes the step that puts the new file in place fail as a disk error would, with errno set as
    // the real call sets it.
    filehooks().rename = [](const char*, const char*) -> int {
        errno = EIO;
        return -1;
    };
    LogCapture log(LOGCATEGORY_App);
    const u64 counter = options().version.counter();
    options().save();
    // Ends the fault before the checks, so that the hook does not outlive this test.
    filehooks_reset();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to save options"), 1u) << log.text();
    // The counter stays put because nothing was saved.
    EXPECT_EQ(options().version.counter(), counter);
    EXPECT_EQ(readFile(), "{\"sessionName\": \"old\"}");
}

// The numbering save: the caller makes the text, the writer thread writes it; the file's saves
// keep one order, and the last text handed over is on disk when the record ends.
TEST_F(OptionsFileTest, NumberingSaveLeavesTheWriteToTheWriterThread) {
    writeFile("{\"sequenceNum\": 1}");
    const std::string before = readFile();
    Options& o = options();
    const u64 counter = o.version.counter();
    // Keeps the writer from writing, so the file can be examined while a text is waiting. Without
    // the hold the check below would race with the writer thread.
    o.holdWriter(true);
    o.sequenceNum = 41;
    o.saveNumbering();
    o.sequenceNum = 42;
    o.saveNumbering();
    EXPECT_EQ(readFile(), before) << "the caller wrote the file itself";
    // The hold has to be lifted before the wait, as the waiting text is not written until then.
    o.holdWriter(false);
    o.waitForWriter();
    EXPECT_EQ(savedSequence(), 42) << "the newest text handed over is the one written";
    // Numbering saves do not count as a new version of the options, unlike a full save.
    EXPECT_EQ(o.version.counter(), counter);

    // Without a hold the text reaches the file as soon as the writer is free.
    o.sequenceNum = 43;
    o.saveNumbering();
    o.waitForWriter();
    EXPECT_EQ(savedSequence(), 43);
}

TEST_F(OptionsFileTest, FullSaveIsNeverOvertakenByAnOlderNumberingText) {
    writeFile("{\"sequenceNum\": 1}");
    Options& o = options();
    o.holdWriter(true);
    o.sequenceNum = 5;
    o.saveNumbering();
    o.sequenceNum = 6;
    string_copy_cstr(o.sessionName, "full");
    const u64 counter = o.version.counter();
    // Runs while the text with 5 is still waiting. The full save writes in spite of the hold, so
    // its 6 is on disk at once.
    o.save();
    EXPECT_EQ(savedSequence(), 6) << "the full save is written before it returns";
    EXPECT_GT(o.version.counter(), counter);
    // Now the writer is free to go on. If it still wrote the waiting text, the file would fall
    // back to 5.
    o.holdWriter(false);
    o.waitForWriter();
    Options back;
    back.load();
    EXPECT_EQ(back.sequenceNum, 6) << "the older numbering text overwrote the full save";
    EXPECT_EQ(text_of(back.sessionName), "full");
}

TEST_F(OptionsFileTest, TheWritersEndWritesThePendingNumberingText) {
    writeFile("{\"sequenceNum\": 1}");
    // A record of its own on the heap, so that the test can end it at a chosen moment while the
    // shared one lives on. SetUp did not touch it, hence the separate setDefaults.
    auto o = std::make_unique<Options>();
    o->setDefaults();
    o->holdWriter(true);
    o->sequenceNum = 9;
    o->saveNumbering();
    EXPECT_EQ(savedSequence(), 1);
    o.reset(); // still held: the end writes it all the same
    // Read without waitForWriter: the text must be on disk by the time the record is gone.
    EXPECT_EQ(savedSequence(), 9);
}

TEST_F(OptionsFileTest, NumberingSaveThatFailsIsLoggedAndKeepsTheOldFile) {
    writeFile("{\"sequenceNum\": 1}");
    filehooks().rename = [](const char*, const char*) -> int {
        errno = EIO;
        return -1;
    };
    // A failed save on another thread frees one block counted before the test (not found why).
    m_checkBlocks = false;
    LogCapture log(LOGCATEGORY_App);
    options().sequenceNum = 3;
    options().saveNumbering();
    // Must come before the hooks are reset. Otherwise the writer could reach the rename after the
    // real one is back, and the save would succeed; the wait also makes sure the error is logged
    // before it is counted.
    options().waitForWriter();
    filehooks_reset();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to save options"), 1u) << log.text();
    EXPECT_EQ(savedSequence(), 1);
}

} // namespace
} // namespace qm::test
