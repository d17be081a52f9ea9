// Activating a photo row by where the photo is and whether it is saved; the shutter button pressed
// as Full then Off; the power zoom commands' log lines.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/core/log.h"
#include "support/logcapture.h"

#include <QSignalSpy>
#include <QStandardItemModel>

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qm::test {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

} // namespace

TEST_F(CommandsTest, ActivatingAPhotoRowViewsItWhenSavedDownloadsItWhenNotAndElseDoesNothing) {
    const std::string node = std::to_string(m_localNode.value);
    const std::string camera = std::to_string(m_cameras[0].value);
    ASSERT_TRUE(writer().execute(
        "INSERT INTO photos (id, uuid, camera_id, node_id, name, location, is_image, is_saved) VALUES"
        " (1, 'p1', " +
        camera + ", " + node + ", 'oncamera', 'Camera', 1, 0), (2, 'p2', " + camera + ", " + node +
        ", 'ondisk', 'Local Disk', 1, 1), (3, 'p3', " + camera + ", " + node +
        ", 'orphan', 'Orphaned', 1, 1), (4, 'p4', " + camera + ", " + node +
        ", 'gone', 'Deleted', 1, 1), (5, 'p5', " + camera + ", " + node +
        ", 'notyet', 'Local Disk', 1, 0);"));
    // Photos 1 and 5 are not saved and are downloaded, whether their location is the camera or the
    // local disk. Photo 2 is saved on disk and is viewed. Photos 3 and 4 are marked as saved, but
    // their locations Orphaned and Deleted rule out both.
    const struct {
        s64 photo; // 99: no such photo
        bool selected;
        bool viewed;
        std::vector<std::string> requests;
    } cases[] = {
        {1, true, false, {"Download"}}, {2, true, true, {}},    {3, false, false, {}},
        {4, false, false, {}},          {99, false, false, {}}, {5, true, false, {"Download"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        QStandardItemModel model;
        auto* item = new QStandardItem;
        // The id stored under Qt::UserRole is all that the row carries, so photoActivate() has to
        // work out everything else from the database.
        item->setData(QVariant::fromValue(PhotoId(c.photo)), Qt::UserRole);
        model.appendRow(item);
        Actions actions;
        // Photo 7 is not in the table. It serves as a mark: a row that does nothing must leave it
        // selected, while the others replace it.
        actions.selectPhoto(PhotoId(7)); // an earlier choice
        QSignalSpy views(&actions, &Actions::viewPhoto);
        actions.photoActivate(model.index(0, 0));
        EXPECT_EQ(actions.photoId(), c.selected ? PhotoId(c.photo) : PhotoId(7));
        EXPECT_EQ(views.count(), c.viewed ? 1 : 0);
        // Reading the names also empties the record, so each case sees only its own requests.
        const std::vector<std::string> names = sentNames();
        EXPECT_EQ(names, c.requests);
    }

    // The same row once its photo is saved: viewed, not downloaded again.
    ASSERT_TRUE(writer().execute("UPDATE photos SET is_saved = 1, location = 'Local Disk' WHERE id = 1;"));
    QStandardItemModel model;
    auto* item = new QStandardItem;
    item->setData(QVariant::fromValue(PhotoId(1)), Qt::UserRole);
    model.appendRow(item);
    Actions actions;
    QSignalSpy views(&actions, &Actions::viewPhoto);
    actions.photoActivate(model.index(0, 0));
    // This is asserted because the next line reads the first signal's argument and needs one to
    // exist.
    ASSERT_EQ(views.count(), 1);
    EXPECT_EQ(views[0][0].value<PhotoId>(), PhotoId(1));
    EXPECT_THAT(sentNames(), IsEmpty());
}

TEST_F(CommandsTest, PressingTheShutterButtonIsFullThenOffWithNothingBetween) {
    Actions actions;
    actions.selectCamera(m_cameras[0]);
    actions.cameraPressShutterButton();
    const std::vector<RequestRecorder::Request> requests = sent();
    ASSERT_EQ(requests.size(), 2U);
    // The quotes are part of the searched text, so only a complete JSON string matches and not a
    // longer word that contains it.
    EXPECT_THAT(requests[0].json, HasSubstr("\"Full\""));
    EXPECT_THAT(requests[1].json, HasSubstr("\"Off\""));
}

TEST_F(CommandsTest, PowerZoomCommandsLogWhatTheyAsk) {
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    // The capture starts after the selection, so that the exact list below holds only the lines of
    // the four zoom commands.
    LogCapture log(LOGCATEGORY_App);
    actions.cameraPowerZoomPosition(42);
    actions.cameraPowerZoomTele();
    actions.cameraPowerZoomWide();
    actions.cameraPowerZoomStop();
    EXPECT_THAT(log.messages(LOGLEVEL_Info), ElementsAre("powerzoom to: 42", "powerzoom to: tele",
                                                         "powerzoom to: wide", "stop powerzoom"));
    // Tele and Wide share one request name, so in this test their log lines are what tells them
    // apart.
    EXPECT_THAT(sentNames(), ElementsAre("PowerZoomPosition", "PowerZoomDirection", "PowerZoomDirection",
                                         "PowerZoomStop"));
}

} // namespace qm::test
