#include "fuzz/fuzz_network.h"

#include "qm/core/memory.h"
#include "qm/core/msgnode.h"
#include "qm/core/productversion.h"
#include "qm/core/time.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace qm::test {

namespace {

// One interface, up, that holds 127.0.0.1: the node's address is up while the node links run.
class FuzzInterfaces : public NetworkInterfaceProvider {
public:
    QList<NetworkInterfaceEntry> interfaces() const override {
        NetworkInterfaceEntry entry;
        entry.index = 2;
        entry.name = QStringLiteral("fuzz0");
        entry.hardwareAddress = QStringLiteral("AA:00:00:00:00:01");
        entry.isUp = true;
        entry.isLoopback = false;
        entry.addresses.append(QHostAddress(QStringLiteral("127.0.0.1")));
        return {entry};
    }
};

const FuzzInterfaces& fuzz_interfaces() {
    static const FuzzInterfaces interfaces;
    return interfaces;
}

const ProductVersion& fuzz_version() {
    static const ProductVersion version = [] {
        ProductVersion parsed;
        productversion_parse(parsed, string_make("v6.7"));
        return parsed;
    }();
    return version;
}

bool keep_sent(msgsocket_t&, const msg_t* msg, void* userctx) {
    msg_t header;
    std::memcpy(&header, msg, sizeof(header));
    // The socket's context is its grid node, whose owner is the recording node links.
    const auto* node = static_cast<const gridnode_t*>(userctx);
    static_cast<RecordingNetwork*>(node->socket_owner)->sent.push_back(header);
    return true;
}

// The thread's kept node.
thread_local FuzzNode* t_node = nullptr;

// The catalogue's own tables (SQLite's counters among them), each kept as it was in a table of the
// connection's temporary schema named "start_<table>".
std::vector<std::string> catalogue_tables(sqlite3* db) {
    std::vector<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY name", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return names;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

bool run_sql(const std::string& sql) {
    return SchemaContext(false).connection().execute(string_make(sql.c_str()));
}

// The catalogue's rows as the node was made: every table of the catalogue copied into a table of
// the connection's temporary schema ("start_<table>"), with the statements that put the rows back
// and that find the tables whose rows differ, prepared once (SQLite's own, outside the program's
// tagged blocks) and finalised before the catalogue closes.
class KeptRows {
public:
    ~KeptRows() { finalize(); }

    bool keep(sqlite3* db) {
        m_db = db;
        m_tables = catalogue_tables(db);
        std::string differing;
        for (const std::string& table : m_tables) {
            const std::string now = "main.\"" + table + "\"";
            const std::string kept = "temp.\"start_" + table + "\"";
            if (!run_sql("CREATE TEMP TABLE \"start_" + table + "\" AS SELECT * FROM " + now + ";"))
                return false;
            if (!differing.empty()) differing += " UNION ALL ";
            differing += "SELECT '" + table + "' WHERE (SELECT COUNT(*) FROM " + now +
                         ") != (SELECT COUNT(*) FROM " + kept + ") OR EXISTS (SELECT * FROM " + now +
                         " EXCEPT SELECT * FROM " + kept + ")";
        }
        // SQLite's counters go last: the rows put back into a counted table move them.
        std::vector<std::string> order = m_tables;
        std::stable_partition(order.begin(), order.end(),
                              [](const std::string& t) { return t != "sqlite_sequence"; });
        std::vector<std::string> restore = {"BEGIN;"};
        for (const std::string& table : m_tables)
            restore.push_back("DELETE FROM main.\"" + table + "\";");
        for (const std::string& table : order) {
            if (table == "sqlite_sequence") restore.push_back("DELETE FROM main.sqlite_sequence;");
            restore.push_back("INSERT INTO main.\"" + table + "\" SELECT * FROM temp.\"start_" + table +
                              "\";");
        }
        restore.push_back("COMMIT;");
        for (const std::string& sql : restore)
            if (!prepare(sql, m_restore)) return false;
        return prepare(differing.empty() ? "SELECT 1 WHERE 0" : differing, m_differing);
    }

    // Puts the rows back; false when a step fails (the transaction is rolled back).
    bool restore() {
        for (sqlite3_stmt* stmt : m_restore) {
            const int rc = sqlite3_step(stmt);
            sqlite3_reset(stmt);
            if (rc != SQLITE_DONE) {
                sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
                return false;
            }
        }
        return true;
    }

    // The first table whose rows are not those kept; empty when every table holds them.
    std::string differingTable() {
        std::string table;
        if (sqlite3_step(m_differing) == SQLITE_ROW)
            table = reinterpret_cast<const char*>(sqlite3_column_text(m_differing, 0));
        sqlite3_reset(m_differing);
        return table;
    }

    void finalize() {
        for (sqlite3_stmt* stmt : m_restore)
            sqlite3_finalize(stmt);
        m_restore.clear();
        sqlite3_finalize(m_differing);
        m_differing = nullptr;
    }

private:
    bool prepare(const std::string& sql, std::vector<sqlite3_stmt*>& into) {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(sql, stmt)) return false;
        into.push_back(stmt);
        return true;
    }
    bool prepare(const std::string& sql, sqlite3_stmt*& into) {
        return sqlite3_prepare_v2(m_db, sql.c_str(), -1, &into, nullptr) == SQLITE_OK && into;
    }

    sqlite3* m_db = nullptr;
    std::vector<std::string> m_tables;
    std::vector<sqlite3_stmt*> m_restore;
    sqlite3_stmt* m_differing = nullptr;
};

void copy_options(gridoptions_t& to, const gridoptions_t& from) {
    cameraoptions_copy(to, from);
    to.liveview_consumer = from.liveview_consumer;
    to.transfer_size = from.transfer_size;
    to.max_transfers = from.max_transfers;
    to.network_mode = from.network_mode;
    to.transfer_mode = from.transfer_mode;
}

struct NodeCounters {
    u32 num_requests_received = 0;
    u32 num_requests_sent = 0;
    u32 num_replies_received = 0;
    u32 num_replies_sent = 0;
    u32 num_events_received = 0;
    u32 num_events_sent = 0;
    bool operator==(const NodeCounters&) const = default;
};

NodeCounters counters_of(const msgnode_t& node) {
    return {node.num_requests_received, node.num_requests_sent,   node.num_replies_received,
            node.num_replies_sent,      node.num_events_received, node.num_events_sent};
}

void set_counters(msgnode_t& node, const NodeCounters& counters) {
    node.num_requests_received = counters.num_requests_received;
    node.num_requests_sent = counters.num_requests_sent;
    node.num_replies_received = counters.num_replies_received;
    node.num_replies_sent = counters.num_replies_sent;
    node.num_events_received = counters.num_events_received;
    node.num_events_sent = counters.num_events_sent;
}

// The local node's own figures, as an input can move them.
struct LocalFigures {
    bool sync_pending = false;
    u32 sync_version = 0;
    u32 bytes_received = 0;
    u32 bytes_sent = 0;
    u32 ping = 0;
    u32 num_failed_connects = 0;
    u32 discovery_count = 0;
    u32 num_connections = 0;
    u32 session = 0;
    bool operator==(const LocalFigures&) const = default;
};

LocalFigures figures_of(const gridnode_t& node) {
    return {node.sync_pending,        node.sync_version,    node.bytes_received,  node.bytes_sent, node.ping,
            node.num_failed_connects, node.discovery_count, node.num_connections, node.session};
}

void set_figures(gridnode_t& node, const LocalFigures& figures) {
    node.sync_pending = figures.sync_pending;
    node.sync_version = figures.sync_version;
    node.bytes_received = figures.bytes_received;
    node.bytes_sent = figures.bytes_sent;
    node.ping = figures.ping;
    node.num_failed_connects = figures.num_failed_connects;
    node.discovery_count = figures.discovery_count;
}

msgnode_t* message_nodes(grid_t& grid, size_t index) {
    msgnode_t* nodes[] = {&grid.msgnode, &grid.lvevent, &grid.relayevent, &grid.networkevent};
    return nodes[index];
}
constexpr size_t NUM_MESSAGE_NODES = 4;

// A timer as the reset puts it back: running timers keep the time they had left when the node was
// made.
void restore_timer(timer_t& timer, const timer_t& start, u64 madeAt) {
    timer = start;
    if (start.start != 0) timer.start = time_ticks() - (madeAt - start.start);
}

} // namespace

