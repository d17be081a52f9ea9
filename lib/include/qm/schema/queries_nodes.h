#pragma once
// Queries on the table nodes: one row per capture node of the grid, keyed by its address.
// InsertNode and UpdateNode bind the same eighteen parameters from a NodeRecord (?1 address to ?18
// init_ms); created_at is never bound (the schema's default fills it). InsertNode has no conflict
// clause: an address already stored fails with SQLite's constraint error. UpdateNode matches the
// address only and returns no row when no node has it. DeleteNode removes the node row alone.

#include "qm/core/enums.h"
#include "qm/schema/queries_common.h"
#include "qm/schema/records.h"

#include <utility>

namespace qm {

// The node read step: the twenty columns id .. created_at of one row into a NodeRecord.
Result<NodeRecord> read_node(const DbOperation& operation);
// Binds ?1 .. ?18 from the record, in order; false at the first failed bind.
bool bind_node(DbOperation& operation, const NodeRecord& record);

QM_RECORD_QUERY(GetNode, IdKeyOperation<SCHEMATABLE_nodes>, NodeRecord, read_node);
QM_ID_QUERY(FindNodeIdByAddress, TextKeyOperation, SCHEMATABLE_nodes);
QM_TEXT_QUERY(GetNodeAddressById, IdKeyOperation<SCHEMATABLE_nodes>);

QM_QUERY_STATEMENT(UpdateNode);
class UpdateNodeOperation : public DbOperation {
public:
    explicit UpdateNodeOperation(UpdateNodeStatement& statement) : DbOperation(statement) {}
    bool bind(const NodeRecord& record) { return bind_node(*this, record); }
};

QM_QUERY_STATEMENT(InsertNode);
class InsertNodeOperation : public DbOperation {
public:
    explicit InsertNodeOperation(InsertNodeStatement& statement) : DbOperation(statement) {}
    bool bind(const NodeRecord& record) { return bind_node(*this, record); }
};

QM_QUERY_STATEMENT(FindNodeIdsWithAddress);
class FindNodeIdsWithAddressOperation : public DbOperation {
public:
    explicit FindNodeIdsWithAddressOperation(FindNodeIdsWithAddressStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // (node id, address); ok when both columns could be read.
    Result<std::pair<NodeId, String>> read() const;
};

QM_QUERY_STATEMENT(FindNodeIdsWithStatus);
class FindNodeIdsWithStatusOperation : public DbOperation {
public:
    explicit FindNodeIdsWithStatusOperation(FindNodeIdsWithStatusStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // (node id, status from its text); ok when both columns could be read.
    Result<std::pair<NodeId, GridNodeStatus>> read() const;
};

QM_QUERY_STATEMENT(UpdateNodeTransferRate);
class UpdateNodeTransferRateOperation : public DbOperation {
public:
    explicit UpdateNodeTransferRateOperation(UpdateNodeTransferRateStatement& statement)
        : DbOperation(statement) {}
    bool bind(NodeId id, float rate) { return bindInt64(1, id.value) && bindFloat(2, rate); }
};

QM_QUERY_STATEMENT(DeleteNode);
class DeleteNodeOperation : public DbOperation {
public:
    explicit DeleteNodeOperation(DeleteNodeStatement& statement) : DbOperation(statement) {}
    bool bind(NodeId id) { return bindInt64(1, id.value); }
};

// The cameras and photos that name a node stop naming it (node_id NULL): removing a node's row
// leaves no reference to it behind.
QM_QUERY_STATEMENT(ClearCameraNodeId);
QM_QUERY_STATEMENT(ClearPhotoNodeId);
class ClearNodeIdOperation : public DbOperation {
public:
    explicit ClearNodeIdOperation(DbStatement& statement) : DbOperation(statement) {}
    bool bind(NodeId id) { return bindInt64(1, id.value); }
};

} // namespace qm
