#include "fuzz/fuzz_network.h"

#include "qm/core/memory.h"
#include "qm/core/msgnode.h"
#include "qm/core/productversion.h"
#include "qm/core/time.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/grid/gridtransfer.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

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

// The catalogue's own tables (SQLite's counters among them).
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

// The catalogue's tables written since the reset and since the start check last looked, as the
// thread's radio tells them: SQLite's update hook reports every row a statement inserts, updates or
// deletes (a DELETE of a whole table row by row). The tables the radio does not know (the schema
// version, SQLite's counters) are not reported; the total of changed rows tells that something
// changed.
class WrittenTables : public DbListener {
public:
    static constexpr u32 ALL = (1u << SCHEMATABLE_Count) - 1;
    static_assert(SCHEMATABLE_Count < 32, "one bit per table");

    void listen(DbRadio& radio) {
        for (u32 table = 0; table < SCHEMATABLE_Count; ++table)
            radio.addListener(this, SchemaTable(table));
    }
    // Delivers what the radio holds.
    void collect() { SchemaContext(false).radio().dispatch(); }

    u32 toRestore = 0; // written since the last reset
    u32 toCheck = 0;   // written since the last check found the rows at their start

    void dbInserted(SchemaTable table, const std::vector<s64>&) override { mark(table); }
    void dbUpdated(SchemaTable table, const std::vector<s64>&) override { mark(table); }
    void dbDeleted(SchemaTable table, const std::vector<s64>&) override { mark(table); }

private:
    void mark(SchemaTable table) {
        toRestore |= 1u << table;
        toCheck |= 1u << table;
    }
};

// The rows of every table of the catalogue as they were at one moment, copied into tables of the
// connection's temporary schema ("<prefix><table>"), with the statements that put a table's rows
// back and that tell whether they differ, prepared once (SQLite's own, outside the program's tagged
// blocks) and finalised before the catalogue closes. Only the tables named are put back or
// compared; the tables the radio does not know go with any of them.
class KeptRows {
public:
    ~KeptRows() { finalize(); }

    bool keep(sqlite3* db, const std::string& prefix) {
        finalize();
        m_db = db;
        m_tables.clear();
        m_begin = prepare("BEGIN;");
        m_commit = prepare("COMMIT;");
        if (!m_begin || !m_commit) return false;
        for (const std::string& name : catalogue_tables(db)) {
            Table table;
            table.mask = 0;
            for (u32 id = 0; id < SCHEMATABLE_Count; ++id)
                if (name == string_cstr(SchemaTable_to_string(SchemaTable(id)))) table.mask = 1u << id;
            table.name = name;
            const std::string now = "main.\"" + name + "\"";
            const std::string kept = "temp.\"" + prefix + name + "\"";
            if (!run_sql("DROP TABLE IF EXISTS " + kept + "; CREATE TABLE " + kept + " AS SELECT * FROM " + now +
                         ";"))
                return false;
            table.clear = prepare("DELETE FROM " + now + ";");
            table.refill = prepare("INSERT INTO " + now + " SELECT * FROM " + kept + ";");
            table.differs = prepare("SELECT (SELECT COUNT(*) FROM " + now + ") != (SELECT COUNT(*) FROM " + kept +
                                    ") OR EXISTS (SELECT * FROM " + now + " EXCEPT SELECT * FROM " + kept + ")");
            if (!table.clear || !table.refill || !table.differs) {
                m_tables.push_back(table);
                return false;
            }
            m_tables.push_back(table);
        }
        // SQLite's counters go last: the rows put back into a counted table move them.
        std::stable_partition(m_tables.begin(), m_tables.end(),
                              [](const Table& t) { return t.name != "sqlite_sequence"; });
        return true;
    }

    // Puts back the rows of the tables in `written` (all of them with WrittenTables::ALL); false
    // when a step fails (the transaction is rolled back).
    bool restore(u32 written) {
        if (written == 0) return true;
        if (!step(m_begin)) return false;
        for (const Table& table : m_tables)
            if (named(table, written) && !step(table.clear)) return rollback();
        for (const Table& table : m_tables) {
            if (!named(table, written)) continue;
            // The counters the rows put back before them moved are emptied again first.
            if (table.name == "sqlite_sequence" && !step(table.clear)) return rollback();
            if (!step(table.refill)) return rollback();
        }
        return step(m_commit) || rollback();
    }

