// The grid actions on cameras' names and metadata and on the capture nodes: renames, camera group,
// orientation and trigger index, the network mode, removing nodes and cleaning their photos.

#include "qm/grid/gridnodeactions.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/camera.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

namespace qm {

namespace {

// Builds one request with its payload and sends it to every node.
template <typename Payload> void send_to_all(grid_t& grid, u16 id, Payload payload) {
    // The lock covers both building and sending, because the request comes out of the grid's
    // shared builder. The steps are chained with &&, so a failed begin, payload or end sends
    // nothing, and the unlock below is still reached. Callers get no result, so their local
    // changes stand whether or not a message went out.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, id) && payload(grid.builder) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
        gridtask_send_to_all(grid, request);
    msgbuilder_unlock(grid.builder);
}

// Writes one camera_metadata column of every camera in one transaction; a failed write makes the
// commit fail, the other writes are still attempted.
template <typename Bind>
void write_metadata(grid_t& grid, GridStatement index, const std::vector<CameraId>& ids, Bind bind) {
    // The prepared statements used here share one layout: the caller's `bind` fills parameter 1
    // with the new value, and parameter 2 is the camera's row id.
    DbStatement& statement = grid.statements[index];
    if (ids.empty() || !statement.isPrepared()) return;
    const SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    bool ok = true;
    for (const CameraId id : ids) {
        DbOperation operation(statement);
        // `ok` stands last on purpose: placed first, it would short-circuit the writes that follow
        // a failure. With ids 3, 5 and 7 and a failure on 5, camera 7 is still written, `ok` stays
        // false and the commit below is skipped.
        ok = bind(operation) && operation.bindInt64(2, id.value) && operation.execute() && ok;
    }
    if (ok) transaction.commit();
}

// The setters call this last, after the database write and the message. It runs even when the
// write was not committed.
void cameras_updated(grid_t& grid, const std::vector<CameraId>& ids) {
    for (const CameraId id : ids)
        gridtask_camera_updated(grid, id, CAMERAUPDATEFLAG_Metadata, 0, 0, true);
}

const std::string text_of(const string_t& text) {
    std::string out;
    string_to_stdstring(text, out);
    return out;
}

// Whether `path` lies strictly inside `folder` (both absolute, without "." or ".." elements).
bool lies_inside(const std::string& folder, const std::string& path) {
    // Trailing slashes are dropped so that "/a/b/" and "/a/b" behave alike. The loop stops at one
    // character, so a folder of "/" keeps its slash and does not match a path such as "/x/y". An
    // empty folder would match nearly all absolute paths, which is why gridtask_clean_nodes tests
    // for it before purging.
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // With the folder "/a/b", the path "/a/b/c.jpg" passes: it is longer than 5 characters, shares
    // the prefix and has a slash at index 4. "/a/bc/d" fails on that slash, and "/a/b" and "/a/b/"
    // fail on length, so the folder is not inside itself.
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
        return false;
    // A path such as "/a/b/../c" passes the prefix test but leads out of "/a/b", so dotted
    // elements in the middle are refused.
    return path.find("/../") == std::string::npos && path.find("/./") == std::string::npos;
}

// Removes the photo files of this node's saved photos that lie inside the download folder, then the
// folders between them and the download folder that were left empty; other files stay.
bool purge_photo_files(grid_t& grid, const std::string& folder) {
    const SchemaContext schema;
    bool ok = true;
    std::set<std::string> parents;
    const NodeId local = grid_local_node_id(grid);
    for (const auto& [id, location] : schema.findPhotoIdsWithLocationByNodeId(local)) {
        (void)location;
        const PhotoRecord photo = schema.getPhoto(id);
        if (!photo.is_saved || string_is_empty(photo.filename)) continue;
        const std::string path = text_of(photo.filename);
        // A file that is already gone is not a failure: it is skipped, and its folder is not put
        // forward for removal on its account.
        if (!lies_inside(folder, path) || !filesys_exists(photo.filename)) continue;
        if (!filesys_delete(photo.filename)) {
            // One file that cannot be deleted turns the result to false, but the remaining photos
            // are still handled.
            ok = false;
            continue;
        }
        // The set keeps each folder once and sorts a parent before its sub-folders ("/d/x" before
        // "/d/x/y"), which is what makes the reverse walk below go deepest first.
        parents.insert(path.substr(0, path.find_last_of('/')));
    }
    // Deepest folders first: a folder emptied by its sub-folder's removal goes too.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        std::string dir = *it;
        // rmdir refuses a folder that is not empty, and that ends the climb. For the download
        // folder "/a/b" and the parent "/a/b/s", "/a/b/s" is removed, then `dir` becomes "/a/b",
        // which is not strictly inside, so the download folder itself stays.
        while (lies_inside(folder, dir) && ::rmdir(dir.c_str()) == 0)
            dir = dir.substr(0, dir.find_last_of('/'));
    }
    return ok;
}

void disconnect_if_connected(gridnode_t& node) {
    // Either sign is enough: an attached socket, or a stored status other than Disconnected. When
    // the row has already been deleted, as it can be for a node freed late, the socket alone
    // decides.
    const NodeRecord row = SchemaContext().getNode(node.nodeId);
    if (msgsocket_is_attached(node.socket) || (row.id.isValid() && row.status != GRIDNODESTATUS_Disconnected))
        gridnode_disconnect(node);
}

bool folder_exists(const std::string& path) {
    // stat follows symbolic links, so a link to a directory counts as a folder.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes a network node out of the grid: out of the map and the list at once; disconnected (its
// pending requests answered) and freed now or, when its own message is being dispatched, once that
// dispatch has returned, so that the message's answer still reaches it.
void drop_node(grid_t& grid, gridnode_t* node) {
    QM_ASSERT_AS(node != grid.local_node, "node != obj.local_node");
    QM_ASSERT_AS(node != grid.relay_node, "node != obj.relay_node");
    QM_ASSERT_AS(node != grid.backup_node, "node != obj.backup_node");
    // The test repeats the assertions so that the local, relay and backup nodes are left in place
    // even where a failed assertion does not stop the program.
    if (node == grid.local_node || node == grid.relay_node || node == grid.backup_node) return;
    // This has to be worked out before the handler pointers are cleared below, since afterwards
    // nothing would show that a message of this node is being dispatched.
    const bool dispatching =
        grid.handler_requestnode == node || grid.handler_replynode == node || grid.handler_eventnode == node;
    if (!dispatching) disconnect_if_connected(*node);
    // The handler pointers must not outlive the node's place in the grid, or later code could
    // reach a node that has been freed.
    if (grid.handler_requestnode == node) grid.handler_requestnode = nullptr;
    if (grid.handler_replynode == node) grid.handler_replynode = nullptr;
    if (grid.handler_eventnode == node) grid.handler_eventnode = nullptr;
    const auto found = grid.nodes_by_address.find(node->address);
    // The entry goes only if it still points to this node; another node may have been entered
    // under the same address since.
    if (found != grid.nodes_by_address.end() && found->second == node) grid.nodes_by_address.erase(found);
    for (auto it = grid.nodes.begin(); it != grid.nodes.end(); ++it) {
        if (*it == node) {
            grid.nodes.erase(it);
            break;
        }
    }
    // Ownership passes to `removed_nodes` here, and grid_free_removed_nodes disconnects and frees
    // the node later. In the other case it is freed on the spot, so the caller must not use the
    // pointer after this call.
    if (dispatching)
        grid.removed_nodes.push_back(node);
    else
        memory_free(node);
}

} // namespace

// ---- cameras ----

void gridtask_rename_camera(grid_t& grid, CameraId camera, const string_t& name) {
    QM_ASSERT_AS(camera.isValid(), "cameraId.isValid()");
    if (!camera.isValid()) return;
    const SchemaContext schema;
    // The local write finds the camera by its row id, while the message names it by this key.
    const String key = schema.getCameraKeyById(camera);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "renaming camera \"%s\" to: %s", loggable(key).c_str(),
               loggable(name).c_str());
    const std::vector<CameraId> ids{camera};
    write_metadata(grid, GRIDSQL_CameraName, ids, [&](DbOperation& op) { return op.bindString(1, name); });
    static const string_t single = QM_STATIC_STRING("Single");
    send_to_all(grid, CAMMSG_RenameCamera, [&](msgbuilder_t& b) {
        return msgbuilder_add_str(b, CAMFIELD_CameraSelection, single) &&
               msgbuilder_add_str(b, CAMFIELD_CameraKey, key) &&
               msgbuilder_add_str(b, CAMFIELD_CameraName, name);
    });
    gridtask_camera_updated(grid, camera, CAMERAUPDATEFLAG_Metadata, 0, 0, true);
}

