#pragma once
// The grid of capture nodes as this computer sees it: one grid_t, owned by the application context,
// living on the thread that runs the application logic. It holds every node (this computer's camera
// thread, the in-process relay and backup consumers, the other computers), the message nodes it
// talks through, the options all nodes share, its catalogue statements, figures and warnings, and
// its observers.
// - Every operation here runs on the grid's thread; no field is locked. Other threads reach the grid
//   only by messages to its "grid" message node. The change stamp is the one atomic field.
// - The grid owns its nodes (tagged blocks "nod") and its tasks; observers are the caller's.
// - Constructed: message nodes named, nothing attached. grid_open attaches, adds the known nodes and
//   prepares the statements; grid_close answers what is left and detaches; the destructor frees.

#include "qm/camera/cameraoptions.h"
#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/msgsocket.h"
#include "qm/core/string.h"
#include "qm/core/task.h"
#include "qm/core/time.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"
#include "qm/schema/selections.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm {

class grid_t;
struct gridnode_t;
struct gridhandlers_t;

// ---- records ------------------------------------------------------------------------------------

// The options every node shares: the camera options followed by the grid's own.
struct gridoptions_t : cameraoptions_t {
    bool liveview_consumer = false; // "networkLiveviewConsumer"
    u32 transfer_size = 8388608;    // "networkTransferSize": bytes per TransferPhoto request
    u32 max_transfers = 4;          // "networkMaxTransfers": photo transfers at once
    GridNetworkMode network_mode = GRIDNETWORKMODE_P2P; // "networkMode"
    BackupMode transfer_mode = BACKUPMODE_None;         // "networkTransferMode"
};

// The figures the dashboard shows.
struct gridstats_t {
    u32 cameras_connected = 0; // Ready, Busy or Error
    u32 cameras_available = 0; // Ready, Busy, Error or Disconnected
    u32 cameras_lost = 0;
    u32 nodes_connected = 0; // node rows Ready, Busy or Error
    u32 nodes_pending = 0;
    u32 nodes_unresponsive = 0; // reset with the node counts; nothing raises it
    u32 transfers_total = 0;
    u32 transfers_active = 0;
    u32 transfer_progress = 0; // percent of all bytes of the transfer table received
    f32 mbps_in = 0.0f;        // bytes per microsecond over the last bandwidth window
    f32 mbps_out = 0.0f;
};

// The warning bytes, each 1 while its condition holds among the cameras and nodes of the catalogue.
enum GridWarning : u32 {
    GRIDWARNING_LowBattery = 0,       // a connected camera runs on battery below 10 percent
    GRIDWARNING_CameraLost = 1,       // a camera is Lost
    GRIDWARNING_NodeVersion = 2,      // a Ready network node runs another program version
    GRIDWARNING_LiveviewMismatch = 3, // connected cameras differ in live view on/off
    GRIDWARNING_BatchNumMismatch = 4, // connected cameras differ in batch number
    GRIDWARNING_Property = 5,         // + CameraPropertyType: connected cameras differ in that setting
    GRIDWARNING_Count = 20,
};
struct gridwarnings_t {
    u8 flags[GRIDWARNING_Count] = {};
};
static_assert(u32(GRIDWARNING_Property) + u32(CAMERAPROPERTYTYPE_Count) == u32(GRIDWARNING_Count),
              "one warning byte per camera setting");

// The callbacks of one observer; a null slot is skipped. The owner keeps the record alive while it
// is added to a grid.
struct gridobserver_t {
    void* user_data = nullptr;
    void (*on_photo_taken)(void* user_data, PhotoId photo) = nullptr;
    void (*on_photo_saved)(void* user_data, PhotoId photo) = nullptr;
    void (*on_options_updated)(void* user_data, const gridoptions_t& options) = nullptr;
    void (*on_warnings_updated)(void* user_data, const gridwarnings_t& warnings) = nullptr;
    // Another node or the API asked this node to back up one of its photos: the application starts
    // its backup service, before the photo is queued.
    void (*on_backup_requested)(void* user_data) = nullptr;
};

// Clears every field. gridobserver_term does nothing.
void gridobserver_init(gridobserver_t& obj);
void gridobserver_term(gridobserver_t& obj);

// A grid task: one per request being served; its payload is a copy of the request's header.
using gridtask_t = task_t<msg_t>;
using gridtracker_t = tasktracker_t<msg_t>;
// Makes a task for a request arriving at the grid (the grid's tracker by default; tests refuse).
using gridtask_new_fn = gridtask_t* (*)(grid_t& grid);

// Called with the node when it is disconnected (the network layer closes its socket).
using gridnode_close_fn = void (*)(gridnode_t& node);