    // The first of the tables in `written` whose rows are not those kept; empty when they all hold
    // them.
    std::string differingTable(u32 written) {
        for (const Table& table : m_tables) {
            if (!named(table, written)) continue;
            const bool differs = sqlite3_step(table.differs) != SQLITE_ROW || sqlite3_column_int(table.differs, 0);
            sqlite3_reset(table.differs);
            if (differs) return table.name;
        }
        return {};
    }

    void finalize() {
        for (Table& table : m_tables) {
            sqlite3_finalize(table.clear);
            sqlite3_finalize(table.refill);
            sqlite3_finalize(table.differs);
        }
        m_tables.clear();
        sqlite3_finalize(m_begin);
        sqlite3_finalize(m_commit);
        m_begin = m_commit = nullptr;
    }

private:
    struct Table {
        std::string name;
        u32 mask = 0; // the table's bit, 0 for the tables the radio does not know
        sqlite3_stmt* clear = nullptr;
        sqlite3_stmt* refill = nullptr;
        sqlite3_stmt* differs = nullptr;
    };

    static bool named(const Table& table, u32 written) {
        return written != 0 && (table.mask == 0 || (table.mask & written) != 0);
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        return stmt;
    }
    static bool step(sqlite3_stmt* stmt) {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE;
    }
    bool rollback() {
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }

    sqlite3* m_db = nullptr;
    std::vector<Table> m_tables;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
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

// The grid's own figures that an input moves (options, timers, counters, numbers, cached stamps,
// the message nodes' counters, the local node's figures), as they were at one moment.
struct GridFigures {
    u64 at = 0; // ticks when they were kept
    gridoptions_t options;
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
    gridnode_t* relay_node = nullptr;
    gridnode_t* backup_node = nullptr;
    u32 sequence_num = 0;
    u32 batch_num = 0;
    u32 next_mapping = 0;
    NodeCounters counters[NUM_MESSAGE_NODES];
    LocalFigures local;
    GridFigures() { cameraoptions_init(options); }
    ~GridFigures() { cameraoptions_free(options); }
    GridFigures(const GridFigures&) = delete;
    GridFigures& operator=(const GridFigures&) = delete;
};

void keep_figures(GridFigures& kept, grid_t& g) {
    kept.at = time_ticks();
    copy_options(kept.options, g.options);
    kept.ping_timer = g.ping_timer;
    kept.local_refresh_timer = g.local_refresh_timer;
    kept.bandwidth_timer = g.bandwidth_timer;
    kept.camera_stats_dirty = g.camera_stats_dirty;
    kept.node_stats_dirty = g.node_stats_dirty;
    kept.free_space_dirty = g.free_space_dirty;
    kept.bulb_timer_ms = g.bulb_timer_ms;
    kept.num_network_nodes = g.num_network_nodes;
    kept.stats = g.stats;
    kept.warnings = g.warnings;
    kept.warnings_stamp = g.warnings_stamp;
    kept.batch_stamp = g.batch_stamp;
    kept.warnings_local_node = g.warnings_local_node;
    kept.relay_node = g.relay_node;
    kept.backup_node = g.backup_node;
    kept.sequence_num = g.sequence_num;
    kept.batch_num = g.batch_num;
    kept.next_mapping = g.tasks.next_mapping;
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i)
        kept.counters[i] = counters_of(*message_nodes(g, i));
    kept.local = figures_of(*g.local_node);
}

