// Queries on nodes: the node column list and the statements' SQL texts.

#include "qm/schema/queries_nodes.h"

namespace qm {

namespace {

using NodeRow = NodeRecord;

// Every column of nodes in table order; entries 1 .. 18 are bound as ?1 .. ?18.
const ColumnSpec<NodeRow> k_nodeColumns[] = {
    QM_COLUMN_ID(NodeRow, id),
    QM_COLUMN_TEXT(NodeRow, address),
    QM_COLUMN_TEXT(NodeRow, endpoint),
    QM_COLUMN_TEXT(NodeRow, name),
    QM_COLUMN_ENUM(NodeRow, status, GridNodeStatus),
    QM_COLUMN_ENUM(NodeRow, network_mode, GridNetworkMode),
    QM_COLUMN_BOOL(NodeRow, is_manual),
    QM_COLUMN_BOOL(NodeRow, is_network),
    QM_COLUMN_BOOL(NodeRow, is_liveview_consumer),
    QM_COLUMN_FLOAT(NodeRow, transfer_rate),
    QM_COLUMN_FLOAT(NodeRow, mps_in),
    QM_COLUMN_FLOAT(NodeRow, mps_out),
    QM_COLUMN_INT(NodeRow, ping),
    QM_COLUMN_U64(NodeRow, disk_space),
    QM_COLUMN_U64(NodeRow, mem_usage),
    QM_COLUMN_TEXT(NodeRow, version),
    QM_COLUMN_TEXT(NodeRow, platform),
    QM_COLUMN_INT64(NodeRow, offset_from_localtime_ms),
    QM_COLUMN_INT64(NodeRow, init_ms),
    QM_COLUMN_TEXT(NodeRow, created_at),
};
// Index one past the last bound entry of k_nodeColumns: init_ms is entry 18 and created_at entry
// 19. A new written column goes before created_at and raises this number by one; otherwise the
// insert, the update and bind_node all leave out the last written column.
constexpr size_t k_boundEnd = 19; // created_at is filled by the schema's default

const std::vector<std::string>& node_columns() {
    static const std::vector<std::string> names = column_names(k_nodeColumns);
    return names;
}

// The row is matched by address, which is entry 1 and so ?1, and the SET list starts at entry 2.
// The text runs "endpoint = ?2, name = ?3" up to "init_ms = ?18", so the parameter numbers equal
// the column indexes and one binding serves both insert and update.
const std::string& node_update_sql() {
    static const std::string text = [] {
        const std::vector<std::string>& names = node_columns();
        std::string sql = "UPDATE nodes SET ";
        for (size_t k = 2; k < k_boundEnd; ++k) {
            if (k > 2) sql += ", ";
            sql += names[k] + " = ?" + std::to_string(k);
        }
        return sql + " WHERE address = ?1 RETURNING id";
    }();
    return text;
}

const std::string& insert_sql() {
    static const std::string text = "INSERT INTO nodes (" + sql_join_columns(node_columns(), 1, k_boundEnd) +
                                    ") VALUES (" + sql_parameters(1, int(k_boundEnd) - 1) + ") RETURNING id";
    return text;
}

// Entry 0 is included here, unlike in the insert, because read_node takes result column k for
// entry k and needs the id first.
const std::string& node_select_sql() {
    static const std::string text =
        "SELECT " + sql_join_columns(node_columns(), 0, node_columns().size()) + " FROM nodes WHERE id = ?1";
    return text;
}

} // namespace

Result<NodeRecord> read_node(const DbOperation& operation) {
    return read_columns(operation, k_nodeColumns);
}

bool bind_node(DbOperation& operation, const NodeRecord& record) {
    // Starts at 1 because the id is not written by either statement. The first column that fails
    // to bind ends the loop, leaving the later parameters unset, so a false result means the
    // operation must not be run.
    for (size_t k = 1; k < k_boundEnd; ++k)
        if (!k_nodeColumns[k].bind(operation, int(k), record)) return false;
    return true;
}

Result<std::pair<NodeId, String>> FindNodeIdsWithAddressOperation::read() const {
    const Result<NodeId> id = db_read_id<SCHEMATABLE_nodes>(*this, 0);
    // Not const, so that the text can be moved into the pair below rather than copied.
    Result<String> address = getString(1);
    // Half a pair is no use to a caller, so one unreadable column fails the whole row, and
    // read_all then skips it.
    if (!id.ok || !address.ok) return Result<std::pair<NodeId, String>>::failed();
    return Result<std::pair<NodeId, String>>(std::make_pair(id.value, std::move(address.value)));
}

Result<std::pair<NodeId, GridNodeStatus>> FindNodeIdsWithStatusOperation::read() const {
    const Result<NodeId> id = db_read_id<SCHEMATABLE_nodes>(*this, 0);
    const Result<String> status = getString(1);
    if (!id.ok || !status.ok) return Result<std::pair<NodeId, GridNodeStatus>>::failed();
    return Result<std::pair<NodeId, GridNodeStatus>>(
        std::make_pair(id.value, GridNodeStatus_from_string(status.value)));
}

// The c_str() pointers stay valid because each built text is a function-local static.
// UpdateNodeTransferRate takes the id as ?1 and the rate as ?2; the delete and the two clearing
// statements return no row.
QM_QUERY_SQL(GetNode, node_select_sql().c_str())
QM_QUERY_SQL(FindNodeIdByAddress, "SELECT id FROM nodes WHERE address = ?1")
QM_QUERY_SQL(GetNodeAddressById, "SELECT address FROM nodes WHERE id = ?1")
QM_QUERY_SQL(UpdateNode, node_update_sql().c_str())
QM_QUERY_SQL(InsertNode, insert_sql().c_str())
QM_QUERY_SQL(FindNodeIdsWithAddress, "SELECT id, address FROM nodes")
QM_QUERY_SQL(FindNodeIdsWithStatus, "SELECT id, status FROM nodes")
QM_QUERY_SQL(UpdateNodeTransferRate, "UPDATE nodes SET transfer_rate = ?2 WHERE id = ?1 RETURNING id")
QM_QUERY_SQL(DeleteNode, "DELETE FROM nodes WHERE id = ?1")
QM_QUERY_SQL(ClearCameraNodeId, "UPDATE cameras SET node_id = NULL WHERE node_id = ?1")
QM_QUERY_SQL(ClearPhotoNodeId, "UPDATE photos SET node_id = NULL WHERE node_id = ?1")

} // namespace qm
