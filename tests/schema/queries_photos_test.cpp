// Photo queries through the schema context: the full record, the upsert on the uuid, the finders,
// the two column updates, rows written by another program and writers on four threads at once.

#include "qm/core/log.h"
#include "qm/schema/queries_photos.h"
#include "schema/queries_fixture.h"

#include <cstdio>
#include <thread>

namespace qm::test {
namespace {

using PhotoQueriesTest = QueriesTest;

// Fills the fields that expect_same_photo compares, with the uuid left to the caller because it is
// the key of the upsert. Cameras 17 and 23 as a node are never inserted, so these tests depend on
// the photos table accepting ids that name no row.
PhotoRecord full_photo(const char* uuid) {
    PhotoRecord p;
    p.uuid = uuid;
    p.owner = "Canon.Inc|Canon EOS R5|123";
    p.camera_id = CameraId(17);
    p.node_id = NodeId(23);
    p.location = PHOTOLOCATION_LocalDisk;
    p.name = "name";
    p.original_name = "IMG_0001.CR3";
    p.original_path = "/DCIM/100CANON/IMG_0001.CR3";
    p.computed_name = "computed";
    p.session_name = "session";
    p.date_captured = "2024-05-06 07:08:09";
    p.origin = "origin";
    p.hash = "hash";
    p.barcode_info = "barcode info";
    p.barcode_format = "QRCode";
    p.extension = "CR3";
    p.aperture = "f/2.8";
    p.shutter_speed = "1/125";
    p.iso = "400";
    p.focal_length = "50mm";
    p.persistent_id = "persistent";
    p.filename = "file.cr3";
    // The four edges differ and are multiples of 1/8, which floats hold exactly, so swapped edges
    // are noticed and equality needs no tolerance.
    p.barcode_location = Rect2::fromEdges(0.125f, 0.25f, 0.625f, 0.875f);
    p.format = IMAGEFORMAT_Raw;
    p.orientation = ORIENTATION_Rotate90;
    p.backup_status = BACKUPSTATUS_InProgress;
    p.storage_id = 0x00010001u;
    p.width = 8192;
    p.height = 5464;
    // This size does not fit in 32 bits, so a narrowing bind or read would change it.
    p.num_bytes = 45000000123ULL;
    // The four flags alternate between false and true, so mixing up two neighbouring columns fails
    // the comparison.
    p.is_image = false;
    p.is_hidden = true;
    p.is_scanned = false;
    p.is_saved = true;
    // Three consecutive but different numbers tell the batch, sequence and session columns apart.
    p.batch_num = 31;
    p.sequence_num = 32;
    p.session_num = 33;
    p.rating = 4;
    return p;
}

// Reports each differing field and carries on. The id is not compared, which lets a test hold a
// stored photo against a record that was never given one.
void expect_same_photo(const PhotoRecord& a, const PhotoRecord& b) {
    QM_EXPECT_TEXT(a, b, uuid);
    QM_EXPECT_TEXT(a, b, owner);
    QM_EXPECT_FIELD(a, b, camera_id);
    QM_EXPECT_FIELD(a, b, node_id);
    QM_EXPECT_FIELD(a, b, location);
    QM_EXPECT_TEXT(a, b, name);
    QM_EXPECT_TEXT(a, b, original_name);
    QM_EXPECT_TEXT(a, b, original_path);
    QM_EXPECT_TEXT(a, b, computed_name);
    QM_EXPECT_TEXT(a, b, session_name);
    QM_EXPECT_TEXT(a, b, date_captured);
    QM_EXPECT_TEXT(a, b, origin);
    QM_EXPECT_TEXT(a, b, hash);
    QM_EXPECT_TEXT(a, b, barcode_info);
    QM_EXPECT_TEXT(a, b, barcode_format);
    QM_EXPECT_TEXT(a, b, extension);
    QM_EXPECT_TEXT(a, b, aperture);
    QM_EXPECT_TEXT(a, b, shutter_speed);
    QM_EXPECT_TEXT(a, b, iso);
    QM_EXPECT_TEXT(a, b, focal_length);
    QM_EXPECT_TEXT(a, b, persistent_id);
    QM_EXPECT_TEXT(a, b, filename);
    // Compares the rectangle edge by edge, so a failure shows which stored edge is wrong.
    QM_EXPECT_RECT(a, b, barcode_location);
    QM_EXPECT_FIELD(a, b, format);
    QM_EXPECT_FIELD(a, b, orientation);
    QM_EXPECT_FIELD(a, b, backup_status);
    QM_EXPECT_FIELD(a, b, storage_id);
    QM_EXPECT_FIELD(a, b, width);
    QM_EXPECT_FIELD(a, b, height);
    QM_EXPECT_FIELD(a, b, num_bytes);
    QM_EXPECT_FIELD(a, b, is_image);
    QM_EXPECT_FIELD(a, b, is_hidden);
    QM_EXPECT_FIELD(a, b, is_scanned);
    QM_EXPECT_FIELD(a, b, is_saved);
    QM_EXPECT_FIELD(a, b, batch_num);
    QM_EXPECT_FIELD(a, b, sequence_num);
    QM_EXPECT_FIELD(a, b, session_num);
    QM_EXPECT_FIELD(a, b, rating);
}

// Commits each photo in its own transaction and returns the id of the inserted or replaced row, or
// an invalid id on failure. Tests that need the insert to have worked check the id themselves.
PhotoId insert_photo(const PhotoRecord& photo) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const PhotoId id = schema.insertPhoto(transaction, photo);
    EXPECT_TRUE(transaction.commit());
    return id;
}

TEST_F(PhotoQueriesTest, FullRecordRoundTripsExactly) {
    const PhotoRecord photo = full_photo("u-1");
    const PhotoId id = insert_photo(photo);
    ASSERT_TRUE(id.isValid());

    SchemaContext schema;
    const PhotoRecord back = schema.getPhoto(id);
    EXPECT_EQ(back.id, id);
    expect_same_photo(back, photo);
    // The finders below reach the same row by its other keys, so each must agree with the id that
    // the insert returned.
    expect_same_photo(schema.findPhotoByUuid(String("u-1")), photo);
    EXPECT_EQ(schema.findPhotoIdByUuid(String("u-1")), id);
    EXPECT_EQ(text(schema.getPhotoUuidById(id)), "u-1");
    EXPECT_EQ(schema.findCameraIdByPhotoId(id), CameraId(17));
    EXPECT_EQ(schema.findNodeIdByPhotoId(id), NodeId(23));
    EXPECT_EQ(schema.findPhotoByCameraAndPersistentId(CameraId(17), String("persistent")), id);
    EXPECT_EQ(schema.findPhotoByCameraAndOriginalPath(CameraId(17), String("/DCIM/100CANON/IMG_0001.CR3")),
              id);
    // The path is stored, but under camera 17. Asking for it with camera 18 must miss, because the
    // key is the camera and the path together.
    EXPECT_EQ(schema.findPhotoByCameraAndOriginalPath(CameraId(18), String("/DCIM/100CANON/IMG_0001.CR3")),
              PhotoId());
}

TEST_F(PhotoQueriesTest, UpsertOfAStoredUuidKeepsIdAndDateAddedAndReplacesTheRest) {
    const PhotoId id = insert_photo(full_photo("u-2"));
    // An old date is planted because an upsert that wrongly refreshed date_added could otherwise
    // produce the same time as the insert just before it.
    sqlExec("UPDATE photos SET date_added = '2001-02-03 04:05:06'");

    // All fields not set here keep their defaults, so the comparison after the upsert fails if any
    // compared value of the first photo survives.
    PhotoRecord replacement;
    replacement.uuid = "u-2";
    replacement.location = PHOTOLOCATION_Camera;
    replacement.name = ""; // an empty text replaces a stored one
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    EXPECT_EQ(schema.insertPhoto(transaction, replacement), id);
    ASSERT_TRUE(transaction.commit());

    expect_same_photo(schema.getPhoto(id), replacement);
    EXPECT_EQ(sqlText("SELECT date_added FROM photos"), "2001-02-03 04:05:06");
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM photos"), 1);
    // sqlInt also returns -1 when there is no row, so this check leans on the count of 1 just
    // above it. The finder on the next line turns the stored -1 back into an unset id.
    EXPECT_EQ(sqlInt("SELECT camera_id FROM photos"), -1) << "an unset id is stored as -1";
    EXPECT_EQ(schema.findCameraIdByPhotoId(id), CameraId());
}

// Checks each location in both directions: the text written to the column, and the search that has
// to match that text.
TEST_F(PhotoQueriesTest, LocationsMatchTheirTextExactly) {
    struct Case {
        PhotoLocation location;
        const char* stored;
    };
    const Case cases[] = {{PHOTOLOCATION_LocalDisk, "Local Disk"},
                          {PHOTOLOCATION_Camera, "Camera"},
                          {PHOTOLOCATION_Deleted, "Deleted"},
                          {PHOTOLOCATION_Orphaned, "Orphaned"}};
    std::vector<PhotoId> ids;
    for (const Case& c : cases) {
        PhotoRecord photo = full_photo(("loc-" + std::string(c.stored)).c_str());
        photo.location = c.location;
        // The size is read before the push, so the photos get nodes 6, 5, 6, 5. Node 5 therefore
        // owns the second and fourth, Camera and Orphaned.
        photo.node_id = NodeId(ids.size() % 2 ? 5 : 6);
        ids.push_back(insert_photo(photo));
    }
    SchemaContext schema;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sqlText("SELECT location FROM photos WHERE id = " + std::to_string(ids[i].value)),
                  cases[i].stored);
        // All four photos share camera 17 and differ in location, so each search must return
        // exactly one id.
        EXPECT_EQ(schema.findPhotoIdsByCameraIdLocation(CameraId(17), cases[i].location),
                  std::vector<PhotoId>{ids[i]})
            << cases[i].stored;
    }
    const auto all = schema.findPhotoIdsWithLocation();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].second, PHOTOLOCATION_Orphaned);
    const auto onNode5 = schema.findPhotoIdsWithLocationByNodeId(NodeId(5));
    ASSERT_EQ(onNode5.size(), 2u);
    EXPECT_EQ(onNode5[0].first, ids[1]);
    EXPECT_EQ(onNode5[0].second, PHOTOLOCATION_Camera);
    EXPECT_EQ(schema.findRecordIds<SCHEMATABLE_photos>(), ids);
}

