// The remote log: the operator asks selected nodes for their current log file; each answers with
// its last 8 MiB at most, which the operator's node stores in its data folder under a name made of
// the application id, the node's address and its name (all made safe as one file name). Only a reply
// to this node's own request reaches the store (the node's bookkeeping drops any other), and only
// one that names the node that sent it and holds at most 8 MiB is stored.

#include "grid_handlers_node.h"

#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/path.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qm {

namespace {

constexpr u64 k_max_log_bytes = 8388608;

// The last min(size, 8 MiB) bytes of the file; empty when it is empty or cannot be read.
void read_log_tail(const string_t& path, buffer_t& out) {
    buffer_clear(out);
    const int fd = ::open(string_cstr(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        const u64 size = u64(info.st_size);
        const u64 count = std::min(size, k_max_log_bytes);
        u8* bytes = nullptr;
        if (buffer_lock(out, count, &bytes)) {
            u64 done = 0;
            while (done < count) {
                const ssize_t n = ::pread(fd, bytes + done, count - done, off_t(size - count + done));
                if (n <= 0) break;
                done += u64(n);
            }
            buffer_unlock(out, done == count ? count : 0);
        }
    }
    ::close(fd);
}

// "<app id>_log_<address>_<name>.txt" with every blank and ":" made "_", and anything that could
// leave the data folder ("/", "\", control characters, "..", a leading ".") made "_" as well.
void log_file_name(string_t& name, const string_t& address, const string_t& node_name) {
    string_format(name, "%s_log_%s_%s.txt", string_cstr(context_app_id()), string_cstr(address),
                  string_cstr(node_name));
    string_map_chars(name, [](u32 c) -> u32 { return c == ' ' || c == ':' ? u32('_') : c; });
    filename_sanitize(name);
    if (string_length(name) > 0 && string_cstr(name)[0] == '.') {
        char* text = nullptr;
        if (string_lock(name, string_length(name), &text)) {
            text[0] = '_';
            string_unlock(name, string_length(name));
        }
    }
}

} // namespace

void gridtask_transfer_log(grid_t& grid, const NodeSelection& selection) {
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_TransferLog) &&
        grid_write_node_selection(grid, grid.builder, selection) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
        gridtask_send_by_node(grid, selection, request);
    msgbuilder_unlock(grid.builder);
}

void grid_transfer_log(grid_t& grid, const NodeSelection& selection) {
    if (!selection.isValid()) return;
    const NodeSelection copy = selection;
    gridtask_transfer_log(grid, copy);
}

void grid_handle_transfer_log(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    NodeSelection selection;
    if (!msg_data(request) || !grid_read_node_selection(grid, msg_data(request), selection)) {
        grid_task_release(grid, task, false);
        return;
    }
    if (!task_decr(task, false)) return;
    std::vector<NodeId> ids;
    grid_node_ids(grid, selection, ids);
    const NodeId local = grid_local_node_id(grid);
    if (!local.isValid() || std::find(ids.begin(), ids.end(), local) == ids.end()) {
        grid_send_header_reply(grid, request, true);
        return;
    }
    log_flush();
    buffer_t bytes{};
    buffer_init(bytes);
    read_log_tail(context_log_path(), bytes);
    bool sent = false;
    if (buffer_not_empty(bytes)) {
        static const string_t single = QM_STATIC_STRING("Single");
        msgbuilder_lock(grid.builder);
        msg_t* reply = nullptr;
        sent = grid_msg_begin(grid, grid.builder, CAMMSG_TransferLog) &&
               msgbuilder_add_str(grid.builder, GRIDFIELD_NodeSelection, single) &&
               msgbuilder_add_str(grid.builder, GRIDFIELD_NodeKey, grid.local_address) &&
               msgbuilder_add_raw(grid.builder, GRIDFIELD_TransferData, bytes) &&
               grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply) && grid_send_ack(grid, request, reply);
        msgbuilder_unlock(grid.builder);
    }
    buffer_term(bytes);
    if (!sent) grid_send_nack(grid, request, nullptr);
}

void grid_handle_transfer_log_reply(grid_t& grid, gridnode_t& node, const msg_t* reply) {
    const msgdata_t* data = msg_data(reply);
    NodeSelection selection;
    if (!data || msg_is_nack(reply) || !grid_read_node_selection(grid, data, selection) ||
        selection.mode != NODESELECTION_Single)
        return;
    buffer_t bytes{};
    if (!msgdata_find_raw_ref(data, nullptr, GRIDFIELD_TransferData, bytes)) return;
    // A node sends its own log, and never more of it than a node sends: the file is named after the
    // node that replied.
    if (selection.nodeId != node.nodeId) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "remote node log from %s names another node",
                   string_cstr(gridnode_address(node)));
        return;
    }
    if (buffer_num_bytes(bytes) > k_max_log_bytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "remote node log from %s is too large: %llu bytes",
                   string_cstr(gridnode_address(node)), (unsigned long long)buffer_num_bytes(bytes));
        return;
    }
    const NodeRecord row = SchemaContext().getNode(node.nodeId);
    String name;
    log_file_name(name, row.address, row.name);
    folder_t folder{};
    folder_init(folder);
    folder_set(folder, context_folder());
    filepath_t path{};
    filepath_init(path);
    if (filepath_join_outside_name(path, folder, name)) {
        if (file_save_buffer(path.path, bytes, FILEFLAG_SafeSave))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "remote node log transferred to: %s",
                       loggable(path.path).c_str());
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to save remote node log file: %s",
                       loggable(path.path).c_str());
    }
    filepath_term(path);
    folder_term(folder);
}

} // namespace qm
