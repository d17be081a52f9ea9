// Taking over earlier installations: the copy of the sibling family's catalogue (rows still in its
// write-ahead log included), the choice of the presets and camera files, their import with its
// normalisations, skips and log lines, transactions that leave nothing half-written, a second
// import that changes no row count, and the program's start-up that finishes an import a killed
// start left undone and never repeats a finished one.

#include "app_fixture.h"

#include "qm/app/app_leftovers.h"
#include "qm/app/migration.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/db/sqlite.h"
#include "qm/schema/sqltexts.h"
#include "support/killpoint.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {
namespace {

// A raw SQLite connection standing for the earlier product writing its own catalogue.
class SourceDb {
public:
    // Creates the file if needed, but SQLite makes no folders, so the folder must exist before
    // this runs.
    explicit SourceDb(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
    }
    // Closing the last connection normally folds the write-ahead log into the main file and
    // removes it. A test that needs the log to survive has to call keepLogOnClose before this
    // point.
    ~SourceDb() { sqlite3_close(m_db); }
    // Runs all statements of the text in order and stops at the first that fails, which is
    // reported with SQLite's message and the SQL. The message is allocated by SQLite and goes back
    // through its own free function, which accepts null when nothing failed.
    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << "\n"
            << sql;
        sqlite3_free(error);
    }
    // The connection's close leaves its write-ahead log as it is, as a program ended mid-run does.
    void keepLogOnClose() { sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

private:
    sqlite3* m_db = nullptr;
};

// Two of the four entries can be imported: the second has no name and the third an empty one.
// Within Portrait the empty aperture and the white balance given as a number are dropped, which
// leaves two settings; Studio keeps its three.
const char* const PresetsV4 = R"({"camerapresets": [
    {"name": "Studio", "aperture": "f/8", "iso": "100", "pixel_shift": "On"},
    {"aperture": "f/2"},
    {"name": "", "iso": "200"},
    {"name": "Portrait", "aperture": "", "shutter_speed": "1/125", "colour_temp": "5600", "white_balance": 3}
]})";

// The serials cover blanks and leading zeros: "000123 " becomes 123 and "000" becomes 0. Three
// cameras each lack exactly one of serial, make and model, so every one of these conditions is
// tested alone. The node with an empty address is skipped, and the last node's is_manual is the
// text "true", not a boolean, which is stored as 0.
const char* const CamerasV4 = R"({"cameras": [
    {"serial_number": "000123 ", "make": "Canon", "model": "EOS R5", "group": " Row A ", "orientation": "Rotate90",
     "trigger_index": 7, "timestamp": 1700000000123456},
    {"serial_number": "0042", "name": " Left ", "make": " Nikon Corporation", "model": "D850 ",
     "orientation": "Sideways"},
    {"serial_number": "", "make": "Sony", "model": "A1"},
    {"serial_number": "9", "make": "", "model": "A1"},
    {"serial_number": "9", "make": "Sony", "model": ""},
    {"serial_number": "000", "make": "Sony", "model": "A7 IV", "group": "Row A"}
], "nodes": [
    {"address": "10.0.0.2", "endpoint": "tcp://10.0.0.2:5555", "is_manual": true},
    {"address": "", "endpoint": "tcp://10.0.0.3:5555"},
    {"address": "10.0.0.4", "endpoint": "tcp://10.0.0.4:5555", "is_manual": "true"}
]})";

// Used both under the sibling's version 5 folder name and under version 4, since the content says
// nothing of the version.
const char* const PresetsT5 = R"({"camerapresets": [{"name": "Sibling", "iso": "400"}]})";
// The serial 55 appears in no other camera list, so finding it in the catalogue tells that this
// file was imported.
const char* const CamerasT5 = R"({"cameras": [{"serial_number": "55", "make": "Sony", "model": "A9"}]})";