// Puts the figures back; running timers get the time they had left when the figures were kept.
void put_back_figures(grid_t& g, const GridFigures& kept) {
    const u64 keptAt = kept.at;
    copy_options(g.options, kept.options);
    restore_timer(g.ping_timer, kept.ping_timer, keptAt);
    restore_timer(g.local_refresh_timer, kept.local_refresh_timer, keptAt);
    restore_timer(g.bandwidth_timer, kept.bandwidth_timer, keptAt);
    g.camera_stats_dirty = kept.camera_stats_dirty;
    g.node_stats_dirty = kept.node_stats_dirty;
    g.free_space_dirty = kept.free_space_dirty;
    g.bulb_timer_ms = kept.bulb_timer_ms;
    g.num_network_nodes = kept.num_network_nodes;
    g.stats = kept.stats;
    g.warnings = kept.warnings;
    g.warnings_stamp = kept.warnings_stamp;
    g.batch_stamp = kept.batch_stamp;
    g.warnings_local_node = kept.warnings_local_node;
    g.relay_node = kept.relay_node;
    g.backup_node = kept.backup_node;
    g.handler_requestnode = g.handler_replynode = g.handler_eventnode = nullptr;
    g.task = nullptr;
    g.network_nodes_full = false;
    g.cameras_full = false;
    g.sequence_num = kept.sequence_num;
    g.batch_num = kept.batch_num;
    g.tasks.next_mapping = kept.next_mapping;
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i) {
        msgnode_t& node = *message_nodes(g, i);
        set_counters(node, kept.counters[i]);
        // The warnings about replies that answered nothing, per sender, are written again.
        memory_free(node.unanswered);
        node.unanswered = nullptr;
    }
    set_figures(*g.local_node, kept.local);
}

// What differs between the grid's figures and the kept ones; empty when nothing does.
std::string figures_difference(grid_t& g, const GridFigures& kept) {
    if (g.sequence_num != kept.sequence_num || g.batch_num != kept.batch_num) return "the grid's numbers";
    if (string_ne(g.options.download_path, kept.options.download_path) ||
        g.options.transfer_size != kept.options.transfer_size ||
        g.options.network_mode != kept.options.network_mode)
        return "the grid's options";
    if (g.tasks.next_mapping != kept.next_mapping) return "the grid's tasks";
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i) {
        if (!(counters_of(*message_nodes(g, i)) == kept.counters[i])) return "the counters of a message node";
        if (message_nodes(g, i)->unanswered) return "the warnings a message node keeps";
    }
    if (!(figures_of(*g.local_node) == kept.local)) return "the local node's figures";
    return {};
}

std::string bytes_of(const void* data, size_t size) {
    return std::string(static_cast<const char*>(data), size);
}


std::string text_of(const string_t& text) {
    return std::string(string_cstr(text), string_length(text));
}

std::vector<msg_t> list_of(const array_t<msg_t>& list) {
    return std::vector<msg_t>(qm::begin(list), qm::end(list));
}

bool same_list(const array_t<msg_t>& list, const std::vector<msg_t>& kept) {
    return array_size(list) == kept.size() &&
           (kept.empty() || std::memcmp(array_ptr(list), kept.data(), kept.size() * sizeof(msg_t)) == 0);
}

// Gives the list the kept elements again; a list kept empty without a block of its own is freed.
void put_back_list(array_t<msg_t>& list, const std::vector<msg_t>& kept, bool hadBlock) {
    if (kept.empty() && !hadBlock) {
        array_term(list);
        return;
    }
    array_clear(list);
    for (const msg_t& element : kept)
        array_append(list, element);
}

// A node of the grid as an input could change it: what only making it again puts back (its
// identity: row, socket, connections, address and endpoint) and what the reset puts back in place
// (its figures, the requests it awaits, its row as last read, its timers).
struct KeptNode {
    gridnode_t* node = nullptr;
    std::string identity;
    bool sync_pending = false;
    u32 sync_version = 0;
    u32 ping = 0;
    u32 num_failed_connects = 0;
    u32 discovery_count = 0;
    u32 dst_id = 0;
    u32 session = 0;
    u32 bytes_received = 0;
    u32 bytes_sent = 0;
    std::vector<msg_t> pending;
    bool pendingBlock = false;
    NodeId row_id;
    GridNodeStatus row_status = GRIDNODESTATUS_Disconnected;
    GridNetworkMode row_network_mode = GRIDNETWORKMODE_P2P;
    DbStamp row_stamp;
    timer_t reconnect_timer{};
    timer_t reply_timer{};
};

