// The commands that ask first: formatting, the four cleaning variants and deleting go ahead only
// after their confirmation dialog agrees, and act on the selection they started with, whatever is
// selected while the dialog is open.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>

namespace qm::test {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Once the command's first modal widget is shown, makes a change (another selection, as a new photo
// or a request of the external API makes one) and only then makes the answerer that answers it.
class ChangeWhileShown : public QObject {
public:
    // The object must exist before the command is called, because the command does not return
    // until its dialog closes. The timer armed here fires inside the dialog's own event loop. Both
    // functions run at that later time, so whatever they capture must still be alive then.
    ChangeWhileShown(std::function<void()> change, std::function<std::unique_ptr<QObject>()> answer)
        : m_change(std::move(change)), m_answer(std::move(answer)) {
        arm();
    }
    // This stays false when no modal widget ever appeared, which lets a test tell an unasked
    // command from an answered one.
    bool changed() const { return m_answerer != nullptr; }

private:
    void arm() {
        // Passing this object as the context cancels a pending call when the object is destroyed,
        // so look() never runs on a dead object.
        QTimer::singleShot(0, this, [this] { look(); });
    }
    void look() {
        // With no dialog open yet, the check is repeated on the next pass of the event loop. Once
        // a dialog is found the timer is not armed again, so the change is made only once.
        if (!QApplication::activeModalWidget()) {
            arm();
            return;
        }
        // The change must come first. An answerer made earlier could close the dialog before the
        // selection changes, and the test would no longer cover a change during an open dialog.
        m_change();
        m_answerer = m_answer();
    }

    std::function<void()> m_change;
    std::function<std::unique_ptr<QObject>()> m_answer;
    // The answerer is kept as a member because it has to outlive look() to do its work.
    std::unique_ptr<QObject> m_answerer;
};

// The requests of this computer's camera thread, one line each: the name, then the camera key when
// the request names one.
std::string request_lines(const std::vector<RequestRecorder::Request>& requests) {
    // The searched text ends with the value's opening quote, so the value starts right behind the
    // match. It expects compact JSON, with no space after the colon.
    static const std::string key = "\"CameraKey\":\"";
    std::string lines;
    for (const RequestRecorder::Request& request : requests) {
        lines += request.name;
        const size_t at = request.json.find(key);
        if (at != std::string::npos) {
            const size_t begin = at + key.size();
            // The value runs to the next quote: a Format request with
            // "CameraKey":"Nikon|D7000|00123400" becomes the line "Format Nikon|D7000|00123400".
            lines += " " + request.json.substr(begin, request.json.find('"', begin) - begin);
        }
        lines += "\n";
    }
    return lines;
}

} // namespace

TEST_F(CommandsTest, FormattingWaitsForTheFormatDialog) {
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    {
        // Each answerer lives in its own block, so that the refusing one is gone before the
        // agreeing one is made.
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
        // These actions have no selection, so the Format request below shows that formatting all
        // cameras does not depend on one.
        Actions none;
        none.cameraFormatAll();
    }
    EXPECT_THAT(sentNames(), ElementsAre("Format"));
}

