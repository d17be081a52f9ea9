// The database service: opening the catalogue, creating and upgrading its schema, loading the
// reference data, and the service's own query.

#include "qm/app/database.h"

#include "qm/app/app_context.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <limits>
#include <utility>

namespace qm {

namespace {

// Opens the photo catalogue, brings its schema up to date and looks up photo ids and numbers in
// it. Opening has a fixed order: the stored version is read, the schema text runs, an older file
// is upgraded, reference data is loaded, and two lookup statements are prepared for later calls.
// If one of the steps before the statements fails, the service stays marked as closed. SQL texts
// come from a file in the resources folder when one can be read there, and otherwise from the
// built-in copy.
const char* const SQL_LastPhoto = "SELECT id FROM photos WHERE camera_id = ? ORDER BY id DESC LIMIT 1";
const char* const SQL_SupportedModels =
    "SELECT make, model FROM camera_models WHERE supported = 'YES' ORDER BY make, model";
const char* const SQL_TableExists = "SELECT name FROM sqlite_master WHERE type='table' AND name='%s'";
const char* const SQL_MaxVersion = "SELECT MAX(version) FROM schema_version";
// MAX over an empty table is NULL; COALESCE turns it into 0, so a catalogue without photos differs
// from a failed lookup, which findHighestPhotoId reports as -1.
const char* const SQL_HighestPhoto = "SELECT COALESCE(MAX(id), 0) FROM photos";
// The highest number among the photos catalogued after a given photo id.
const char* const SQL_SequenceAfterPhoto = "SELECT MAX(sequence_num) FROM photos WHERE id > ?1";
const char* const SQL_BatchAfterPhoto = "SELECT MAX(batch_num) FROM photos WHERE id > ?1";
// The highest number among the photos catalogued after the last one numbered below the saved number.
const char* const SQL_SequenceAfterSave = "SELECT MAX(sequence_num) FROM photos WHERE id > "
                                          "COALESCE((SELECT MAX(id) FROM photos WHERE sequence_num < ?1), 0)";
// With a saved number of 5 and photos 1 to 4 holding batches 3, 4, 5 and 6, the inner query gives
// photo 2 and the outer one gives 6. When no batch is below the saved number, the search starts
// after id 0.
const char* const SQL_BatchAfterSave = "SELECT MAX(batch_num) FROM photos WHERE id > COALESCE((SELECT "
                                       "MAX(id) FROM photos WHERE batch_num < ?1), 0)";
const char* const SQL_WriteVersion = "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)";
// Whether photos already has the column that the upgrade to version 2 adds.
const char* const SQL_HasRating = "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'rating'";

// Prepares the text and steps once: value RowReady when a row came back, Finished when none did;
// ok false when the text cannot be prepared or the step fails. `read` is called with the row.
template <typename ReadRow>
Result<DbOperation::State> query_once(DbConnection& connection, const char* sql, ReadRow&& read) {
    DbStatement statement(connection, string_make(sql));
    if (!statement.isPrepared()) return Result<DbOperation::State>::failed();
    DbOperation operation(statement);
    const Result<DbOperation::State> step = operation.step();
    // A row that `read` rejects becomes a failure, so checking ok also covers the values taken
    // from the row.
    if (step.ok && step.value == DbOperation::RowReady && !read(operation))
        return Result<DbOperation::State>::failed();
    return step;
}

// Runs the schema text in one transaction; a new file (version -1) records version 2 in it.
bool apply_schema(DbConnection& connection, s64 version) {
    String sql;
    Db::loadSql(SQLFILE_Schema, sqltext_schema(), sql);
    DbTransaction transaction = connection.beginTransaction();
    // The chain stops at the first failure, so commit is reached only once the schema and, for a
    // new file, its version row are in. The schema text runs on every open, whatever the version,
    // so it has to tolerate tables that already exist.
    return transaction.isActive() && connection.execute(sql) &&
           (version != -1 || Db::writeSchemaVersion(connection)) && transaction.commit();
}

// Runs the upgrade to version 2 and records it, in one transaction. A file whose photos already has
// the rating column (its version was never recorded) only records the version, so the upgrade does
// not fail on every start.
bool apply_diff_v2(DbConnection& connection) {
    String sql;
    Db::loadSql(SQLFILE_DiffV2, sqltext_diff_v2(), sql);
    DbTransaction transaction = connection.beginTransaction();
    if (!transaction.isActive()) return false;
    s64 hasRating = 0;
    const Result<DbOperation::State> found = query_once(connection, SQL_HasRating, [&](DbOperation& op) {
        const Result<long long> count = op.getInt64(0);
        hasRating = count.value;
        return count.ok;
    });
    if (!found.ok) return false;
    if (hasRating > 0) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "%s: photos.rating exists already, recording version %lld",
                   SQLFILE_DiffV2, static_cast<long long>(SCHEMA_VERSION));
    } else if (!connection.execute(sql)) {
        return false;
    }
    return Db::writeSchemaVersion(connection) && transaction.commit();
}

