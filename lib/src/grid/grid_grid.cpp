/*
 * Keeps the grid's nodes and drives its periodic work. grid_open attaches the message nodes,
 * stores the local node's row and prepares the statements; grid_update then makes one pass of
 * recounts, transfers, backup, warnings and row refreshes; grid_close cancels the open tasks and
 * releases what was opened. The figures are read from the database through those statements, so
 * the helpers test isPrepared before using one. Dirty flags, change stamps and timers let a pass
 * skip work whose input has not moved. Nodes are made in grid_find_or_add_node and shared by the
 * list, the address map and the role pointers.
 */
#include "qm/grid/grid.h"

#include "qm/camera/camera.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/utf8.h"
#include "qm/grid/gridbackup.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "qm/schema/schema_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qm {

namespace {

// The local node is stored and mapped under this fixed word, not under its network address, so its
// row is found again when that address changes. Lookups by the network address go through
// grid.local_address instead.
const string_t k_local_address = QM_STATIC_STRING("local");
const string_t k_platform = QM_STATIC_STRING("linux");

// The cameras whose settings the settings' warnings compare, as that query chooses them.
const string_t k_cameras_in_use =
    QM_STATIC_STRING("SELECT id FROM cameras WHERE status IN ('Error', 'Busy', 'Ready')");

// The memory held by the core allocator is written to the local row only when it moved this much.
constexpr u64 k_memory_threshold = 65536;

// Runs when the block of a node is freed (memory_set_atfree in grid_find_or_add_node), so
// memory_free alone ends a node. It must not free the block itself, and gridnode_term needs the
// object still constructed, hence before the destructor.
void gridnode_release(void* ptr, void*) {
    gridnode_t* node = static_cast<gridnode_t*>(ptr);
    gridnode_term(*node);
    node->~gridnode_t();
}

// The name is set for the node's id, not in the node object, which is why end_node has to clear it
// separately.
void name_node(msgnode_t& node, const char* name) {
    msgnode_init(node);
    msgnode_set_name(msgnode_id(node), string_make(name));
}

// The channel test lets this run after grid_close as well as without it. The name goes before
// msgnode_term because the id is read from the node.
void end_node(msgnode_t& node) {
    if (node.channel) msgnode_detach(node);
    msgnode_set_name(msgnode_id(node), empty_string());
    msgnode_term(node);
}

// Writes one nodes row in its own transaction; true when committed.
bool write_node(const SchemaContext& schema, const NodeRecord& row) {
    DbTransaction transaction = schema.beginTransaction();
    schema.updateNode(transaction, row);
    return transaction.commit();
}

// Steps an operation to its next row; false at the end or on a failed step.
bool next_row(DbOperation& operation) {
    // Since a failure looks like the end here, code that must tell them apart
    // (update_camera_stats, read_cameras_in_use) calls step itself.
    const Result<DbOperation::State> step = operation.step();
    return step.ok && step.value == DbOperation::RowReady;
}

// The flag is cleared first, so a mark set while this runs, for example by a disconnect below, is
// kept for the next pass.
void update_node_stats(grid_t& grid) {
    grid.node_stats_dirty = false;
    grid.num_network_nodes = 0;
    grid.stats.nodes_connected = 0;
    grid.stats.nodes_pending = 0;
    grid.stats.nodes_unresponsive = 0;
    DbStatement& counts = grid.statements[GRIDSQL_NodeCounts];
    // Each row is a status, whether it is a network node, and a count. Rows (Ready, yes, 2),
    // (Pending, yes, 1) and (Ready, no, 1) give 3 network nodes, 3 connected and 1 pending. Other
    // statuses add to the network total only.
    if (counts.isPrepared()) {
        DbOperation operation(counts);
        while (next_row(operation)) {
            const GridNodeStatus status = GridNodeStatus_from_string(operation.getString(0).value);
            const bool isNetwork = operation.getBool(1).value;
            const u32 count = operation.getUInt(2).value;
            if (isNetwork) grid.num_network_nodes += count;
            if (status == GRIDNODESTATUS_Ready || status == GRIDNODESTATUS_Busy ||
                status == GRIDNODESTATUS_Error)
                grid.stats.nodes_connected += count;
            else if (status == GRIDNODESTATUS_Pending)
                grid.stats.nodes_pending += count;
        }
    }
    DbStatement& incompatible = grid.statements[GRIDSQL_IncompatibleNodes];
    if (!incompatible.isPrepared()) return;
    // The ids are collected first and the inner scope ends the operation, so the statement is not
    // in the middle of a read while gridnode_disconnect works on the nodes.
    std::vector<NodeId> ids;
    {
        DbOperation operation(incompatible);
        if (operation.bindString(1, GridNetworkMode_to_string(grid.options.network_mode))) {
            while (next_row(operation)) {
                const Result<NodeId> id = db_read_id<SCHEMATABLE_nodes>(operation, 0);
                if (id.ok && id.value.isValid()) ids.push_back(id.value);
            }
        }
    }
    for (NodeId id : ids) {
        // A row may have no node in memory; such an id is skipped.
        gridnode_t* node = grid_node_by_id(grid, id);
        if (node) gridnode_disconnect(*node);
    }
}

// The statement for lost cameras runs and commits before the counting, so the counts already
// include the statuses it stored.
void update_camera_stats(grid_t& grid) {
    grid.camera_stats_dirty = false;
    grid.stats.cameras_connected = 0;
    grid.stats.cameras_available = 0;
    grid.stats.cameras_lost = 0;
    SchemaContext schema;
    DbStatement& lost = grid.statements[GRIDSQL_CamerasLost];
    if (lost.isPrepared()) {
        std::vector<CameraId> ids;
        bool ok = true;
        DbTransaction transaction = schema.beginTransaction();
        {
            // The scope ends the operation before the transaction is committed. A failed step
            // clears `ok`, and then nothing is committed or announced.
            DbOperation operation(lost);
            for (;;) {
                const Result<DbOperation::State> step = operation.step();
                if (!step.ok) ok = false;
                if (!step.ok || step.value != DbOperation::RowReady) break;
                const Result<CameraId> id = db_read_id<SCHEMATABLE_cameras>(operation, 0);
                if (id.value.isValid()) ids.push_back(id.value);
            }
        }
        // A camera is announced only when its new status is stored.
        if (ok && transaction.commit()) {
            for (CameraId id : ids)
                gridtask_camera_updated(grid, id, CAMERAUPDATEFLAG_Status, 0, 0, false);
        }
    }
    DbStatement& counts = grid.statements[GRIDSQL_CameraCounts];
    if (!counts.isPrepared()) return;
    // Available means connected or merely disconnected, but not lost: 3 Ready, 1 Error, 2
    // Disconnected and 1 Lost give 4 connected, 6 available and 1 lost.
    DbOperation operation(counts);
    while (next_row(operation)) {
        const CameraStatus status = CameraStatus_from_string(operation.getString(0).value);
        const u32 count = operation.getUInt(1).value;
        switch (status) {
        case CAMERASTATUS_Ready:
        case CAMERASTATUS_Busy:
        case CAMERASTATUS_Error:
            grid.stats.cameras_connected += count;
            grid.stats.cameras_available += count;
            break;
        case CAMERASTATUS_Disconnected:
            grid.stats.cameras_available += count;
            break;
        case CAMERASTATUS_Lost:
            grid.stats.cameras_lost += count;
            break;
        default:
            break;
        }
    }
}

} // namespace

