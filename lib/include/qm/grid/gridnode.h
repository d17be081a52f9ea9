#pragma once
// Grid nodes: the parties the grid talks to (the local node for this computer's camera thread, the
// in-process relay and backup consumers, and network nodes for other computers) and what happens to
// a node and its nodes row as it connects, answers, goes quiet and disconnects.
// - Every operation runs on the grid's thread. A node belongs to its grid (gridnode_t::grid).
// - A node is made by grid_find_or_add_node, which runs gridnode_init; its release function runs
//   gridnode_term.

#include "qm/core/base.h"
#include "qm/grid/grid.h"

namespace qm {

// ---- life cycle ----

// The initial values: no row (-1), a network node that logs its connections, counters 0, timers
// stopped, a fresh message socket, no grid.
void gridnode_init(gridnode_t& obj);
// Frees the strings and the pending list, stops the timers and ends the message socket (detaching
// it first when it is attached here).
void gridnode_term(gridnode_t& obj);

// ---- queries ----

// For the local node the grid's `local_address` / `local_endpoint`.
const string_t& gridnode_address(const gridnode_t& obj);
const string_t& gridnode_endpoint(const gridnode_t& obj);
bool gridnode_is_local(const gridnode_t& obj);
// The status and network mode of the node's row, the values a read of the row gives (those of a
// default row when it has none). They are kept on the node with the catalogue's change stamp and
// read again only when the stamp has moved (a write on the grid thread's connection or a commit by
// any other connection) or the node names another row.
void gridnode_row_values(gridnode_t& obj, GridNodeStatus& status, GridNetworkMode& network_mode);
// A network node whose row is not Disconnected and whose reply timer has run out.
bool gridnode_is_timed_out(gridnode_t& obj);
// A network node whose row is Disconnected, whose reconnect timer has run out and whose row's mode
// this node accepts.
bool gridnode_should_reconnect(gridnode_t& obj);

// ---- changes ----

// Makes the node the grid's relay / backup node; the grid must have none yet (reported).
void gridnode_set_relay(gridnode_t& obj);
void gridnode_set_backup(gridnode_t& obj);
// Marks a network node's row as manually added.
void gridnode_set_manual(gridnode_t& obj);
// Connects the node: the local node to the camera thread's message node `dst`, an in-process node
// to its consumer's node, a network node (one with a socket owner) to its message socket with the
// send and close functions.
void gridnode_connect(gridnode_t& obj, const string_t& endpoint, u32 dst, msgsocket_send_fn send,
                      gridnode_close_fn close, void* socket_owner);
// Disconnects the node: its pending requests are answered, its socket closed, its row Disconnected
// and its cameras Lost.
void gridnode_disconnect(gridnode_t& obj);
// A network node is disconnected (the network layer connects it again later); others stay.
void gridnode_reconnect(gridnode_t& obj);
// The peer started a new session: its pending requests are answered, its transfers requeued and its
// reply timer started afresh.
void gridnode_reset_session(gridnode_t& obj);
// Every camera of the node's row becomes Lost and node-less, each announced.
void gridnode_lose_cameras(gridnode_t& obj);
// Asks a node for a Synchronise when the version it reports differs from the last one seen.
void gridnode_check_sync(gridnode_t& obj, u32 sync_version);

// ---- node information ----

// Adds the node information fields of the grid node with that id to the object the caller's locked
// builder has open: NodeSelection "Single", NodeKey, NodeEndpoint and NodeNetworkMode (when the
// row's mode is valid); with `full` also name, version and live view consumer flag, and for the
// local node its clock, up time, platform, disk space and memory use. False at the first field the
// builder refuses.
bool gridnode_write_info(grid_t& grid, msgbuilder_t& builder, NodeId node, bool full);
// Applies node information received about the node of `key` (an unknown key becomes a new network
// node; the grid's own address is the local node): every field present and different is stored in
// its row, which is then announced; a new endpoint disconnects a network node; a new name or mode of
// the local node changes the shared options, which go out to every node. A clock or up time whose
// difference to this node's clock does not fit is left out. Peer texts reach the catalogue only as
// bound parameters. Returns the node, or none (also beyond GRID_MAX_NETWORK_NODES).
// `sender` is the network node the information came from, or none for this node's own callers: from
// a network node, NodeEndpoint is taken only as "tcp://<key>:<port>", and only from the node itself
// or while no endpoint is known, so another node's word never moves or drops a peer; NodeNetworkMode
// and NodeIsLiveviewConsumer of a node that is connected are taken only from that node itself.
gridnode_t* grid_apply_node_info(grid_t& grid, const string_t& key, const msgdata_t* data,
                                 const gridnode_t* sender = nullptr);

// ---- messages ----

// Every message the grid receives from the node: the node's bookkeeping (pending requests, row
// status and mode, reply timer), the received byte count, then grid_dispatch.
void gridnode_handle_message(gridnode_t& obj, const msg_t* msg);

} // namespace qm