TEST_F(CommandsTest, CleaningRemoteNodesTakesEveryNetworkNodeInIdOrderAfterOneConfirmation) {
    // Nodes 103 and 105 are network nodes and 104 is not. A single dialog has to cover both of
    // them, instead of one for each node.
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
    // The row must still be there after the refusal, or the count of 0 at the end would prove
    // nothing about the confirmed cleaning.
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
        // No dialog is expected, but if one did appear this answerer would refuse it. The test
        // would then fail on the count and the location instead of hanging.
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

TEST_F(CommandsTest, ACommandActsOnTheSelectionItStartedWithThoughAnotherIsMadeWhileItsDialogIsOpen) {
    const std::string node = std::to_string(m_localNode.value);
    // Node 99 gives the cleaning case a second node to select while its dialog is open.
    ASSERT_TRUE(writer().execute("INSERT INTO nodes (id, address, is_network) VALUES (99, '10.9.9.9', 1);"));
    Options& options = AppContext().options();
    options.confirmDeleteOperations = true;

    // The answerer is wrapped in a function because it must not exist before the dialog is open
    // and the selection has changed.
    auto agree = [] { return std::unique_ptr<QObject>(new ConfirmAnswerer(true)); };
    auto photos = [this] { return sqlite3Query("SELECT id, location FROM photos ORDER BY id;"); };
    auto cameras = [this] { return request_lines(sent()); };
    // Reads one value per camera in the order of m_cameras, each followed by a space. With groups
    // set it is the group name, as in "C A B ", otherwise the trigger index, as in "17 -1 -1 ".
    auto metadata = [this](bool groups) {
        SchemaContext schema;
        std::string values;
        for (const CameraId id : m_cameras) {
            const CameraMetadataRecord record = schema.findCameraMetadataByCameraId(id);
            values += groups ? std::string(record.group_name.cstr) : std::to_string(record.trigger_index);
            values += " ";
        }
        return values;
    };
    struct Case {
        const char* name;
        std::function<void(Actions&)> select;    // what the operator selects and confirms
        std::function<void(Actions&)> command;   // the command, which shows its dialog
        std::function<void(Actions&)> meanwhile; // selected while the dialog is open
        std::function<std::unique_ptr<QObject>()> answer;
        std::function<std::string()> outcome;
        std::string expected;
    };
    // Each expected text shows the first selection's effect and differs from what the later
    // selection would leave. In the rollback row, photo 2 and the later photo 3 are deleted and
    // photo 1 stays. In the group row, only the first camera gets C, and the third keeps B.
    const Case cases[] = {
        {"delete: photo 1 confirmed, the new photo 3 selected meanwhile",
         [](Actions& a) { a.selectPhoto(PhotoId(1)); }, [](Actions& a) { a.photoDelete(); },
         [](Actions& a) { a.selectPhoto(PhotoId(3)); }, agree, photos, "1|Deleted\n2|Camera\n3|Camera\n"},
        {"rollback: photo 2 confirmed, the new photo 3 selected meanwhile",
         [](Actions& a) { a.selectPhoto(PhotoId(2)); }, [](Actions& a) { a.photoDeleteAndRollback(); },
         [](Actions& a) { a.selectPhoto(PhotoId(3)); }, agree, photos, "1|Camera\n2|Deleted\n3|Deleted\n"},
        {"format: the first camera confirmed, the third made active meanwhile",
         [this](Actions& a) { a.selectCamera(m_cameras[0]); }, [](Actions& a) { a.cameraFormat(); },
         [this](Actions& a) { a.selectCamera(m_cameras[2]); }, agree, cameras,
         "Format Nikon|D7000|00123400\n"},
        {"clean: this computer confirmed, another node selected meanwhile",
         [this](Actions& a) { a.selectNode(m_localNode); }, [](Actions& a) { a.nodeClean(); },
         [](Actions& a) { a.selectNode(NodeId(99)); }, agree, cameras, "CleanNode\n"},
        {"group: the first camera's group asked for, the third made active meanwhile",
         [this](Actions& a) { a.selectCamera(m_cameras[0]); }, [](Actions& a) { a.cameraSetGroup(); },
         [this](Actions& a) { a.selectCamera(m_cameras[2]); },
         [] { return std::unique_ptr<QObject>(PromptAnswerer::text("C")); }, [&] { return metadata(true); },
         "C A B "},
        {"trigger index: the first camera's asked for, the third made active meanwhile",
         [this](Actions& a) { a.selectCamera(m_cameras[0]); }, [](Actions& a) { a.cameraSetTriggerIndex(); },
         [this](Actions& a) { a.selectCamera(m_cameras[2]); },
         [] { return std::unique_ptr<QObject>(PromptAnswerer::number(17)); }, [&] { return metadata(false); },
         "17 -1 -1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The photos are built anew for each case because the delete and rollback rows leave some
        // of them marked as Deleted.
        ASSERT_TRUE(
            writer().execute("DELETE FROM photos;"
                             "INSERT INTO photos (id, uuid, node_id, name, location, sequence_num) VALUES"
                             " (1, 'p1', " +
                             node + ", 'one', 'Camera', 1), (2, 'p2', " + node +
                             ", 'two', 'Camera', 2), (3, 'p3', " + node + ", 'three', 'Camera', 3);"));
        sent(); // what earlier cases told the camera thread
        Actions actions;
        c.select(actions);
        {
            // This is made before the command so that its timer is already waiting when the dialog
            // opens. The block removes the answerer before the outcome is read.
            ChangeWhileShown change([&] { c.meanwhile(actions); }, c.answer);
            c.command(actions);
            // Without a dialog the second selection would never have been made, and the outcome
            // could match without testing anything.
            ASSERT_TRUE(change.changed()) << "the command showed no dialog";
        }
        EXPECT_EQ(c.outcome(), c.expected) << "the command acted on a selection that was not confirmed";
    }
}

} // namespace qm::test