// One node of the grid: a tagged block ("nod") made by grid_find_or_add_node, ended by
// gridnode_term through its release function. Its fields are read and written on the grid's thread.
struct gridnode_t {
    string_t address{};     // "local", "api", "backup" or the peer's network address
    NodeId nodeId;          // its nodes row; -1 for in-process nodes
    bool is_local = false;  // this computer's camera thread
    bool is_network = true; // another computer, reached through the message socket
    bool is_relay = false;
    bool is_backup = false;
    bool log_connections = true;
    bool sync_pending = false;
    u32 sync_version = 0;
    u32 num_connections = 0;
    u32 bytes_received = 0; // since the last bandwidth window
    u32 bytes_sent = 0;     // since the last bandwidth window (counted by the network layer)
    u32 ping = 0;           // milliseconds of the last ping round trip
    u32 num_failed_connects = 0;
    u32 discovery_count = 0;
    string_t endpoint{};
    array_t<msg_t> pending_requests{}; // headers of requests sent to a network node, not yet answered
    timer_t reconnect_timer{};
    timer_t reply_timer{};
    gridnode_close_fn close = nullptr;
    void* socket_owner = nullptr;
    u32 dst_id = 0; // where requests and replies for this node go
    u32 session = 0;
    msgsocket_t socket{};
    grid_t* grid = nullptr;
    // The status and mode of the node's row as last read (gridnode_row_values), the row they were
    // read from and the catalogue's change stamp of that read.
    NodeId row_id;
    GridNodeStatus row_status = GRIDNODESTATUS_Disconnected;
    GridNetworkMode row_network_mode = GRIDNETWORKMODE_P2P;
    DbStamp row_stamp;
};

// Hash and equality of the node map's keys; a plain string_t finds a key without a copy.
struct gridstring_hash {
    using is_transparent = void;
    size_t operator()(const string_t& text) const { return string_hash(text); }
};
struct gridstring_eq {
    using is_transparent = void;
    bool operator()(const string_t& a, const string_t& b) const { return string_eq(a, b); }
};

// The most network nodes a grid holds: well inside the process's descriptor limit, since each may
// be dialled. Every path that makes one (discovery, an incoming message, a peer's node information,
// the user's manual addition, the catalogue at open) stops here.
constexpr u32 GRID_MAX_NETWORK_NODES = 256;

// The most cameras the catalogue takes on another computer's word. Camera rows stay for good and
// the statistics and warnings read them all, so a peer's made-up camera keys would slow every tick
// for good; a node runs up to about a thousand cameras, and this leaves room for sixteen such nodes
// (or every node of a full grid with 64 each). This computer's camera thread is never refused.
constexpr u32 GRID_MAX_CAMERAS = 16384;

// The most bytes the live view entries of all cameras hold for the frames of other computers (the
// grid's `liveview_network_limit`). An entry keeps the block its largest frame took, and every camera
// a peer names as its own may have one, so a peer's largest frames for many cameras would take the
// node's memory. This is 1,024 cameras at 1 MiB each, several times what live view streams send;
// past it a peer's frame that would grow its camera's block is refused (once in the log until there
// is room). This computer's cameras' frames are always taken.
constexpr u64 GRID_LIVEVIEW_MAX_HELD_BYTES = u64(1) << 30;

// The longest text the catalogue takes from a message (a name, a group, a barcode, a file name or
// path, a setting's value): 64 KiB, far above any real one (a camera's strings hold at most 254
// characters, a file name 255 bytes, a path 4,096, a QR code 7,089 characters). A description or
// request holding a longer one is refused with a Warning, as other bad values are, so no sender
// makes the catalogue keep, show and send to every node a text the size of a whole message.
constexpr u32 GRID_MAX_TEXT_BYTES = 64 * 1024;

// The most bytes of fields a Synchronise reply holds (the grid's `sync_reply_limit`): all a message
// can hold. The reply carries every row of the catalogue it describes in one message, so a row that
// would take it past this (a text near the size of a whole message, stored from anywhere) is left
// out of the reply, with a Warning, and the rest is sent.
constexpr u32 GRID_SYNC_MAX_REPLY_BYTES = MSGDATA_MAX_BYTES;

// The highest next sequence or batch number: the options keep both as signed 32-bit numbers, so the
// counters stay within 0 .. INT32_MAX wherever they come from.
constexpr u32 GRID_MAX_COUNTER = 0x7FFFFFFF;