std::string identity_of(const gridnode_t& node) {
    struct Fields {
        s64 node_id;
        u32 num_connections, socket_id, socket_session;
        u64 socket_subscriptions, allowed_destinations, allowed_msg_ids;
        const void* socket_send;
        const void* socket_context;
        const void* close;
        const void* socket_owner;
        bool is_local, is_network, is_relay, is_backup, log_connections;
    } fields;
    std::memset(&fields, 0, sizeof(fields));
    fields.node_id = node.nodeId.value;
    fields.num_connections = node.num_connections;
    fields.socket_id = node.socket.id;
    fields.socket_session = node.socket.session;
    fields.socket_subscriptions = node.socket.num_subscriptions;
    fields.allowed_destinations = array_size(node.socket.allowed_destinations);
    fields.allowed_msg_ids = array_size(node.socket.allowed_msg_ids);
    fields.socket_send = reinterpret_cast<const void*>(node.socket.socket);
    fields.socket_context = node.socket.userctx;
    fields.close = reinterpret_cast<const void*>(node.close);
    fields.socket_owner = node.socket_owner;
    fields.is_local = node.is_local;
    fields.is_network = node.is_network;
    fields.is_relay = node.is_relay;
    fields.is_backup = node.is_backup;
    fields.log_connections = node.log_connections;
    return bytes_of(&fields, sizeof(fields)) + text_of(node.address) + '\n' + text_of(node.endpoint);
}

// Calls `each(field of the node, its kept copy)` for every plain field the reset puts back in place
// that counts as the node's state; each_cached_field for those that do not (its traffic, its row as
// last read).
template <typename Node, typename Kept, typename Each> void each_state_field(Node& node, Kept& kept, Each each) {
    each(node.sync_pending, kept.sync_pending);
    each(node.sync_version, kept.sync_version);
    each(node.ping, kept.ping);
    each(node.num_failed_connects, kept.num_failed_connects);
    each(node.discovery_count, kept.discovery_count);
    each(node.dst_id, kept.dst_id);
    each(node.session, kept.session);
}

template <typename Node, typename Kept, typename Each> void each_cached_field(Node& node, Kept& kept, Each each) {
    each(node.bytes_received, kept.bytes_received);
    each(node.bytes_sent, kept.bytes_sent);
    each(node.row_id, kept.row_id);
    each(node.row_status, kept.row_status);
    each(node.row_network_mode, kept.row_network_mode);
    each(node.row_stamp, kept.row_stamp);
}

KeptNode kept_node(gridnode_t* node) {
    KeptNode kept;
    kept.node = node;
    kept.identity = identity_of(*node);
    const auto keep = [](const auto& field, auto& copy) { copy = field; };
    each_state_field(*node, kept, keep);
    each_cached_field(*node, kept, keep);
    kept.pending = list_of(node->pending_requests);
    kept.pendingBlock = node->pending_requests.buffer.mem != nullptr;
    kept.reconnect_timer = node->reconnect_timer;
    kept.reply_timer = node->reply_timer;
    return kept;
}

// What differs in a node that the reset puts back in place; empty when nothing does.
std::string node_difference(const gridnode_t& node, const KeptNode& kept) {
    if (identity_of(node) != kept.identity) return "the connection of node " + text_of(node.address);
    bool same = same_list(node.pending_requests, kept.pending);
    each_state_field(node, kept, [&same](const auto& field, const auto& copy) { same = same && field == copy; });
    return same ? std::string() : "the state of node " + text_of(node.address);
}

void put_back_node(const KeptNode& kept, u64 keptAt) {
    gridnode_t& node = *kept.node;
    const auto putBack = [](auto& field, const auto& copy) { field = copy; };
    each_state_field(node, kept, putBack);
    each_cached_field(node, kept, putBack);
    put_back_list(node.pending_requests, kept.pending, kept.pendingBlock);
    restore_timer(node.reconnect_timer, kept.reconnect_timer, keptAt);
    restore_timer(node.reply_timer, kept.reply_timer, keptAt);
}

// A transfer as an input could change it: what only making it again puts back (the entry itself)
// and what the reset puts back in place (its state, the bytes received, its file and writer, which
// the reset discards as the grid does, and its names).
struct KeptTransfer {
    s64 photo = 0;
    gridtransfer_t* transfer = nullptr;
    std::string identity;
    bool to_file = false;
    std::string folder, name, path, part_path;
    GridTransferState state = GRIDTRANSFER_Idle;
    NodeId node;
    u64 received = 0;
    std::vector<u8> data;
    timer_t stopwatch{};
};

