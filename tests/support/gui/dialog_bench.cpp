// The bench of the windowed program's panels and dialogs.

#include "support/gui/dialog_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/json.h"
#include "qm/core/msg.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/core/stringarray.h"
#include "qm/grid/grid.h"
#include "qm/core/time.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>

namespace qm::test {

// ---- ModalAnswerer -------------------------------------------------------------------------------

namespace {

// Both sides of the button comparison go through this, so "&Save" on the button matches "Save" in
// the answer.
QString plain_text(QString text) {
    return text.remove(QLatin1Char('&'));
}

} // namespace

ModalAnswerer::ModalAnswerer() = default;

ModalAnswerer::~ModalAnswerer() {
    // An answer that no widget took fails the test here, as does an error met on the way. The
    // streamed front() is evaluated just when its check fails, which means the list has an entry.
    EXPECT_TRUE(m_answers.empty()) << m_answers.size() << " modal answer(s) not taken";
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
}

void ModalAnswerer::button(const QString& text) {
    queue(Button, text);
}

void ModalAnswerer::path(const QString& path) {
    queue(Path, path);
}

void ModalAnswerer::item(const QString& text) {
    queue(Item, text);
}

void ModalAnswerer::text(const QString& text) {
    queue(Text, text);
}

void ModalAnswerer::queue(Kind kind, const QString& text) {
    m_answers.push_back({kind, text});
    arm();
}

void ModalAnswerer::arm() {
    // One timer at a time: three answers queued in a row start a single look, not three. With no
    // answers left the polling stops until queue() starts it again.
    if (m_armed || m_answers.empty()) return;
    m_armed = true;
    // With this object as the timer's context, a shot still pending when the answerer is destroyed
    // is dropped.
    QTimer::singleShot(0, this, [this] {
        // Cleared before look(), because the arm() at the end of look() would otherwise return at
        // once and leave the remaining answers without a timer.
        m_armed = false;
        look();
    });
}

// Tries the front answer on the active modal widget. When there is no such widget, or it is of
// another kind, the answer stays in front and the next shot tries again, so a later answer cannot
// overtake an earlier one.
void ModalAnswerer::look() {
    if (m_answers.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    const Answer answer = m_answers.front();
    bool taken = false;
    if (answer.kind == Button) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // Set even when no button matches: the answer is then used up, the failure goes to
            // m_errors and the box stays open.
            taken = true;
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : box->buttons())
                if (plain_text(button->text()) == plain_text(answer.text)) chosen = button;
            // Noted before the click, since the code that opened the box may destroy it once it
            // closes.
            note(box, box->text());
            if (chosen)
                chosen->click();
            else
                m_errors.push_back("no button \"" + answer.text.toStdString() + "\" in \"" +
                                   box->windowTitle().toStdString() + "\"");
        }
    } else if (answer.kind == Path) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            taken = true;
            note(dialog, QString());
            if (answer.text.isEmpty()) {
                dialog->reject();
            } else {
                if (dialog->fileMode() == QFileDialog::Directory) dialog->setDirectory(answer.text);
                dialog->selectFile(answer.text);
                // accept() is protected in QFileDialog but public in QDialog, so the call goes
                // through the base class; being virtual, it still runs the file dialog's own
                // version.
                static_cast<QDialog*>(dialog)->accept();
            }
        }
    } else if (auto* input = qobject_cast<QInputDialog*>(modal); input && answer.kind == Text) {
        taken = true;
        note(input, input->labelText());
        // The prompt's mode decides how the text goes in: "12" becomes the number 12 in an integer
        // field and stays text in a text field. Text that is not a number converts to 0.
        if (input->inputMode() == QInputDialog::IntInput)
            input->setIntValue(answer.text.toInt());
        else if (input->inputMode() == QInputDialog::DoubleInput)
            input->setDoubleValue(answer.text.toDouble());
        else
            input->setTextValue(answer.text);
        input->accept();
    } else if (input) {
        // The branches above have dealt with Button, Path and Text, so the answer is an Item here.
        // An item missing from the list is recorded as an error, yet the prompt is still accepted
        // so that its event loop ends.
        taken = true;
        note(input, input->labelText());
        if (!input->comboBoxItems().contains(answer.text))
            m_errors.push_back("no item \"" + answer.text.toStdString() + "\" in \"" +
                               input->windowTitle().toStdString() + "\"");
        input->setTextValue(answer.text);
        input->accept();
    }
    if (taken) m_answers.erase(m_answers.begin());
    arm();
}

// The three lists grow together, so one index describes the same modal widget in titles, texts and
// parents.
void ModalAnswerer::note(QWidget* modal, const QString& text) {
    m_titles.push_back(modal->windowTitle());
    m_texts.push_back(text);
    m_parents.push_back(modal->parentWidget());
}

// ---- ConfirmAnswerer -----------------------------------------------------------------------------

