#pragma once
// qm::Db: the application's database service, one member of the application context. Opening it
// opens the catalogue "<short name>_db.sqlite" in the data folder (the path the application context
// holds) on the calling thread's schema context, creates or upgrades the schema from the built-in
// SQL texts (a same-named file in the read-only resources folder replaces a built-in text), loads
// the reference data of known camera models, logs the supported models and prepares the service's
// own query. The schema version is recorded in schema_version by the program after each step has
// succeeded, inside that step's transaction, so a failed step is tried again at the next start.
//
// open, close and the queries run on the thread that runs the application logic: the service's
// statements belong to that thread's connection. A failed open leaves the service closed for the
// rest of the run (the thread's connection, when it opened, stays open until the thread ends).

#include "qm/core/base.h"
#include "qm/core/path.h"
#include "qm/db/sqlite.h"

namespace qm {

class Db {
public:
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    // Closes.
    virtual ~Db();

    // Opens the database of the application context; does nothing when already open. Failures are
    // logged (category App) and leave the service closed.
    void open();
    // When open: releases the service's statement, closes this thread's connection and logs
    // "database closed".
    void close();
    bool isOpen() const { return m_isOpen; }

    // The highest photo id of the camera; -1 for a camera id below 1, a closed service, a camera
    // without photos or a failed query.
    s64 findLastPhotoId(s64 cameraId);

    // The highest photo id of the catalogue: 0 without photos, -1 for a closed service or a failed
    // query. Saved beside the numbers that name photos as the last photo they account for.
    s64 findHighestPhotoId();

    // The numbers a node starts from, given those its options file saved: the options reach the file
    // within a second of a change, so a crash can lose the numbers of the photos taken in that last
    // second. Each number becomes one more than the highest among the photos catalogued after
    // `seenPhotoId` (the highest photo id when the numbers were saved: those photos' numbers may not
    // have reached the file), when that is higher. Numbers set back by the operator, a barcode or a
    // rollback stay set back: the photos numbered after them lie at or before `seenPhotoId`. With
    // `seenPhotoId` below 0 (a file saved before it was kept) the photos catalogued after the last
    // photo numbered below the saved number count instead. Unchanged for a closed service or a failed
    // query.
    void raisePhotoNumbers(s32& sequence, s32& batch, s64 seenPhotoId);

    // The applied schema version: -1 when the file has no schema_version table (a new file), 0
    // when the table is empty. ok false when the version cannot be read (the file is busy, locked or
    // not a database): such a file must not be taken for a new one.
    static Result<long long> readSchemaVersion(DbConnection& connection);
    // Records the version of the built-in schema (2); an already recorded 2 is kept. False when the
    // statement fails.
    static bool writeSchemaVersion(DbConnection& connection);
    // Chooses the SQL text to run: the file of that name in the read-only resources folder when it
    // exists and can be read whole, else the built-in text.
    static void loadSql(const char* fileName, const string_t& builtIn, string_t& out);
    // As loadSql, looking in the given folder.
    static void loadSqlFrom(const folder_t& folder, const char* fileName, const string_t& builtIn,
                            string_t& out);

private:
    bool m_isOpen = false;
    DbStatement m_lastPhotoStatement;
    DbStatement m_highestPhotoStatement;
};

} // namespace qm
