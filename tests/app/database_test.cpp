// The database service: a new catalogue, upgrades of older ones, failures that must leave a
// catalogue untouched, the choice of SQL texts and the service's own query.

#include "app_fixture.h"
#include "catalogue_reference.h"

#include "qm/app/database.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/schema/sqltexts.h"
#include "support/logcapture.h"
#include "support/filetext.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qm::test {
namespace {

// Checks the catalogue service from two sides: the log lines it writes during a call, and the
// database file as separate SQLite connections read it afterwards. A test usually prepares a file
// with a script, opens the service inside a log capture, closes it and then queries the file. The
// helpers here turn the tab-separated model list into expected rows, and expected tables come from
// the catalogue reference. Tests reach the service through gblCtx, so the order of open, capture
// and close within a test decides what each check can see.
std::string test_data(const char* name) {
    return read_file(std::string(QM_TEST_DATA) + "/schema/" + name);
}

// Passes the length along, so a NUL inside the text is kept and compared and does not end the copy
// early.
std::string as_text(const string_t& text) {
    return std::string(string_cstr(text), string_length(text));
}

// A raw SQLite connection on a file, closed when it goes.
class RawDb {
public:
    // Opened without SQLITE_OPEN_CREATE, so a check on a missing file cannot make an empty
    // database in its place.
    explicit RawDb(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    // SQLite usually hands out a handle even when the open fails, and that one has to be closed
    // too; closing null does nothing.
    ~RawDb() { sqlite3_close(m_db); }
    sqlite3* get() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// All three fields stay text, so supported can be compared with the word the table stores, such as
// YES.
struct ModelRow {
    std::string make, model, supported;
};

// The "model" lines of tests/data/schema/camera_models.tsv, in file order.
std::vector<ModelRow> reference_models() {
    std::vector<ModelRow> rows;
    std::istringstream in(test_data("camera_models.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        // With position 0, rfind can match only at the start of the line, which makes this a
        // prefix test. The tab belongs to the prefix, so a longer first word that begins with
        // "model" does not pass.
        if (line.rfind("model\t", 0) != 0) continue;
        std::istringstream fields(line);
        std::string kind;
        ModelRow row;
        // kind takes the leading word and is dropped, which puts the next read at the make. A line
        // of model, A, B and YES gives make A, model B, supported YES; fields after the fourth are
        // ignored.
        std::getline(fields, kind, '\t');
        std::getline(fields, row.make, '\t');
        std::getline(fields, row.model, '\t');
        std::getline(fields, row.supported, '\t');
        rows.push_back(row);
    }
    return rows;
}

// The "row" lines: every column of a few models.
std::vector<std::string> reference_full_rows() {
    std::vector<std::string> rows;
    std::istringstream in(test_data("camera_models.tsv"));
    std::string line;
    // Cutting four characters removes "row" and its tab. What is left is the columns joined by
    // tabs, the same form the query of the reference test builds, so the two can be compared as
    // whole strings.
    while (std::getline(in, line))
        if (line.rfind("row\t", 0) == 0) rows.push_back(line.substr(4));
    return rows;
}

using DatabaseTest = AppTest;

TEST_F(DatabaseTest, NewDataFolderGetsTheWholeCatalogue) {
    Db& db = gblCtx->db;
    std::string log;
    {
        // The capture lives in its own block so that the later close adds nothing to it; the text
        // is copied to log before the block ends because the model listing is checked after it.
        LogCapture capture(LOGCATEGORY_App);
        db.open();
        // Version -1 means the file has no version table at all, which sets a new catalogue apart
        // from one whose table is empty (version 0).
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "loaded database schema: version -1 -> 2"), 1u)
            << capture.text();
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "loaded database data"), 1u);
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "database opened: " + databaseFile()), 1u) << capture.text();
        // The resources folder of a build run in place holds the same texts.
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "db_schema.sql: disk file matches embedded default"), 1u);
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "db_data.sql: disk file matches embedded default"), 1u);
        // A resource file that differs from the built-in text is logged as a warning, so this also
        // confirms that both SQL texts matched.
        EXPECT_TRUE(capture.messages(LOGLEVEL_Warning).empty()) << capture.text();
        EXPECT_TRUE(capture.messages(LOGLEVEL_Error).empty()) << capture.text();
        log = capture.text();
    }
    ASSERT_TRUE(db.isOpen());

    // The supported models, listed as one message sorted by make and model.
    std::vector<std::string> supported;
    for (const ModelRow& row : reference_models())
        if (row.supported == "YES") supported.push_back("  " + row.make + " " + row.model);
    // The finished lines are sorted, not the pairs, so the blank between make and model is part of
    // the sort key. The listing in the log has to follow the same byte order.
    std::sort(supported.begin(), supported.end());
    std::string expected = "supported camera models:\n";
    for (const std::string& line : supported)
        expected += line + "\n";
    // The total counts the supported models: the table holds 224 rows, so three are stored without
    // being listed.
    expected += "total: 221 camera models\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;

    // Closed before the queries below, so they read what the service leaves behind and not a file
    // it is still working on.
    db.close();

    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_models;"), "224\n");
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_models WHERE supported = 'YES';"), "221\n");
    // group_concat puts every recorded version on one line, so a second row would show as "1,2"
    // where MAX would hide it.
    EXPECT_EQ(sqlite3Query("SELECT group_concat(version) FROM schema_version;"), "2\n");
    // Write-ahead logging is a lasting property of the file, which is why a fresh connection can
    // still see that the service switched it on.
    EXPECT_EQ(sqlite3Query("PRAGMA journal_mode;"), "wal\n");

    RawDb raw(databaseFile());
    const std::vector<RefTable> reference = load_catalogue_reference();
    std::vector<std::string> order;
    for (const RefTable& table : reference)
        order.push_back(table.name);
    // Whole lists are compared, so a missing, additional or misplaced table fails here even if its
    // columns would pass the comparison below.
    EXPECT_EQ(catalogue_tables(raw.get()), order) << "tables are created in the listed order";
    // Each difference becomes a failure of its own, so one run shows them all.
    for (const std::string& difference : compare_catalogue(raw.get(), reference))
        ADD_FAILURE() << difference;
}