std::string identity_of(s64 photo, const gridtransfer_t& transfer) {
    struct Fields {
        s64 key, photo;
        const void* store;
        const void* file;
        bool to_file;
    } fields;
    std::memset(&fields, 0, sizeof(fields));
    fields.key = photo;
    fields.photo = transfer.photo.value;
    fields.store = transfer.store;
    fields.file = transfer.file.fp;
    fields.to_file = transfer.to_file;
    return bytes_of(&fields, sizeof(fields)) + text_of(transfer.folder) + '\n' + text_of(transfer.name) + '\n' +
           text_of(transfer.path) + '\n' + text_of(transfer.part_path);
}

KeptTransfer kept_transfer(s64 photo, gridtransfer_t* transfer) {
    KeptTransfer kept;
    kept.photo = photo;
    kept.transfer = transfer;
    kept.identity = identity_of(photo, *transfer);
    kept.to_file = transfer->to_file;
    kept.folder = text_of(transfer->folder);
    kept.name = text_of(transfer->name);
    kept.path = text_of(transfer->path);
    kept.part_path = text_of(transfer->part_path);
    kept.state = transfer->state;
    kept.node = transfer->node;
    kept.received = transfer->received;
    kept.data = transfer->data;
    kept.stopwatch = transfer->stopwatch;
    return kept;
}

std::string transfer_difference(s64 photo, const gridtransfer_t& transfer, const KeptTransfer& kept) {
    if (photo != kept.photo || &transfer != kept.transfer) return "the grid's transfers or live view entries";
    if (identity_of(photo, transfer) != kept.identity) return "the file of a transfer";
    if (transfer.state != kept.state || transfer.node.value != kept.node.value || transfer.received != kept.received ||
        transfer.data != kept.data)
        return "the state of a transfer";
    return {};
}

void put_back_string(String& text, const std::string& kept) {
    if (text_of(text) != kept) text = String(kept.c_str(), kept.size());
}

void put_back_transfer(const KeptTransfer& kept, u64 keptAt) {
    gridtransfer_t& transfer = *kept.transfer;
    if (identity_of(kept.photo, transfer) != kept.identity) {
        // Its writer ended, its file closed and its temporary file deleted, as the grid discards a
        // transfer; then the names it had.
        gridtransfer_discard(transfer);
        transfer.to_file = kept.to_file;
        put_back_string(transfer.folder, kept.folder);
        put_back_string(transfer.name, kept.name);
        put_back_string(transfer.path, kept.path);
        put_back_string(transfer.part_path, kept.part_path);
    }
    transfer.state = kept.state;
    transfer.node = kept.node;
    transfer.received = kept.received;
    transfer.data = kept.data;
    restore_timer(transfer.stopwatch, kept.stopwatch, keptAt);
}

// What the node holds besides its figures, as the start has it: its nodes, transfers, tasks, the
// requests its message nodes await and owe, the connections recorded and what was sent over them.
struct KeptObjects {
    u64 at = 0;                  // ticks when they were kept
    std::vector<KeptNode> nodes; // in the grid's order, the local node first
    std::vector<KeptTransfer> transfers;
    std::vector<std::pair<const gridtask_t*, std::string>> tasks;
    std::vector<msg_t> outstanding[NUM_MESSAGE_NODES][2]; // requests awaited, replies owed
    bool outstandingBlock[NUM_MESSAGE_NODES][2] = {};
    std::vector<RecordingNetwork::Connection> connections;
    std::vector<msg_t> sent;
    // The lists that were empty without a block of their own: an input that filled and emptied one
    // leaves it holding a block, which the reset frees.
    std::vector<std::function<void()>> freeEmptyLists;
};

// Notes a list that is empty without a block, to be freed again whenever it is empty.
template <typename T> void note_if_empty(KeptObjects& kept, array_t<T>& list) {
    if (array_size(list) == 0 && list.buffer.mem == nullptr)
        kept.freeEmptyLists.emplace_back([&list] {
            if (array_size(list) == 0) array_term(list);
        });
}

array_t<msg_t>& outstanding_list(msgnode_t& node, size_t which) {
    return which == 0 ? node.outstanding_requests : node.outstanding_replies;
}