// The catalogue statements of the grid, by their number in the statement table (grid_sql.cpp).
constexpr u32 GRID_NUM_STATEMENTS = 31;
enum GridStatement : u32 {
    GRIDSQL_PhotoIdsAfter = 0,        // 1: rollback
    GRIDSQL_PhotoNames = 1,           // 2
    GRIDSQL_PhotoNameParts = 2,       // 3
    GRIDSQL_PhotoBarcode = 3,         // 4
    GRIDSQL_PhotoRename = 4,          // 5
    GRIDSQL_CamerasAbsent = 5,        // 6
    GRIDSQL_NodesDisconnected = 6,    // 7
    GRIDSQL_CamerasLost = 7,          // 8
    GRIDSQL_CameraCounts = 8,         // 9
    GRIDSQL_NodeCounts = 9,           // 10
    GRIDSQL_IncompatibleNodes = 10,   // 11
    GRIDSQL_VersionMismatch = 11,     // 12
    GRIDSQL_CameraWarnings = 12,      // 13
    GRIDSQL_CameraMismatch = 13,      // 14
    GRIDSQL_PropertyMismatch = 14,    // 15
    GRIDSQL_BatchRange = 15,          // 16
    GRIDSQL_CameraName = 16,          // 17
    GRIDSQL_CameraGroup = 17,         // 18
    GRIDSQL_CameraOrientation = 18,   // 19
    GRIDSQL_CameraTriggerIndex = 19,  // 20
    GRIDSQL_PhotoHidden = 20,         // 21
    GRIDSQL_BarcodeHidden = 21,       // 22
    GRIDSQL_PhotoBackupStatus = 22,   // 23
    GRIDSQL_PhotoRating = 23,         // 24
    GRIDSQL_DeleteBarcode = 24,       // 25
    GRIDSQL_NextBackup = 25,          // 26
    GRIDSQL_PendingBackups = 26,      // 27
    GRIDSQL_DeleteDeletedPhotos = 27, // 28
    GRIDSQL_DeleteAllPhotos = 28,     // 29
    GRIDSQL_PhotoFileFacts = 29,      // 30: hash and size of a photo file rewritten here
    GRIDSQL_CameraRows = 30,          // 31: the cameras of the catalogue, against GRID_MAX_CAMERAS
};
// The SQL text of a statement; the empty string for a number out of range.
const string_t& grid_sql_text(u32 statement);

// ---- the grid -----------------------------------------------------------------------------------

class grid_t {
public:
    // Names the four message nodes "grid", "lvevent", "relayevent" and "networkevent"; attaches
    // nothing. The options hold their defaults.
    grid_t();
    grid_t(const grid_t&) = delete;
    grid_t& operator=(const grid_t&) = delete;
    // Frees every node, live view entry and transfer, ends the message nodes, builder, strings and
    // options, ends the tracker (a task still in it is reported) and releases every statement.
    virtual ~grid_t();