TEST_F(DatabaseTest, ReferenceRowsAreTheKnownModels) {
    gblCtx->db.open();
    gblCtx->db.close();

    // Ordering by id brings the insertion order into the comparison: the n-th model line of the
    // reference file has to be the n-th row of the table.
    const std::string listed =
        sqlite3Query("SELECT make || '\t' || model || '\t' || supported FROM camera_models ORDER BY id;");
    std::string expected;
    for (const ModelRow& row : reference_models())
        expected += row.make + "\t" + row.model + "\t" + row.supported + "\n";
    EXPECT_EQ(listed, expected);

    for (const std::string& row : reference_full_rows()) {
        // The first two fields become the search key, and the whole row is the expected answer.
        // Both are pasted into the statement between single quotes, so a reference row must not
        // contain a quote in its make or model.
        const std::string make = row.substr(0, row.find('\t'));
        const std::string rest = row.substr(make.size() + 1);
        const std::string model = rest.substr(0, rest.find('\t'));
        // Joining with || turns numbers into SQLite's own text, so the reference file has to spell
        // them that way: a REAL 36 comes out as 36.0. A NULL in one column would make the whole
        // line empty.
        const std::string got = sqlite3Query("SELECT make || '\t' || model || '\t' || sensor_width || '\t' "
                                             "|| sensor_height || '\t' || release_year || "
                                             "'\t' || supported FROM camera_models WHERE make = '" +
                                             make + "' AND model = '" + model + "';");
        EXPECT_EQ(got, row + "\n");
    }
    // The loop above looks at a few models; this count extends the check for missing values to the
    // whole table.
    EXPECT_EQ(
        sqlite3Query("SELECT COUNT(*) FROM camera_models WHERE sensor_width IS NULL OR sensor_height IS NULL "
                     "OR release_year IS NULL OR make IS NULL OR model IS NULL OR supported IS NULL;"),
        "0\n");
}