// Gives an empty stamp when the database is closed or this connection is inside a transaction.
// Callers take that as "unknown" and compute again instead of reusing a result.
DbStamp grid_catalogue_stamp() {
    const SchemaContext schema;
    if (!schema.isOpen() || schema.connection().numTrs() != 0) return DbStamp{};
    return schema.connection().changeStamp();
}

namespace {

// Whether no other connection committed between the two stamps (read on one opening of this
// thread's connection).
bool same_commits(const DbStamp& a, const DbStamp& b) {
    // This connection's own commits do not show in the comparison, so callers also compare the
    // change counts of the tables they read. The opening must match because versions of two
    // openings cannot be compared.
    return a.ok && b.ok && a.opening == b.opening && a.dataVersion == b.dataVersion;
}

// The rows of the tables the warnings read (the cameras, their settings and the nodes) that this
// connection wrote: the counts only grow, so their sum moves whenever one of them does.
u64 warning_table_writes(const DbConnection& connection) {
    return connection.tableChanges("cameras") + connection.tableChanges("camera_properties") +
           connection.tableChanges("nodes");
}

// The sorted ids of the cameras in use; false when they could not all be read.
bool read_cameras_in_use(grid_t& grid, std::vector<s64>& ids) {
    // The ids are sorted so that two lists compare equal whatever order the rows came in. A failed
    // read must not pass as a shorter list, or a change in the cameras could be missed.
    if (!grid.cameras_in_use.isPrepared()) return false;
    DbOperation operation(grid.cameras_in_use);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok) return false;
        if (step.value != DbOperation::RowReady) break;
        const auto id = operation.getInt64(0);
        if (!id.ok) return false;
        ids.push_back(id.value);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

// The settings' warning bytes (grid_t::property_flags): the settings query runs again only when
// what it reads may have changed since its last run.
void update_property_warnings(grid_t& grid, const SchemaContext& schema, const DbStamp& stamp) {
    DbStatement& properties = grid.statements[GRIDSQL_PropertyMismatch];
    // The stamp is emptied along with the flags, so the query runs as soon as the statement is
    // prepared again.
    if (!properties.isPrepared()) {
        std::memset(grid.property_flags, 0, sizeof(grid.property_flags));
        grid.property_stamp = DbStamp{};
        return;
    }
    const u64 changes = schema.connection().tableChanges("camera_properties");
    std::vector<s64> cameras;
    // A camera can enter or leave the comparison without any setting being written, so the list of
    // cameras is compared too. If {3, 5} becomes {3} because camera 5 was disconnected, the query
    // runs; a change from Ready to Busy leaves the list equal and the query is skipped.
    const bool known = stamp.ok && read_cameras_in_use(grid, cameras);
    if (known && same_commits(grid.property_stamp, stamp) && grid.property_changes == changes &&
        grid.property_cameras == cameras)
        return;
    std::memset(grid.property_flags, 0, sizeof(grid.property_flags));
    {
        DbOperation operation(properties);
        while (next_row(operation)) {
            const CameraPropertyType type = CameraPropertyType_from_string(operation.getString(0).value);
            if (CameraPropertyType_is_valid(type)) grid.property_flags[u32(type)] = 1;
        }
    }
    // When the list or the stamp could not be had, the empty stamp makes the next call query again
    // instead of trusting this result.
    grid.property_stamp = known ? stamp : DbStamp{};
    grid.property_changes = changes;
    grid.property_cameras.swap(cameras);
}

// Builds a fresh set of warnings, compares it with the current one and announces it only when a
// byte differs, so a recomputation with the same outcome stays silent.
void update_warnings(grid_t& grid) {
    SchemaContext schema;
    // Nothing the warnings read changed since the last computation: they are the same. A photo's row
    // written here (a download, a rating, a backup) changes none of them.
    const DbStamp stamp = grid_catalogue_stamp();
    const u64 writes = stamp.ok ? warning_table_writes(schema.connection()) : 0;
    // The local node is part of the test because the version warning depends on its row.
    if (same_commits(stamp, grid.warnings_stamp) && writes == grid.warnings_writes &&
        grid.local_node == grid.warnings_local_node)
        return;
    // The stamp was taken before the queries below. A commit by another connection in between
    // therefore causes one more computation in the next pass and is not missed.
    grid.warnings_stamp = stamp;
    grid.warnings_writes = writes;
    grid.warnings_local_node = grid.local_node;
    gridwarnings_t warnings;
    DbStatement& version = grid.statements[GRIDSQL_VersionMismatch];
    if (grid.local_node && version.isPrepared()) {
        const NodeRecord row = schema.getNode(grid.local_node->nodeId);
        DbOperation operation(version);
        if (operation.bindString(1, row.version) && next_row(operation) && operation.getInt64(0).value > 0)
            warnings.flags[GRIDWARNING_NodeVersion] = 1;
    }
    DbStatement& cameras = grid.statements[GRIDSQL_CameraWarnings];
    if (cameras.isPrepared()) {
        DbOperation operation(cameras);
        // One row answers two questions: its first column counts for lost cameras, its second for
        // low batteries. The mismatch query below is read the same way.
        if (next_row(operation)) {
            if (operation.getInt64(0).value > 0) warnings.flags[GRIDWARNING_CameraLost] = 1;
            if (operation.getInt64(1).value > 0) warnings.flags[GRIDWARNING_LowBattery] = 1;
        }
    }
    DbStatement& mismatch = grid.statements[GRIDSQL_CameraMismatch];
    if (mismatch.isPrepared()) {
        DbOperation operation(mismatch);
        if (next_row(operation)) {
            if (operation.getInt64(0).value > 0) warnings.flags[GRIDWARNING_LiveviewMismatch] = 1;
            if (operation.getInt64(1).value > 0) warnings.flags[GRIDWARNING_BatchNumMismatch] = 1;
        }
    }
    update_property_warnings(grid, schema, stamp);
    // The bytes from GRIDWARNING_Property on belong to the settings, one for each
    // CameraPropertyType by value, so type 3 sits at GRIDWARNING_Property + 3. The copy is needed
    // even when the settings query was skipped, because `warnings` starts out new.
    std::memcpy(warnings.flags + GRIDWARNING_Property, grid.property_flags, sizeof(grid.property_flags));
    if (std::memcmp(warnings.flags, grid.warnings.flags, sizeof(warnings.flags)) == 0) return;
    grid.warnings = warnings;
    gridtask_warnings_updated(grid, grid.warnings);
}

// Two independent measurements share one row write: free space only when marked dirty, memory at
// most once a second. The row is read and written back whole, so its other columns keep their
// values.
void update_local_node(grid_t& grid) {
    gridnode_t* local = grid.local_node;
    if (!local) return;
    memory_sample_stats(grid.memory_stats);
    const bool measureSpace = grid.free_space_dirty;
    const bool measureMemory = !timer_is_running(grid.local_refresh_timer);
    if (!measureSpace && !measureMemory) return;
    SchemaContext schema;
    NodeRecord row = schema.getNode(local->nodeId);
    bool changed = false;
    if (measureSpace) {
        grid.free_space_dirty = false;
        // The folder has to exist before the free space of its file system can be asked for by
        // this path.
        filesys_mkdir(grid.options.download_path);
        const u64 space = filesys_free_space(grid.options.download_path);
        if (space != row.disk_space) {
            row.disk_space = space;
            changed = true;
        }
    }
    if (measureMemory) {
        timer_start(grid.local_refresh_timer, 1, TimeUnit::Seconds);
        const u64 held = grid.memory_stats.live_bytes;
        // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. With
        // 1000000 stored, 1065536 has moved by exactly the threshold and is not written, while
        // 1065537 is. As the comparison is with the stored value, slow drift adds up until it
        // crosses the threshold.
        const u64 moved = held > row.mem_usage ? held - row.mem_usage : row.mem_usage - held;
        if (moved > k_memory_threshold) {
            row.mem_usage = held;
            changed = true;
        }
    }
    if (!changed || !row.id.isValid()) return;
    // Observers hear of the new figures only after they are committed.
    if (write_node(schema, row)) gridtask_node_updated(grid, local->nodeId, true);
}

// Turns the nodes' byte counters into rates about once a second. Bytes divided by microseconds
// give millions of bytes per second: 2500000 bytes in 1000000 microseconds are 2.5. The measured
// window is used, not a nominal second, so a late pass does not inflate the rates.
void update_bandwidth(grid_t& grid) {
    if (timer_is_running(grid.bandwidth_timer)) return;
    grid.stats.mbps_in = 0.0f;
    grid.stats.mbps_out = 0.0f;
    if (!grid.nodes.empty()) {
        // The very first window has no length: its rates are 0.
        const s64 window = timer_elapsed(grid.bandwidth_timer, TimeUnit::Microseconds);
        const f32 t = f32(window);
        // The sums are 64 bits wide because several 32-bit counters together can exceed one.
        u64 received = 0, sent = 0;
        SchemaContext schema;
        for (gridnode_t* node : grid.nodes) {
            // The counters are read and reset before any `continue`, so a node without a row still
            // counts in the totals and carries no old bytes into a later window.
            const u32 in = node->bytes_received;
            const u32 out = node->bytes_sent;
            node->bytes_received = 0;
            node->bytes_sent = 0;
            received += in;
            sent += out;
            if (!node->nodeId.isValid()) continue;
            const f32 rateIn = window > 0 ? f32(in) / t : 0.0f;
            const f32 rateOut = window > 0 ? f32(out) / t : 0.0f;
            NodeRecord row = schema.getNode(node->nodeId);
            if (!row.id.isValid()) continue;
            // A node whose rates stay the same, such as an idle one, costs a read but no write.
            if (float_ne(rateIn, row.mps_in) || float_ne(rateOut, row.mps_out)) {
                row.mps_in = rateIn;
                row.mps_out = rateOut;
                write_node(schema, row);
            }
        }
        if (window > 0) {
            grid.stats.mbps_in = f32(received) / t;
            grid.stats.mbps_out = f32(sent) / t;
        }
    }
    timer_start(grid.bandwidth_timer, 1, TimeUnit::Seconds);
}

} // namespace

