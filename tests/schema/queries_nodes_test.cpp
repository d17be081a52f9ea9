// Node queries through the schema context: the full record, the address key and its conflicts,
// the transfer rate, deletion, the list finders and rows written by another program.

#include "qm/schema/queries_nodes.h"
#include "schema/queries_fixture.h"

namespace qm::test {
namespace {

using NodeQueriesTest = QueriesTest;

// Fills the fields that expect_same_node compares and leaves id and created_at alone, because the
// database supplies those two. Texts and numbers differ from one another, so two columns swapped
// between the insert and the read show up as a mismatch.
NodeRecord full_node(const char* address) {
    NodeRecord node;
    node.address = address;
    node.endpoint = "tcp://10.0.0.7:5555";
    node.name = "Rig left";
    node.status = GRIDNODESTATUS_Busy;
    node.network_mode = GRIDNETWORKMODE_Slave;
    node.is_manual = true;
    node.is_network = false;
    node.is_liveview_consumer = true;
    // These three floats are exact in binary, so they survive a trip through a REAL column and can
    // be compared with plain equality.
    node.transfer_rate = 1234.5f;
    node.mps_in = 6.25f;
    node.mps_out = 7.75f;
    node.ping = 42;
    // Both sizes exceed 4294967295, the largest unsigned 32-bit value, so a bind or a read that
    // narrows them fails the comparison.
    node.disk_space = 5000000000001ULL;
    node.mem_usage = 3000000000002ULL;
    node.version = "6.1.2";
    node.platform = "linux-x64";
    // The negative sign catches an unsigned read, and the odd last millisecond catches rounding to
    // whole seconds. init_ms below needs more than 32 bits as well.
    node.offset_from_localtime_ms = -3600001;
    node.init_ms = 9876543210LL;
    return node;
}

// Compares without stopping, so one run reports each field that differs. The id and created_at are
// left out; tests that care about them check them separately.
void expect_same_node(const NodeRecord& a, const NodeRecord& b) {
    QM_EXPECT_TEXT(a, b, address);
    QM_EXPECT_TEXT(a, b, endpoint);
    QM_EXPECT_TEXT(a, b, name);
    QM_EXPECT_FIELD(a, b, status);
    QM_EXPECT_FIELD(a, b, network_mode);
    QM_EXPECT_FIELD(a, b, is_manual);
    QM_EXPECT_FIELD(a, b, is_network);
    QM_EXPECT_FIELD(a, b, is_liveview_consumer);
    QM_EXPECT_FIELD(a, b, transfer_rate);
    QM_EXPECT_FIELD(a, b, mps_in);
    QM_EXPECT_FIELD(a, b, mps_out);
    QM_EXPECT_FIELD(a, b, ping);
    QM_EXPECT_FIELD(a, b, disk_space);
    QM_EXPECT_FIELD(a, b, mem_usage);
    QM_EXPECT_TEXT(a, b, version);
    QM_EXPECT_TEXT(a, b, platform);
    QM_EXPECT_FIELD(a, b, offset_from_localtime_ms);
    QM_EXPECT_FIELD(a, b, init_ms);
}

// Inserts in a transaction of its own and commits before returning, so the row is already stored
// when a test starts its own transaction or reads with raw SQL. A failed insert comes back as an
// invalid id. The check on commit is EXPECT rather than ASSERT because ASSERT cannot be used in a
// function that returns a value.
NodeId insert_node(const NodeRecord& node) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const NodeId id = schema.insertNode(transaction, node);
    EXPECT_TRUE(transaction.commit());
    return id;
}

TEST_F(NodeQueriesTest, FullRecordRoundTripsExactly) {
    const NodeRecord node = full_node("10.0.0.7");
    const NodeId id = insert_node(node);
    ASSERT_TRUE(id.isValid());

    SchemaContext schema;
    const NodeRecord back = schema.getNode(id);
    EXPECT_EQ(back.id, id);
    expect_same_node(back, node);
    EXPECT_FALSE(text(back.created_at).empty()) << "created_at comes from the schema's default";
    EXPECT_EQ(schema.findNodeIdByAddress(String("10.0.0.7")), id);
    EXPECT_EQ(text(schema.getNodeAddressById(id)), "10.0.0.7");
}

// Covers the failure rule of a transaction: the first writer that fails ends it, later writers
// return an empty id without storing anything, and commit reports false.
TEST_F(NodeQueriesTest, SecondInsertOfAnAddressFailsTheTransactionAndLaterWritersDoNotRun) {
    const NodeId first = insert_node(full_node("10.0.0.8"));
    ASSERT_TRUE(first.isValid());

    SchemaContext schema;
    NodeRecord again = full_node("10.0.0.8");
    again.name = "replacement";
    {
        // The inner scope destroys the failed transaction before the checks below read the table.
        DbTransaction transaction = schema.beginTransaction();
        EXPECT_EQ(schema.insertNode(transaction, again), NodeId());
        EXPECT_FALSE(transaction.isActive());
        EXPECT_EQ(schema.insertNode(transaction, full_node("10.0.0.9")), NodeId()) << "ran after a failure";
        EXPECT_FALSE(transaction.commit());
    }
    // The first node was committed in a separate transaction, so the failure leaves it with its
    // old name rather than "replacement".
    EXPECT_EQ(text(schema.getNode(first).name), "Rig left");
    EXPECT_EQ(schema.findNodeIdByAddress(String("10.0.0.9")), NodeId());
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM nodes"), 1);
}

TEST_F(NodeQueriesTest, UpdateMatchesTheAddressOnly) {
    const NodeId id = insert_node(full_node("10.0.0.10"));
    // Taken before the update, so that the check at the end can tell a kept creation time from a
    // rewritten one.
    const std::string createdAt =
        sqlText("SELECT created_at FROM nodes WHERE id = " + std::to_string(id.value));

    SchemaContext schema;
    NodeRecord changed = full_node("10.0.0.10");
    changed.name = "Rig right";
    changed.status = GRIDNODESTATUS_Ready;
    changed.ping = 7;
    DbTransaction transaction = schema.beginTransaction();
    // The record carries no id, so the row can be found by its address alone. The call returns the
    // id of the row it matched.
    EXPECT_EQ(schema.updateNode(transaction, changed), id);
    EXPECT_EQ(schema.updateNode(transaction, full_node("10.0.0.99")), NodeId()) << "no node has that address";
    EXPECT_TRUE(transaction.isActive()) << "an update that matches nothing is not a failure";
    ASSERT_TRUE(transaction.commit());

    const NodeRecord back = schema.getNode(id);
    expect_same_node(back, changed);
    EXPECT_EQ(text(back.created_at), createdAt);
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM nodes"), 1);
}

TEST_F(NodeQueriesTest, TransferRateChangesThatColumnAlone) {
    const NodeRecord node = full_node("10.0.0.11");
    const NodeId id = insert_node(node);
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    EXPECT_EQ(schema.updateNodeTransferRate(transaction, id, 99.5f), id);
    // The table holds one node, so id + 100 matches no row. The miss gives an empty id and does
    // not prevent the commit.
    EXPECT_EQ(schema.updateNodeTransferRate(transaction, NodeId(id.value + 100), 1.0f), NodeId());
    ASSERT_TRUE(transaction.commit());

    // The expected record is the inserted one with a single field replaced, so a change to any
    // other compared column fails the test.
    NodeRecord expected = node;
    expected.transfer_rate = 99.5f;
    expect_same_node(schema.getNode(id), expected);
}

TEST_F(NodeQueriesTest, DeleteRemovesTheNodeRowAloneAndIgnoresUnknownIds) {
    const NodeId id = insert_node(full_node("10.0.0.12"));
    // The catalogue starts without reference data, so the new camera model gets id 1, which the
    // camera row then names. The camera and the photo both point at the node about to be deleted.
    sqlExec("INSERT INTO camera_models (make, model) VALUES ('Canon.Inc', 'Canon EOS R5');"
            "INSERT INTO cameras (camera_model_id, uuid, serial_number, node_id) VALUES (1, 'k', '1', " +
            std::to_string(id.value) + ");INSERT INTO photos (uuid, node_id) VALUES ('p', " +
            std::to_string(id.value) + ");");

    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    // An id without a row and the invalid id 0 are both ignored. The transaction has to remain
    // active, or the real deletion that follows would not run.
    schema.deleteNode(transaction, NodeId(id.value + 50));
    schema.deleteNode(transaction, NodeId(0));
    EXPECT_TRUE(transaction.isActive());
    schema.deleteNode(transaction, id);
    ASSERT_TRUE(transaction.commit());

    EXPECT_EQ(schema.getNode(id).id, NodeId());
    EXPECT_EQ(sqlInt("SELECT node_id FROM cameras"), id.value) << "cameras keep the node id they named";
    EXPECT_EQ(sqlInt("SELECT node_id FROM photos"), id.value) << "photos keep the node id they named";
}

// Guards the shortcut for invalid keys by counting the statements SQLite holds on this connection.
// The counts are compared with a starting value, so statements prepared earlier do not matter.
TEST_F(NodeQueriesTest, InvalidKeysReturnAtOnceWithoutPreparingAnything) {
    SchemaContext schema;
    const int before = preparedStatements();
    EXPECT_EQ(schema.getNode(NodeId(0)).id, NodeId());
    EXPECT_EQ(schema.getNode(NodeId(-1)).id, NodeId());
    EXPECT_EQ(schema.findNodeIdByAddress(String()), NodeId());
    EXPECT_TRUE(text(schema.getNodeAddressById(NodeId(0))).empty());
    EXPECT_TRUE(schema.findCameraIdsByGroup(String()).empty());
    EXPECT_EQ(schema.findPhotoByCameraAndPersistentId(CameraId(0), String("x")), PhotoId());
    // A key of two parts is refused when either part is missing: the call above has no camera,
    // this one has no persistent id.
    EXPECT_EQ(schema.findPhotoByCameraAndPersistentId(CameraId(3), String()), PhotoId());
    EXPECT_EQ(preparedStatements(), before);

    // Id 5 is valid in form but the table is empty, so the query has to run to find that out, and
    // its statement is prepared.
    EXPECT_EQ(schema.getNode(NodeId(5)).id, NodeId()) << "no such row";
    EXPECT_EQ(preparedStatements(), before + 1) << "a valid id prepares GetNode once";
    // A different id goes through the same prepared statement with a new binding, so the count
    // stays put.
    schema.getNode(NodeId(6));
    EXPECT_EQ(preparedStatements(), before + 1) << "the statement is reused";
}

// Inserts a, b and c in that order, so their ids rise in step and each list can be checked by
// position.
TEST_F(NodeQueriesTest, ListFindersReturnEveryRowInTableOrder) {
    NodeRecord a = full_node("a"), b = full_node("b"), c = full_node("c");
    a.is_network = true;
    b.status = GRIDNODESTATUS_Error;
    c.is_network = true;
    c.status = GRIDNODESTATUS_Pending;
    const NodeId ia = insert_node(a), ib = insert_node(b), ic = insert_node(c);

    SchemaContext schema;
    const auto addresses = schema.findNodeIdsWithAddress();
    ASSERT_EQ(addresses.size(), 3u);
    EXPECT_EQ(addresses[0].first, ia);
    EXPECT_EQ(text(addresses[1].second), "b");
    EXPECT_EQ(addresses[2].first, ic);

    const auto statuses = schema.findNodeIdsWithStatus();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].second, GRIDNODESTATUS_Busy);
    EXPECT_EQ(statuses[1].second, GRIDNODESTATUS_Error);
    EXPECT_EQ(statuses[2].second, GRIDNODESTATUS_Pending);

    // Only a and c have is_network set, so b must be skipped while the order of the other two is
    // kept.
    EXPECT_EQ(schema.findNetworkNodeIds(), (std::vector<NodeId>{ia, ic}));
    EXPECT_EQ(schema.findRecordIds<SCHEMATABLE_nodes>(), (std::vector<NodeId>{ia, ib, ic}));
    EXPECT_TRUE(schema.findRecordIds<SCHEMATABLE_photos>().empty());
}