// Invalid ids are dropped quietly here, so the assertion in the task is not reached from this
// entry point.
void grid_rename_camera(grid_t& grid, CameraId camera, const string_t& name) {
    if (!camera.isValid()) return;
    gridtask_rename_camera(grid, camera, name);
}

void gridtask_set_camera_group(grid_t& grid, const CameraSelection& selection, const string_t& group) {
    std::vector<CameraId> ids;
    // The selection is resolved once, before the write, so the same cameras are written and then
    // announced as updated. The message carries the selection itself, not these ids.
    grid_camera_ids(grid, selection, ids);
    write_metadata(grid, GRIDSQL_CameraGroup, ids, [&](DbOperation& op) { return op.bindString(1, group); });
    send_to_all(grid, CAMMSG_SetCameraGroup, [&](msgbuilder_t& b) {
        return grid_write_camera_selection(grid, b, selection) &&
               msgbuilder_add_str(b, CAMFIELD_CameraGroup, group);
    });
    cameras_updated(grid, ids);
}

void gridtask_set_camera_orientation(grid_t& grid, const CameraSelection& selection,
                                     Orientation orientation) {
    std::vector<CameraId> ids;
    grid_camera_ids(grid, selection, ids);
    // The same text goes into the database column and into the message, so both sides depend on
    // the names Orientation_to_string gives.
    const string_t& name = Orientation_to_string(orientation);
    write_metadata(grid, GRIDSQL_CameraOrientation, ids,
                   [&](DbOperation& op) { return op.bindString(1, name); });
    send_to_all(grid, CAMMSG_SetCameraOrientation, [&](msgbuilder_t& b) {
        return grid_write_camera_selection(grid, b, selection) &&
               msgbuilder_add_str(b, CAMFIELD_CameraOrientation, name);
    });
    cameras_updated(grid, ids);
}