struct FuzzNodeStart {
    KeptRows rows;
    gridoptions_t options;
    u64 made_at = 0; // ticks
    timer_t ping_timer{};
    timer_t local_refresh_timer{};
    timer_t bandwidth_timer{};
    bool camera_stats_dirty = true;
    bool node_stats_dirty = true;
    bool free_space_dirty = true;
    s64 bulb_timer_ms = -1;
    u32 num_network_nodes = 0;
    gridstats_t stats;
    gridwarnings_t warnings;
    DbStamp warnings_stamp;
    DbStamp batch_stamp;
    const gridnode_t* warnings_local_node = nullptr;
    u32 sequence_num = 0;
    u32 batch_num = 0;
    u32 next_mapping = 0;
    NodeCounters counters[NUM_MESSAGE_NODES];
    LocalFigures local;
    NodeId local_row;
    GridNodeStatus local_row_status = GRIDNODESTATUS_Disconnected;
    GridNetworkMode local_row_mode = GRIDNETWORKMODE_P2P;
    DbStamp local_row_stamp;
    u64 blocks = 0;
    FuzzNodeStart() { cameraoptions_init(options); }
    ~FuzzNodeStart() { cameraoptions_free(options); }
};

bool RecordingNetwork::connectNode(gridnode_t* node, const string_t& endpoint) {
    if (!node || gridnode_is_local(*node)) return false;
    connections.push_back({std::string(string_cstr(node->address), string_length(node->address)),
                           std::string(string_cstr(endpoint), string_length(endpoint))});
    if (node->num_connections > 0) return true;
    // The socket counts its attachments from 0: this node's session with the peer is 1, the same for
    // every input (the program starts from a random session).
    grid_node_connect(m_grid, node, endpoint, 0, keep_sent, nullptr, this);
    return true;
}