// Runs two successful updates and two misses in one transaction. A miss returns an empty id and
// must leave the transaction usable, or the good updates would be lost with it.
TEST_F(PhotoQueriesTest, ColumnUpdatesChangeTheirColumnsAloneAndMissOnUnknownIds) {
    const PhotoRecord photo = full_photo("u-3");
    const PhotoId id = insert_photo(photo);
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    EXPECT_EQ(schema.updatePhotoNodeId(transaction, id, NodeId(99)), id);
    // This call writes two columns, the location and is_saved, which is why the expected record
    // below changes both.
    EXPECT_EQ(schema.updatePhotoLocation(transaction, id, PHOTOLOCATION_Deleted, false), id);
    EXPECT_EQ(schema.updatePhotoLocation(transaction, PhotoId(id.value + 7), PHOTOLOCATION_Camera, true),
              PhotoId());
    EXPECT_EQ(schema.updatePhotoNodeId(transaction, PhotoId(id.value + 7), NodeId(1)), PhotoId());
    EXPECT_TRUE(transaction.isActive());
    ASSERT_TRUE(transaction.commit());

    PhotoRecord expected = photo;
    expected.node_id = NodeId(99);
    expected.location = PHOTOLOCATION_Deleted;
    expected.is_saved = false;
    expect_same_photo(schema.getPhoto(id), expected);
    // A count of 1 shows that the updates of an unknown id did not insert a row.
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM photos"), 1);
}