KeptObjects objects_of(grid_t& g, const RecordingNetwork& network) {
    KeptObjects kept;
    kept.at = time_ticks();
    for (gridnode_t* node : g.nodes)
        kept.nodes.push_back(kept_node(node));
    for (const auto& entry : g.transfers)
        kept.transfers.push_back(kept_transfer(entry.first, static_cast<gridtransfer_t*>(entry.second)));
    for (gridtask_t* task : g.tasks.tasks)
        kept.tasks.emplace_back(task, bytes_of(task, sizeof(*task)));
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i) {
        msgnode_t& node = *message_nodes(g, i);
        for (size_t which = 0; which < 2; ++which) {
            kept.outstanding[i][which] = list_of(outstanding_list(node, which));
            kept.outstandingBlock[i][which] = outstanding_list(node, which).buffer.mem != nullptr;
        }
        note_if_empty(kept, node.subscribers);
    }
    note_if_empty(kept, g.tasks.tasks);
    kept.connections = network.connections;
    kept.sent = network.sent;
    return kept;
}

// What the kept objects are, without the addresses and ids that a node made again takes anew: how
// many nodes, tasks, awaited and owed requests, connections and sends, and the transfers' states.
std::string shape_of(const KeptObjects& kept) {
    size_t requests = 0;
    for (const auto& lists : kept.outstanding)
        requests += lists[0].size() + lists[1].size();
    std::string shape = std::to_string(kept.nodes.size()) + " nodes, " + std::to_string(kept.tasks.size()) +
                        " tasks, " + std::to_string(requests) + " requests, " +
                        std::to_string(kept.connections.size()) + " connections, " +
                        std::to_string(kept.sent.size()) + " sent";
    for (const KeptTransfer& transfer : kept.transfers)
        shape += ", transfer of " + std::to_string(transfer.photo) + " at " + std::to_string(transfer.received) +
                 " in state " + std::to_string(int(transfer.state));
    return shape;
}

// What differs between the node's objects and the kept ones that only making the node again puts
// back; empty when nothing does.
std::string identity_difference(grid_t& g, const RecordingNetwork& network, const KeptObjects& kept) {
    if (g.nodes.size() != kept.nodes.size() || g.nodes_by_address.size() != kept.nodes.size() ||
        !g.removed_nodes.empty())
        return "the grid's nodes";
    for (size_t i = 0; i < kept.nodes.size(); ++i) {
        if (g.nodes[i] != kept.nodes[i].node) return "the grid's nodes";
        if (identity_of(*g.nodes[i]) != kept.nodes[i].identity)
            return "the connection of node " + text_of(g.nodes[i]->address);
    }
    if (!g.liveviews.empty() || !g.liveview_cameras.empty() || g.transfers.size() != kept.transfers.size())
        return "the grid's transfers or live view entries";
    size_t at = 0;
    for (const auto& entry : g.transfers) {
        const KeptTransfer& transfer = kept.transfers[at++];
        if (entry.first != transfer.photo || entry.second != transfer.transfer)
            return "the grid's transfers or live view entries";
    }
    if (array_size(g.tasks.tasks) != kept.tasks.size()) return "the grid's tasks";
    at = 0;
    for (gridtask_t* task : g.tasks.tasks) {
        const auto& [keptTask, bytes] = kept.tasks[at++];
        if (task != keptTask || bytes_of(task, sizeof(*task)) != bytes) return "the grid's tasks";
    }
    // Connections asked for again of a node connected already and sends past the start's change
    // nothing the start holds: the reset drops them.
    if (network.connections.size() < kept.connections.size() || network.sent.size() < kept.sent.size())
        return "the recorded connections";
    for (size_t i = 0; i < kept.connections.size(); ++i)
        if (network.connections[i].address != kept.connections[i].address ||
            network.connections[i].endpoint != kept.connections[i].endpoint)
            return "the recorded connections";
    if (!kept.sent.empty() && std::memcmp(network.sent.data(), kept.sent.data(), kept.sent.size() * sizeof(msg_t)))
        return "the recorded connections";
    return {};
}

// What differs between the node's objects and the kept ones; empty when nothing does.
std::string objects_difference(grid_t& g, const RecordingNetwork& network, const KeptObjects& kept) {
    std::string difference = identity_difference(g, network, kept);
    if (!difference.empty()) return difference;
    for (size_t i = 0; i < kept.nodes.size(); ++i) {
        difference = node_difference(*g.nodes[i], kept.nodes[i]);
        if (!difference.empty()) return difference;
    }
    size_t at = 0;
    for (const auto& entry : g.transfers) {
        difference = transfer_difference(entry.first, *static_cast<const gridtransfer_t*>(entry.second),
                                         kept.transfers[at++]);
        if (!difference.empty()) return difference;
    }
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i)
        for (size_t which = 0; which < 2; ++which)
            if (!same_list(outstanding_list(*message_nodes(g, i), which), kept.outstanding[i][which]))
                return "the requests of a message node";
    if (network.sent.size() != kept.sent.size() || network.connections.size() != kept.connections.size())
        return "the recorded connections";
    return {};
}