ConfirmAnswerer::ConfirmAnswerer(bool agree, bool deleteFiles) : m_agree(agree), m_deleteFiles(deleteFiles) {
    arm();
}

ConfirmAnswerer::~ConfirmAnswerer() {
    m_stopped = true;
}

void ConfirmAnswerer::arm() {
    // No flag guards this timer as in ModalAnswerer: look() re-arms once on each way out, which
    // keeps a single chain of shots going until the answerer is gone.
    QTimer::singleShot(0, this, [this] { look(); });
}

void ConfirmAnswerer::look() {
    if (m_stopped) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        m_titles.push_back(box->windowTitle());
        // A box without an Ok button is rejected even when the answerer agrees.
        if (m_agree && box->button(QMessageBox::Ok) != nullptr)
            box->button(QMessageBox::Ok)->click();
        else
            box->reject();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && dialog != m_last) {
        // Remembered so that a dialog still open at the next shot is not counted and answered a
        // second time.
        m_last = dialog;
        ++m_dialogs;
        m_titles.push_back(dialog->windowTitle());
        if (!m_agree) {
            dialog->reject();
        } else {
            // The boxes are set before the button is pressed, because the click acts on their
            // state at that moment.
            if (auto* files = dialog->findChild<QCheckBox*>("checkDeleteFiles"))
                files->setChecked(m_deleteFiles);
            if (auto* check = dialog->findChild<QCheckBox*>("checkConfirmation")) check->setChecked(true);
            for (const char* name : {"buttonClean", "buttonFormat", "buttonDelete"})
                if (auto* button = dialog->findChild<QPushButton*>(name)) {
                    arm(); // the second question opens inside the click
                    button->click();
                    // The next shot is already pending, so going on to the arm() below would start
                    // a second chain of timers.
                    return;
                }
        }
    }
    arm();
}

// ---- RequestRecorder -----------------------------------------------------------------------------

namespace {

// Points the grid's link to the local camera thread at the node.
void link_camera_thread(u32 nodeId) {
    // Used in both directions: the recorder's constructor passes its own node's id and the
    // destructor the camera thread's. The old link is removed before the new one is made from the
    // same local node.
    grid_t& grid = AppContext().grid();
    gridnode_t* local = grid_local_node(grid);
    grid_node_disconnect(grid, local);
    grid_node_connect(grid, local, string_make("thread"), nodeId, nullptr, nullptr, nullptr);
}

} // namespace

RequestRecorder::RequestRecorder() {
    msgnode_init(m_node);
    EXPECT_TRUE(msgnode_attach(m_node, &RequestRecorder::handle, this))
        << "the recorder's node did not attach";
    // The link moves after the node is attached, so the handler is in place before the first
    // request can be sent there.
    link_camera_thread(msgnode_id(m_node));
}

RequestRecorder::~RequestRecorder() {
    // The reverse of the constructor: the link returns to the camera thread first, so the grid
    // does not point at a node that is being taken down.
    link_camera_thread(msgnode_id(AppContext().logic().cameraNode()));
    msgnode_detach(m_node);
    msgnode_term(m_node);
}

std::vector<std::string> RequestRecorder::names() const {
    std::vector<std::string> names;
    for (const Request& request : m_requests)
        names.push_back(request.name);
    return names;
}

void RequestRecorder::handle(msgnode_t& node, const msg_t* msg, void* user) {
    // `user` is the recorder that the constructor gave to msgnode_attach; a static callback has no
    // object of its own. Messages other than requests are neither recorded nor acknowledged.
    auto* recorder = static_cast<RequestRecorder*>(user);
    if (msg_type(msg) != MSGTYPE_Request) return;
    Request request;
    request.id = msg_id(msg);
    request.name = string_cstr(msg_id_name(request.id));
    {
        JsonWriter writer;
        jsonwriter_lock(writer);
        // The text is copied into the request while the writer is still locked.
        request.json = string_cstr(msg_to_json(writer, msg, false));
        jsonwriter_unlock(writer);
    }
    recorder->m_requests.push_back(request);
    msgnode_send_ack(node, msg, nullptr);
}

// ---- DialogBench ---------------------------------------------------------------------------------

void DialogBench::SetUp() {
    GuiTest::SetUp();
    productinfo_set(&PRODUCTINFO_Orvanta);
    // No simulated cameras unless a test asks for them (the keys outlive a test's runtime).
    Config simulated;
    simulated.bind(string_make("qmcamera.num_test_devices"), string_make("0"));
    // Binding just supplies a default; setting the value as well replaces one that an earlier test
    // left under the key.
    simulated.setValue(string_make("0"));
}

void DialogBench::TearDown() {
    // Objects the widgets handed to deleteLater (the fade animations of line edits' buttons among
    // them) go before the application does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    GuiTest::TearDown();
}