// The values here are ones the node writers do not produce: NULL in text and number columns, and
// status and mode texts that match no enumerator.
TEST_F(NodeQueriesTest, RowsFromAnotherProgramReadWithNullsAndUnknownTexts) {
    const std::string ids = pythonRows(R"({"ignore_checks": true, "rows": [
        {"table": "nodes", "values": {"address": "10.1.1.1", "endpoint": null, "name": null, "version": null,
                                      "platform": null, "status": "Sleeping", "network_mode": "Mesh",
                                      "transfer_rate": null, "ping": null, "disk_space": null}}]})");
    // The printed id is checked first because the rest of the test reads node 1 by that number.
    ASSERT_EQ(ids, "[1]\n");

    SchemaContext schema;
    const NodeRecord node = schema.getNode(NodeId(1));
    EXPECT_EQ(node.id, NodeId(1));
    EXPECT_EQ(text(node.address), "10.1.1.1");
    EXPECT_TRUE(text(node.endpoint).empty());
    EXPECT_TRUE(text(node.name).empty());
    EXPECT_TRUE(text(node.version).empty());
    EXPECT_TRUE(text(node.platform).empty());
    // Unknown texts map to the Count enumerator, so code that uses a status from the catalogue has
    // to expect Count as well as the real values.
    EXPECT_EQ(node.status, GRIDNODESTATUS_Count) << "a status text outside the list names no status";
    EXPECT_EQ(node.network_mode, GRIDNETWORKMODE_Count);
    EXPECT_EQ(node.transfer_rate, 0.0f);
    EXPECT_EQ(node.ping, 0);
    EXPECT_EQ(node.disk_space, 0u);

    // The list finder converts the status separately from getNode, so its handling of the unknown
    // text is checked too.
    const auto statuses = schema.findNodeIdsWithStatus();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].second, GRIDNODESTATUS_Count);
}

TEST_F(NodeQueriesTest, ClosedThreadGetsNotFoundValues) {
    // A stored node makes the test meaningful: the empty results below then come from the closed
    // context and not from an empty table.
    insert_node(full_node("10.0.0.13"));
    // TearDown closes this thread's context again, so the test also relies on a second close being
    // harmless.
    SchemaContext(false).close();
    SchemaContext schema(false);
    EXPECT_FALSE(schema.isOpen());
    EXPECT_EQ(schema.getNode(NodeId(1)).id, NodeId());
    EXPECT_EQ(schema.findNodeIdByAddress(String("10.0.0.13")), NodeId());
    EXPECT_TRUE(schema.findNetworkNodeIds().empty());
    EXPECT_TRUE(schema.findRecordIds<SCHEMATABLE_nodes>().empty());
}

} // namespace
} // namespace qm::test