class MigrationTest : public AppTest {
protected:
    // Gives the absolute path, the form the log lines use. writeLegacy reaches the same folder
    // through its path relative to the temporary home.
    std::string legacyFile(const std::string& folder, const std::string& name) const {
        return m_home.dataHome() + "/" + folder + "/" + name;
    }
    // The assertion leaves this helper and not the calling test, but the failure is still
    // recorded.
    void writeLegacy(const std::string& folder, const std::string& name, const std::string& text) const {
        ASSERT_TRUE(m_home.dir().write(".local/share/" + folder + "/" + name, text));
    }
    void writeOwnVersion4() const {
        writeLegacy("Orvanta 4", "orvanta4_presets.json", PresetsV4);
        writeLegacy("Orvanta 4", "orvanta4_db.json", CamerasV4);
    }
    // Opens the catalogue and imports, as the first start does.
    void openAndImport() {
        // The import writes through the open catalogue, so the service must be open first. If it
        // is not, the assertion ends this helper before the import.
        gblCtx->db.open();
        ASSERT_TRUE(gblCtx->db.isOpen());
        migrate_legacy_data();
    }
    // The row count of every table of the catalogue.
    std::map<std::string, std::string> rowCounts() const {
        // Asks the file for its table names instead of using a fixed list, so a table added to the
        // schema later is counted as well. The counts keep the newline that the query prints,
        // which is why they are compared with texts such as "3\n".
        std::map<std::string, std::string> counts;
        std::string tables =
            sqlite3Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
        size_t start = 0;
        // Each name ends at a newline: for "a\nbc\n" the first pass takes "a" and moves start to
        // 2, the second takes "bc" and moves it to 5, and the next search finds nothing and ends
        // the loop.
        for (size_t end; (end = tables.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string table = tables.substr(start, end - start);
            counts[table] = sqlite3Query("SELECT COUNT(*) FROM \"" + table + "\";");
        }
        return counts;
    }
    // Removes the earlier products' folders and the catalogue, so that one test can try several
    // installations; the catalogue must be closed.
    void resetInstallations() const {
        // Folders and files that do not exist are no error for either removal, so this also works
        // before the first case.
        for (const char* folder : {"Orvanta 4", "Tarnwell 6", "Tarnwell 5", "Tarnwell 4", "Tarnwell 3"})
            std::filesystem::remove_all(m_home.dataHome() + "/" + folder);
        // The catalogue's log and shared-memory files are removed with it; a log left behind could
        // otherwise be met by the next catalogue of the same name.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(databaseFile() + suffix);
    }
    std::string sourceFile() const { return legacyFile("Tarnwell 6", "tarnwell6_db.sqlite"); }
    // A sibling catalogue with node "committed" in its main file and node "logged" only in its
    // write-ahead log.
    void writeSourceWithLoggedRow() const {
        // mkdir also fails when the folder exists, so a test can call this once for each clean
        // installation.
        ASSERT_EQ(mkdir((m_home.dataHome() + "/Tarnwell 6").c_str(), 0755), 0);
        SourceDb source(sourceFile());
        source.exec("PRAGMA journal_mode = WAL;");
        source.exec(string_cstr(sqltext_schema()));
        source.exec("INSERT INTO schema_version (version) VALUES (2);"
                    "INSERT INTO nodes (address) VALUES ('committed');");
        // Moves everything written so far into the main file and empties the log, so "committed"
        // is certain to be in the main file.
        source.exec("PRAGMA wal_checkpoint(TRUNCATE);");
        // Has to come before the close at the end of this function. Without it the close would
        // fold "logged" into the main file, and a plain file copy would pass the tests too.
        source.keepLogOnClose();
        source.exec("INSERT INTO nodes (address) VALUES ('logged');");
    }
};

// A file that cannot be read gives a marker text, so a comparison with real content fails with a
// readable message and no exception is thrown.
std::string read_bytes(const TempDir& dir, const std::string& relative) {
    return dir.read(relative).value_or("<unreadable>");
}

// ---- the catalogue copy ----

TEST_F(MigrationTest, CopyTakesRowsThatLiveOnlyInTheSourceLog) {
    writeSourceWithLoggedRow();
    const std::string mainFile = ".local/share/Tarnwell 6/tarnwell6_db.sqlite";
    // Guards the fixture: without a log file beside the source, the test would say nothing about
    // rows that live in it.
    ASSERT_TRUE(m_home.dir().exists(mainFile + "-wal"));
    // The fixture holds what a copy of the file alone would lose.
    ASSERT_TRUE(m_home.dir().write("mainonly/copy.sqlite", read_bytes(m_home.dir(), mainFile)));
    // Queries a copy in another folder, because opening the source itself could fold its log into
    // the main file and spoil the case.
    EXPECT_EQ(run_child({"sqlite3", m_home.dir().file("mainonly/copy.sqlite"),
                         "SELECT group_concat(address) FROM nodes;"})
                  .out,
              "committed\n");
    // Both files are read before the copy is made, so the last checks can tell whether the
    // migration wrote to the source.
    const std::string sourceBytes = read_bytes(m_home.dir(), mainFile);
    const std::string sourceLog = read_bytes(m_home.dir(), mainFile + "-wal");

    {
        LogCapture log(LOGCATEGORY_App);
        migrate_camera_db();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated camera DB from: " + sourceFile()), 1u) << log.text();
    }
    // The copy is made under a temporary name ending in .tmp; none may be left once the migration
    // has returned.
    EXPECT_EQ(m_home.dir().list(".local/share/Orvanta 6").find(".tmp"), std::string::npos)
        << m_home.dir().list(".local/share/Orvanta 6");
    // One open and close of the service shows that the copied file is accepted as a catalogue
    // before its rows are examined.
    gblCtx->db.open();
    ASSERT_TRUE(gblCtx->db.isOpen());
    gblCtx->db.close();
    // The inner query sorts the rows before they are joined, as group_concat by itself promises no
    // order.
    EXPECT_EQ(sqlite3Query("SELECT group_concat(address) FROM (SELECT address FROM nodes ORDER BY id);"),
              "committed,logged\n");
    EXPECT_EQ(sqlite3Query("PRAGMA integrity_check;"), "ok\n");

    // The earlier product's files are only read.
    EXPECT_EQ(read_bytes(m_home.dir(), mainFile), sourceBytes);
    // The log is compared as well as the main file, since a checkpoint during the copy would
    // change one or both while the rows stayed the same.
    EXPECT_EQ(read_bytes(m_home.dir(), mainFile + "-wal"), sourceLog);
}

TEST_F(MigrationTest, CopyWhileTheEarlierProductStillWritesTakesItsCommittedRows) {
    ASSERT_EQ(mkdir((m_home.dataHome() + "/Tarnwell 6").c_str(), 0755), 0);
    // This connection stays open until the end of the test, so the copy is taken while another
    // connection still holds the source and no close has folded its log in.
    SourceDb source(sourceFile());
    source.exec("PRAGMA journal_mode = WAL;");
    source.exec(string_cstr(sqltext_schema()));
    // No version is recorded in this source, so the open that follows the copy also has to bring
    // the catalogue from version 0 to the current one.
    source.exec("INSERT INTO nodes (address) VALUES ('open');");

    migrate_camera_db();
    gblCtx->db.open();
    gblCtx->db.close();
    EXPECT_EQ(sqlite3Query("SELECT group_concat(address) FROM nodes;"), "open\n");
}

TEST_F(MigrationTest, ExistingCatalogueIsNeverReplaced) {
    writeSourceWithLoggedRow();
    // The file is a database with a single foreign table and none of the catalogue's own. Its
    // being there is enough to stop the copy, whatever it holds.
    sqlite3Script("CREATE TABLE mine (x); INSERT INTO mine VALUES (1);");
    const std::string before = read_bytes(m_home.dir(), ".local/share/Orvanta 6/orvanta6_db.sqlite");
    LogCapture log(LOGCATEGORY_App);
    migrate_camera_db();
    // Neither an import line nor an error: a catalogue already in place is the normal case of a
    // later start and is passed over in silence.
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
    EXPECT_EQ(read_bytes(m_home.dir(), ".local/share/Orvanta 6/orvanta6_db.sqlite"), before);
}

TEST_F(MigrationTest, UnreadableSourceIsLoggedAndLeavesNoFileBehind) {
    // Exactly one of the two flags is set in each case, and it decides which kind of broken source
    // is built.
    struct Case {
        const char* what;
        bool logged;      // a source that has a write-ahead log but where no "-shm" can be made
        bool notDatabase; // a file that is not a database at all
    };
    const Case cases[] = {
        {"no -shm can be made beside the source", true, false},
        {"the source is not a database", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetInstallations();
        const std::string folder = m_home.dataHome() + "/Tarnwell 6";
        const std::string source = sourceFile();
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (c.logged) {
            {
                // The connection has to be gone before the shared-memory file is replaced below,
                // hence the block of its own.
                SourceDb db(source);
                db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
                db.keepLogOnClose();
            }
            ASSERT_TRUE(m_home.dir().exists(".local/share/Tarnwell 6/tarnwell6_db.sqlite-wal"));
            // The result is not checked, as the close may or may not have left this file; what
            // matters is that the name is free for the link.
            unlink((source + "-shm").c_str());
            // Reading a database in write-ahead mode needs the "-shm" file. A link into a folder
            // that does not exist prevents SQLite from creating it, and unlike file permissions
            // this also holds when the tests run as root.
            ASSERT_EQ(symlink("/nonexistent-folder/shm", (source + "-shm").c_str()), 0);
        }
        if (c.notDatabase) {
            ASSERT_TRUE(m_home.dir().write(".local/share/Tarnwell 6/tarnwell6_db.sqlite", "not a database"));
        }

        {
            LogCapture log(LOGCATEGORY_App);
            migrate_camera_db();
            EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to migrate camera DB from: " + source), 1u)
                << log.text();
        }
        const std::string left = m_home.dir().list(".local/share/Orvanta 6");
        // The search text is the start of the file name, so it also finds a temporary copy or a
        // log file, not just a finished catalogue.
        EXPECT_EQ(left.find("orvanta6_db"), std::string::npos) << left;
        // Start-up goes on with a new catalogue.
        gblCtx->db.open();
        // A failed copy must not block the program: with no partial file in the way, the service
        // creates a new catalogue.
        EXPECT_TRUE(gblCtx->db.isOpen());
        gblCtx->db.close();
    }
}

// Fork-heavy: the AddressSanitizer build runs it, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD
// The first write SQLite makes into the catalogue's temporary copy stops the process there, for a
// kill: a file layer that hands everything else to the platform's own.
sqlite3_vfs* s_platformVfs = nullptr;
// Static because SQLite keeps the pointer it is given at registration and does not copy the
// structure.
sqlite3_vfs s_stoppingVfs{};
// The open file points to this table for as long as it is in use, so it needs static storage as
// well.
sqlite3_io_methods s_stoppingMethods{};

// Takes the place of the file's write method. There is no result to return because the process
// does not get past the call; it waits there to be killed, before a byte of this write reaches the
// file.
int stop_at_write(sqlite3_file*, const void*, int, sqlite3_int64) {
    killpoint_stop_here();
}

// Opens each file with the platform's layer and then exchanges the write method of the one file
// that matters. Journals, the source and the finished catalogue keep the platform's methods, so
// they behave as usual until the stop.
int open_stopping(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    // The platform's own structure is passed, not the replacement, so its open function sees the
    // object it belongs to.
    const int rc = s_platformVfs->xOpen(s_platformVfs, name, file, flags, outFlags);
    // SQLite passes no name for its unnamed temporary files, and a string view must not be built
    // from null.
    const std::string_view path(name ? name : "");
    const std::string_view copy = "/orvanta6_db.sqlite.";
    // A path ending in "orvanta6_db.sqlite.x.tmp" matches. The catalogue itself lacks the dot
    // after its name, and the copy's journal does not end in .tmp. The length test comes before
    // substr because size() - 4 would wrap around for a shorter path.
    const bool temporaryCopy = path.find(copy) != std::string_view::npos && path.size() > 4 &&
                               path.substr(path.size() - 4) == ".tmp";
    // pMethods is set only once a file is really open, and the flag limits the exchange to main
    // database files.
    if (rc == SQLITE_OK && file->pMethods && (flags & SQLITE_OPEN_MAIN_DB) && temporaryCopy) {
        // The platform's table is shared by its files and constant, so a copy is changed and this
        // file alone is pointed to it.
        s_stoppingMethods = *file->pMethods;
        s_stoppingMethods.xWrite = stop_at_write;
        file->pMethods = &s_stoppingMethods;
    }
    return rc;
}

// SQLite is set up first as the program sets it up; the registration would set it up otherwise.
void stop_at_the_copys_first_write() {
    sqlite_acquire();
    // Null asks for the default layer, so this must run before the replacement is registered as
    // the default; afterwards it would find itself.
    s_platformVfs = sqlite3_vfs_find(nullptr);
    // Copying the whole structure keeps the size of the file object. SQLite reserves that many
    // bytes for each file, and the platform's open function fills them.
    s_stoppingVfs = *s_platformVfs;
    s_stoppingVfs.zName = "stopping";
    s_stoppingVfs.xOpen = open_stopping;
    // The last argument makes this layer the default, so the migration uses it without knowing of
    // it.
    sqlite3_vfs_register(&s_stoppingVfs, 1);
}

// A first start killed (a crash, a power cut) while SQLite writes the copy leaves nothing of it that
// the next start's clean-up misses, and that start copies the catalogue whole.
TEST_F(MigrationTest, CopyKilledWhileItIsWrittenLeavesNothingAfterTheStartUpCleanUp) {
    writeSourceWithLoggedRow();
    // The file layer is exchanged inside the process that gets killed, so the migration later in
    // this test runs with the platform's own.
    ASSERT_TRUE(kill_save_at(KillPoint::Own, [] {
        stop_at_the_copys_first_write();
        migrate_camera_db();
    }));
    // Without a temporary copy in the folder, the kill would have come too early or too late and
    // the clean-up below would have nothing to remove.
    ASSERT_NE(m_home.dir().list(".local/share/Orvanta 6").find("orvanta6_db.sqlite."), std::string::npos)
        << "the kill falls inside the copy";

    // Stands for the start of the next run. It has to come before the second migration, so the
    // check below sees what the clean-up alone achieved.
    app_remove_leftovers(gblCtx->options);
    const std::string left = m_home.dir().list(".local/share/Orvanta 6");
    EXPECT_EQ(left.find("orvanta6_db"), std::string::npos) << left;

    // Both rows have to arrive again, including the one in the source's log, so the killed attempt
    // must not have damaged the source.
    migrate_camera_db();
    gblCtx->db.open();
    ASSERT_TRUE(gblCtx->db.isOpen());
    gblCtx->db.close();
    EXPECT_EQ(sqlite3Query("SELECT group_concat(address) FROM (SELECT address FROM nodes ORDER BY id);"),
              "committed,logged\n");
}
#endif

// ---- choosing the files ----

TEST_F(MigrationTest, LegacyPathsLieInTheUserDataFolder) {
    // Each function gets the folder name and the file prefix separately and joins them with its
    // own ending, so the two file kinds of one product share a folder.
    FilepathScope path;
    legacy_presets_path(path, "Tarnwell 5", "tarnwell5");
    EXPECT_STREQ(filepath_cstr(path), legacyFile("Tarnwell 5", "tarnwell5_presets.json").c_str());
    legacy_db_json_path(path, "Orvanta 4", "orvanta4");
    EXPECT_STREQ(filepath_cstr(path), legacyFile("Orvanta 4", "orvanta4_db.json").c_str());
}

TEST_F(MigrationTest, NewestEarlierProductIsImportedAlone) {
    // Presets and camera files are listed separately because the import chooses each by itself: in
    // the second case the presets come from version 5 and the cameras from version 4, the newest
    // that has a camera file.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> presets; // folder, prefix of presets files
        std::vector<std::pair<std::string, std::string>> cameras; // folder, prefix of camera files
        const char* shortName;
        std::string presetsFrom; // folder of the imported presets file; "" for none
        std::string camerasFrom;
    };
    const Case cases[] = {
        {"own version 4 wins over the sibling's 5",
         {{"Orvanta 4", "orvanta4"}, {"Tarnwell 5", "tarnwell5"}},
         {{"Orvanta 4", "orvanta4"}, {"Tarnwell 5", "tarnwell5"}},
         "orvanta6",
         "Orvanta 4",
         "Orvanta 4"},
        {"sibling 5 before 4 and 3",
         {{"Tarnwell 3", "tarnwell3"}, {"Tarnwell 5", "tarnwell5"}, {"Tarnwell 4", "tarnwell4"}},
         {{"Tarnwell 4", "tarnwell4"}, {"Tarnwell 3", "tarnwell3"}},
         "orvanta6",
         "Tarnwell 5",
         "Tarnwell 4"},
        {"only the sibling's version-3 presets",
         {{"Tarnwell 3", "tarnwell3"}},
         {},
         "orvanta6",
         "Tarnwell 3",
         ""},
        {"another product skips this product's version 4",
         {{"Orvanta 4", "orvanta4"}, {"Tarnwell 5", "tarnwell5"}},
         {{"Orvanta 4", "orvanta4"}},
         "tarnwell7",
         "Tarnwell 5",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetInstallations();
        productinfo_t info = test_productinfo();
        // The short name alone makes the program another product here; the data folder stays, so
        // the same paths can be used in all cases.
        info.short_name = string_make(c.shortName);
        productinfo_set(&info);
        // Each preset bears the name of its folder, so the import's log line tells which file was
        // read. The camera files do the same with the model.
        for (const auto& [folder, prefix] : c.presets)
            m_home.dir().write(".local/share/" + folder + "/" + prefix + "_presets.json",
                               R"({"camerapresets": [{"name": ")" + folder + R"(", "iso": "100"}]})");
        for (const auto& [folder, prefix] : c.cameras)
            m_home.dir().write(".local/share/" + folder + "/" + prefix + "_db.json",
                               R"({"cameras": [{"serial_number": "1", "make": "Sony", "model": ")" + folder +
                                   R"("}]})");

        LogCapture log(LOGCATEGORY_App);
        gblCtx->db.open();
        // Drops the lines of the open, so that what follows belongs to the import alone and can be
        // compared as a whole list.
        log.clear();
        migrate_legacy_data();
        const std::vector<std::string> infos = log.messages(LOGLEVEL_Info);
        gblCtx->db.close();

        // The order is part of the expectation: presets come before cameras, and the line of each
        // entry before the line naming its file.
        std::vector<std::string> expected;
        if (!c.presetsFrom.empty()) {
            expected.push_back("migrated preset: " + c.presetsFrom);
            // The digit stands at position 9 of the sibling's folder name, after eight letters and
            // a blank, so version 5 gives the prefix "tarnwell5".
            const std::string prefix =
                c.presetsFrom == "Orvanta 4" ? "orvanta4" : "tarnwell" + c.presetsFrom.substr(9);
            expected.push_back("migrated camera presets from: " + m_home.dataHome() + "/" + c.presetsFrom +
                               "/" + prefix + "_presets.json");
        }
        if (!c.camerasFrom.empty()) {
            const std::string prefix =
                c.camerasFrom == "Orvanta 4" ? "orvanta4" : "tarnwell" + c.camerasFrom.substr(9);
            expected.push_back("migrated camera: Sony, " + c.camerasFrom + ", SN: 1");
            expected.push_back("migrated camera DB from: " + m_home.dataHome() + "/" + c.camerasFrom + "/" +
                               prefix + "_db.json");
        }
        // Comparing the whole list also catches an import from a second, older product, which a
        // search for the expected lines would miss.
        EXPECT_EQ(infos, expected) << log.text();
        EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
        EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
        // Puts the test's own product back, so the next case and the other tests do not run as a
        // different one.
        productinfo_set(&test_productinfo());
    }
}

