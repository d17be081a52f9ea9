/*
 * Drives the slots of an Actions object and observes what they cause. A test picks a camera
 * selection, invokes a slot, then drains the requests that reached the camera thread; sent() ends
 * its wait at a marker it sends itself, so an empty result needs no fixed delay. PromptAnswerer
 * works from inside the modal dialog's event loop, so it has to exist before the slot that opens
 * the dialog is called. The steps of SetUp depend on their order: link the grid, seed the cameras,
 * then give them to the local node.
 */
#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QMetaMethod>
#include <QStandardItemModel>
#include <QTimer>

namespace qm::test {

namespace {

// The latch index of the marker request; no command uses it.
constexpr s32 MarkerLatch = 31337;

bool is_marker(const RequestRecorder::Request& request) {
    return is_marker_request(request.name, request.json);
}

} // namespace

// Both parts must match: a ReleaseLatch whose JSON lacks 31337 counts as a command's own request
// and stays in the result of sent().
bool is_marker_request(const std::string& name, const std::string& json) {
    return name == "ReleaseLatch" && json.find(std::to_string(MarkerLatch)) != std::string::npos;
}

const char* pick_name(Pick pick) {
    switch (pick) {
    case Pick::None:
        return "None";
    case Pick::Single:
        return "Single";
    case Pick::Group:
        return "Group A";
    case Pick::Multiple:
        return "Multiple";
    case Pick::All:
        return "All";
    }
    // Reached only by a value outside the enum.
    return "?";
}

// ---- PromptAnswerer ------------------------------------------------------------------------------

std::unique_ptr<PromptAnswerer> PromptAnswerer::text(const QString& answer) {
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<PromptAnswerer> answerer(new PromptAnswerer);
    answerer->m_kind = Text;
    answerer->m_text = answer;
    answerer->arm();
    return answerer;
}

std::unique_ptr<PromptAnswerer> PromptAnswerer::number(int answer) {
    std::unique_ptr<PromptAnswerer> answerer(new PromptAnswerer);
    answerer->m_kind = Number;
    answerer->m_number = answer;
    answerer->arm();
    return answerer;
}

std::unique_ptr<PromptAnswerer> PromptAnswerer::cancel() {
    std::unique_ptr<PromptAnswerer> answerer(new PromptAnswerer);
    answerer->m_kind = Cancel;
    answerer->arm();
    return answerer;
}

PromptAnswerer::~PromptAnswerer() {
    m_done = true;
}

void PromptAnswerer::arm() {
    // With this object as context, Qt drops the pending call when the answerer is destroyed, so
    // the lambda cannot run on a dead object.
    QTimer::singleShot(0, this, [this] { look(); });
}

void PromptAnswerer::look() {
    if (m_done) return;
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    // No modal widget yet, or one that is not an input dialog: look again on a later pass of the
    // event loop.
    if (!dialog) {
        arm();
        return;
    }
    // Nothing arms the timer after this, so one answerer answers one dialog.
    m_done = true;
    // Read before answering, because setting the answer overwrites the initial value.
    PromptSeen seen;
    seen.title = dialog->windowTitle();
    seen.label = dialog->labelText();
    seen.parent = dialog->parentWidget();
    if (dialog->inputMode() == QInputDialog::IntInput) {
        seen.value = dialog->intValue();
        seen.minimum = dialog->intMinimum();
        seen.maximum = dialog->intMaximum();
    } else {
        seen.text = dialog->textValue();
    }
    m_seen = seen;
    switch (m_kind) {
    case Text:
        dialog->setTextValue(m_text);
        dialog->accept();
        break;
    case Number:
        // The dialog clamps the number to its range: 500 with a maximum of 100 is accepted as 100.
        dialog->setIntValue(m_number);
        dialog->accept();
        break;
    case Cancel:
        dialog->reject();
        break;
    }
}

// ---- CommandsTest --------------------------------------------------------------------------------

void CommandsTest::SetUp() {
    DialogBench::SetUp();
    tick(); // starts the camera thread and links the grid to it
    const char* groups[3] = {"A", "A", "B"};
    for (int i = 0; i < 3; ++i) {
        SeedCamera camera;
        camera.serial = "0012340" + std::to_string(i);
        camera.name = "cam" + std::to_string(i + 1);
        camera.group = groups[i];
        m_cameras[i] = seedCamera(camera);
    }
    m_localNode = grid_local_node_id(AppContext().grid());
    // A failed ASSERT only leaves this function, so a derived SetUp has to check HasFatalFailure()
    // before it goes on.
    ASSERT_TRUE(m_localNode.isValid());
    m_recorder = std::make_unique<RequestRecorder>();
    // The cameras belong to this node, as its camera thread reports them. Only now: linking the
    // node to another camera thread loses the cameras of the old one (no node, status Lost).
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    for (const CameraId id : m_cameras) {
        CameraRecord camera = schema.getCamera(id);
        camera.node_id = m_localNode;
        schema.upsertCamera(transaction, camera);
    }
    ASSERT_TRUE(transaction.commit());
    for (const CameraId id : m_cameras)
        ASSERT_EQ(schema.findNodeIdByCameraId(id), m_localNode);
}

void CommandsTest::TearDown() {
    m_recorder.reset();
    DialogBench::TearDown();
}

void CommandsTest::pick(Actions& actions, Pick pick) {
    switch (pick) {
    // Leaves an earlier selection in place; it does not clear one.
    case Pick::None:
        return;
    case Pick::Single:
        actions.selectCamera(m_cameras[0]);
        return;
    case Pick::Group:
        actions.selectCameraGroup(String("A"), m_cameras[0]);
        return;
    case Pick::Multiple: {
        // The model ends with this case, so its indexes are valid only during the call below.
        QStandardItemModel model;
        for (const int i : {0, 2}) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(m_cameras[i]), Qt::UserRole);
            model.appendRow(item);
        }
        actions.selectCameraList({model.index(0, 0), model.index(1, 0)});
        return;
    }
    case Pick::All:
        actions.selectAllCameras(m_cameras[0]);
        return;
    }
}