void RecordingNetwork::forget() {
    connections.clear();
    sent.clear();
    forgetPeers();
}

FuzzNode* FuzzNode::begin(bool bind, FuzzCheck& check) {
    if (t_node && t_node->bound() != bind) end();
    if (!t_node) t_node = new FuzzNode(bind);
    if (!t_node->m_ready) {
        check.expect(false, t_node->m_failure);
        end();
        return nullptr;
    }
#ifndef NDEBUG
    const std::string difference = t_node->differenceFromStart();
    if (!check.expect(difference.empty(), "the node is not back to its start: " + difference)) return nullptr;
#endif
    return t_node;
}

void FuzzNode::end() {
    delete t_node;
    t_node = nullptr;
}

FuzzNode::FuzzNode(bool bind)
    : m_grid(std::make_unique<grid_t>()), m_start(std::make_unique<FuzzNodeStart>()), m_bind(bind) {
    options.setDefaults();
    options.enableNetwork = true;
    SchemaContext schema(false);
    if (schema.isOpen() || !schema.open(string_make(":memory:")) ||
        !schema.connection().execute(sqltext_schema())) {
        m_failure = "the catalogue does not open";
        return;
    }
    grid_t& g = *m_grid;
    string_copy_cstr(g.options.download_path, folder.file("photos").c_str());
    g.options.transfer_size = 4096;
    grid_open(g);
    grid_set_local_address(g, string_make("127.0.0.1"), string_make("tcp://127.0.0.1:54442"));
    m_network = std::make_unique<RecordingNetwork>(options, g, fuzz_version(), string_make("v6.7"),
                                                   &fuzz_interfaces());
    if (bind) m_network->bindLoopback();
    if (bind && m_network->status() != NETWORK_Up) {
        m_failure = "the node links are not Up on 127.0.0.1";
        return;
    }
    serve();

    // The start the reset puts back.
    FuzzNodeStart& start = *m_start;
    if (!start.rows.keep(schema.connection().sqlDb())) {
        m_failure = "the catalogue's start cannot be kept";
        return;
    }
    copy_options(start.options, g.options);
    start.made_at = time_ticks();
    start.ping_timer = g.ping_timer;
    start.local_refresh_timer = g.local_refresh_timer;
    start.bandwidth_timer = g.bandwidth_timer;
    start.camera_stats_dirty = g.camera_stats_dirty;
    start.node_stats_dirty = g.node_stats_dirty;
    start.free_space_dirty = g.free_space_dirty;
    start.bulb_timer_ms = g.bulb_timer_ms;
    start.num_network_nodes = g.num_network_nodes;
    start.stats = g.stats;
    start.warnings = g.warnings;
    start.warnings_stamp = g.warnings_stamp;
    start.batch_stamp = g.batch_stamp;
    start.warnings_local_node = g.warnings_local_node;
    start.sequence_num = g.sequence_num;
    start.batch_num = g.batch_num;
    start.next_mapping = g.tasks.next_mapping;
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i)
        start.counters[i] = counters_of(*message_nodes(g, i));
    if (!g.local_node) {
        m_failure = "the grid has no local node";
        return;
    }
    start.local = figures_of(*g.local_node);
    start.local_row = g.local_node->row_id;
    start.local_row_status = g.local_node->row_status;
    start.local_row_mode = g.local_node->row_network_mode;
    start.local_row_stamp = g.local_node->row_stamp;
    // The catalogue's statements are released after every input: they are not part of the start.
    schema.releaseStatements();
    start.blocks = memory_stat(MEMSTAT_LiveBlocks);
    m_ready = true;
}