TEST_F(DatabaseTest, VersionOneCatalogueIsUpgraded) {
    sqlite3Script(test_data("catalogue_v1.sql"));
    // The starting point has to lack the column, otherwise the upgrade would have nothing to add
    // and the checks below would prove nothing.
    ASSERT_EQ(sqlite3Query("SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'rating';"), "0\n");
    {
        LogCapture capture(LOGCATEGORY_App);
        gblCtx->db.open();
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "loaded database schema: version 1 -> 2"), 1u)
            << capture.text();
        // This line shows that the step from version 1 to 2 ran from its own SQL text and was not
        // replaced by a fresh schema.
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "db_diff_v2.sql: disk file matches embedded default"), 1u);
    }
    ASSERT_TRUE(gblCtx->db.isOpen());
    gblCtx->db.close();

    EXPECT_EQ(sqlite3Query("SELECT MAX(version) FROM schema_version;"), "2\n");
    EXPECT_EQ(sqlite3Query("SELECT uuid, name, location, rating FROM photos;"),
              "5f0c2a4e-1d2b-11ef-9c3a-0242ac120002|IMG_0001.CR3|Local Disk|0\n")
        << "the stored photo keeps its values and gets rating 0";
    // The upgraded file is held to the same reference as a new one, so an upgrade that ends with
    // other types, defaults or constraints than the current schema is reported.
    RawDb raw(databaseFile());
    for (const std::string& difference : compare_catalogue(raw.get(), load_catalogue_reference()))
        ADD_FAILURE() << difference;
}

// Each case builds a file whose tables and recorded version may disagree, then opens it twice. The
// first open has to bring both up to date, and the second has to find version 2, which it can do
// only if the first one recorded it.
TEST_F(DatabaseTest, UpgradeIsRecordedWhetherOrNotPhotosHasTheRating) {
    struct Case {
        const char* what;
        bool fullSchema;        // photos already has rating
        const char* stamp;      // versions recorded before the open
        const char* schemaLine; // the line the open logs
    };
    const Case cases[] = {
        {"v1 tables, no version recorded", false, "DELETE FROM schema_version;",
         "loaded database schema: version 0 -> 2"},
        {"current tables, no version recorded", true, "", "loaded database schema: version 0 -> 2"},
        {"current tables, version 1 recorded", true, "INSERT INTO schema_version (version) VALUES (1);",
         "loaded database schema: version 1 -> 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log and shared-memory files go together with the main file; a log left from the
        // previous case would belong to another database.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::remove((databaseFile() + suffix).c_str());
        // The current schema text creates the version table without a row, so an empty stamp
        // already gives version 0. The version 1 script records a version itself, which is why its
        // case deletes it.
        sqlite3Script((c.fullSchema ? as_text(sqltext_schema()) : test_data("catalogue_v1.sql")) + c.stamp);
        for (int start = 0; start < 2; ++start) {
            LogCapture capture(LOGCATEGORY_App);
            gblCtx->db.open();
            EXPECT_TRUE(gblCtx->db.isOpen()) << capture.text();
            EXPECT_EQ(capture.count(LOGLEVEL_Info,
                                    start == 0 ? c.schemaLine : "loaded database schema: version 2 -> 2"),
                      1u)
                << capture.text();
            // SQLite refuses to add a column that exists, so an upgrade that added rating without
            // looking would log an error in the two cases with current tables.
            EXPECT_TRUE(capture.messages(LOGLEVEL_Error).empty()) << capture.text();
            gblCtx->db.close();
        }
        EXPECT_EQ(sqlite3Query("SELECT MAX(version) FROM schema_version;"), "2\n");
        EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'rating';"),
                  "1\n");
    }
}

TEST_F(DatabaseTest, UnreadableFileIsNotTakenForANewOne) {
    // No SQLite header, so this is not a database. SQLite reads the header on first use and not
    // when it opens the file, so the failure shows up in reading the version and not in the open.
    const std::string garbage(8192, 'x');
    {
        std::ofstream out(databaseFile(), std::ios::binary);
        out << garbage;
    }
    {
        LogCapture capture(LOGCATEGORY_App);
        gblCtx->db.open();
        EXPECT_EQ(capture.count(LOGLEVEL_Error, "failed to read database schema version: " + databaseFile()),
                  1u)
            << capture.text();
        // Taking the failed read for "no version" would lead on to the schema step; its error line
        // must therefore be absent.
        EXPECT_EQ(capture.count(LOGLEVEL_Error, "failed to execute database schema"), 0u);
    }
    EXPECT_FALSE(gblCtx->db.isOpen());
    EXPECT_EQ(gblCtx->db.findLastPhotoId(1), -1);
    // The connection is closed before the bytes are compared, so the comparison comes after the
    // last moment at which it could have written to the file.
    SchemaContext(false).close();
    EXPECT_EQ(read_file(databaseFile()), garbage) << "the file was written to";
}

