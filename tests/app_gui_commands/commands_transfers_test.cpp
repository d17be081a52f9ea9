// The photo commands that move files: downloads from the camera go to the camera thread of the node
// holding the photo (every node for all photos), reshoots signal the shot first, transfers are queued
// only for unsaved photos of other nodes and cancelled all at once, and pending backups are cancelled
// back to no backup.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/core/log.h"
#include "qm/grid/grid.h"
#include "support/logcapture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qm::test {

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class PhotoTransfersTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (HasFatalFailure()) return;
        // A network node the grid holds (not connected).
        gridnode_t* remote = grid_network_node(AppContext().grid(), String("10.9.9.7"), true);
        ASSERT_NE(remote, nullptr);
        m_remoteNode = remote->nodeId;
        ASSERT_TRUE(m_remoteNode.isValid());
    }

    // Inserts a photo row.
    void photo(int id, NodeId node, const char* location, bool saved, const char* backup = "None") {
        const std::string sql =
            "INSERT INTO photos (id, uuid, node_id, name, computed_name, location, is_saved,"
            " is_image, backup_status) VALUES (" +
            std::to_string(id) + ", 'p" + std::to_string(id) + "', " + std::to_string(node.value) +
            ", 'photo" + std::to_string(id) + "', 'computed" + std::to_string(id) + "', '" + location +
            "', " + (saved ? "1" : "0") + ", 1, '" + backup + "');";
        ASSERT_TRUE(writer().execute(sql));
    }

    NodeId m_remoteNode;
};

} // namespace

TEST_F(PhotoTransfersTest, DownloadsGoToTheCameraThreadOfThePhotosNodeOrToEveryNode) {
    photo(1, m_localNode, "Camera", false);
    photo(2, m_remoteNode, "Camera", false);
    Actions actions;

    // Nothing selected: no download; all photos: one request for every node.
    actions.photoDownload();
    EXPECT_THAT(sent(), IsEmpty());
    actions.photoDownloadAll();
    std::vector<RequestRecorder::Request> requests = sent();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].name, "Download");
    EXPECT_THAT(requests[0].json, HasSubstr("\"PhotoSelection\":\"All\""));
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_None) << "all photos is a temporary selection";

    // A photo of this node: its camera thread is asked for that photo.
    actions.selectPhoto(PhotoId(1));
    actions.photoDownload();
    requests = sent();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].name, "Download");
    EXPECT_THAT(requests[0].json, HasSubstr("\"PhotoSelection\":\"Single\""));
    EXPECT_THAT(requests[0].json, HasSubstr("\"p1\""));

    // A photo of another node does not reach this node's camera thread.
    actions.selectPhoto(PhotoId(2));
    actions.photoDownload();
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(PhotoTransfersTest, AReshootSignalsTheShotBeforeItsRequest) {
    photo(1, m_localNode, "Local Disk", true);
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    std::vector<size_t> sentAtSignal;
    QObject::connect(&actions, &Actions::aboutToShoot,
                     [&] { sentAtSignal.push_back(m_recorder->requests().size()); });
    actions.photoReshoot();
    EXPECT_THAT(sentAtSignal, ElementsAre(0U));
    const std::vector<RequestRecorder::Request> requests = sent();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].name, "Reshoot");
    EXPECT_THAT(requests[0].json, HasSubstr("\"p1\""));
}

TEST_F(PhotoTransfersTest, OnlyUnsavedPhotosOfOtherNodesAreQueuedAndCancellingDropsEveryQueuedTransfer) {
    photo(1, m_remoteNode, "Camera", false);     // queued
    photo(2, m_remoteNode, "Local Disk", false); // queued
    photo(3, m_remoteNode, "Local Disk", true);  // saved here already
    photo(4, m_remoteNode, "Deleted", false);    // deleted
    photo(5, m_localNode, "Camera", false);      // this node's own: downloaded, not transferred
    Actions actions;
    LogCapture log(LOGCATEGORY_Camera);

    // Nothing selected: nothing is checked.
    actions.photoTransfer();
    EXPECT_THAT(log.messages(LOGLEVEL_Info), IsEmpty()) << log.text();

    // One photo that is not to be transferred, then one that is.
    actions.selectPhoto(PhotoId(3));
    actions.photoTransfer();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "checking for transfer: 1 photos"), 1U) << log.text();
    actions.photoCancelTransfers();
    EXPECT_THAT(log.messages(LOGLEVEL_Info), Not(Contains(HasSubstr("cancelled"))))
        << "a saved photo is never queued";

    log.clear();
    actions.selectPhoto(PhotoId(1));
    actions.photoTransfer();
    actions.photoCancelTransfers();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: computed1"), 1U) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled 1 pending photo transfers"), 1U) << log.text();

    // All photos: the two unsaved photos of the other node; each is cancelled once.
    log.clear();
    actions.photoTransferAll();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "checking for transfer: 5 photos"), 1U) << log.text();
    actions.photoCancelTransfers();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: computed1"), 1U) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: computed2"), 1U) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled 2 pending photo transfers"), 1U) << log.text();

    // Nothing is left to cancel.
    log.clear();
    actions.photoCancelTransfers();
    EXPECT_THAT(log.messages(LOGLEVEL_Info), IsEmpty()) << log.text();
    // The local camera thread was never asked for a transfer.
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(PhotoTransfersTest, CancellingBackupsReturnsEveryPendingBackupToNone) {
    photo(1, m_localNode, "Local Disk", true, "Pending");
    photo(2, m_localNode, "Local Disk", true, "In Progress");
    photo(3, m_localNode, "Local Disk", true, "Complete");
    photo(4, m_localNode, "Local Disk", true, "Failed");
    photo(5, m_localNode, "Local Disk", true, "Pending");
    Actions actions;
    LogCapture log(LOGCATEGORY_Camera);
    actions.photoCancelBackup();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled 2 pending photo backup"), 1U) << log.text();
    EXPECT_EQ(sqlite3Query("SELECT backup_status FROM photos ORDER BY id;"),
              "None\nIn Progress\nComplete\nFailed\nNone\n");

    // Nothing pending: nothing cancelled, nothing logged.
    log.clear();
    actions.photoCancelBackup();
    EXPECT_THAT(log.messages(LOGLEVEL_Info), IsEmpty()) << log.text();
    EXPECT_EQ(sqlite3Query("SELECT backup_status FROM photos ORDER BY id;"),
              "None\nIn Progress\nComplete\nFailed\nNone\n");
}

} // namespace qm::test