    std::unordered_map<String, gridnode_t*, gridstring_hash, gridstring_eq> nodes_by_address;
    std::vector<gridnode_t*> nodes; // in the order added; owned
    // Nodes removed while their own message was dispatched, freed at the next update; owned.
    std::vector<gridnode_t*> removed_nodes;
    std::vector<gridobserver_t*> observers;
    // Set once a new network node was refused at GRID_MAX_NETWORK_NODES (warned once), cleared when
    // one is made again.
    bool network_nodes_full = false;
    // Set once another computer's new camera was refused at GRID_MAX_CAMERAS (warned once), cleared
    // when one is stored again.
    bool cameras_full = false;
    // The network nodes whose node information was refused, each warned about once.
    std::unordered_set<String, gridstring_hash, gridstring_eq> refused_info_senders;
    // The warnings each network node's messages cause, written at most once a minute per node and
    // kind, with a count of the rest.
    logthrottle_t peer_warnings;
    u32 num_network_nodes = 0; // rows with is_network = 1, recounted with the node statistics
    timer_t ping_timer{};
    timer_t local_refresh_timer{};
    timer_t bandwidth_timer{};
    msgbuilder_t builder{};
    bool camera_stats_dirty = true;
    bool node_stats_dirty = true;
    bool free_space_dirty = true;
    s64 bulb_timer_ms = -1;
    gridnode_t* handler_requestnode = nullptr;
    gridnode_t* handler_replynode = nullptr;
    gridnode_t* handler_eventnode = nullptr;
    gridnode_t* relay_node = nullptr;
    gridnode_t* local_node = nullptr;
    gridnode_t* backup_node = nullptr;
    String local_address;  // set when the network layer opens its endpoint
    String local_endpoint; // "tcp://%s:%d"
    gridoptions_t options;
    gridwarnings_t warnings;
    // The catalogue's change stamp, the rows of the tables the warnings read (the cameras, their
    // settings and the nodes) that this thread's connection wrote, and the local node when the
    // warnings were last computed: the warnings are read from those tables alone, so they are
    // recomputed only when another connection committed, this one wrote one of them, or the local
    // node changed.
    DbStamp warnings_stamp;
    u64 warnings_writes = 0;
    const gridnode_t* warnings_local_node = nullptr;
    // What the settings' warnings were last read from, and their bytes: that query reads only the
    // settings of the cameras in use, so while this connection's opening, the other connections'
    // commits (both in the stamp), the rows of settings written here and the set of cameras in use
    // (their ids, sorted) stay as they were, its answer does too. During a shoot the cameras' rows
    // change at every tick and their settings do not.
    DbStamp property_stamp;
    u64 property_changes = 0;
    std::vector<s64> property_cameras;
    u8 property_flags[CAMERAPROPERTYTYPE_Count] = {};
    DbStatement cameras_in_use; // the ids of the cameras in use (Error, Busy and Ready)
    // The catalogue's change stamp when the batch check last found the Ready cameras on one batch:
    // until it moves, they still are.
    DbStamp batch_stamp;
    gridstats_t stats;
    u32 sequence_num = 0;
    u32 batch_num = 0;
    memstats_t memory_stats{};
    Version version;
    // Live view entries by camera id and photo transfers by photo id: each entry is a tagged block
    // whose release function ends it, freed with memory_free.
    std::unordered_map<s64, void*> liveviews;
    // The bytes the live view entries' blocks hold for other computers' frames, the most they may
    // hold, and whether a frame was refused there (warned once, cleared when one is taken again).
    u64 liveview_network_bytes = 0;
    u64 liveview_network_limit = GRID_LIVEVIEW_MAX_HELD_BYTES;
    bool liveview_network_full = false;
    // The most bytes of fields a Synchronise reply holds (at most GRID_SYNC_MAX_REPLY_BYTES).
    u32 sync_reply_limit = GRID_SYNC_MAX_REPLY_BYTES;
    // The camera of every live view entry by its key, as frames name it (camera rows keep their key).
    std::unordered_map<String, s64, gridstring_hash, gridstring_eq> liveview_cameras;
    std::unordered_map<s64, void*> transfers;
    // The photo files this node holds open for other nodes' transfers, one per node and photo, from
    // a transfer's first chunk to its last (tagged blocks of the transfer engine, freed with
    // memory_free).
    std::vector<void*> served;
    // Photos of this node deleted with their files before their file was here (downloading): the
    // file the camera thread then reports goes too (until every photo row is cleaned away).
    std::unordered_set<s64> files_to_delete;
    // Names given here to photos of this node not saved yet, by photo id, until the camera thread
    // reports the photo under that name (or the photo is deleted, or its row cleaned away): a camera
    // thread busy downloading it keeps the old one, and the file it saves under that is renamed then.
    std::unordered_map<s64, String> names_to_apply;
    msgnode_t msgnode{};      // "grid": receives everything addressed to the grid, sends every request
    msgnode_t lvevent{};      // publishes live view frames
    msgnode_t relayevent{};   // publishes events to the external API's relay
    msgnode_t networkevent{}; // publishes events to the network nodes
    gridtracker_t tasks{};
    gridtask_t* task = nullptr; // the task of the request being served
    DbStatement statements[GRID_NUM_STATEMENTS];
    // The handler of each message id and kind (grid_default_handlers unless a test swaps it).
    const gridhandlers_t* handlers = nullptr;
    gridtask_new_fn new_task = nullptr;
};

// ---- life cycle (all on the grid's thread) ----

// Attaches the message nodes to the calling thread, adds the local node (its row takes the options'
// application name, the program version, platform "linux" and the start time), prepares the
// statements, makes every camera Absent, every node Disconnected and removes Deleted photos in one
// transaction, then adds a network node for every other nodes row; a node keyed by its IPv4 address
// takes the endpoint its row keeps when that endpoint is on the address.
void grid_open(grid_t& grid);
// The periodic work of every logic tick: statistics, lost cameras, transfers, backup, warnings, the
// local node's figures, pings and bandwidth.
void grid_update(grid_t& grid);
// Ends the photo transfers (a photo whose every byte is here is stored and recorded first, see
// gridtransfer_close), answers every task still waiting with a nack ("discarding %llu GRID tasks"),
// releases the statements and detaches the message nodes.
void grid_close(grid_t& grid);

// ---- nodes ----