TEST_F(MigrationTest, AnotherProductCopiesNoSiblingCatalogue) {
    // The source is complete and could be copied, so the product's short name is the one thing
    // that can prevent it.
    writeSourceWithLoggedRow();
    productinfo_t info = test_productinfo();
    info.short_name = string_make("tarnwell7");
    productinfo_set(&info);
    migrate_camera_db();
    productinfo_set(&test_productinfo());
    EXPECT_FALSE(m_home.dir().exists(".local/share/Orvanta 6/orvanta6_db.sqlite"));
}

// ---- presets ----

TEST_F(MigrationTest, PresetsAreImportedWithTheirNonEmptySettings) {
    writeOwnVersion4();
    LogCapture log(LOGCATEGORY_App);
    openAndImport();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated preset: Studio"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated preset: Portrait"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info,
                        "migrated camera presets from: " + legacyFile("Orvanta 4", "orvanta4_presets.json")),
              1u);
    // The entries without a usable name leave no warning: they are skipped, not counted as failed.
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
    gblCtx->db.close();

    EXPECT_EQ(sqlite3Query("SELECT name FROM camera_presets ORDER BY id;"), "Studio\nPortrait\n");
    // Sorted by the id of the setting, so the check includes the order in which settings were
    // written. The empty aperture and the numeric white balance of Portrait must not appear.
    EXPECT_EQ(sqlite3Query("SELECT p.name, s.setting_name, s.setting_value FROM camera_preset_settings s "
                           "JOIN camera_presets p ON p.id = s.preset_id ORDER BY s.id;"),
              "Studio|aperture|f/8\nStudio|iso|100\nStudio|pixel_shift|On\n"
              "Portrait|shutter_speed|1/125\nPortrait|colour_temp|5600\n");
}