u32 DialogBench::tick(u64 budgetMs) {
    AppContext app;
    const u32 changes =
        budgetMs ? app.logic().tick(budgetMs, TimeUnit::Milliseconds) : app.logic().tick(0, TimeUnit::Zero);
    // On exit the tick ends here: neither the change signals nor tickBegin, tick and tickEnd are
    // sent.
    if (changes & LOGICCHANGE_Exit) return changes;
    GUIApplication& application = gui();
    // Several bits can be set in one tick. With Cameras and Nodes set, camerasChanged goes out,
    // then nodesChanged, then the three tick signals.
    if (changes & LOGICCHANGE_Options) emit application.optionsChanged();
    if (changes & LOGICCHANGE_Numbering) emit application.numberingChanged();
    if (changes & LOGICCHANGE_Network) emit application.networkChanged();
    if (changes & LOGICCHANGE_Cameras) emit application.camerasChanged();
    if (changes & LOGICCHANGE_Nodes) emit application.nodesChanged();
    if (changes & LOGICCHANGE_Bandwidth) emit application.bandwidthChanged();
    if (changes & LOGICCHANGE_Transfers) emit application.transfersChanged();
    emit application.tickBegin();
    emit application.tick();
    emit application.tickEnd();
    return changes;
}

bool DialogBench::tickUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A condition that already holds returns true without a tick. After each round it is tested
    // before the deadline, so a result from the last tick still counts; a long tick can run past
    // the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        tick(10);
        QCoreApplication::processEvents();
    }
    return true;
}

CameraId DialogBench::seedCamera(const SeedCamera& camera) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    // The order follows the ids: the camera row needs the model's id, and the metadata row needs
    // the camera's.
    const CameraModelId modelId =
        schema.insertCameraModel(transaction, String(camera.make.c_str()), String(camera.model.c_str()));
    // The defaults of SeedCamera give the key "Nikon|D7000|00123400", so cameras that differ just
    // in serial get different keys.
    const std::string key = camera.make + "|" + camera.model + "|" + camera.serial;
    const CameraId cameraId =
        schema.insertOrIgnoreCamera(transaction, modelId, String(key.c_str()), String(camera.serial.c_str()));
    // Read back inside the open transaction so that the update changes the status and carries the
    // other fields over as they were read.
    CameraRecord record = schema.getCamera(cameraId);
    record.status = camera.status;
    schema.updateCameraState(transaction, record);
    CameraMetadataRecord metadata;
    metadata.camera_id = cameraId;
    metadata.name = camera.name.c_str();
    metadata.group_name = camera.group.c_str();
    const CameraMetadataId metadataId = schema.upsertCameraMetadata(transaction, metadata);
    const bool committed = transaction.commit();
    // A failed check marks the test as failed but lets it run on, so the caller still gets a
    // value: a default id when the commit failed, otherwise the id the insert gave.
    EXPECT_TRUE(committed && cameraId.isValid() && metadataId.isValid()) << "seeding camera " << key;
    return committed ? cameraId : CameraId();
}

CameraPropertyId DialogBench::seedProperty(CameraId cameraId, CameraPropertyType type,
                                           const std::string& value, const std::vector<std::string>& range,
                                           bool isWriteable) {
    // Works as seedCamera does, with its own transaction and the same result on failure. The
    // camera must have been seeded before, as its id goes into the record.
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    CameraPropertyRecord record;
    record.camera_id = cameraId;
    record.property_type = type;
    record.is_writeable = isWriteable;
    record.value = value.c_str();
    for (const std::string& entry : range)
        stringarray_append(record.range, String(entry.c_str()));
    const CameraPropertyId id = schema.upsertCameraProperty(transaction, record);
    const bool committed = transaction.commit();
    EXPECT_TRUE(committed && id.isValid())
        << "seeding property " << int(type) << " of camera " << cameraId.value;
    return committed ? id : CameraPropertyId();
}

namespace {

// Saves a PNG of the widget; its path and picture (a null picture when it could not be written, a
// test failure).
std::pair<std::string, QImage> save_picture(QWidget* widget, const std::string& name) {
    const char* folder = std::getenv("QM_GRAB_DIR");
    // An empty variable counts as unset.
    const QString dir = folder && *folder ? QString::fromUtf8(folder) : QDir::current().filePath("grabs");
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QString::fromStdString(name) + ".png");
    // A null widget gives a null image, which ends in the test failure below instead of a crash.
    const QImage image = widget ? widget->grab().toImage() : QImage();
    const bool saved = !image.isNull() && image.save(path, "PNG");
    EXPECT_TRUE(saved) << "cannot write " << path.toStdString();
    // The empty pair is what gives grab() its "" and picture() its null image.
    if (!saved) return {};
    return {path.toStdString(), image};
}

} // namespace

std::string DialogBench::grab(QWidget* widget, const std::string& name) {
    return save_picture(widget, name).first;
}

QImage DialogBench::picture(QWidget* widget, const std::string& name) {
    // Writes the file just as grab() does, so calling both with one name renders the widget twice
    // and the second picture replaces the first.
    return save_picture(widget, name).second;
}

} // namespace qm::test
