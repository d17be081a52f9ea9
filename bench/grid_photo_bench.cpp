// The grid's photo records next to raw SQLite doing the same catalogue work on the same WAL file
// (one connection each, synchronous NORMAL). Counters: "ratio" (the median of the per-round ratios
// of our time to the reference's; goal: at most 1.5 for both), the time per event or photo of
// each side, and "load_1min" beside them.
//  - PhotoUpdatedEvents: 150 PhotoUpdated events (50 photos, each taken, downloaded and saved) handed
//    to the grid's dispatcher, which records them; against reading each photo's row by its uuid and
//    upserting it in its own transaction.
//  - Synchronise20000: a Synchronise reply of 20,000 photos built by the grid and applied as the
//    reply of another node into an empty photos table; against selecting the same rows and, for
//    each, reading it by uuid and upserting it, all in one transaction (the grid takes a reply's
//    list in one batch, committed every few thousand rows).
//  - SynchroniseCameras/1000: a Synchronise reply of a node's 1,000 cameras, each with its metadata
//    and 15 settings of 20 values, built by the grid; against reading, for each camera, its row, its
//    model, its metadata and its settings with one statement each (figure without a goal: the reply
//    also turns each list of values from its stored form and writes the message).
//  - SynchroniseCamerasTakenIn/1000: that reply taken in by a node that has none of the cameras;
//    against writing the same rows (camera, metadata, 15 settings) in one transaction, each camera
//    read by its key first (figure without a goal: the grid also compares each camera with its
//    stored rows and announces it).

#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/msgsocket.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/queries_photos.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include "bench_support.h"
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