TEST_F(MigrationTest, ReplacedPresetKeepsOnlyItsNewSettings) {
    writeLegacy("Tarnwell 5", "tarnwell5_presets.json",
                R"({"camerapresets": [{"name": "Studio", "aperture": "f/8", "iso": "100"}]})");
    openAndImport();
    // The second version of the file has no aperture, so a merge with the stored preset would
    // leave f/8 in place.
    ASSERT_TRUE(m_home.dir().write(".local/share/Tarnwell 5/tarnwell5_presets.json",
                                   R"({"camerapresets": [{"name": "Studio", "iso": "200"}]})"));
    migrate_legacy_data();
    gblCtx->db.close();
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_presets;"), "1\n");
    // The first column compares the setting's preset id with that of the only preset. A setting
    // still tied to the id of the replaced preset would give 0 or a further line.
    EXPECT_EQ(sqlite3Query("SELECT preset_id = (SELECT id FROM camera_presets), setting_name, setting_value "
                           "FROM camera_preset_settings;"),
              "1|iso|200\n");
}

TEST_F(MigrationTest, FailedPresetLeavesNothingOfItselfBehind) {
    writeLegacy(
        "Tarnwell 5", "tarnwell5_presets.json",
        R"({"camerapresets": [{"name": "Studio", "aperture": "f/8"}, {"name": "Night", "iso": "3200"}]})");
    openAndImport();
    // A setting the catalogue refuses makes the whole preset fail.
    sqlite3Script(
        "CREATE TRIGGER refuse BEFORE INSERT ON camera_preset_settings WHEN NEW.setting_value = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Studio's aperture passes the trigger before its iso is refused, so the preset fails halfway.
    // ABORT undoes just the refused statement; taking back the removed old preset and the new
    // aperture depends on the import's own transaction. The valid Night stands last to show that
    // the import goes on after failures.
    ASSERT_TRUE(m_home.dir().write(
        ".local/share/Tarnwell 5/tarnwell5_presets.json",
        R"({"camerapresets": [{"name": "Studio", "aperture": "f/4", "iso": "bad"}, {"name": "New", "iso": "bad"},
                              {"name": "Night", "iso": "6400"}]})"));
    LogCapture log(LOGCATEGORY_App);
    migrate_legacy_data();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to migrate preset: Studio"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to migrate preset: New"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated preset: Night"), 1u) << log.text();
    // The success line must not be written for a preset that was rolled back.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated preset: Studio"), 0u) << log.text();
    gblCtx->db.close();

    // The stored Studio is kept whole; New never appears; Night is replaced.
    EXPECT_EQ(sqlite3Query("SELECT p.name, s.setting_name, s.setting_value FROM camera_presets p "
                           "LEFT JOIN camera_preset_settings s ON p.id = s.preset_id ORDER BY p.name;"),
              "Night|iso|6400\nStudio|aperture|f/8\n");
    // The join above starts from the presets, so settings without a preset would stay unseen
    // there; the plain count excludes them.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_preset_settings;"), "2\n");
}