TEST_F(PhotoQueriesTest, PhotoOfABarcodeFollowsTheBarcodesPhotoId) {
    const PhotoId id = insert_photo(full_photo("u-4"));
    // The barcodes table is empty before this, so b1 becomes barcode 1 and b2 barcode 2. Photo 999
    // does not exist, which leaves b2 with a reference to nothing.
    sqlExec("INSERT INTO barcodes (uuid, origin, photo_id) VALUES ('b1', 'PHOTO', " +
            std::to_string(id.value) + "), ('b2', 'PHOTO', 999);");
    SchemaContext schema;
    expect_same_photo(schema.findPhotoByBarcodeId(BarcodeId(1)), full_photo("u-4"));
    EXPECT_EQ(schema.findPhotoByBarcodeId(BarcodeId(1)).id, id);
    EXPECT_FALSE(schema.findPhotoByBarcodeId(BarcodeId(2)).isValid()) << "its photo_id names no photo";
}

// Whether a file is a saved photo's is asked at every reshoot, relinked photo and transfer, over a
// long day's catalogue: only a saved row of exactly that file answers, and the row is found through an
// index on the file, never by reading every photo row.
TEST_F(PhotoQueriesTest, SavedPhotoOfAFileIsFoundThroughAnIndex) {
    struct Row {
        const char* uuid;
        const char* filename;
        bool saved;
    };
    // The second file belongs to an unsaved photo, so its name is in the table and must still not
    // be found.
    const Row rows[] = {{"f-1", "/photos/TWP_1.jpg", true},
                        {"f-2", "/photos/TWP_2.jpg", false},
                        {"f-3", "/photos/TWP_3.jpg", true}};
    std::vector<PhotoId> ids;
    for (const Row& row : rows) {
        PhotoRecord photo = full_photo(row.uuid);
        photo.filename = row.filename;
        photo.is_saved = row.saved;
        ids.push_back(insert_photo(photo));
        ASSERT_TRUE(ids.back().isValid()) << row.uuid;
    }
    struct Case {
        const char* file;
        PhotoId expected;
    };
    // The misses cover an unsaved row, a name in different letter case, a trailing space and an
    // empty name. The match is therefore exact, with no folding or trimming.
    const Case cases[] = {{"/photos/TWP_1.jpg", ids[0]},     {"/photos/TWP_3.jpg", ids[2]},
                          {"/photos/TWP_2.jpg", PhotoId()},  {"/photos/twp_1.jpg", PhotoId()},
                          {"/photos/TWP_1.jpg ", PhotoId()}, {"", PhotoId()}};
    SchemaContext schema;
    for (const Case& c : cases)
        EXPECT_EQ(schema.findSavedPhotoIdByFilename(String(c.file)), c.expected) << '"' << c.file << '"';

    // The plan is made from the statement's own SQL text, so a change to the query is tested
    // without editing a copy here. EXPLAIN QUERY PLAN does not run the query, so its parameter can
    // stay unbound.
    const std::string plan =
        sqliteTool("EXPLAIN QUERY PLAN " + text(FindSavedPhotoIdByFilenameStatement::sqlText()));
    // SQLite describes a walk through a whole table as SCAN and a keyed lookup as SEARCH. The next
    // check names the index, so renaming it in the schema means changing this test.
    EXPECT_EQ(plan.find("SCAN photos"), std::string::npos) << plan;
    EXPECT_NE(plan.find("INDEX idx_photos_filename"), std::string::npos) << plan;
}