FuzzNode::~FuzzNode() {
    grid_t& g = *m_grid;
    if (m_network) m_network->close();
    for (gridnode_t* node : g.nodes)
        if (node->num_connections > 0) grid_node_disconnect(g, node);
    serve();
    if (g.local_node) grid_close(g);
    m_network.reset();
    m_grid.reset();
    m_start->rows.finalize();
    SchemaContext(false).close();
}

bool FuzzNode::reset(FuzzCheck& check) {
    grid_t& g = *m_grid;
    const FuzzNodeStart& start = *m_start;

    // The tasks still waiting are answered (a nack each), as the grid's close answers them.
    if (array_size(g.tasks.tasks) > 0) {
        std::vector<gridtask_t*> live(qm::begin(g.tasks.tasks), qm::end(g.tasks.tasks));
        for (gridtask_t* task : live) {
            task_cancel(task);
            grid_complete_task(g, task);
        }
        for (gridtask_t* task : live)
            if (task->num_pending == 0) tasktracker_discard(g.tasks, task);
    }
    g.task = nullptr;
    serve();

    // Every node but the local one goes.
    for (gridnode_t* node : g.nodes)
        if (node != g.local_node && node->num_connections > 0) grid_node_disconnect(g, node);
    // What the disconnections answered (the requests still owed by those nodes) is served first.
    serve();
    grid_free_removed_nodes(g);
    for (gridnode_t* node : g.nodes)
        if (node != g.local_node) memory_free(node);
    g.nodes.assign(1, g.local_node);
    for (auto it = g.nodes_by_address.begin(); it != g.nodes_by_address.end();)
        it = it->second == g.local_node ? std::next(it) : g.nodes_by_address.erase(it);
    g.relay_node = nullptr;
    g.backup_node = nullptr;
    g.handler_requestnode = g.handler_replynode = g.handler_eventnode = nullptr;
    g.network_nodes_full = false;
    g.refused_info_senders.clear();
    {
        std::lock_guard<std::mutex> lock(g.peer_warnings.lock);
        g.peer_warnings.senders.clear();
    }
    for (auto& entry : g.liveviews)
        memory_free(entry.second);
    g.liveviews.clear();
    g.liveview_cameras.clear();
    for (auto& entry : g.transfers)
        memory_free(entry.second);
    g.transfers.clear();

    // The grid's counters, options, timers and message nodes as they were.
    copy_options(g.options, start.options);
    restore_timer(g.ping_timer, start.ping_timer, start.made_at);
    restore_timer(g.local_refresh_timer, start.local_refresh_timer, start.made_at);
    restore_timer(g.bandwidth_timer, start.bandwidth_timer, start.made_at);
    g.camera_stats_dirty = start.camera_stats_dirty;
    g.node_stats_dirty = start.node_stats_dirty;
    g.free_space_dirty = start.free_space_dirty;
    g.bulb_timer_ms = start.bulb_timer_ms;
    g.num_network_nodes = start.num_network_nodes;
    g.stats = start.stats;
    g.warnings = start.warnings;
    g.warnings_stamp = start.warnings_stamp;
    g.batch_stamp = start.batch_stamp;
    g.warnings_local_node = start.warnings_local_node;
    g.sequence_num = start.sequence_num;
    g.batch_num = start.batch_num;
    g.tasks.next_mapping = start.next_mapping;
    array_term(g.tasks.tasks);
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i) {
        msgnode_t& node = *message_nodes(g, i);
        set_counters(node, start.counters[i]);
        array_term(node.outstanding_requests);
        array_term(node.outstanding_replies);
        // Read again at the next event: the subscribers of the nodes gone are gone too.
        array_term(node.subscribers);
        node.subscribers_stamp = 0;
    }
    gridnode_t& local = *g.local_node;
    set_figures(local, start.local);
    array_term(local.pending_requests);
    local.row_id = start.local_row;
    local.row_status = start.local_row_status;
    local.row_network_mode = start.local_row_mode;
    local.row_stamp = start.local_row_stamp;
    msgbuilder_term(g.builder);
    msgbuilder_init(g.builder);

    m_network->forget();

    // The catalogue's rows as they were.
    SchemaContext schema(false);
    schema.releaseStatements();
    const bool restored = m_start->rows.restore();

    std::error_code ignored;
    std::filesystem::remove_all(folder.file("photos"), ignored);
    return check.expect(restored, "the catalogue cannot be put back to its start");
}