void gridtask_set_camera_trigger_index(grid_t& grid, const CameraSelection& selection, s32 index) {
    std::vector<CameraId> ids;
    grid_camera_ids(grid, selection, ids);
    write_metadata(grid, GRIDSQL_CameraTriggerIndex, ids,
                   [&](DbOperation& op) { return op.bindInt(1, index); });
    send_to_all(grid, CAMMSG_SetCameraTriggerIndex, [&](msgbuilder_t& b) {
        return grid_write_camera_selection(grid, b, selection) &&
               msgbuilder_add_s32(b, CAMFIELD_CameraTriggerIndex, index);
    });
    cameras_updated(grid, ids);
}

void grid_set_camera_group(grid_t& grid, const CameraSelection& selection, const string_t& group) {
    if (!selection.isValid()) return;
    // The copy keeps the selection steady for the whole task, even if the updates it sets off
    // alter the caller's object. `group` is still passed by reference.
    const CameraSelection copy = selection;
    gridtask_set_camera_group(grid, copy, group);
}

void grid_set_camera_orientation(grid_t& grid, const CameraSelection& selection, Orientation orientation) {
    if (!selection.isValid()) return;
    const CameraSelection copy = selection;
    gridtask_set_camera_orientation(grid, copy, orientation);
}

void grid_set_camera_trigger_index(grid_t& grid, const CameraSelection& selection, s32 index) {
    if (!selection.isValid()) return;
    const CameraSelection copy = selection;
    gridtask_set_camera_trigger_index(grid, copy, index);
}

// ---- nodes ----