// The benchmarks declare this first, so it is destroyed last: the grid and the Raw connection are
// gone before the folder is deleted. The one camera it inserts has id 1 and key "Canon|EOS R5|1",
// and the photo events and the raw upserts name that same key.
struct Catalogue {
    std::filesystem::path folder;
    Catalogue() {
        folder = qm::bench::make_temp_folder("qm-gridphoto-bench");
        // The connection opened here has to outlast this local object, because the grid works on
        // it later and the destructor closes it through another SchemaContext.
        qm::SchemaContext schema(false);
        schema.open(qm::String(path().c_str()));
        schema.connection().execute(qm::sqltext_schema());
        schema.connection().execute(
            qm::string_make("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES "
                            "(1, 1, 'Canon|EOS R5|1', '1', 'Ready');"));
    }
    ~Catalogue() {
        // The catalogue is closed before its folder is removed, so the database file is no longer
        // held open by this connection.
        qm::SchemaContext(false).close();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path() const { return (folder / "catalogue.sqlite").string(); }
};

// The reference: SQLite's C interface with the catalogue's own SQL texts.
struct Raw {
    // The statements are prepared once and reused in each round, so the reference's time holds no
    // SQL parsing. Two of them take their text from the catalogue's own statement classes, which
    // keeps both sides on the same SQL when that text changes.
    sqlite3* db = nullptr;
    sqlite3_stmt* by_uuid = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* all = nullptr;
    explicit Raw(const std::string& file) {
        // Without SQLITE_OPEN_CREATE the open does not make a missing file, so a Catalogue must
        // already have written it.
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        // The grid writes the same file through another connection. A lock held there makes this
        // side wait up to 5 seconds instead of returning SQLITE_BUSY at once.
        sqlite3_busy_timeout(db, 5000);
        // WAL mode is stored in the database file, while synchronous applies to this connection
        // alone and has to be set on each one.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::FindPhotoByUuidStatement::sqlText()), -1, &by_uuid,
                           nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::UpsertPhotoStatement::sqlText()), -1, &upsert, nullptr);
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE;", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "COMMIT;", -1, &commit, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM photos WHERE location != 'Deleted'", -1, &all, nullptr);
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so they
    // go first. Statements a benchmark prepares on db itself must likewise be finalized before
    // this destructor runs. Finalizing a null statement does nothing.
    ~Raw() {
        for (sqlite3_stmt* s : {by_uuid, upsert, begin, commit, all})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// Runs a query to its end and reads each column as text, so the reference pays for fetching the
// values and not just for finding the rows. The reset and the cleared bindings leave the statement
// ready for the next call.
void step_all(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c)
            benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// One photo's values in one of its three states (0 taken, 1 downloaded, 2 saved).
struct PhotoState {
    std::string uuid;
    int state;
    // Position of the photo in its batch; written as the sequence number by both the event and the
    // raw upsert.
    int sequence;
};

// For statements that return no row, such as BEGIN and COMMIT. SQLITE_ROW would count as a failure
// here, which is why the upsert in raw_record is stepped separately.
bool raw_step(sqlite3_stmt* s) {
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

// Reads the row by uuid, then writes it: in its own transaction, as the grid does for one change,
// or in the caller's.
bool raw_record(Raw& raw, const PhotoState& p, bool own_transaction = true) {
    sqlite3_bind_text(raw.by_uuid, 1, p.uuid.c_str(), -1, SQLITE_TRANSIENT);
    step_all(raw.by_uuid);
    // The read above runs before the transaction starts. When the caller owns the transaction,
    // nothing is begun or committed here.
    if (own_transaction && !raw_step(raw.begin)) return false;
    sqlite3_stmt* s = raw.upsert;
    int i = 1;
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because the values
    // passed to this lambda are string literals; a temporary string would need SQLITE_TRANSIENT,
    // as the uuid has.
    const auto text = [&](const char* value) { sqlite3_bind_text(s, i++, value, -1, SQLITE_STATIC); };
    const auto number = [&](sqlite3_int64 value) { sqlite3_bind_int64(s, i++, value); };
    sqlite3_bind_text(s, i++, p.uuid.c_str(), -1, SQLITE_TRANSIENT);
    text("Canon|EOS R5|1");
    number(1);
    number(1);
    // The state decides the values that differ: state 0 has location "Camera" and no file name,
    // states 1 and 2 have "Local Disk" and a path, and state 2 alone adds the hash "4f3a" and the
    // rating 3. build_event makes the same distinctions.
    text(p.state == 0 ? "Camera" : "Local Disk");
    text(p.state == 0 ? "" : "IMG_0001.JPG");
    for (int t = 0; t < 5; ++t)
        text("IMG_0001.JPG");
    text("");
    text(p.state == 2 ? "4f3a" : "");
    for (int t = 0; t < 8; ++t)
        text("");
    text(p.state == 0 ? "" : "/data/IMG_0001.JPG");
    for (int t = 0; t < 4; ++t)
        sqlite3_bind_double(s, i++, 0.0);
    text("JPEG");
    text("None");
    text("None");
    // Binds 100, 100, 100 and then 4000000, the last being the file size that build_event also
    // sends.
    for (int n = 0; n < 4; ++n)
        number(n == 3 ? 4000000 : 100);
    number(1);
    number(0);
    number(0);
    number(p.state == 0 ? 0 : 1);
    number(1);
    number(p.sequence);
    number(1);
    number(p.state == 2 ? 3 : 0);
    // The upsert hands back a row, so success is SQLITE_ROW rather than SQLITE_DONE. The reset
    // must come before the commit, because SQLite refuses to commit while a writing statement is
    // still in progress.
    const bool ok = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // The commit is evaluated before ok, so it runs even after a failed upsert. Otherwise the
    // transaction would stay open and the next BEGIN IMMEDIATE would fail.
    return (!own_transaction || raw_step(raw.commit)) && ok;
}

// A message in a builder of its own.
struct Built {
    qm::msgbuilder_t builder{};
    // Set by build_event, and used only while the builder is still locked.
    qm::msg_t* msg = nullptr;
    Built() { qm::msgbuilder_init(builder); }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built() { qm::msgbuilder_term(builder); }
};

// Returns with the builder locked, because the finished message is read from it afterwards. The
// caller unlocks it once the message has been dispatched.
void build_event(Built& out, const PhotoState& p) {
    qm::msgbuilder_t& b = out.builder;
    qm::msgbuilder_lock(b);
    const auto text = [&](qm::u16 field, const char* value) {
        qm::msgbuilder_add_str(b, field, qm::string_make(value));
    };
    qm::msgbuilder_begin(b, qm::CAMMSG_PhotoUpdated, qm::MSGDATATYPE_Object);
    text(qm::CAMFIELD_PhotoSelection, "Single");
    qm::msgbuilder_add_str(b, qm::CAMFIELD_PhotoKey, qm::String(p.uuid.c_str()));
    text(qm::CAMFIELD_CameraKey, "Canon|EOS R5|1");
    text(qm::CAMFIELD_PhotoLocation, p.state == 0 ? "Camera" : "Local Disk");
    text(qm::CAMFIELD_PhotoOriginalName, "IMG_0001.JPG");
    text(qm::CAMFIELD_PhotoComputedName, "IMG_0001.JPG");
    text(qm::CAMFIELD_PhotoFormat, "JPEG");
    qm::msgbuilder_add_u32(b, qm::CAMFIELD_PhotoWidth, 100);
    qm::msgbuilder_add_u32(b, qm::CAMFIELD_PhotoHeight, 100);
    qm::msgbuilder_add_u64(b, qm::CAMFIELD_PhotoFilesize, 4000000);
    qm::msgbuilder_add_u32(b, qm::CAMFIELD_PhotoSequenceNum, qm::u32(p.sequence));
    qm::msgbuilder_add_u32(b, qm::CAMFIELD_PhotoBatchNum, 1);
    // A photo still on the camera has no local name or path, so these fields are left out of the
    // event instead of being sent empty.
    if (p.state > 0) {
        text(qm::CAMFIELD_PhotoName, "IMG_0001.JPG");
        text(qm::CAMFIELD_PhotoFilename, "/data/IMG_0001.JPG");
    }
    if (p.state == 2) {
        text(qm::CAMFIELD_PhotoHash, "4f3a");
        qm::msgbuilder_add_u32(b, qm::CAMFIELD_PhotoRating, 3);
    }
    qm::msgbuilder_end(b, &out.msg);
    // The message exists only after msgbuilder_end, so its type is set last. It must be an event
    // for the dispatcher to see it as a camera's announcement and not as a request or a reply.
    out.msg->msg_type = qm::MSGTYPE_Event;
}

// One round is 150 changes per side: 50 photos in three states. Building the events and unlocking
// them lie outside the timed part, so the figure covers dispatching and recording alone.
void BM_PhotoUpdatedEvents(benchmark::State& state) {
    Catalogue catalogue;
    qm::grid_t grid;
    qm::grid_open(grid);
    Raw raw(catalogue.path());
    int round = 0;
    // The rounds report only that something failed, so this flag remembers whether it was our
    // side, for the error text.
    bool ours_failed = false;
    // Names look like "o0-17": side o, round 0, photo 17. The side letter keeps the two sides'
    // rows apart in the shared table. The state is the outer loop, so the 50 photos are first
    // taken, then downloaded, then saved, and a photo's three changes are never next to each
    // other.
    auto events = [&](char side) {
        std::vector<PhotoState> list;
        for (int s = 0; s < 3; ++s) {
            for (int p = 0; p < 50; ++p)
                list.push_back(
                    {std::string(1, side).append(std::to_string(round)).append("-").append(std::to_string(p)),
                     s, p});
        }
        return list;
    };
    auto ours = [&](double& seconds) {
        const std::vector<PhotoState> list = events('o');
        std::vector<Built> built(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            build_event(built[i], list[i]);
        const auto start = bench_clock::now();
        bool ok = true;
        // The call stands before "&& ok", so the remaining events are still dispatched after a
        // failure and the round does its full work.
        for (Built& e : built)
            ok = qm::grid_dispatch(grid, *grid.local_node, e.msg) && ok;
        seconds = qm::bench::seconds_since(start);
        // The messages must stay locked until the dispatcher has gone through them, so they are
        // unlocked after the clock has been read.
        for (Built& e : built)
            qm::msgbuilder_unlock(e.builder);
        ours_failed = ours_failed || !ok;
        return ok;
    };
    auto reference = [&](double& seconds) {
        const std::vector<PhotoState> list = events('r');
        const auto start = bench_clock::now();
        bool ok = true;
        for (const PhotoState& p : list)
            ok = raw_record(raw, p) && ok;
        seconds = qm::bench::seconds_since(start);
        ++round;
        return ok;
    };
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError(ours_failed ? "our side failed" : "the reference failed");
    // 150 events per round. For example, 0.15 s in total over 10 rounds is 1500 events, and 0.15 /
    // 1500 * 1e6 gives 100 microseconds per event.
    const double n = double(state.iterations()) * 150.0;
    state.counters["ours_us_per_event"] = rounds.ours_total / n * 1e6;
    state.counters["ref_us_per_event"] = rounds.reference_total / n * 1e6;
    state.counters["ratio"] = rounds.ratio;
    qm::bench::report_load(state);
    qm::grid_close(grid);
}
// Manual time makes the library use the seconds measured inside the rounds rather than the whole
// loop body, which also builds events. Each of the three repetitions calls the function anew and
// so starts with a fresh catalogue.
BENCHMARK(BM_PhotoUpdatedEvents)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(BM_PhotoUpdatedEvents,
                  {.counter = "ratio",
                   .reference = "raw sqlite3 reading each row by uuid and upserting it on the same WAL file",
                   .goal = "<= 1.5"});

// ---- Synchronise ----

constexpr int kPhotos = 20000;

// Stands in for the peer's network connection. The vector to fill is the pointer given last to
// grid_node_connect, found again through the node's socket_owner. Other messages are dropped but
// reported as sent, so the grid carries on as with a working link.
bool sync_send(qm::msgsocket_t&, const qm::msg_t* msg, void* userctx) {
    auto* reply = static_cast<std::vector<qm::u64>*>(static_cast<qm::gridnode_t*>(userctx)->socket_owner);
    if (qm::msg_type(msg) != qm::MSGTYPE_Reply || qm::msg_id(msg) != qm::CAMMSG_Synchronise) return true;
    // The size is rounded up to whole 8-byte words: 13 bytes give (13 + 7) / 8 = 2 words. Storing
    // u64 instead of bytes keeps the copy aligned for reading it back as a msg_t. A later reply
    // replaces the earlier one.
    reply->assign((qm::msg_num_bytes(msg) + 7) / 8, 0);
    std::memcpy(reply->data(), msg, qm::msg_num_bytes(msg));
    return true;
}

// A grid with a local address and one connected peer whose Synchronise replies land in `reply`.
struct SyncLink {
    qm::grid_t grid;
    qm::gridnode_t* peer = nullptr;
    std::vector<qm::u64> reply;
    SyncLink() {
        qm::grid_open(grid);
        qm::grid_set_local_address(grid, qm::string_make("10.0.0.1"),
                                   qm::string_make("tcp://10.0.0.1:54443"));
        peer = qm::grid_network_node(grid, qm::string_make("10.0.0.2"), true);
        qm::grid_node_connect(grid, peer, qm::string_make("tcp://10.0.0.2:54443"), 0, sync_send, nullptr,
                              &reply);
    }
    ~SyncLink() {
        // Disconnecting first stops sync_send from being called with a reply vector that is about
        // to be destroyed.
        qm::grid_node_disconnect(grid, peer);
        qm::grid_close(grid);
    }
    SyncLink(const SyncLink&) = delete;
    SyncLink& operator=(const SyncLink&) = delete;
    // The peer asks for a Synchronise of this node's own state; the grid answers it at once.
    void synchronise() {
        qm::msgbuilder_t b{};
        qm::msgbuilder_init(b);
        qm::msgbuilder_lock(b);
        qm::msg_t* request = nullptr;
        qm::msgbuilder_begin(b, qm::CAMMSG_Synchronise, qm::MSGDATATYPE_Object);
        qm::msgbuilder_add_bool(b, qm::GRIDFIELD_NodeSyncLocal, true);
        qm::msgbuilder_end(b, &request);
        request->msg_type = qm::MSGTYPE_Request;
        // The request enters through the peer's socket, so the grid treats the peer as the sender
        // and its answer goes out through sync_send.
        qm::msgsocket_forward(peer->socket, grid.msgnode.id, request);
        qm::msgbuilder_unlock(b);
        qm::msgbuilder_term(b);
    }
};

// Each side is timed in two parts, reading the photos out and writing them back. Emptying the
// table in between is left out of both sums.
void BM_Synchronise20000(benchmark::State& state) {
    Catalogue catalogue;
    SyncLink link;
    qm::grid_t& grid = link.grid;
    qm::gridnode_t* peer = link.peer;
    std::vector<qm::u64>& reply = link.reply;
    const std::string local = std::to_string(grid.local_node->nodeId.value);
    // The recursive query counts i from 1 to 20000 and gives photos 'p1' to 'p20000'. They carry
    // the local node's id because the request asks for this node's own state.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kPhotos) +
        ") INSERT INTO photos (uuid, owner, camera_id, node_id, location, computed_name, "
        "format, width, height, num_bytes, sequence_num, batch_num) SELECT 'p' || i, "
        "'Canon|EOS R5|1', 1, " +
        local + ", 'Local Disk', 'IMG_' || i, 'JPEG', 100, 100, 4000000, i, 1 FROM n;";
    Raw raw(catalogue.path());
    bool ours_failed = false;
    auto ours = [&](double& seconds) {
        // Refilled before the clock starts, so each round begins with the same 20,000 rows
        // whatever the last one left behind.
        sqlite3_exec(raw.db, ("DELETE FROM photos;" + fill).c_str(), nullptr, nullptr, nullptr);
        const auto start = bench_clock::now();
        link.synchronise();
        // The other node takes the reply in: here, the same catalogue after its photos were lost.
        const auto built = bench_clock::now();
        sqlite3_exec(raw.db, "DELETE FROM photos;", nullptr, nullptr, nullptr);
        const auto applying = bench_clock::now();
        const qm::msg_t* msg = reinterpret_cast<const qm::msg_t*>(reply.data());
        bool ok = !reply.empty();
        if (ok) {
            const qm::msgdata_t* photos =
                qm::msgdata_find(qm::msg_data(msg), nullptr, qm::CAMFIELD_PhotoInfo);
            // Names the peer as the node whose reply is being handled, since the list is applied
            // here directly and not through the message handler. It is cleared again so that later
            // work is not taken as part of that reply.
            grid.handler_replynode = peer;
            ok = photos && qm::grid_apply_synced(grid, *peer, photos);
            grid.handler_replynode = nullptr;
        }
        seconds = std::chrono::duration<double>(built - start).count() + qm::bench::seconds_since(applying);
        // Counted on the raw connection, which sees only what the grid's connection has committed.
        // A batch left uncommitted would therefore fail the round.
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(raw.db, "SELECT COUNT(*) FROM photos", -1, &count, nullptr);
        ok = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == kPhotos && ok;
        sqlite3_finalize(count);
        // Emptied so that a round in which no reply arrives is caught by the empty check instead
        // of applying the old reply again.
        reply.clear();
        ours_failed = ours_failed || !ok;
        return ok;
    };
    auto reference = [&](double& seconds) {
        sqlite3_exec(raw.db, ("DELETE FROM photos;" + fill).c_str(), nullptr, nullptr, nullptr);
        const auto start = bench_clock::now();
        std::vector<PhotoState> rows;
        while (sqlite3_step(raw.all) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(raw.all); ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(raw.all, c));
            // The uuid is copied into the row because SQLite's text pointer is valid only until
            // the next step. Columns 1 and 40 are positions in the photos table, so a column added
            // before them shifts both. State 1 matches the 'Local Disk' rows of the fill.
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(raw.all, 1)), 1,
                            sqlite3_column_int(raw.all, 40)});
        }
        sqlite3_reset(raw.all);
        const auto selected = bench_clock::now();
        sqlite3_exec(raw.db, "DELETE FROM photos;", nullptr, nullptr, nullptr);
        const auto applying = bench_clock::now();
        // The grid takes a reply's photos in one transaction.
        bool ok = rows.size() == size_t(kPhotos) && raw_step(raw.begin);
        for (const PhotoState& p : rows)
            ok = raw_record(raw, p, false) && ok;
        ok = raw_step(raw.commit) && ok;
        seconds =
            std::chrono::duration<double>(selected - start).count() + qm::bench::seconds_since(applying);
        return ok;
    };
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError(ours_failed ? "our side failed" : "the reference failed");
    const double n = double(state.iterations()) * kPhotos;
    state.counters["ours_us_per_photo"] = rounds.ours_total / n * 1e6;
    state.counters["ref_us_per_photo"] = rounds.reference_total / n * 1e6;
    state.counters["ratio"] = rounds.ratio;
    qm::bench::report_load(state);
}
// A setting's list of 20 values, as the catalogue stores it.
std::string setting_range() {
    std::string range = "[";
    for (int v = 0; v < 20; ++v)
        range += std::string(v ? "," : "") + "\"" + std::to_string(100 * (v + 1)) + "\"";
    return range + "]";
}