// Puts back in place what an input changed in objects that are the start's own.
void put_back_objects(grid_t& g, RecordingNetwork& network, const KeptObjects& kept) {
    for (const KeptNode& node : kept.nodes)
        put_back_node(node, kept.at);
    for (const KeptTransfer& transfer : kept.transfers)
        put_back_transfer(transfer, kept.at);
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i)
        for (size_t which = 0; which < 2; ++which)
            put_back_list(outstanding_list(*message_nodes(g, i), which), kept.outstanding[i][which],
                          kept.outstandingBlock[i][which]);
    for (const auto& free : kept.freeEmptyLists)
        free();
    network.sent.resize(kept.sent.size());
    network.connections.resize(kept.connections.size());
}

} // namespace

struct FuzzNodeStart {
    GridFigures bare; // as the node was made
    KeptNode bareLocal;
    KeptRows bareRows;
    GridFigures figures; // with what the target adds (the start)
    KeptRows rows;
    KeptObjects objects;
    std::string shape; // of the objects as the node was first made
    WrittenTables written;
    u32 setupTables = 0; // the tables what the target adds wrote
    s64 checkedChanges = 0; // SQLite's total of changed rows when the check last found the rows kept
    u64 blocks = 0;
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

FuzzNode* FuzzNode::begin(bool bind, FuzzCheck& check, FuzzNodeSetup setup) {
    if (t_node && (t_node->m_bind != bind || t_node->m_setup != setup)) end();
    if (!t_node) t_node = new FuzzNode(bind, setup);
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

FuzzNode::FuzzNode(bool bind, FuzzNodeSetup setup)
    : m_grid(std::make_unique<grid_t>()), m_start(std::make_unique<FuzzNodeStart>()), m_bind(bind),
      m_setup(setup) {
    options.setDefaults();
    options.enableNetwork = true;
    SchemaContext schema(false);
    if (schema.isOpen() || !schema.open(string_make(":memory:")) ||
        !schema.connection().execute(sqltext_schema())) {
        m_failure = "the catalogue does not open";
        return;
    }
    // Every catalogue statement is prepared now and kept: none is prepared again by an input.
    schema.prepareStatements();
    FuzzNodeStart& start = *m_start;
    start.written.listen(schema.radio());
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
    if (!g.local_node) {
        m_failure = "the grid has no local node";
        return;
    }

    // The start the reset puts back: the node as made, then with what the target adds.
    sqlite3* db = schema.connection().sqlDb();
    if (setup) {
        keep_figures(start.bare, g);
        start.bareLocal = kept_node(g.local_node);
        if (!start.bareRows.keep(db, "bare_")) {
            m_failure = "the catalogue's start cannot be kept";
            return;
        }
        start.written.collect();
        start.written.toRestore = 0;
        if (!setup(*this)) {
            m_failure = "the node with what the target adds does not come up";
            return;
        }
        start.written.collect();
        start.setupTables = start.written.toRestore;
    }
    if (!start.rows.keep(db, "start_")) {
        m_failure = "the catalogue's start cannot be kept";
        return;
    }
    keep_figures(start.figures, g);
    start.objects = objects_of(g, *m_network);
    start.shape = shape_of(start.objects);
    start.written.collect();
    start.written.toRestore = start.written.toCheck = 0;
    start.checkedChanges = sqlite3_total_changes64(db);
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
    m_start->bareRows.finalize();
    // The listener leaves the radio before the radio leaves with the catalogue.
    m_start.reset();
    SchemaContext(false).close();
}

bool FuzzNode::reset(FuzzCheck& check) {
    FuzzNodeStart& start = *m_start;
    serve();
    start.written.collect();
    bool restored;
    if (identity_difference(*m_grid, *m_network, start.objects).empty()) {
        putBack();
        restored = start.rows.restore(start.written.toRestore);
    } else {
        restored = makeAgain();
    }
    start.written.collect();
    start.written.toRestore = 0;
    removePhotos();
    return check.expect(restored, "the catalogue cannot be put back to its start");
}

void FuzzNode::putBack() {
    grid_t& g = *m_grid;
    const FuzzNodeStart& start = *m_start;
    put_back_figures(g, start.figures);
    put_back_objects(g, *m_network, start.objects);
    m_network->forgetPeers();
    forgetWarnings();
}

void FuzzNode::removePhotos() {
    std::error_code ignored;
    std::filesystem::remove_all(folder.file("photos"), ignored);
}

void FuzzNode::forgetWarnings() {
    grid_t& g = *m_grid;
    g.refused_info_senders.clear();
    {
        std::lock_guard<std::mutex> lock(g.peer_warnings.lock);
        g.peer_warnings.senders.clear();
    }
}

bool FuzzNode::makeAgain() {
    grid_t& g = *m_grid;
    FuzzNodeStart& start = *m_start;
    ++m_madeAgain;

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
    for (auto& entry : g.liveviews)
        memory_free(entry.second);
    g.liveviews.clear();
    g.liveview_cameras.clear();
    g.liveview_network_bytes = 0;
    g.liveview_network_full = false;
    for (auto& entry : g.transfers)
        memory_free(entry.second);
    g.transfers.clear();
    array_term(g.tasks.tasks);
    for (size_t i = 0; i < NUM_MESSAGE_NODES; ++i) {
        msgnode_t& node = *message_nodes(g, i);
        array_term(node.outstanding_requests);
        array_term(node.outstanding_replies);
        // Read again at the next event: the subscribers of the nodes gone are gone too.
        array_term(node.subscribers);
        node.subscribers_stamp = 0;
    }
    array_term(g.local_node->pending_requests);
    msgbuilder_term(g.builder);
    msgbuilder_init(g.builder);
    m_network->forget();
    forgetWarnings();
    // What the target adds meets no photo file an input saved.
    removePhotos();

    if (!m_setup) {
        put_back_figures(g, start.figures);
        put_back_node(start.objects.nodes[0], start.objects.at);
        return start.rows.restore(start.written.toRestore);
    }
    // Made again from the node as made: what the target adds, then its rows as they were kept. The
    // tables written since the start and those the target's additions write go back to the node as
    // made; then the tables written meanwhile to the start.
    put_back_figures(g, start.bare);
    put_back_node(start.bareLocal, start.bare.at);
    start.written.collect();
    const u32 sinceStart = start.written.toRestore | start.setupTables;
    start.written.toRestore = 0;
    if (!start.bareRows.restore(sinceStart) || !m_setup(*this)) return false;
    serve();
    put_back_figures(g, start.figures);
    start.objects = objects_of(g, *m_network);
    start.written.collect();
    return start.rows.restore(start.written.toRestore);
}

std::string FuzzNode::differenceFromStart() {
    grid_t& g = *m_grid;
    FuzzNodeStart& start = *m_start;
    SchemaContext schema(false);
    if (!schema.isOpen()) return "the catalogue is closed";
    start.written.collect();
    // Only the tables written since the rows were last found as kept are compared; with none
    // written, SQLite's total of changed rows tells whether a table the radio does not report was.
    const s64 changes = sqlite3_total_changes64(schema.connection().sqlDb());
    u32 look = start.written.toCheck;
    if (look == 0 && changes != start.checkedChanges) look = WrittenTables::ALL;
    const std::string table = start.rows.differingTable(look);
    if (!table.empty()) return "the rows of table " + table;
    std::string difference = objects_difference(g, *m_network, start.objects);
    if (difference.empty() && shape_of(start.objects) != start.shape)
        difference = "what the target adds, made again: " + shape_of(start.objects);
    if (difference.empty()) difference = figures_difference(g, start.figures);
    if (!difference.empty()) return difference;
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    if (blocks != start.blocks)
        return std::to_string(blocks) + " blocks alive, " + std::to_string(start.blocks) + " at the start";
    start.written.toCheck = 0;
    start.checkedChanges = changes;
    return {};
}

void FuzzNode::serve() {
    for (int round = 0; round < 4; ++round)
        msg_poll(0, TimeUnit::Zero);
}

} // namespace qm::test