void gridtask_rename_node(grid_t& grid, NodeId node, const string_t& name) {
    QM_ASSERT_AS(node.isValid(), "nodeId.isValid()");
    if (!node.isValid()) return;
    const SchemaContext schema;
    NodeRecord row = schema.getNode(node);
    // A node without a row skips only the database write; the message and the update below still
    // go out.
    if (row.id.isValid()) {
        row.name = String(name);
        DbTransaction transaction = schema.beginTransaction();
        schema.updateNode(transaction, row);
        transaction.commit();
    }
    if (grid_is_local_node_id(grid, node)) {
        // The local node's name is held twice, in its row and in the options, so both are changed,
        // and the options are sent only after the new name is in them.
        string_copy(grid.options.application_name, name);
        gridtask_send_options(grid, true);
    }
    const String address = grid_node_address_by_id(grid, node);
    static const string_t single = QM_STATIC_STRING("Single");
    send_to_all(grid, CAMMSG_RenameNode, [&](msgbuilder_t& b) {
        return msgbuilder_add_str(b, GRIDFIELD_NodeSelection, single) &&
               msgbuilder_add_str(b, GRIDFIELD_NodeKey, address) &&
               msgbuilder_add_str(b, GRIDFIELD_NodeName, name);
    });
    gridtask_node_updated(grid, node, true);
}

void grid_rename_node(grid_t& grid, NodeId node, const string_t& name) {
    if (!node.isValid()) return;
    gridtask_rename_node(grid, node, name);
}

void gridtask_set_network_mode(grid_t& grid, const NodeSelection& selection, GridNetworkMode mode) {
    std::vector<NodeId> ids;
    grid_node_ids(grid, selection, ids);
    const SchemaContext schema;
    for (const NodeId id : ids) {
        // Nodes without a live object or without a row are passed over, but the message further
        // down still carries the whole selection.
        gridnode_t* node = grid_node_by_id(grid, id);
        if (!node) continue;
        NodeRecord row = schema.getNode(id);
        if (!row.id.isValid()) continue;
        row.network_mode = mode;
        if (node == grid.local_node) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID network mode set to: %s",
                       string_cstr(GridNetworkMode_to_string(mode)));
            // The option is set before gridtask_send_options runs below, so the options that go
            // out already hold the new mode.
            grid.options.network_mode = mode;
        }
        {
            // The inner block ends the transaction before the options are sent, so that step does
            // not run inside it.
            DbTransaction transaction = schema.beginTransaction();
            schema.updateNode(transaction, row);
            transaction.commit();
        }
        if (node == grid.local_node) gridtask_send_options(grid, true);
    }
    send_to_all(grid, CAMMSG_SetNetworkMode, [&](msgbuilder_t& b) {
        return grid_write_node_selection(grid, b, selection) &&
               msgbuilder_add_str(b, GRIDFIELD_NodeNetworkMode, GridNetworkMode_to_string(mode));
    });
    for (const NodeId id : ids) {
        // Each node is looked up again by id instead of keeping pointers from the first loop, so
        // one that has left the grid in the meantime is skipped.
        if (grid_node_by_id(grid, id)) gridtask_node_updated(grid, id, true);
    }
}

void grid_set_network_mode(grid_t& grid, const NodeSelection& selection, GridNetworkMode mode) {
    // The mode is checked only here; gridtask_set_network_mode itself relies on its caller for a
    // valid one.
    if (!selection.isValid() || !GridNetworkMode_is_valid(mode)) return;
    const NodeSelection copy = selection;
    gridtask_set_network_mode(grid, copy, mode);
}

void gridtask_remove_nodes(grid_t& grid, const NodeSelection& selection, bool send) {
    std::vector<NodeId> ids;
    grid_node_ids(grid, selection, ids);
    // The request goes out before nodes are dropped, while the ones being removed are still in the
    // grid to receive it.
    if (send) {
        send_to_all(grid, CAMMSG_RemoveNode,
                    [&](msgbuilder_t& b) { return grid_write_node_selection(grid, b, selection); });
    }
    // This node's own row stays: it is this computer.
    const NodeId local = grid_local_node_id(grid);
    std::vector<NodeId> rows;
    for (const NodeId id : ids) {
        if (!id.isValid() || id == local) continue;
        // The id is noted before the live object is looked up, so a node known only from the
        // database loses its row too.
        rows.push_back(id);
        gridnode_t* node = grid_node_by_id(grid, id);
        if (node && node->is_network) drop_node(grid, node);
    }
    // Rows are deleted after drop_node has run, because its disconnect check reads the node's
    // stored status. References are cleared before each row goes, and a single commit covers all
    // the nodes.
    if (!rows.empty()) {
        const SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        for (const NodeId id : rows) {
            schema.clearNodeReferences(transaction, id);
            schema.deleteNode(transaction, id);
        }
        transaction.commit();
    }
    grid.node_stats_dirty = true;
}