// The local node's cameras: each a row, its metadata and all 15 settings, each with its list.
bool fill_cameras(Raw& raw, int cameras, const std::string& local) {
    std::string types;
    for (qm::u32 n = 0; n < qm::CAMERA_NUM_PROPERTIES; ++n)
        types += std::string(n ? " UNION ALL " : "") + "SELECT '" +
                 qm::string_cstr(qm::CameraPropertyType_to_string(qm::CameraPropertyType(n))) + "' AS name";
    const std::string fill =
        "DELETE FROM cameras; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(cameras) +
        ") INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) SELECT i, 1, "
        "'Canon|EOS R5|' || i, i, 'Ready', " +
        local +
        " FROM n;"
        "INSERT INTO camera_metadata (camera_id, name) SELECT id, 'cam' || id FROM cameras;"
        "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json) "
        "SELECT c.id, t.name, 1, '100', '" +
        setting_range() + "' FROM cameras c, (" + types + ") t;";
    return sqlite3_exec(raw.db, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The rows are filled once, since neither side changes them; a round only reads them. A failed
// fill is reported through our side's result.
void BM_SynchroniseCameras(benchmark::State& state) {
    const int cameras = int(state.range(0));
    Catalogue catalogue;
    SyncLink link;
    std::vector<qm::u64>& reply = link.reply;
    const std::string local = std::to_string(link.grid.local_node->nodeId.value);
    Raw raw(catalogue.path());
    const bool filled = fill_cameras(raw, cameras, local);
    // The reference reads the same rows for each camera with SQLite's C interface: the camera, its
    // model, its metadata and its settings, one statement each.
    sqlite3_stmt* ids = nullptr;
    sqlite3_stmt* camera_row = nullptr;
    sqlite3_stmt* model_row = nullptr;
    sqlite3_stmt* metadata_row = nullptr;
    sqlite3_stmt* setting_rows = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT id, node_id FROM cameras", -1, &ids, nullptr);
    sqlite3_prepare_v2(raw.db, "SELECT * FROM cameras WHERE id = ?1", -1, &camera_row, nullptr);
    sqlite3_prepare_v2(raw.db, "SELECT * FROM camera_models WHERE id = ?1", -1, &model_row, nullptr);
    sqlite3_prepare_v2(raw.db, "SELECT * FROM camera_metadata WHERE camera_id = ?1", -1, &metadata_row,
                       nullptr);
    sqlite3_prepare_v2(raw.db, "SELECT * FROM camera_properties WHERE camera_id = ?1", -1, &setting_rows,
                       nullptr);
    auto ours = [&](double& seconds) {
        const auto start = bench_clock::now();
        link.synchronise();
        seconds = qm::bench::seconds_since(start);
        const bool ok = filled && !reply.empty();
        reply.clear();
        return ok;
    };
    auto reference = [&](double& seconds) {
        const auto start = bench_clock::now();
        int rows = 0;
        while (sqlite3_step(ids) == SQLITE_ROW) {
            const sqlite3_int64 id = sqlite3_column_int64(ids, 0);
            for (sqlite3_stmt* s : {camera_row, model_row, metadata_row, setting_rows}) {
                // The model is looked up as id 1 for each camera, because fill_cameras gives them
                // all that one model; the other three statements take the camera's id.
                sqlite3_bind_int64(s, 1, s == model_row ? 1 : id);
                step_all(s);
            }
            ++rows;
        }
        sqlite3_reset(ids);
        seconds = qm::bench::seconds_since(start);
        return rows == cameras;
    };
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError("a side failed");
    qm::bench::report_rounds(state, rounds);
    qm::bench::report_load(state);
    // Finalized here because raw closes the connection when the function ends.
    for (sqlite3_stmt* s : {ids, camera_row, model_row, metadata_row, setting_rows})
        sqlite3_finalize(s);
}

// The reply is built once, outside the timing, and applied again in each round after the cameras
// have been deleted. What is timed is therefore taking in cameras that are new to the node.
void BM_SynchroniseCamerasTakenIn(benchmark::State& state) {
    const int cameras = int(state.range(0));
    Catalogue catalogue;
    SyncLink link;
    const std::string local = std::to_string(link.grid.local_node->nodeId.value);
    Raw raw(catalogue.path());
    const std::string range = setting_range();
    bool ok = fill_cameras(raw, cameras, local);
    link.synchronise();
    // A copy, so that a later reply sent to the peer cannot change the message the rounds work on.
    const std::vector<qm::u64> reply = link.reply;
    ok = ok && !reply.empty();
    // Settings and metadata go before the cameras they refer to.
    const char* forget = "DELETE FROM camera_properties; DELETE FROM camera_metadata; DELETE FROM cameras;";
    sqlite3_stmt* by_uuid = nullptr;
    sqlite3_stmt* camera = nullptr;
    sqlite3_stmt* metadata = nullptr;
    sqlite3_stmt* setting = nullptr;
    sqlite3_prepare_v2(raw.db, "SELECT * FROM cameras WHERE uuid = ?1", -1, &by_uuid, nullptr);
    // RETURNING id supplies the new camera's id, which its metadata and settings rows need.
    sqlite3_prepare_v2(raw.db,
                       "INSERT INTO cameras (camera_model_id, uuid, serial_number, status, node_id) "
                       "VALUES (1, ?1, ?2, 'Ready', ?3) RETURNING id",
                       -1, &camera, nullptr);
    sqlite3_prepare_v2(raw.db, "INSERT INTO camera_metadata (camera_id, name) VALUES (?1, ?2)", -1, &metadata,
                       nullptr);
    sqlite3_prepare_v2(raw.db,
                       "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, "
                       "range_json) VALUES (?1, ?2, 1, '100', ?3)",
                       -1, &setting, nullptr);
    // Run after the clock has stopped. For 1,000 cameras it expects 1,000 camera rows and 15,000
    // settings; metadata rows are not counted.
    const auto count = [&] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(raw.db,
                           "SELECT (SELECT COUNT(*) FROM cameras), (SELECT COUNT(*) FROM camera_properties)",
                           -1, &s, nullptr);
        const bool all = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == cameras &&
                         sqlite3_column_int(s, 1) == cameras * int(qm::CAMERA_NUM_PROPERTIES);
        sqlite3_finalize(s);
        return all;
    };
    auto ours = [&](double& seconds) {
        sqlite3_exec(raw.db, forget, nullptr, nullptr, nullptr);
        const qm::msg_t* msg = reinterpret_cast<const qm::msg_t*>(reply.data());
        const qm::msgdata_t* list = qm::msgdata_find(qm::msg_data(msg), nullptr, qm::CAMFIELD_CameraInfo);
        const auto start = bench_clock::now();
        bool applied = list && qm::grid_apply_synced(link.grid, *link.peer, list);
        seconds = qm::bench::seconds_since(start);
        return ok && applied && count();
    };
    auto reference = [&](double& seconds) {
        sqlite3_exec(raw.db, forget, nullptr, nullptr, nullptr);
        const auto start = bench_clock::now();
        bool done = sqlite3_step(raw.begin) == SQLITE_DONE;
        sqlite3_reset(raw.begin);
        for (int i = 1; i <= cameras; ++i) {
            const std::string uuid = "Canon|EOS R5|" + std::to_string(i);
            sqlite3_bind_text(by_uuid, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            step_all(by_uuid);
            sqlite3_bind_text(camera, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(camera, 2, i);
            sqlite3_bind_text(camera, 3, local.c_str(), -1, SQLITE_TRANSIENT);
            done = sqlite3_step(camera) == SQLITE_ROW && done;
            // The id must be read before the reset, which ends the row it comes from.
            const sqlite3_int64 id = sqlite3_column_int64(camera, 0);
            sqlite3_reset(camera);
            sqlite3_bind_int64(metadata, 1, id);
            sqlite3_bind_text(metadata, 2, ("cam" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
            done = sqlite3_step(metadata) == SQLITE_DONE && done;
            sqlite3_reset(metadata);
            // The bindings are not cleared between rows: each of the three parameters is bound
            // again before the next step.
            for (qm::u32 n = 0; n < qm::CAMERA_NUM_PROPERTIES; ++n) {
                sqlite3_bind_int64(setting, 1, id);
                sqlite3_bind_text(
                    setting, 2, qm::string_cstr(qm::CameraPropertyType_to_string(qm::CameraPropertyType(n))),
                    -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(setting, 3, range.c_str(), -1, SQLITE_TRANSIENT);
                done = sqlite3_step(setting) == SQLITE_DONE && done;
                sqlite3_reset(setting);
            }
        }
        done = sqlite3_step(raw.commit) == SQLITE_DONE && done;
        sqlite3_reset(raw.commit);
        seconds = qm::bench::seconds_since(start);
        return done && count();
    };
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError("a side failed");
    qm::bench::report_rounds(state, rounds);
    qm::bench::report_load(state);
    for (sqlite3_stmt* s : {by_uuid, camera, metadata, setting})
        sqlite3_finalize(s);
}
BENCHMARK(BM_SynchroniseCamerasTakenIn)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
// The row name "1000" picks out the run registered with Arg(1000) above, so the two must change
// together.
QM_BENCH_HEADLINE(
    BM_SynchroniseCamerasTakenIn,
    {.row = "1000",
     .counter = "ratio",
     .reference = "raw writes of the same rows in one transaction, each camera read by key first",
     .goal = "none"});
BENCHMARK(BM_SynchroniseCameras)->Arg(1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_SynchroniseCameras,
                  {.row = "1000",
                   .counter = "ratio",
                   .reference = "raw reads of each camera's row, model, metadata and settings",
                   .goal = "none"});
// Few iterations, because one round already handles 20,000 photos per side: two rounds make 40,000
// per repetition.
BENCHMARK(BM_Synchronise20000)->UseManualTime()->Iterations(2)->Repetitions(3)->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(BM_Synchronise20000, {.counter = "ratio",
                                        .reference = "a raw select of the rows and their upserts",
                                        .goal = "<= 1.5"});

} // namespace

// The grid uses the tagged allocator and message nodes, which work only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    // The result is kept in a variable so that the runtime can be shut down after the last
    // benchmark and before the program returns.
    const int result = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return result;
}