// Whether the text is an IPv4 address in its dotted form ("10.0.0.2"): the only key a network node
// has on the wire, and the only host it is dialled at.
bool grid_is_node_address(const string_t& text);
// Whether `endpoint` is exactly "tcp://<address>:<port>" with a port 1 .. 65535.
bool grid_is_node_endpoint(const string_t& endpoint, const string_t& address);

// The node of an address: none for an empty address, the local node for `local_address`, the node
// already known, or (with create) a new node; a network or local node gets its nodes row (inserted
// when missing). None when the node cannot be allocated, and for a new network node once the grid
// holds GRID_MAX_NETWORK_NODES of them (one Warning until one can be made again).
gridnode_t* grid_find_or_add_node(grid_t& grid, const string_t& address, bool create, bool is_network,
                                  bool is_local);
gridnode_t* grid_network_node(grid_t& grid, const string_t& address, bool create);
// An in-process node named through grid_rename_node (it has no row, so the name goes nowhere).
gridnode_t* grid_add_manual_node(grid_t& grid, const string_t& address, const string_t& name);
gridnode_t* grid_local_node(grid_t& grid);
// -1 without a local node.
NodeId grid_local_node_id(const grid_t& grid);
bool grid_is_local_node_id(const grid_t& grid, NodeId id);
// The first node of the list with that id; none for ids below 1.
gridnode_t* grid_node_by_id(const grid_t& grid, NodeId id);
gridnode_t* grid_node_of_camera(const grid_t& grid, CameraId camera);
gridnode_t* grid_node_of_photo(const grid_t& grid, PhotoId photo);
// `local_address` gives the local node's id; any other address is looked up in the catalogue.
NodeId grid_node_id_by_address(const grid_t& grid, const string_t& address);
// The local node's id gives `local_address`; any other id is looked up in the catalogue.
String grid_node_address_by_id(const grid_t& grid, NodeId id);
// The node ids of a selection: the id, the list, or every nodes row; None is reported (empty list).
void grid_node_ids(const grid_t& grid, const NodeSelection& selection, std::vector<NodeId>& ids);
// Makes the node the relay node (there must be none yet); no node clears the relay.
void grid_set_relay_node(grid_t& grid, gridnode_t* node);
void grid_set_backup_node(grid_t& grid, gridnode_t* node);

// Null-safe forwarders of the node operations (gridnode.h).
void grid_node_connect(grid_t& grid, gridnode_t* node, const string_t& endpoint, u32 dst_id,
                       msgsocket_send_fn send, gridnode_close_fn close, void* socket_owner);
void grid_node_disconnect(grid_t& grid, gridnode_t* node);
void grid_set_manual_node(grid_t& grid, gridnode_t* node);
void grid_node_reset_session(grid_t& grid, gridnode_t* node);
void grid_node_lose_cameras(grid_t& grid, gridnode_t* node);
bool grid_node_is_local(const grid_t& grid, const gridnode_t* node);
bool grid_node_is_timed_out(grid_t& grid, gridnode_t* node);
bool grid_node_should_reconnect(grid_t& grid, gridnode_t* node);
// Reconnects the nodes of a valid selection.
void grid_reconnect_nodes(grid_t& grid, const NodeSelection& selection);
// Removes a node with a row from the grid and the catalogue without telling the other nodes.
void grid_remove_node(grid_t& grid, gridnode_t* node);

// Whether this node, in its own network mode, accepts a peer in `peer` mode: never a Slave while
// P2P; always a Master; otherwise exactly while this node is not a Slave.
bool grid_mode_is_compatible(const grid_t& grid, GridNetworkMode peer);
// The catalogue's change stamp on the calling thread's connection, for what the grid keeps of the
// catalogue until the stamp moves. While a transaction is open it is a stamp that matches none: a
// rollback takes back what was read inside it without moving the stamp.
DbStamp grid_catalogue_stamp();
// Both must be non-empty (reported otherwise, and nothing changes).
void grid_set_local_address(grid_t& grid, const string_t& address, const string_t& endpoint);

// ---- observers, figures and others ----

// Appends (no check for duplicates); the observer must outlive its membership.
void grid_add_observer(grid_t& grid, gridobserver_t* observer);
// Removes the first entry that is this pointer; nothing when absent.
void grid_remove_observer(grid_t& grid, gridobserver_t* observer);
const gridwarnings_t& grid_warnings(const grid_t& grid);
const gridstats_t& grid_stats(const grid_t& grid);
u32 grid_sequence_num(const grid_t& grid);
u32 grid_batch_num(const grid_t& grid);
// Counts one change of the grid (atomic).
void grid_bump_version(grid_t& grid);
void grid_cancel_transfers(grid_t& grid);

} // namespace qm