TEST_F(MigrationTest, UnparsablePresetsFileStillLetsTheCamerasIn) {
    // The text breaks off inside the array, so parsing fails as a whole and no entry is reached.
    writeLegacy("Tarnwell 4", "tarnwell4_presets.json", "{\"camerapresets\": [");
    writeLegacy("Tarnwell 4", "tarnwell4_db.json", CamerasT5);
    LogCapture log(LOGCATEGORY_App);
    openAndImport();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read previous camera presets"), 1u) << log.text();
    // Two lines for one failure: the first tells that the content could not be read, the second
    // names the file.
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to migrate camera presets from: " +
                                            legacyFile("Tarnwell 4", "tarnwell4_presets.json")),
              1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated camera: Sony, A9, SN: 55"), 1u) << log.text();
    EXPECT_EQ(
        log.count(LOGLEVEL_Info, "migrated camera DB from: " + legacyFile("Tarnwell 4", "tarnwell4_db.json")),
        1u);
}

TEST_F(MigrationTest, UnreadableFilesAreLoggedAsFailures) {
    // Folders where the files are expected cannot be loaded as files: they are not chosen at all.
    ASSERT_EQ(mkdir((m_home.dataHome() + "/Tarnwell 5").c_str(), 0755), 0);
    // A folder with the name of the newer product's presets file must not end the search; the
    // version 4 file has to be taken instead.
    ASSERT_EQ(mkdir(legacyFile("Tarnwell 5", "tarnwell5_presets.json").c_str(), 0755), 0);
    writeLegacy("Tarnwell 4", "tarnwell4_presets.json", PresetsT5);
    // Broken off inside an array, like the other unparsable file, but on the camera side: the
    // presets before it have to be imported all the same.
    writeLegacy("Tarnwell 4", "tarnwell4_db.json", "[1, 2");
    LogCapture log(LOGCATEGORY_App);
    openAndImport();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated preset: Sibling"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read previous camera database"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error,
                        "failed to migrate camera DB from: " + legacyFile("Tarnwell 4", "tarnwell4_db.json")),
              1u);
}

// ---- cameras and nodes ----