// Logs the supported camera models as one message.
void log_supported_models(DbConnection& connection) {
    DbStatement statement(connection, string_make(SQL_SupportedModels));
    if (!statement.isPrepared()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to query camera models");
        return;
    }
    String text("supported camera models:\n");
    s32 count = 0;
    {
        DbOperation operation(statement);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<String> make = operation.getString(0);
            const Result<String> model = operation.getString(1);
            // A row skipped here is not counted either, so the total matches the lines listed.
            if (!make.ok || !model.ok) continue;
            string_append_format(text, "  %s %s\n", string_cstr(make.value), string_cstr(model.value));
            ++count;
        }
    }
    string_append_format(text, "total: %d camera models", count);
    log_print_string(LOGLEVEL_Info, LOGCATEGORY_App, text);
}

} // namespace

Db::~Db() {
    close();
}

void Db::open() {
    if (m_isOpen) return;

    AppContext app;
    const string_t& path = filepath_string(app.options().databasePath);
    SchemaContext schema(false);
    if (!schema.open(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open database: %s", string_cstr(path));
        return;
    }
    DbConnection& connection = schema.connection();

    // A version that cannot be read does not make the file new: stamping it would skip its upgrade.
    const Result<long long> oldVersion = readSchemaVersion(connection);
    if (!oldVersion.ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to read database schema version: %s",
                   string_cstr(path));
        return;
    }

    // The old version has to be read before this call: for a new file it records a version, and a
    // later read would no longer give -1.
    if (!apply_schema(connection, oldVersion.value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to execute database schema");
        return;
    }

    // The casts let a new file skip the upgrade: -1 becomes the largest u64, which is not below
    // SCHEMA_VERSION, and apply_schema has already recorded its version. A stored version 1 is
    // below 2 and is upgraded.
    if (static_cast<u64>(oldVersion.value) < static_cast<u64>(SCHEMA_VERSION) && !apply_diff_v2(connection)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to apply schema diff to v2");
        return;
    }

    const Result<long long> newVersion = readSchemaVersion(connection);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded database schema: version %lld -> %lld",
               oldVersion.value, newVersion.value);

    // The data is loaded after the upgrade and on every open, so its text must bear being run
    // again on tables it has already filled.
    String data;
    loadSql(SQLFILE_Data, sqltext_data(), data);
    if (!connection.execute(data)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to execute database data");
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded database data");

    log_supported_models(connection);

    // These statements stay in use after `schema` goes out of scope, so the connection must
    // outlive that local; close() ends it through a SchemaContext of its own.
    m_lastPhotoStatement.prepare(connection, string_make(SQL_LastPhoto));
    m_highestPhotoStatement.prepare(connection, string_make(SQL_HighestPhoto));
    // Set last, so that an early return above leaves close() and findHighestPhotoId() treating the
    // service as closed.
    m_isOpen = true;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "database opened: %s", string_cstr(path));
}

void Db::close() {
    if (!m_isOpen) return;
    // Both statements were prepared on the connection, so they are released before it is closed.
    m_lastPhotoStatement.release();
    m_highestPhotoStatement.release();
    m_isOpen = false;
    SchemaContext schema(false);
    schema.close();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "database closed");
}

// An id below 1, a camera without photos and a failed lookup all give -1, so a caller cannot tell
// them apart.
s64 Db::findLastPhotoId(s64 cameraId) {
    if (cameraId < 1) return -1;
    DbOperation operation(m_lastPhotoStatement);
    if (!operation.bindInt64(1, cameraId)) return -1;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return -1;
    const Result<long long> id = operation.getInt64(0);
    return id.ok && id.value >= 1 ? id.value : -1;
}