TEST_F(DatabaseTest, FailedSchemaStepRollsBackAndRecordsNothing) {
    // An older file whose cameras lacks a column that an index of the schema needs.
    sqlite3Script("CREATE TABLE cameras (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL);");
    {
        LogCapture capture(LOGCATEGORY_App);
        gblCtx->db.open();
        EXPECT_EQ(capture.count(LOGLEVEL_Error, "failed to execute database schema"), 1u) << capture.text();
    }
    EXPECT_FALSE(gblCtx->db.isOpen());
    SchemaContext(false).close();
    // AUTOINCREMENT makes SQLite create sqlite_sequence, so internal tables are left out of the
    // list. Tables the schema step made before its index failed would appear beside cameras if the
    // rollback were incomplete.
    EXPECT_EQ(sqlite3Query("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table' AND name NOT "
                           "LIKE 'sqlite_%';"),
              "cameras\n")
        << "the schema step must leave nothing behind, not even the version table";
}

TEST_F(DatabaseTest, FailedDataStepKeepsTheSchemaAndLeavesTheServiceClosed) {
    // An older camera_models without the columns the reference data fills.
    sqlite3Script("CREATE TABLE camera_models (id INTEGER PRIMARY KEY AUTOINCREMENT, make TEXT NOT NULL, "
                  "model TEXT NOT NULL);");
    {
        LogCapture capture(LOGCATEGORY_App);
        gblCtx->db.open();
        // The file already has a table but no version table, so it counts as version -1. The
        // schema step completes and records version 2 before the data step fails, which shows that
        // the two are committed separately.
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "loaded database schema: version -1 -> 2"), 1u)
            << capture.text();
        EXPECT_EQ(capture.count(LOGLEVEL_Error, "failed to execute database data"), 1u) << capture.text();
    }
    EXPECT_FALSE(gblCtx->db.isOpen());
    SchemaContext(false).close();
    EXPECT_EQ(sqlite3Query("SELECT MAX(version) FROM schema_version;"), "2\n");
    // No reference row may remain, as a later start would otherwise find the table partly filled.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_models;"), "0\n");
}

TEST_F(DatabaseTest, ConnectionThatCannotOpenLeavesTheServiceClosed) {
    // Writing a file below the database's path turns that path into a folder, which SQLite cannot
    // open as a database.
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_db.sqlite/keep", ""));
    LogCapture capture(LOGCATEGORY_App);
    gblCtx->db.open();
    EXPECT_FALSE(gblCtx->db.isOpen());
    EXPECT_EQ(capture.count(LOGLEVEL_Error, "failed to open database: " + databaseFile()), 1u)
        << capture.text();
    EXPECT_FALSE(SchemaContext(false).isOpen());
}

TEST_F(DatabaseTest, SecondOpenDoesNothingAndReopeningAddsNoRows) {
    Db& db = gblCtx->db;
    db.open();
    {
        LogCapture capture(LOGCATEGORY_App);
        db.open();
        // No line at all in this category: a second open returns before any of the steps that log,
        // and does not run them again to the same result.
        EXPECT_TRUE(capture.lines().empty()) << capture.text();
    }
    {
        LogCapture capture(LOGCATEGORY_App);
        db.close();
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "database closed"), 1u);
        // The same capture is still running, so an unchanged count of 1 shows that closing a
        // closed service is silent.
        db.close();
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "database closed"), 1u);
    }
    EXPECT_FALSE(SchemaContext(false).isOpen());
    {
        LogCapture capture(LOGCATEGORY_App);
        db.open();
        // A reopened file goes through the version step again, from 2 to 2. The counts below show
        // that repeating the steps adds neither models nor a second version row.
        EXPECT_EQ(capture.count(LOGLEVEL_Info, "loaded database schema: version 2 -> 2"), 1u)
            << capture.text();
    }
    db.close();
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_models;"), "224\n");
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM schema_version;"), "1\n");
}