TEST_F(MigrationTest, CamerasAreNormalisedAndSkippedAsTheirEntriesSay) {
    writeOwnVersion4();
    // The sibling's file is valid and would be imported if the program's own version 4 were not
    // preferred.
    writeLegacy("Tarnwell 5", "tarnwell5_db.json", CamerasT5);
    LogCapture log(LOGCATEGORY_App);
    openAndImport();
    // Taken after the import, so a row stamped with the current time can lie a little before it;
    // the comparison below allows five seconds.
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> cameraLines = {
        "migrated camera: Canon.Inc, EOS R5, SN: 123",
        "migrated camera: Nikon Corporation, D850, SN: 42",
        "migrated camera: Sony, A7 IV, SN: 0",
    };
    std::vector<std::string> seen;
    // The colon in "camera:" selects the lines about single cameras, failures included, and leaves
    // out those that name a file, which read "camera DB from:".
    for (const LogCapture::Line& line : log.lines())
        if (line.category == "App" && line.message.find("camera:") != std::string::npos)
            seen.push_back(line.message);
    EXPECT_EQ(seen, cameraLines) << "entries without serial, make or model are skipped silently\n"
                                 << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated node: 10.0.0.2"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated node: 10.0.0.4"), 1u) << log.text();
    EXPECT_EQ(
        log.count(LOGLEVEL_Info, "migrated camera DB from: " + legacyFile("Orvanta 4", "orvanta4_db.json")),
        1u);
    gblCtx->db.close();

    // The uuid is built from the cleaned make, model and serial, joined by bars. An import that
    // used the raw text would give the same camera a second uuid when a later file spells it
    // without the blanks or zeros.
    EXPECT_EQ(sqlite3Query("SELECT m.make || ' / ' || m.model || ' / ' || c.uuid || ' / ' || c.serial_number "
                           "FROM cameras c JOIN camera_models m ON m.id = c.camera_model_id ORDER BY c.id;"),
              "Canon.Inc / EOS R5 / Canon.Inc|EOS R5|123 / 123\n"
              "Nikon Corporation / D850 / Nikon Corporation|D850|42 / 42\n"
              "Sony / A7 IV / Sony|A7 IV|0 / 0\n");
    // A model not known before gets a row of its make and model only.
    EXPECT_EQ(
        sqlite3Query("SELECT sensor_width IS NULL, sensor_height IS NULL, release_year IS NULL, supported "
                     "FROM camera_models WHERE make = 'Canon.Inc' AND model = 'EOS R5';"),
        "1|1|1|UNKNOWN\n");
    // The timestamp counts microseconds: 1700000000123456 is cut to 1700000000 seconds, which the
    // catalogue stores as the UTC text expected here. The entry has no name, so the model serves
    // as one.
    EXPECT_EQ(sqlite3Query("SELECT c.serial_number, d.name, d.orientation, d.trigger_index, d.last_modified "
                           "FROM camera_metadata d JOIN cameras c ON c.id = d.camera_id "
                           "WHERE c.serial_number = '123';"),
              "123|EOS R5|Rotate90|7|2023-11-14 22:13:20\n");
    // An orientation the program does not know becomes None and a missing trigger index 0, so
    // neither makes the camera fail.
    EXPECT_EQ(sqlite3Query("SELECT d.name, d.orientation, d.trigger_index FROM camera_metadata d "
                           "JOIN cameras c ON c.id = d.camera_id WHERE c.serial_number = '42';"),
              "Left|None|0\n");
    // Read back as seconds, so it can be compared with the clock without parsing the stored text.
    const std::string stamped =
        sqlite3Query("SELECT strftime('%s', d.last_modified) FROM camera_metadata d "
                     "JOIN cameras c ON c.id = d.camera_id WHERE c.serial_number = '42';");
    EXPECT_NEAR(std::stol(stamped), static_cast<long>(now), 5) << "a missing timestamp is the import's time";
    // The first camera's group has blanks around its name and the last one's has not; after
    // trimming both are in the same group. The camera without a group has no line.
    EXPECT_EQ(sqlite3Query("SELECT g.name, c.serial_number FROM camera_group_memberships x "
                           "JOIN camera_groups g ON g.id = x.group_id JOIN cameras c ON c.id = x.camera_id "
                           "ORDER BY c.id;"),
              "Row A|123\nRow A|0\n");
    // A manual node is one the network service dials.
    EXPECT_EQ(sqlite3Query("SELECT address, endpoint, is_manual, is_network FROM nodes ORDER BY id;"),
              "10.0.0.2|tcp://10.0.0.2:5555|1|1\n10.0.0.4|tcp://10.0.0.4:5555|0|0\n");
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM cameras WHERE serial_number = '55';"), "0\n")
        << "the sibling's older file is not imported";
}

TEST_F(MigrationTest, FailedCameraLeavesNoneOfItsRows) {
    writeLegacy(
        "Tarnwell 5", "tarnwell5_db.json",
        R"({"cameras": [{"serial_number": "1", "make": "Phase One", "model": "IQ4", "group": "Refused"},
                               {"serial_number": "2", "make": "Sony", "model": "A9", "group": "Fine"}]})");
    // The catalogue has to exist before the trigger can be added to its tables, so the open and
    // the import are separate here.
    gblCtx->db.open();
    ASSERT_TRUE(gblCtx->db.isOpen());
    // The trigger looks up the group's name, so the group row is already written when it fires.
    // The failure thus comes late, after other rows of the camera were made.
    sqlite3Script("CREATE TRIGGER refuse BEFORE INSERT ON camera_group_memberships WHEN "
                  "(SELECT name FROM camera_groups WHERE id = NEW.group_id) = 'Refused' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    LogCapture log(LOGCATEGORY_App);
    migrate_legacy_data();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to migrate camera: Phase One, IQ4, SN: 1"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "migrated camera: Sony, A9, SN: 2"), 1u) << log.text();
    gblCtx->db.close();
    // The model was new, the group was new and the camera was new, so each of these counts would
    // show a row that escaped the rollback.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_models WHERE make = 'Phase One';"), "0\n");
    EXPECT_EQ(sqlite3Query("SELECT group_concat(serial_number) FROM cameras;"), "2\n");
    EXPECT_EQ(sqlite3Query("SELECT group_concat(name) FROM camera_groups;"), "Fine\n");
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_metadata;"), "1\n");
}

TEST_F(MigrationTest, SecondImportChangesNoRowCount) {
    writeOwnVersion4();
    openAndImport();
    const std::map<std::string, std::string> first = rowCounts();
    // Equal counts alone would also result if the second import did nothing. The ids and the
    // changed name are there to show that it replaced the rows.
    const std::string firstPresetIds = sqlite3Query("SELECT group_concat(id) FROM camera_presets;");
    sqlite3Script("UPDATE camera_metadata SET name = 'renamed';");

    migrate_legacy_data();
    gblCtx->db.close();
    EXPECT_EQ(rowCounts(), first);
    EXPECT_EQ(first.at("cameras"), "3\n");
    // Three settings of Studio and two of Portrait; the three cameras and two nodes are the
    // entries that pass the checks.
    EXPECT_EQ(first.at("camera_preset_settings"), "5\n");
    EXPECT_EQ(first.at("nodes"), "2\n");
    // Presets and metadata are replaced, not kept.
    EXPECT_NE(sqlite3Query("SELECT group_concat(id) FROM camera_presets;"), firstPresetIds);
    // The import overwrites what the user changed, which is why a finished import must not be
    // repeated by a later start.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_metadata WHERE name = 'renamed';"), "0\n");
    // Replaced presets get new ids, so settings of the former ones would be left without a preset
    // if they were not removed along with it.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_preset_settings "
                           "WHERE preset_id NOT IN (SELECT id FROM camera_presets);"),
              "0\n");
}