s64 Db::findHighestPhotoId() {
    if (!m_isOpen) return -1;
    DbOperation operation(m_highestPhotoStatement);
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return -1;
    const Result<long long> id = operation.getInt64(0);
    return id.ok && id.value >= 0 ? id.value : -1;
}

// Moves each number past the highest one its query finds, and leaves it alone when the query fails
// or finds only lower numbers. A seenPhotoId of 0 or more limits the search to photos with greater
// ids; a negative one makes the saved number itself decide where the search starts. The two
// numbers are handled separately, so a failure for one does not stop the other.
void Db::raisePhotoNumbers(s32& sequence, s32& batch, s64 seenPhotoId) {
    if (!m_isOpen) return;
    const bool seen = seenPhotoId >= 0;
    SchemaContext schema;
    DbConnection& connection = schema.connection();
    for (auto [sql, number] : {std::pair{seen ? SQL_SequenceAfterPhoto : SQL_SequenceAfterSave, &sequence},
                               std::pair{seen ? SQL_BatchAfterPhoto : SQL_BatchAfterSave, &batch}}) {
        DbStatement statement(connection, string_make(sql));
        if (!statement.isPrepared()) continue;
        DbOperation operation(statement);
        if (!operation.bindInt64(1, seen ? seenPhotoId : *number)) continue;
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) continue;
        const Result<long long> highest = operation.getInt64(0);
        // An equal number counts as taken: 7 with a highest of 7 becomes 8, a highest of 9 gives
        // 10, and a highest of 6 leaves 7. The upper bound keeps the added 1 within s32.
        if (highest.ok && highest.value >= *number && highest.value < std::numeric_limits<s32>::max())
            *number = s32(highest.value + 1);
    }
}

// Gives -1 when there is no schema_version table and a failed result when a query goes wrong. The
// table is looked up first because a SELECT on a missing table cannot be prepared, which would
// look like a real error.
Result<long long> Db::readSchemaVersion(DbConnection& connection) {
    String sql;
    string_format(sql, SQL_TableExists, "schema_version");
    const Result<DbOperation::State> table =
        query_once(connection, string_cstr(sql), [](DbOperation&) { return true; });
    if (!table.ok) return Result<long long>::failed();
    if (table.value != DbOperation::RowReady) return Result<long long>(-1);

    long long version = -1;
    const Result<DbOperation::State> max = query_once(connection, SQL_MaxVersion, [&](DbOperation& op) {
        const Result<long long> read = op.getInt64(0);
        version = read.value;
        return read.ok;
    });
    if (!max.ok || max.value != DbOperation::RowReady) return Result<long long>::failed();
    return Result<long long>(version);
}

// Starts no transaction itself: apply_schema and apply_diff_v2 call it inside theirs, so the
// version is committed together with their changes.
bool Db::writeSchemaVersion(DbConnection& connection) {
    DbStatement statement(connection, string_make(SQL_WriteVersion));
    DbOperation operation(statement);
    if (!operation.bindInt64(1, SCHEMA_VERSION)) return false;
    return operation.step().ok;
}

void Db::loadSql(const char* fileName, const string_t& builtIn, string_t& out) {
    FolderScope resources;
    folder_set_special(resources, FOLDERKIND_BundleResources);
    loadSqlFrom(resources, fileName, builtIn, out);
}

// A readable file on disk wins over the built-in text even when the two differ, which only logs a
// warning. An empty folder, a missing file or a failed read falls back to the built-in text, so
// `out` is set either way.
void Db::loadSqlFrom(const folder_t& folder, const char* fileName, const string_t& builtIn, string_t& out) {
    FilepathScope file;
    if (folder_not_empty(folder)) filepath_join(file, folder, fileName);
    const string_t& path = filepath_string(file);
    String text;
    if (string_not_empty(path) && filesys_exists(path) && file_load_string(path, text, nullptr)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using sql from disk: %s", string_cstr(path));
        string_copy(out, text);
        if (string_eq(text, builtIn))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "%s: disk file matches embedded default", fileName);
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "%s: disk file differs from embedded default",
                       fileName);
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using embedded sql: %s", fileName);
    string_assign(out, builtIn);
}

} // namespace qm