TEST_F(DatabaseTest, LastPhotoIdOfACamera) {
    Db& db = gblCtx->db;
    db.open();
    ASSERT_TRUE(db.isOpen());
    // In a new table the rows get ids 1 to 4: photos 1 and 2 belong to camera 3, photo 3 to camera
    // 4 and photo 4 to camera 0.
    ASSERT_TRUE(SchemaContext().connection().execute(
        string_make("INSERT INTO photos (uuid, camera_id) VALUES ('a', 3), ('b', 3), ('c', 4), ('d', 0);")));
    struct Case {
        s64 camera;
        s64 photo;
    };
    // Camera 3 has photos 1 and 2 and gets the higher one. Camera 5 has none and gets -1. Camera 0
    // also gets -1 although photo 4 carries it, so 0 counts as no camera, as negative ids do.
    const Case cases[] = {{3, 2}, {4, 3}, {5, -1}, {0, -1}, {-2, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(db.findLastPhotoId(c.camera), c.photo) << "camera " << c.camera;
    db.close();
    EXPECT_EQ(db.findLastPhotoId(3), -1) << "a closed service answers -1";
}

// The numbers a start goes on from: raised over the photos catalogued after the last photo the saved
// numbers account for (their numbers a crash may have kept from the file), never over the photos
// before it, which numbers set back by the operator or a barcode leave behind on purpose.
TEST_F(DatabaseTest, StartNumbersAreRaisedOnlyOverThePhotosTheSavedNumbersHadNotSeen) {
    Db& db = gblCtx->db;
    db.open();
    ASSERT_TRUE(db.isOpen());
    // An empty table gives 0 and a closed service -1, so a caller can tell the two apart.
    EXPECT_EQ(db.findHighestPhotoId(), 0) << "no photos yet";
    // A first subject numbered 1 to 5 (batches 1 to 3), then the numbers set back to 1 and 1 while
    // the highest photo was 5, and two photos numbered from there.
    ASSERT_TRUE(SchemaContext().connection().execute(
        string_make("INSERT INTO photos (uuid, sequence_num, batch_num) VALUES ('a', 1, 1), ('b', 2, 1), "
                    "('c', 3, 2), ('d', 4, 2), ('e', 5, 3), ('f', 1, 1), ('g', 2, 1);")));
    EXPECT_EQ(db.findHighestPhotoId(), 7);
    struct Case {
        const char* what;
        s32 sequence, batch; // saved
        s64 seen;            // the highest photo id they were saved with
        s32 expectedSequence, expectedBatch;
    };
    // Photos with an id above seen raise a number to one past their highest. Saved 1 and 1 with
    // seen 5 leaves photos 6 and 7, whose highest are sequence 2 and batch 1, so the result is 3
    // and 2. With seen 3, photos 4 to 7 reach 5 and 3, which gives 6 and 4. With seen 7 or 100 no
    // photo is left and the numbers stay.
    const Case cases[] = {
        {"saved after the last photo", 3, 2, 7, 3, 2},
        {"set back after the last photo", 1, 1, 7, 1, 1},
        {"saved before the last photo, as far as any", 2, 1, 100, 2, 1},
        {"set back, the two photos numbered from there lost", 1, 1, 5, 3, 2},
        {"the first subject's last photos lost, the set-back never saved", 4, 2, 3, 6, 4},
        {"saved by a program that did not keep the photo id", 1, 1, -1, 6, 4},
    };
    for (const Case& c : cases) {
        // The call changes its first two arguments in place, so each case works on copies.
        s32 sequence = c.sequence;
        s32 batch = c.batch;
        db.raisePhotoNumbers(sequence, batch, c.seen);
        EXPECT_EQ(sequence, c.expectedSequence) << c.what;
        EXPECT_EQ(batch, c.expectedBatch) << c.what;
    }
    db.close();
    EXPECT_EQ(db.findHighestPhotoId(), -1) << "a closed service answers -1";
    s32 sequence = 1, batch = 1;
    // With seen 0 an open service would go over all seven photos and answer 6 and 4, so unchanged
    // numbers show that the closed one did nothing.
    db.raisePhotoNumbers(sequence, batch, 0);
    EXPECT_EQ(sequence, 1) << "a closed service leaves the numbers";
    EXPECT_EQ(batch, 1);
}

TEST_F(DatabaseTest, SchemaVersionReadsNoneEmptyAndRecorded) {
    struct Case {
        const char* setup;
        long long version;
    };
    // No table gives -1, an empty table 0, otherwise the highest row counts. The last case inserts
    // 2 before 1, so reading the latest row in place of the highest would fail.
    const Case cases[] = {
        {"", -1},
        {"CREATE TABLE schema_version (version INTEGER PRIMARY KEY);", 0},
        {"CREATE TABLE schema_version (version INTEGER PRIMARY KEY); INSERT INTO schema_version VALUES (1);",
         1},
        {"CREATE TABLE schema_version (version INTEGER PRIMARY KEY); INSERT INTO schema_version VALUES (2), "
         "(1);",
         2},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a file of its own, because the table made by one case would change what
        // the next one finds.
        const std::string path = m_home.dir().file("version" + std::to_string(n++) + ".sqlite");
        DbConnection connection;
        ASSERT_TRUE(connection.open(string_make(path.c_str())));
        // An empty setup is let through whatever execute answers for it, since the case needs a
        // file without tables.
        ASSERT_TRUE(connection.execute(string_make(c.setup)) || c.setup[0] == '\0');
        const Result<long long> version = Db::readSchemaVersion(connection);
        EXPECT_TRUE(version.ok) << c.setup;
        EXPECT_EQ(version.value, c.version) << c.setup;
        EXPECT_TRUE(connection.close());
    }

    ASSERT_TRUE(m_home.dir().write("garbage.sqlite", std::string(4096, 'g')));
    DbConnection connection;
    // The open succeeds on garbage because SQLite has not read the file yet. The failure therefore
    // has to come back through ok, apart from the value, or the file would be taken for a new one.
    ASSERT_TRUE(connection.open(string_make(m_home.dir().file("garbage.sqlite").c_str())));
    EXPECT_FALSE(Db::readSchemaVersion(connection).ok) << "an unreadable file has no version, not version -1";
    EXPECT_FALSE(Db::writeSchemaVersion(connection));
    EXPECT_TRUE(connection.close());
}

TEST_F(DatabaseTest, SqlTextComesFromTheResourcesFolderWhenReadable) {
    const string_t builtIn = string_make("CREATE TABLE a (x);\n");
    struct Case {
        const char* what;
        const char* file; // content of the file in the folder; null: no file; "<dir>": a folder
        std::string text; // the chosen text
        u32 level;        // the level of the comparison line, 0 when none
        const char* line; // the line logged last
    };
    const Case cases[] = {
        {"no file", nullptr, "CREATE TABLE a (x);\n", LOGLEVEL_Info, "using embedded sql: db_schema.sql"},
        {"same file", "CREATE TABLE a (x);\n", "CREATE TABLE a (x);\n", LOGLEVEL_Info,
         "db_schema.sql: disk file matches embedded default"},
        {"other file", "CREATE TABLE b (y);\n", "CREATE TABLE b (y);\n", LOGLEVEL_Warning,
         "db_schema.sql: disk file differs from embedded default"},
        {"folder in its place", "<dir>", "CREATE TABLE a (x);\n", LOGLEVEL_Info,
         "using embedded sql: db_schema.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so the file of one case cannot be found by the next.
        TempDir resources;
        const bool isFolder = c.file && std::string(c.file) == "<dir>";
        if (isFolder) {
            // Writing a file inside db_schema.sql creates a folder of that name. The file name is
            // then taken but cannot be read as text, and the built-in SQL has to be used.
            ASSERT_TRUE(resources.write("db_schema.sql/inner", ""));
        } else if (c.file) {
            ASSERT_TRUE(resources.write("db_schema.sql", c.file));
        }
        FolderScope folder;
        folder_set(folder, resources.path().c_str());
        String chosen;
        LogCapture capture(LOGCATEGORY_App);
        Db::loadSqlFrom(folder, SQLFILE_Schema, builtIn, chosen);
        EXPECT_EQ(as_text(chosen), c.text);
        EXPECT_EQ(capture.count(c.level, c.line), 1u) << capture.text();
        // The line naming the disk file is expected just where a readable file was there; a folder
        // in its place counts as no file.
        if (c.file && !isFolder) {
            EXPECT_EQ(capture.count(LOGLEVEL_Info, "using sql from disk: " + resources.file("db_schema.sql")),
                      1u)
                << capture.text();
        }
    }
}

} // namespace
} // namespace qm::test