void grid_remove_nodes(grid_t& grid, const NodeSelection& selection) {
    if (!selection.isValid()) return;
    const NodeSelection copy = selection;
    gridtask_remove_nodes(grid, copy, true);
}

void grid_free_removed_nodes(grid_t& grid) {
    // A node removed during the dispatch of its own message: what it still waits for is answered
    // now, then it goes.
    std::vector<gridnode_t*> removed;
    // Swapping leaves the grid with an empty list, so a node added to it while others are being
    // disconnected cannot upset this loop; it waits for the next call. Call this only once the
    // dispatch that used these nodes has returned.
    removed.swap(grid.removed_nodes);
    for (gridnode_t* node : removed) {
        disconnect_if_connected(*node);
        memory_free(node);
    }
}

void gridtask_clean_nodes(grid_t& grid, const NodeSelection& selection) {
    grid.free_space_dirty = true;
    std::vector<NodeId> ids;
    grid_node_ids(grid, selection, ids);
    // This does not go through send_to_all, because the request is routed by selection and a
    // failed build needs the fallback below.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_CleanNode) &&
        grid_write_node_selection(grid, grid.builder, selection) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request)) {
        gridtask_send_by_node(grid, selection, request);
    } else if (grid.local_node && std::find(ids.begin(), ids.end(), grid_local_node_id(grid)) != ids.end()) {
        // This computer has no network address to name itself by, so the selection cannot be written;
        // its camera thread reads none and still forgets the cleaned photos.
        msgbuilder_unlock(grid.builder);
        // The failed attempt may have left a partly written message, so the second one is begun
        // anew under its own lock. The unlock after the branches pairs with this lock.
        msgbuilder_lock(grid.builder);
        if (grid_msg_begin(grid, grid.builder, CAMMSG_CleanNode) &&
            grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
            gridtask_send_request(grid, grid.local_node, request);
    }
    msgbuilder_unlock(grid.builder);

    // The files must be purged before the photo rows are deleted further down, since
    // purge_photo_files finds them through those rows.
    const std::string folder = text_of(grid.options.download_path);
    for (const NodeId id : ids) {
        if (!grid_is_local_node_id(grid, id)) continue;
        if (!folder.empty() && folder_exists(folder)) {
            if (purge_photo_files(grid, folder))
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "all files purged from download folder: %s",
                           folder.c_str());
            else
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                           "failed to purge files from download folder: %s", folder.c_str());
        } else {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder is clean: %s", folder.c_str());
        }
        // There is one local node, so the purge has run and the remaining ids need no look.
        break;
    }
    DbStatement& statement = grid.statements[GRIDSQL_DeleteAllPhotos];
    if (!statement.isPrepared()) return;
    const SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    // Foreign keys are off: the barcodes that named a photo are unlinked by hand.
    static const string_t unlinkSql =
        QM_STATIC_STRING("UPDATE barcodes SET photo_id = NULL WHERE photo_id IS NOT NULL");
    DbStatement unlink(schema.connection(), unlinkSql);
    // Unlinking and deleting share one transaction and one `ok`: if the first fails, the second is
    // not tried and nothing is committed, so barcodes do not lose their photos while the photo
    // rows remain.
    bool ok = unlink.isPrepared();
    if (ok) {
        DbOperation operation(unlink);
        ok = transaction.execute(operation);
    }
    if (ok) {
        DbOperation operation(statement);
        ok = transaction.execute(operation);
    }
    // No photo row is left for a name or a file deletion waiting for its download.
    if (ok && transaction.commit()) {
        // The waiting entries are cleared only after the commit succeeds; if it fails, the photo
        // rows they refer to are still there and still need them.
        grid.names_to_apply.clear();
        grid.files_to_delete.clear();
    }
}

void grid_clean_node(grid_t& grid, const NodeSelection& selection) {
    if (!selection.isValid()) return;
    const NodeSelection copy = selection;
    gridtask_clean_nodes(grid, copy);
}

} // namespace qm