// ---- the mark of an owed import ----

TEST_F(MigrationTest, OwedImportIsSettledOnlyOnceItsRowsAreInTheCatalogueFile) {
    struct Case {
        const char* what;
        bool catalogueExisted;
        bool opened;               // the catalogue service opened before the import
        bool owed;                 // what this start finds
        const char* presetsInFile; // presets the catalogue file holds without its write-ahead log
        bool owedAfter;            // what the next start finds
    };
    const Case cases[] = {
        {"a new catalogue, imported into", false, true, true, "2\n", false},
        {"a new catalogue that could not be opened", false, false, true, nullptr, true},
        {"a catalogue there before, with no import owed", true, true, false, "0\n", false},
    };
    // The mark lies in the program's own data folder, which resetInstallations does not clean as a
    // whole, so each case removes the file itself.
    const std::string mark = dataFolder() + "/orvanta6_migration.pending";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetInstallations();
        std::filesystem::remove(mark);
        writeOwnVersion4();
        // Makes a catalogue without importing, as a user has who started without earlier files;
        // files that appear later must not be imported into it.
        if (c.catalogueExisted) {
            gblCtx->db.open();
            gblCtx->db.close();
        }

        // Asked before the service opens, because afterwards a catalogue would exist in any case
        // and a new one could not be told from an old one.
        const bool owed = migrate_legacy_data_owed(c.catalogueExisted);
        EXPECT_EQ(owed, c.owed);
        EXPECT_EQ(std::filesystem::exists(mark), c.owed) << "the mark is made before the catalogue";
        if (c.opened) gblCtx->db.open();
        {
            LogCapture log(LOGCATEGORY_App);
            if (owed) migrate_legacy_data();
            // With no open catalogue there is nowhere to import to. The call has to leave the mark
            // alone and say so, and the next start tries again.
            if (owed && !c.opened) {
                EXPECT_EQ(
                    log.count(LOGLEVEL_Warning, "migration stays pending, the database is not open: " + mark),
                    1u)
                    << log.text();
            }
        }
        // Done while the service is still open, as its close could fold the log into the file and
        // hide a missing checkpoint. Two presets in the file alone show that the import moved its
        // rows there before it removed the mark.
        if (c.presetsInFile != nullptr) {
            // The catalogue file alone, as a power cut that lost the unsynced write-ahead log leaves it.
            ASSERT_TRUE(
                m_home.dir().write("alone/" + std::string(c.what) + ".sqlite",
                                   read_bytes(m_home.dir(), ".local/share/Orvanta 6/orvanta6_db.sqlite")));
            const ChildResult alone =
                run_child({"sqlite3", m_home.dir().file("alone/" + std::string(c.what) + ".sqlite"),
                           "SELECT COUNT(*) FROM camera_presets;"});
            EXPECT_EQ(alone.out, c.presetsInFile) << alone.err;
        }
        EXPECT_EQ(std::filesystem::exists(mark), c.owedAfter);
        // The answer for an existing catalogue depends on the mark alone, so true is passed even
        // in the case where none was made, and the pending import is still found.
        EXPECT_EQ(migrate_legacy_data_owed(true), c.owedAfter);
        gblCtx->db.close();
    }
}

// ---- the program's start-up ----

// The earlier installation's files of the start-up tests: two presets, two cameras (one in a group)
// and a manual node.
const char* const StartPresets = R"({"camerapresets": [{"name": "Studio", "aperture": "f/8", "iso": "100"},
                                                   {"name": "Night", "iso": "3200"}]})";
// The second camera has no group, orientation or trigger index, so its expected line shows the
// defaults None and 0 and ends with an empty group.
const char* const StartCameras = R"({"cameras": [
    {"serial_number": "123", "make": "Sony", "model": "A1", "name": "Left", "group": "Row A",
     "orientation": "Rotate90", "trigger_index": 3},
    {"serial_number": "77", "make": "Nikon Corporation", "model": "Z9", "name": "Right"}
], "nodes": [{"address": "10.0.0.2", "endpoint": "tcp://10.0.0.2:5555", "is_manual": true}]})";

// What one whole import of those files leaves in the catalogue (see taken_over_rows).
const char* const StartImported = "preset|Night|iso|3200\n"
                                  "preset|Studio|aperture|f/8\n"
                                  "preset|Studio|iso|100\n"
                                  "camera|Nikon Corporation|Z9|77|Right|None|0|\n"
                                  "camera|Sony|A1|123|Left|Rotate90|3|Row A\n"
                                  "group|Row A\n"
                                  "node|10.0.0.2|tcp://10.0.0.2:5555|1\n";