// ---- observers ----

void gridobserver_init(gridobserver_t& obj) {
    obj = gridobserver_t{};
}

void gridobserver_term(gridobserver_t&) {}

// ---- life cycle ----

grid_t::grid_t() {
    // Only prepares what needs neither the database nor a channel; grid_open does the rest. No
    // timer is started, so the first grid_update pings at once.
    msgbuilder_init(builder);
    cameraoptions_init(options);
    memstats_init(memory_stats);
    timer_init(ping_timer);
    timer_init(local_refresh_timer);
    timer_init(bandwidth_timer);
    name_node(msgnode, "grid");
    name_node(lvevent, "lvevent");
    name_node(relayevent, "relayevent");
    name_node(networkevent, "networkevent");
    handlers = &grid_default_handlers();
    new_task = grid_new_task;
}

grid_t::~grid_t() {
    // The map and the role pointers only refer to nodes and are cleared, not freed. The two lists
    // hold the blocks, so a node must be in just one of them or it would be freed twice.
    nodes_by_address.clear();
    for (gridnode_t* node : nodes)
        memory_free(node);
    for (gridnode_t* node : removed_nodes)
        memory_free(node);
    removed_nodes.clear();
    nodes.clear();
    local_node = relay_node = backup_node = nullptr;
    for (auto& entry : liveviews)
        memory_free(entry.second);
    liveviews.clear();
    for (auto& entry : transfers)
        memory_free(entry.second);
    transfers.clear();
    for (void* held : served)
        memory_free(held);
    served.clear();
    end_node(msgnode);
    end_node(lvevent);
    end_node(relayevent);
    end_node(networkevent);
    timer_term(ping_timer);
    timer_term(local_refresh_timer);
    timer_term(bandwidth_timer);
    msgbuilder_term(builder);
    cameraoptions_free(options);
    memstats_term(memory_stats);
    tasktracker_term(tasks);
    for (DbStatement& statement : statements)
        statement.release();
}

