// The dialog bench itself: the update tick by hand in the GUI's order, the seeders, the modal
// answers and the grabs.

#include "support/gui/dialog_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using DialogBenchTest = DialogBench;

// The inserted camera names model id 1, so the script relies on a catalogue without earlier
// models, where the model added just before gets that id.
TEST_F(DialogBenchTest, TickEmitsRowSignalsThenChangeSignalsThenTheTickSignals) {
    dispatch(); // notices an earlier test left on this thread's radio go first
    // Each connected signal appends its name here, so one list comparison checks the order and
    // also that no other watched signal came in between.
    std::vector<std::string> order;
    GUIApplication& app = gui();
    QObject::connect(&app, &GUIApplication::cameraInserted,
                     [&](CameraId) { order.push_back("cameraInserted"); });
    QObject::connect(&app, &GUIApplication::optionsChanged, [&] { order.push_back("optionsChanged"); });
    QObject::connect(&app, &GUIApplication::numberingChanged, [&] { order.push_back("numberingChanged"); });
    QObject::connect(&app, &GUIApplication::tickBegin, [&] { order.push_back("tickBegin"); });
    QObject::connect(&app, &GUIApplication::tick, [&] { order.push_back("tick"); });
    QObject::connect(&app, &GUIApplication::tickEnd, [&] { order.push_back("tickEnd"); });

    // Another thread's write reaches the GUI thread inside the logic tick.
    ASSERT_TRUE(writer().execute("INSERT INTO camera_models (make, model) VALUES ('Nikon', 'Z 6III');"
                                 "INSERT INTO cameras (camera_model_id, uuid, serial_number) "
                                 "VALUES (1, 'Nikon|Z 6III|1', '1');"));
    // The result is a set of bits and others may be set along with the expected one, so each is
    // tested with a mask.
    const u32 first = tick();
    EXPECT_TRUE(first & LOGICCHANGE_Started);
    EXPECT_EQ(order,
              (std::vector<std::string>{"cameraInserted", "optionsChanged", "tickBegin", "tick", "tickEnd"}));

    tick(); // the first tick's own apply shows as an options change here
    // Cleared only after the extra tick, so that its options change does not stand in the list
    // compared below.
    order.clear();
    // Only the options side is changed, which makes it differ from the grid. The next tick has to
    // notice the difference and report it as numbering, without an options change.
    AppContext().options().sequenceNum += 5; // the grid's number differs: copied back, numberingChanged
    const u32 second = tick();
    EXPECT_FALSE(second & LOGICCHANGE_Started);
    EXPECT_TRUE(second & LOGICCHANGE_Numbering);
    EXPECT_EQ(order, (std::vector<std::string>{"numberingChanged", "tickBegin", "tick", "tickEnd"}));
}

// The make and model are left at the SeedCamera defaults; the uuid joins them with the serial
// number, giving "Nikon|D7000|42".
TEST_F(DialogBenchTest, SeedersWriteRowsTheCatalogueReadsBack) {
    SeedCamera camera;
    camera.serial = "42";
    camera.name = "Left";
    camera.group = "Front";
    camera.status = CAMERASTATUS_Busy;
    const CameraId cameraId = seedCamera(camera);
    ASSERT_TRUE(cameraId.isValid());
    SchemaContext schema;
    const CameraRecord record = schema.getCamera(cameraId);
    EXPECT_STREQ(string_cstr(record.uuid), "Nikon|D7000|42");
    EXPECT_STREQ(string_cstr(record.serial_number), "42");
    EXPECT_EQ(record.status, CAMERASTATUS_Busy);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(cameraId);
    EXPECT_STREQ(string_cstr(metadata.name), "Left");
    EXPECT_STREQ(string_cstr(metadata.group_name), "Front");

    const CameraPropertyId propertyId =
        seedProperty(cameraId, CAMERAPROPERTYTYPE_Aperture, "f/4", {"f/2.8", "f/4", "f/5.6"}, true);
    ASSERT_TRUE(propertyId.isValid());
    // Reading the row with sqlite3Query shows the stored form itself: the range is a JSON array in
    // the order given and the flag is 1. The bars between the columns and the final line break
    // belong to the query output.
    EXPECT_EQ(sqlite3Query("SELECT value, range_json, is_writeable FROM camera_properties WHERE id = " +
                           std::to_string(propertyId.value) + ";"),
              "f/4|[\"f/2.8\",\"f/4\",\"f/5.6\"]|1\n");
}

// QMessageBox::question and QInputDialog::getItem block until they are answered, so both answers
// must be queued beforehand. The defaults are Yes and the first item; getting No and "Two" shows
// that the queued answers were used and not the defaults.
TEST_F(DialogBenchTest, ModalAnswersTakeTheNextModalWidgetInOrder) {
    ModalAnswerer answer;
    answer.button("&No");
    answer.item("Two");
    const QMessageBox::StandardButton pressed = QMessageBox::question(
        nullptr, "Question", "Go on?", QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    EXPECT_EQ(pressed, QMessageBox::No);
    bool ok = false;
    const QString item =
        QInputDialog::getItem(nullptr, "Pick", "Item:", {"One", "Two", "Three"}, 0, false, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(item, "Two");
    // Nothing left in the queue means that each answer met its own dialog.
    EXPECT_EQ(answer.pending(), 0);
    EXPECT_EQ(answer.answeredTitles(), (std::vector<QString>{"Question", "Pick"}));
}

TEST_F(DialogBenchTest, RequestRecorderTakesTheCameraThreadsRequestsAndAcksThem) {
    tick(); // the first tick starts the camera thread and links the grid to it
    {
        // The recorder must exist before the detection is asked for, or the request would go to
        // the camera thread. The inner block ends its life before the last tick.
        RequestRecorder recorder;
        grid_detect_cameras(AppContext().grid());
        // The request does not have to arrive within one tick, so the test ticks until it is
        // there. The assertion also guards the front() call below against an empty list.
        ASSERT_TRUE(tickUntil([&] { return !recorder.requests().empty(); }))
            << "no request reached the recorder";
        const RequestRecorder::Request& request = recorder.requests().front();
        EXPECT_NE(request.id, 0);
        EXPECT_EQ(request.name, "DetectCameras");
        EXPECT_NE(request.json.find("\"msg_type\":\"Request\""), std::string::npos) << request.json;
        EXPECT_NE(request.json.find("\"msg_id\":\"DetectCameras\""), std::string::npos) << request.json;
    }
    // The camera thread has its link back: ticking on reports nothing amiss.
    tick();
}

TEST_F(DialogBenchTest, GrabWritesAPng) {
    QLabel label("grab");
    label.resize(80, 20);
    const std::string path = grab(&label, "bench_label");
    ASSERT_FALSE(path.empty());
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A PNG file starts with these eight bytes. A shorter file makes read return fewer, so an
    // empty or cut off grab fails too.
    EXPECT_EQ(file.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
}

} // namespace
} // namespace qm::test