// Reads a row that mixes NULLs, unknown texts, a zero id and an oversized number, to fix what each
// kind of column falls back to.
TEST_F(PhotoQueriesTest, RowsFromAnotherProgramReadAsSpecified) {
    const std::string ids = pythonRows(R"({"ignore_checks": true, "rows": [
        {"table": "photos", "values": {"uuid": "py-1", "owner": null, "camera_id": null, "node_id": 0,
            "location": "Moon", "format": "WEBP", "orientation": null, "backup_status": "Lost",
            "barcode_location_left": null, "barcode_location_top": 0.5, "width": null, "is_image": 0,
            "rating": 8589934597}}]})");
    ASSERT_EQ(ids, "[1]\n");
    SchemaContext schema;
    const PhotoRecord p = schema.getPhoto(PhotoId(1));
    EXPECT_EQ(p.id, PhotoId(1));
    EXPECT_EQ(text(p.uuid), "py-1");
    EXPECT_TRUE(text(p.owner).empty());
    EXPECT_EQ(p.camera_id, CameraId()) << "NULL id";
    EXPECT_EQ(p.node_id, NodeId()) << "id 0";
    EXPECT_EQ(p.location, PHOTOLOCATION_Count);
    // An unknown format reads as the enumerator Unknown, while location, orientation and backup
    // status fall back to their Count values.
    EXPECT_EQ(p.format, IMAGEFORMAT_Unknown);
    EXPECT_EQ(p.orientation, ORIENTATION_Count) << "NULL orientation names none";
    EXPECT_EQ(p.backup_status, BACKUPSTATUS_Count);
    // The left edge is NULL and reads as 0, while the top edge keeps its 0.5: one missing edge
    // does not discard the others.
    EXPECT_EQ(p.barcode_location.left(), 0.0f);
    EXPECT_EQ(p.barcode_location.top(), 0.5f);
    EXPECT_EQ(p.width, 0u);
    EXPECT_FALSE(p.is_image);
    // 8589934597 is 2 * 4294967296 + 5, so dropping the upper bits leaves 5.
    EXPECT_EQ(p.rating, 5) << "a rating beyond 32 bits keeps its low 32 bits";
}