void grid_open(grid_t& grid) {
    // Only the first node has a handler; the other three are attached without one. A failure is
    // logged and the opening goes on.
    if (!msgnode_attach(grid.msgnode, grid_handle_message, &grid) ||
        !msgnode_attach(grid.lvevent, nullptr, nullptr) ||
        !msgnode_attach(grid.relayevent, nullptr, nullptr) ||
        !msgnode_attach(grid.networkevent, nullptr, nullptr))
        log_print(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to attach the GRID message nodes");

    SchemaContext schema;
    gridnode_t* local = grid_find_or_add_node(grid, k_local_address, true, false, true);
    if (local) {
        QM_ASSERT_AS(local->nodeId.isValid(), "gnode->nodeId.isValid()");
        if (local->nodeId.isValid()) {
            // The stored row is loaded first so that only the fields set here change.
            NodeRecord row = schema.getNode(local->nodeId);
            row.name = grid.options.application_name;
            row.version = context_version();
            row.platform = k_platform;
            row.init_ms = time_now_ms();
            write_node(schema, row);
        }
    }
    grid.local_node = local;
    // Stamps from an earlier opening would let the first pass skip its computation, so they are
    // emptied before the statements are prepared.
    grid.warnings_stamp = DbStamp{};
    grid.batch_stamp = DbStamp{};
    grid.property_stamp = DbStamp{};

    // Without a database the grid keeps its local node but loads no stored peers. The statements
    // stay unprepared, and the recounts in grid_update then skip their queries.
    if (!schema.isOpen()) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_Camera,
                  "GRID statements not prepared: the database is not open");
        return;
    }
    for (u32 i = 0; i < GRID_NUM_STATEMENTS; ++i)
        grid.statements[i].prepare(schema.connection(), grid_sql_text(i));
    grid.cameras_in_use.prepare(schema.connection(), k_cameras_in_use);

    {
        DbTransaction transaction = schema.beginTransaction();
        // These run once per opening, in one transaction, before the stored peers are loaded
        // below. A statement that failed to prepare is left out without holding back the others.
        for (u32 index : {GRIDSQL_CamerasAbsent, GRIDSQL_NodesDisconnected, GRIDSQL_DeleteDeletedPhotos}) {
            if (!grid.statements[index].isPrepared()) continue;
            DbOperation operation(grid.statements[index]);
            transaction.execute(operation);
        }
        transaction.commit();
    }
    grid_backup_resume(grid);

    // A peer stored by an earlier run is dialled where it was reached then, unless its row names
    // another host.
    for (const auto& entry : schema.findNodeIdsWithAddress()) {
        // The result may be null once the limit of network nodes is reached, or may be the local
        // node, whose row is stored too; neither takes an endpoint.
        gridnode_t* node = grid_network_node(grid, entry.second, true);
        if (!node || !node->is_network || !grid_is_node_address(entry.second)) continue;
        const NodeRecord row = schema.getNode(entry.first);
        if (grid_is_node_endpoint(row.endpoint, entry.second)) string_copy(node->endpoint, row.endpoint);
    }
}