// What the catalogue holds of earlier installations, one line per preset setting, per camera and
// group it is in, per group and per node they named (not this computer's own node): a row imported
// twice shows twice.
std::string taken_over_rows(const std::string& catalogue) {
    // The left joins keep a preset without settings or a camera without metadata visible as a line
    // with empty fields. Sorting by names and not by ids makes catalogues comparable whose rows
    // were written in a different order. The uuid itself contains bars, so one column looks like
    // three in the output.
    const ChildResult result = run_sqlite3(
        catalogue,
        "SELECT 'preset', p.name, s.setting_name, s.setting_value FROM camera_presets p "
        "LEFT JOIN camera_preset_settings s ON s.preset_id = p.id ORDER BY p.name, s.setting_name;"
        "SELECT 'camera', c.uuid, d.name, d.orientation, d.trigger_index, g.name FROM cameras c "
        "LEFT JOIN camera_metadata d ON d.camera_id = c.id "
        "LEFT JOIN camera_group_memberships x ON x.camera_id = c.id "
        "LEFT JOIN camera_groups g ON g.id = x.group_id ORDER BY c.uuid, g.name;"
        "SELECT 'group', name FROM camera_groups ORDER BY name;"
        "SELECT 'node', address, endpoint, is_manual FROM nodes WHERE address LIKE '10.%' ORDER BY address;");
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// A first start that ends inside the import (killed, as a crash or a power cut ends it) after it
// made the catalogue leaves the import to the next start, which takes over exactly what one whole
// import does; once an import has finished, no later start imports again, so what the user deleted
// or renamed since stays so.
TEST(MigrationStartUp, ImportEndedByAKillIsFinishedByTheNextStartAndNeverRepeated) {
    // heldFile and killAfter belong together: the file decides where the start gets stuck, the
    // text tells that it has got that far. Both are null for the start that is not killed.
    struct Case {
        const char* what;
        const char* heldFile;  // the earlier file whose reading holds the first start until it is
                               // killed; nullptr: the first start runs to its end
        const char* killAfter; // the text of its standard error after which it is killed
        bool sibling;          // the sibling family's catalogue is there to be copied into place
    };
    const Case cases[] = {
        {"a first start that runs to its end", nullptr, nullptr, false},
        {"killed with the catalogue made, before the presets", "orvanta4_presets.json",
         "database opened: ", false},
        {"killed after the presets, before the cameras and nodes", "orvanta4_db.json",
         "migrated camera presets from: ", false},
        {"killed after the sibling's catalogue was copied into place", "orvanta4_presets.json",
         "database opened: ", true},
    };
    // The started programs inherit the environment, so the display settings of whoever runs the
    // tests are taken out for the duration of this test.
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case, so no catalogue or mark of a previous case can influence the
        // next.
        TempHome home;
        const std::string catalogue = home.dataHome() + "/Orvanta 6/orvanta6_db.sqlite";
        // Kept as a map because the content of the held file is needed a second time, after the
        // kill.
        const std::map<std::string, const char*> earlierFiles = {{"orvanta4_presets.json", StartPresets},
                                                                 {"orvanta4_db.json", StartCameras}};
        for (const auto& [name, text] : earlierFiles)
            ASSERT_TRUE(home.dir().write(".local/share/Orvanta 4/" + name, text));
        std::string expected = StartImported;
        if (c.sibling) {
            const std::string folder = home.dataHome() + "/Tarnwell 6";
            ASSERT_TRUE(std::filesystem::create_directories(folder));
            // The SQL goes to the shell as input and not as an argument; the file gets the current
            // schema and its version, so the program finds a finished catalogue to copy.
            const ChildResult made =
                run_sqlite3(folder + "/tarnwell6_db.sqlite", "",
                            std::string(string_cstr(sqltext_schema())) +
                                "INSERT INTO schema_version (version) VALUES (2);"
                                "INSERT INTO nodes (address, endpoint, is_manual, is_network) "
                                "VALUES ('10.0.0.9', 'tcp://10.0.0.9:5555', 1, 1);");
            ASSERT_EQ(made.status, 0) << made.err;
            // The sibling's node sorts after the imported one, so its line can simply be added at
            // the end of the expected text.
            expected += "node|10.0.0.9|tcp://10.0.0.9:5555|1\n";
        }

        if (c.heldFile != nullptr) {
            // A pipe that nothing writes: opening it to read waits for good, so the start stays
            // inside the import from the awaited line on until it is killed.
            const std::string held = home.dataHome() + "/Orvanta 4/" + c.heldFile;
            ASSERT_EQ(unlink(held.c_str()), 0);
            ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
            // The first callback stores the process id, the second reads it when error output
            // arrives.
            pid_t pid = -1;
            bool killed = false;
            const ChildResult first = run_child(
                {QM_ORVANTA6, "-t"}, "", [&](pid_t started) { pid = started; },
                [&](const std::string& err) {
                    // The id is tested first because kill with -1 would signal every process this
                    // user may signal. The killed flag keeps the signal from being sent again when
                    // more output arrives.
                    if (!killed && pid > 0 && err.find(c.killAfter) != std::string::npos)
                        killed = kill(pid, SIGKILL) == 0;
                });
            ASSERT_TRUE(killed) << "the first start ended before it reached the import:\n" << first.err;
            ASSERT_TRUE(std::filesystem::exists(catalogue)) << "the killed start had made the catalogue";
            // The pipe has to go before the next start, which would otherwise wait on it in the
            // same way. The real file takes its place, so the import can now read it.
            ASSERT_EQ(unlink(held.c_str()), 0);
            ASSERT_TRUE(home.dir().write(std::string(".local/share/Orvanta 4/") + c.heldFile,
                                         earlierFiles.at(c.heldFile)));
        }

        // For the killed cases this is the second start and has to finish the import; for the
        // first case it is the only one and does all of it.
        const ChildResult finishing = run_child({QM_ORVANTA6, "-t"});
        ASSERT_EQ(finishing.status, 0) << finishing.err;
        const std::string imported = taken_over_rows(catalogue);
        // The text is compared as a whole, so a row missing after the kill and a row imported
        // twice both fail.
        EXPECT_EQ(imported, expected) << "after the start that followed\n" << finishing.err;
        if (imported != expected) continue; // the rest changes the imported rows

        // The user deletes a preset and renames a camera after the import.
        const ChildResult edit =
            run_sqlite3(catalogue, "DELETE FROM camera_preset_settings WHERE preset_id = "
                                   "(SELECT id FROM camera_presets WHERE name = 'Night');"
                                   "DELETE FROM camera_presets WHERE name = 'Night';"
                                   "UPDATE camera_metadata SET name = 'Renamed' WHERE name = 'Left';");
        ASSERT_EQ(edit.status, 0) << edit.err;
        const std::string edited = taken_over_rows(catalogue);
        // Confirms that the edit took effect; otherwise the comparison after the next start would
        // hold for an unchanged catalogue too.
        ASSERT_EQ(edited.find("Night"), std::string::npos) << edited;
        ASSERT_NE(edited.find("Renamed"), std::string::npos) << edited;

        const ChildResult later = run_child({QM_ORVANTA6, "-t"});
        ASSERT_EQ(later.status, 0) << later.err;
        // A repeated import would bring Night back and overwrite the new camera name, so equal
        // text shows that neither happened.
        EXPECT_EQ(taken_over_rows(catalogue), edited) << later.err;
        // Checks the log too, since an import that ran and failed on its rows could leave the
        // catalogue unchanged.
        EXPECT_EQ(later.err.find("migrated preset"), std::string::npos) << later.err;
    }
}

} // namespace
} // namespace qm::test
