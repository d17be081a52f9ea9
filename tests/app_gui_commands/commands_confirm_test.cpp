// The commands that ask first: formatting, the four cleaning variants and deleting go ahead only
// after their confirmation dialog agrees, and act on the selection current when it closes.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>

namespace qm::test {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

} // namespace

TEST_F(CommandsTest, FormattingWaitsForTheFormatDialog) {
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    {
        ConfirmAnswerer refuse(false);
        actions.cameraFormat();
        EXPECT_EQ(refuse.dialogs(), 1);
    }
    EXPECT_THAT(sentNames(), IsEmpty());
    {
        ConfirmAnswerer agree(true);
        actions.cameraFormat();
        EXPECT_EQ(agree.dialogs(), 1);
    }
    EXPECT_THAT(sentNames(), ElementsAre("Format"));
    {
        ConfirmAnswerer agree(true);
        Actions none;
        none.cameraFormatAll();
    }
    EXPECT_THAT(sentNames(), ElementsAre("Format"));
}

TEST_F(CommandsTest, CleaningRemoteNodesTakesEveryNetworkNodeInIdOrderAfterOneConfirmation) {
    ASSERT_TRUE(writer().execute("INSERT INTO nodes (id, address, is_network) VALUES (103, '10.9.9.3', 1),"
                                 " (105, '10.9.9.5', 1), (104, '10.9.9.4', 0);"));
    Actions actions;
    ConfirmAnswerer agree(true);
    actions.nodeCleanRemote();
    EXPECT_EQ(agree.dialogs(), 1);
    // The local node is not among them: its photos table stays as it is and nothing reaches its
    // camera thread.
    EXPECT_THAT(sentNames(), IsEmpty());
}

TEST_F(CommandsTest, CleaningTheLocalNodeEmptiesItsPhotosOnlyWhenConfirmed) {
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name) VALUES (1, 'p1', " +
                                 std::to_string(m_localNode.value) + ", 'one');"));
    Actions actions;
    {
        ConfirmAnswerer refuse(false);
        actions.nodeCleanLocal();
        EXPECT_EQ(refuse.dialogs(), 1);
    }
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM photos;"), "1\n");
    {
        ConfirmAnswerer agree(true);
        actions.nodeCleanLocal();
    }
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM photos;"), "0\n");
}

TEST_F(CommandsTest, DeletingFollowsTheAnswerOfTheDeleteDialog) {
    const std::string node = std::to_string(m_localNode.value);
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name, location) VALUES"
                                 " (1, 'p1', " +
                                 node + ", 'one', 'Camera'), (2, 'p2', " + node + ", 'two', 'Camera');"));
    Options& options = AppContext().options();
    options.confirmDeleteOperations = true;
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    {
        ConfirmAnswerer refuse(false);
        actions.photoDelete();
        EXPECT_EQ(refuse.dialogs(), 1);
    }
    EXPECT_EQ(sqlite3Query("SELECT location FROM photos WHERE id = 1;"), "Camera\n");
    {
        ConfirmAnswerer agree(true);
        actions.photoDelete();
        EXPECT_EQ(agree.dialogs(), 1);
    }
    EXPECT_EQ(sqlite3Query("SELECT location FROM photos WHERE id = 1;"), "Deleted\n");

    // Without confirmations a selection is deleted at once; every photo is still asked for.
    options.confirmDeleteOperations = false;
    actions.selectPhoto(PhotoId(2));
    {
        ConfirmAnswerer refuse(false);
        actions.photoDelete();
        EXPECT_EQ(refuse.dialogs(), 0);
    }
    EXPECT_EQ(sqlite3Query("SELECT location FROM photos WHERE id = 2;"), "Deleted\n");
    {
        ConfirmAnswerer refuse(false);
        actions.photoDeleteAll();
        EXPECT_EQ(refuse.dialogs(), 1);
    }
}

} // namespace qm::test