// The order matters. Removed nodes are freed before anything in the pass picks up a node pointer,
// and the warnings come after the camera figures so that they see cameras just stored as lost.
void grid_update(grid_t& grid) {
    grid_bump_version(grid);
    grid_free_removed_nodes(grid);
    if (grid.node_stats_dirty) update_node_stats(grid);
    if (grid.camera_stats_dirty) update_camera_stats(grid);
    gridtransfer_update(grid);
    grid_backup_step(grid);
    update_warnings(grid);
    update_local_node(grid);
    // The timer starts after the ping, so pings are at least 2 seconds apart, and how much later
    // they come depends on how often grid_update is called.
    if (!timer_is_running(grid.ping_timer)) {
        gridtask_ping(grid);
        timer_start(grid.ping_timer, 2, TimeUnit::Seconds);
    }
    update_bandwidth(grid);
}

void grid_close(grid_t& grid) {
    gridtransfer_close(grid);
    grid.warnings_stamp = DbStamp{};
    grid.batch_stamp = DbStamp{};
    grid.property_stamp = DbStamp{};
    const u64 count = array_size(grid.tasks.tasks);
    if (count > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "discarding %llu GRID tasks",
                   (unsigned long long)count);
        // Works on a copy because completing and discarding tasks can change the tracker's own
        // list.
        std::vector<gridtask_t*> live(begin(grid.tasks.tasks), end(grid.tasks.tasks));
        for (gridtask_t* task : live) {
            task_cancel(task);
            grid_complete_task(grid, task);
        }
        // A second loop, so that num_pending is read after every task has been cancelled and
        // completed. A task that still has something pending stays in the tracker, which the
        // destructor ends.
        for (gridtask_t* task : live) {
            if (task->num_pending == 0) tasktracker_discard(grid.tasks, task);
        }
    }
    // Released after the tasks, since completing one may still use a statement.
    for (DbStatement& statement : grid.statements)
        statement.release();
    grid.cameras_in_use.release();
    for (msgnode_t* node : {&grid.msgnode, &grid.lvevent, &grid.relayevent, &grid.networkevent}) {
        if (node->channel) msgnode_detach(*node);
    }
}