// Each thread writes its own photos in batches through its own context, and the totals are then
// counted from a separate process. Lock contention is tolerated within limits; a failed insert, a
// failed commit or a batch given up fails the test.
TEST_F(PhotoQueriesTest, FourThreadsUpsertingAThousandPhotosEachLoseNothing) {
    // kPhotos has to stay a multiple of kBatch, since the inner loop writes full batches: 1000 /
    // 50 gives 20 transactions per thread. The expected 4000 at the end is kThreads * kPhotos
    // written out, so it changes with them.
    constexpr int kThreads = 4, kPhotos = 1000, kBatch = 50;
    // A begin that finds the file locked beyond the busy timeout is tried again, as any writer must,
    // but a few times only: a writer that never gets the lock is a fault, not something to wait out.
    constexpr int kMaxRetries = 3;
    std::vector<std::thread> threads;
    // Each thread touches only the elements at its own index, so no lock is needed, and the main
    // thread reads them after the joins.
    std::vector<int> failures(kThreads, 0), retries(kThreads, 0), abandoned(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t, &failures, &retries, &abandoned] {
            context_init();
            {
                // The thread calls no open, so it relies on this constructor for a usable
                // connection. The inner block ends the context's life before context_term runs.
                SchemaContext schema;
                int tries = 0;
                // The header does not advance first, so that a continue after a failed begin tries
                // the same batch again.
                for (int first = 0; first < kPhotos;) {
                    DbTransaction transaction = schema.beginTransaction();
                    if (transaction.state() == DbTransaction::None) {
                        // tries goes 0, 1, 2 for the three permitted retries. The fourth failed
                        // begin in a row finds it at 3 and gives the batch up.
                        if (tries++ < kMaxRetries) {
                            ++retries[t];
                            continue;
                        }
                        // Given up: this batch is lost and counted so.
                        abandoned[t] += kBatch;
                    } else {
                        for (int i = first; i < first + kBatch; ++i) {
                            // The thread number is part of the uuid, as in "t2-57", so no two
                            // threads write the same photo and no upsert can hide a lost row.
                            const std::string uuid = "t" + std::to_string(t) + "-" + std::to_string(i);
                            PhotoRecord photo = full_photo(uuid.c_str());
                            photo.sequence_num = u32(i);
                            if (!schema.insertPhoto(transaction, photo).isValid()) ++failures[t];
                        }
                        // A failed commit loses the whole batch and is counted so. Inserts that
                        // failed in it were counted already, so the sum can exceed the photos
                        // lost; the test needs it to be zero.
                        if (!transaction.commit()) failures[t] += kBatch;
                    }
                    // The retry limit applies to each batch, so the count starts afresh whether
                    // this one was stored or given up.
                    tries = 0;
                    first += kBatch;
                }
                // The connection belongs to this thread, so it is closed here, before the thread's
                // context is torn down.
                schema.close();
            }
            context_term();
        });
    }
    // Joining first makes the counters final and ensures the threads have closed their connections
    // before the rows are counted.
    for (std::thread& thread : threads)
        thread.join();
    int total_retries = 0;
    for (int t = 0; t < kThreads; ++t) {
        total_retries += retries[t];
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(abandoned[t], 0) << "thread " << t << " gave up on batches after " << kMaxRetries
                                   << " retries each (" << retries[t] << " retries in all)";
    }
    // Retries do not fail the test, but they are recorded so that growing contention can be
    // noticed.
    RecordProperty("begin_retries", total_retries);
    if (total_retries > 0)
        console_printf(
            "[ retries  ] %d begins found the catalogue locked past the busy timeout and were retried\n",
            total_retries);
    // The sqlite3 tool opens the file by itself, so it sees committed rows and nothing that exists
    // only inside a connection of this process.
    EXPECT_EQ(sqliteTool("SELECT COUNT(*) FROM photos"), "4000");
    // The plain count could hide duplicates or damaged rows. This one requires 4000 different
    // uuids whose sequence numbers lie in the range the threads wrote.
    EXPECT_EQ(sqliteTool("SELECT COUNT(DISTINCT uuid) FROM photos WHERE sequence_num BETWEEN 0 AND 999"),
              "4000");
}

} // namespace
} // namespace qm::test
