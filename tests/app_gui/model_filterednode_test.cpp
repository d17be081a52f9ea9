// The node filter over the application's node model: nodes without a Ready, Busy or Error camera
// hidden on request, a camera connecting on another connection bringing its node in, and the
// private-node flag changing no row.

#include "qm/app/gui/model/model_filterednode.h"

#include "model_fixture.h"
#include "proxy_ids.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "support/gui/model_signals.h"

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

// Node 11 has a Ready camera, 12 an Absent and a Disconnected one, 13 none, 14 a Lost and an Error
// one, 15 a Busy one.
const char* const kNodes =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'N1'), (12, 'a2', 'N2'), (13, 'a3', 'N3'),"
    " (14, 'a4', 'N4'), (15, 'a5', 'N5');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 12, 'Absent'), (3, 1, 'k3', 'S3', 12, "
    "'Disconnected'),"
    " (4, 1, 'k4', 'S4', 14, 'Lost'), (5, 1, 'k5', 'S5', 14, 'Error'), (6, 1, 'k6', 'S6', 15, 'Busy');";

std::vector<s64> nodes(const FilteredNodeModel& proxy) {
    return shown_ids(proxy, [](const QModelIndex& index) { return NodeGridModel::idFromIndex(index); });
}

class FilteredNodeModelTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        sqlite3Script(kNodes);
        gui().createModels();
    }
};

TEST_F(FilteredNodeModelTest, AbsentOffShowsOnlyNodesWithAConnectedCamera) {
    FilteredNodeModel proxy;
    ASSERT_EQ(proxy.sourceModel(), gui().nodeModel());
    // The local node the grid wrote at start-up has no camera.
    const int all = gui().nodeModel()->rowCount();
    EXPECT_EQ(proxy.rowCount(), all) << "a new filter shows every node";
    proxy.showAbsent(false);
    EXPECT_EQ(ids_text(nodes(proxy)), "{11, 14, 15}");
    proxy.showAbsent(true);
    EXPECT_EQ(proxy.rowCount(), all);
}

TEST_F(FilteredNodeModelTest, ACameraConnectingOnAnotherConnectionBringsItsNodeIn) {
    FilteredNodeModel proxy;
    proxy.showAbsent(false);
    ASSERT_EQ(ids_text(nodes(proxy)), "{11, 14, 15}");
    write("UPDATE cameras SET status = 'Ready' WHERE id = 3;");
    EXPECT_EQ(ids_text(nodes(proxy)), "{11, 14, 15}") << "nothing changes before the dispatch";
    dispatch();
    EXPECT_EQ(ids_text(nodes(proxy)), "{11, 12, 14, 15}");
    write("UPDATE cameras SET status = 'Lost' WHERE id = 5; DELETE FROM cameras WHERE id = 6;");
    dispatch();
    EXPECT_EQ(ids_text(nodes(proxy)), "{11, 12}");
}

TEST_F(FilteredNodeModelTest, ThePrivateFlagChangesNoRow) {
    FilteredNodeModel proxy;
    for (const bool absent : {true, false}) {
        proxy.showAbsent(absent);
        const std::vector<s64> before = nodes(proxy);
        ModelSignalLog log(&proxy);
        proxy.showPrivate(true);
        proxy.showPrivate(false);
        proxy.showPrivate(true);
        EXPECT_THAT(log.entries(), IsEmpty()) << "absent shown: " << absent;
        EXPECT_EQ(nodes(proxy), before);
    }
}

} // namespace
} // namespace qm::test