// ---- nodes ----

bool grid_is_node_address(const string_t& text) {
    in_addr parsed{};
    if (string_is_empty(text) || inet_pton(AF_INET, string_cstr(text), &parsed) != 1) return false;
    // Only the address's own dotted form, the way nodes name themselves.
    char canonical[INET_ADDRSTRLEN];
    // Nodes are keyed by the text of their address, so a second spelling of the same address would
    // otherwise become a second node.
    return inet_ntop(AF_INET, &parsed, canonical, sizeof(canonical)) != nullptr &&
           std::strcmp(canonical, string_cstr(text)) == 0;
}

bool grid_is_node_endpoint(const string_t& endpoint, const string_t& address) {
    static const char prefix[] = "tcp://";
    constexpr u64 prefixLength = sizeof(prefix) - 1;
    const char* text = string_cstr(endpoint);
    const u64 length = string_length(endpoint);
    const u64 hostLength = string_length(address);
    // The 2 stands for the colon and at least one digit: an address of 8 characters needs 6 + 8 +
    // 2 = 16. This also keeps both comparisons below inside the text.
    if (hostLength == 0 || length < prefixLength + hostLength + 2) return false;
    if (std::memcmp(text, prefix, prefixLength) != 0 ||
        std::memcmp(text + prefixLength, string_cstr(address), hostLength) != 0)
        return false;
    u64 at = prefixLength + hostLength;
    // The colon must follow directly, which refuses a longer host that merely begins with the
    // address.
    if (text[at++] != ':') return false;
    const u64 digits = length - at;
    // Five digits give at most 99999, so `port` cannot overflow; the range check at the end then
    // refuses 0 and 65536 to 99999.
    if (digits == 0 || digits > 5) return false;
    u32 port = 0;
    for (; at < length; ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        port = port * 10 + u32(text[at] - '0');
    }
    return port >= 1 && port <= 65535;
}