bool CommandsTest::invoke(Actions& actions, int ownIndex, const QVariantList& arguments) {
    const QMetaObject* meta = actions.metaObject();
    // Index 0 is the first method Actions itself declares: with an offset of 5, ownIndex 41 is
    // method 46 overall.
    const QMetaMethod method = meta->method(meta->methodOffset() + ownIndex);
    if (!method.isValid() || method.parameterCount() != arguments.size()) return false;
    // Entries not filled stay empty, which invoke() takes as no argument. Values are passed as raw
    // pointers under the parameter's type name, without conversion, so each QVariant must already
    // hold exactly that type.
    QGenericArgument args[4];
    for (qsizetype i = 0; i < arguments.size() && i < 4; ++i)
        args[i] = QGenericArgument(method.parameterMetaType(int(i)).name(), arguments[i].constData());
    // A direct call runs the slot, with any dialog it opens, before returning, so the pointers
    // into the arguments stay valid.
    return method.invoke(&actions, Qt::DirectConnection, args[0], args[1], args[2], args[3]);
}

std::vector<RequestRecorder::Request> CommandsTest::sent() {
    grid_release_latch(AppContext().grid(), MarkerLatch);
    const bool arrived = tickUntil([&] {
        for (const RequestRecorder::Request& request : m_recorder->requests())
            if (is_marker(request)) return true;
        return false;
    });
    // On a timeout the test fails here, but what has arrived so far is still returned.
    EXPECT_TRUE(arrived) << "the marker request did not reach the camera thread";
    std::vector<RequestRecorder::Request> requests;
    for (const RequestRecorder::Request& request : m_recorder->requests())
        if (!is_marker(request)) requests.push_back(request);
    // Without this the old marker would satisfy the next call's wait at once.
    m_recorder->clear();
    return requests;
}

// Drains the recorder as sent() does, so a second call returns only what came later.
std::vector<std::string> CommandsTest::sentNames() {
    std::vector<std::string> names;
    for (const RequestRecorder::Request& request : sent())
        names.push_back(request.name);
    return names;
}

} // namespace qm::test