std::string FuzzNode::differenceFromStart() {
    grid_t& g = *m_grid;
    const FuzzNodeStart& start = *m_start;
    if (!SchemaContext(false).isOpen()) return "the catalogue is closed";
    const std::string table = m_start->rows.differingTable();
    if (!table.empty()) return "the rows of table " + table;
    if (g.nodes.size() != 1 || g.nodes[0] != g.local_node || g.nodes_by_address.size() != 1 ||
        !g.removed_nodes.empty())
        return "the grid's nodes";
    if (array_size(g.tasks.tasks) != 0 || g.tasks.next_mapping != start.next_mapping)
        return "the grid's tasks";
    if (!g.transfers.empty() || !g.liveviews.empty()) return "the grid's transfers or live view entries";
    if (g.sequence_num != start.sequence_num || g.batch_num != start.batch_num) return "the grid's numbers";
    if (string_ne(g.options.download_path, start.options.download_path) ||
        g.options.transfer_size != start.options.transfer_size ||
        g.options.network_mode != start.options.network_mode)
        return "the grid's options";
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i)
        if (!(counters_of(*message_nodes(g, i)) == start.counters[i]))
            return "the counters of a message node";
    if (!(figures_of(*g.local_node) == start.local)) return "the local node's figures";
    if (!m_network->connections.empty() || !m_network->sent.empty()) return "the recorded connections";
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    if (blocks != start.blocks)
        return std::to_string(blocks) + " blocks alive, " + std::to_string(start.blocks) +
               " when it was made";
    return {};
}

void FuzzNode::serve() {
    for (int round = 0; round < 4; ++round)
        msg_poll(0, TimeUnit::Zero);
}

} // namespace qm::test