// Returns null for an empty address, for an unknown one when `create` is false, when the limit of
// network nodes is reached or when memory runs out. The grid owns the node. The flags matter only
// on creation: a known node is returned as it is.
gridnode_t* grid_find_or_add_node(grid_t& grid, const string_t& address, bool create, bool is_network,
                                  bool is_local) {
    if (string_is_empty(address)) return nullptr;
    // The local node is mapped under its fixed word, so its network address has to be caught here,
    // or the grid would add itself as a peer.
    if (string_not_empty(grid.local_address) && string_eq(address, grid.local_address))
        return grid.local_node;
    const auto found = grid.nodes_by_address.find(address);
    if (found != grid.nodes_by_address.end()) return found->second;
    if (!create) return nullptr;
    if (is_network) {
        u32 count = 0;
        for (const gridnode_t* node : grid.nodes)
            count += node->is_network ? 1 : 0;
        if (count >= GRID_MAX_NETWORK_NODES) {
            // Logged for the first refusal only. The flag is cleared once a new network node fits
            // again, and the next refusal after that is logged.
            if (!grid.network_nodes_full)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                           "GRID node refused: the grid holds %u network nodes already: %s", unsigned(count),
                           string_cstr(address));
            grid.network_nodes_full = true;
            return nullptr;
        }
        grid.network_nodes_full = false;
    }

    void* block = memory_alloc(sizeof(gridnode_t), alignof(gridnode_t), make_tag("nod"), 0);
    if (!block) return nullptr;
    gridnode_t* node = new (block) gridnode_t();
    // Registered after the constructor has run, so the release function never meets an object that
    // was not built.
    memory_set_atfree(block, gridnode_release, nullptr);
    gridnode_init(*node);
    string_copy(node->address, address);
    node->grid = &grid;
    node->is_network = is_network;
    node->is_local = is_local;
    grid.nodes.push_back(node);
    grid.nodes_by_address.emplace(String(address), node);

    // Other nodes get no row here. The row of a known address is reused, so its id outlives a
    // restart.
    if (is_network || is_local) {
        SchemaContext schema;
        node->nodeId = schema.findNodeIdByAddress(address);
        if (!node->nodeId.isValid()) {
            NodeRecord record;
            record.address = address;
            record.is_network = is_network;
            DbTransaction transaction = schema.beginTransaction();
            const NodeId id = schema.insertNode(transaction, record);
            // The id is taken only once the row is committed. Otherwise the node is still returned
            // and works in memory with an invalid id, which is why users of nodeId test isValid.
            if (transaction.commit()) node->nodeId = id;
        }
    }
    return node;
}

gridnode_t* grid_network_node(grid_t& grid, const string_t& address, bool create) {
    return grid_find_or_add_node(grid, address, create, true, false);
}

gridnode_t* grid_add_manual_node(grid_t& grid, const string_t& address, const string_t& name) {
    gridnode_t* node = grid_find_or_add_node(grid, address, true, false, false);
    if (node) grid_rename_node(grid, node->nodeId, name);
    return node;
}

gridnode_t* grid_local_node(grid_t& grid) {
    return grid.local_node;
}

NodeId grid_local_node_id(const grid_t& grid) {
    return grid.local_node ? grid.local_node->nodeId : NodeId();
}

bool grid_is_local_node_id(const grid_t& grid, NodeId id) {
    // The validity test keeps an unset id from matching a local node that has no row.
    return id.isValid() && grid.local_node && grid.local_node->nodeId == id;
}

gridnode_t* grid_node_by_id(const grid_t& grid, NodeId id) {
    // Several nodes may be without a row, so an invalid id must not match the first of them.
    if (!id.isValid()) return nullptr;
    for (gridnode_t* node : grid.nodes) {
        if (node->nodeId == id) return node;
    }
    return nullptr;
}

gridnode_t* grid_node_of_camera(const grid_t& grid, CameraId camera) {
    if (!camera.isValid()) return nullptr;
    // Null also when the database knows the camera's node but no such node is in memory.
    return grid_node_by_id(grid, SchemaContext().findNodeIdByCameraId(camera));
}

gridnode_t* grid_node_of_photo(const grid_t& grid, PhotoId photo) {
    if (!photo.isValid()) return nullptr;
    return grid_node_by_id(grid, SchemaContext().findNodeIdByPhotoId(photo));
}

NodeId grid_node_id_by_address(const grid_t& grid, const string_t& address) {
    // The database holds the local node under its fixed word, so a search for its network address
    // would miss it. The test for an empty text keeps an unset local address from matching.
    if (grid.local_node && string_not_empty(address) && string_eq(address, grid.local_address))
        return grid.local_node->nodeId;
    return SchemaContext().findNodeIdByAddress(address);
}

String grid_node_address_by_id(const grid_t& grid, NodeId id) {
    // The reverse case: the caller gets the network address, not the word stored in the row.
    if (id.isValid() && grid.local_node && grid.local_node->nodeId == id) return grid.local_address;
    return SchemaContext().getNodeAddressById(id);
}

// "All" is read from the database and may include ids without a node in memory, so look each one
// up with grid_node_by_id and expect null. A selection without a mode is a caller's error and
// leaves the list empty.
void grid_node_ids(const grid_t&, const NodeSelection& selection, std::vector<NodeId>& ids) {
    ids.clear();
    switch (selection.mode) {
    case NODESELECTION_Single:
        ids.push_back(selection.nodeId);
        break;
    case NODESELECTION_Multiple:
        ids = selection.nodeIds;
        break;
    case NODESELECTION_All:
        ids = SchemaContext().findRecordIds<SCHEMATABLE_nodes>();
        break;
    default:
        QM_ASSERT_FAIL("selection.mode != NODESELECTION_None");
        break;
    }
}

void grid_set_relay_node(grid_t& grid, gridnode_t* node) {
    if (node) {
        gridnode_set_relay(*node);
        return;
    }
    // No node clears the relay, as its disconnect does: events are again built only for network nodes,
    // and the node may be removed. It still never gets a request.
    grid.relay_node = nullptr;
}

void grid_set_backup_node(grid_t&, gridnode_t* node) {
    // Null is ignored here, so unlike the relay, the backup role is not cleared through this call.
    if (node) gridnode_set_backup(*node);
}

void grid_node_connect(grid_t&, gridnode_t* node, const string_t& endpoint, u32 dst_id,
                       msgsocket_send_fn send, gridnode_close_fn close, void* socket_owner) {
    if (node) gridnode_connect(*node, endpoint, dst_id, send, close, socket_owner);
}

void grid_node_disconnect(grid_t&, gridnode_t* node) {
    if (node) gridnode_disconnect(*node);
}

void grid_set_manual_node(grid_t&, gridnode_t* node) {
    if (node) gridnode_set_manual(*node);
}

void grid_node_reset_session(grid_t&, gridnode_t* node) {
    if (node) gridnode_reset_session(*node);
}

void grid_node_lose_cameras(grid_t&, gridnode_t* node) {
    if (node) gridnode_lose_cameras(*node);
}

bool grid_node_is_local(const grid_t&, const gridnode_t* node) {
    return node && gridnode_is_local(*node);
}

bool grid_node_is_timed_out(grid_t&, gridnode_t* node) {
    return node && gridnode_is_timed_out(*node);
}

bool grid_node_should_reconnect(grid_t&, gridnode_t* node) {
    return node && gridnode_should_reconnect(*node);
}

void grid_reconnect_nodes(grid_t& grid, const NodeSelection& selection) {
    if (!selection.isValid()) return;
    std::vector<NodeId> ids;
    grid_node_ids(grid, selection, ids);
    for (NodeId id : ids) {
        gridnode_t* node = grid_node_by_id(grid, id);
        if (node) gridnode_reconnect(*node);
    }
}

void grid_remove_node(grid_t& grid, gridnode_t* node) {
    // The removal is handed to a task that selects by id, so a node without a row cannot be
    // removed this way.
    if (!node || !node->nodeId.isValid()) return;
    NodeSelection selection;
    selection.mode = NODESELECTION_Single;
    selection.nodeId = node->nodeId;
    gridtask_remove_nodes(grid, selection, false);
}

bool grid_mode_is_compatible(const grid_t& grid, GridNetworkMode peer) {
    // A master accepts all three modes, a slave only a master, and P2P accepts P2P and a master
    // but no slave. The answer is the same from either side, so two nodes agree on whether they
    // fit.
    const GridNetworkMode own = grid.options.network_mode;
    if (peer == GRIDNETWORKMODE_Slave && own == GRIDNETWORKMODE_P2P) return false;
    if (peer == GRIDNETWORKMODE_Master) return true;
    return own != GRIDNETWORKMODE_Slave;
}

void grid_set_local_address(grid_t& grid, const string_t& address, const string_t& endpoint) {
    QM_ASSERT_AS(string_not_empty(address), "string_not_empty(ip_address)");
    QM_ASSERT_AS(string_not_empty(endpoint), "string_not_empty(endpoint)");
    // From here on, lookups of this address give the local node instead of adding a peer.
    grid.local_address = address;
    grid.local_endpoint = endpoint;
}

// ---- observers, figures and others ----

void grid_add_observer(grid_t& grid, gridobserver_t* observer) {
    // The pointer is kept but not owned: the observer must be removed before it is destroyed.
    // Adding it twice lists it twice, and grid_remove_observer takes out one entry per call.
    grid.observers.push_back(observer);
}

void grid_remove_observer(grid_t& grid, gridobserver_t* observer) {
    for (auto it = grid.observers.begin(); it != grid.observers.end(); ++it) {
        if (*it == observer) {
            grid.observers.erase(it);
            return;
        }
    }
}

// The reference is to the grid's own record, which a later grid_update may change; copy it to
// compare over time.
const gridwarnings_t& grid_warnings(const grid_t& grid) {
    return grid.warnings;
}

const gridstats_t& grid_stats(const grid_t& grid) {
    return grid.stats;
}

u32 grid_sequence_num(const grid_t& grid) {
    return grid.sequence_num;
}

u32 grid_batch_num(const grid_t& grid) {
    return grid.batch_num;
}

void grid_bump_version(grid_t& grid) {
    grid.version.advance();
}

void grid_cancel_transfers(grid_t& grid) {
    gridtask_cancel_transfers(grid);
}

} // namespace qm
