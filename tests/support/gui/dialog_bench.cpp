// The bench of the windowed program's panels and dialogs.

#include "support/gui/dialog_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/productinfo.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>

namespace qm::test {

// ---- ModalAnswerer -------------------------------------------------------------------------------

namespace {

QString plain_text(QString text) {
    return text.remove(QLatin1Char('&'));
}

} // namespace

ModalAnswerer::ModalAnswerer() = default;

ModalAnswerer::~ModalAnswerer() {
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

void ModalAnswerer::queue(Kind kind, const QString& text) {
    m_answers.push_back({kind, text});
    arm();
}

void ModalAnswerer::arm() {
    if (m_armed || m_answers.empty()) return;
    m_armed = true;
    QTimer::singleShot(0, this, [this] {
        m_armed = false;
        look();
    });
}

void ModalAnswerer::look() {
    if (m_answers.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    const Answer answer = m_answers.front();
    bool taken = false;
    if (answer.kind == Button) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            taken = true;
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : box->buttons())
                if (plain_text(button->text()) == plain_text(answer.text)) chosen = button;
            m_titles.push_back(box->windowTitle());
            if (chosen)
                chosen->click();
            else
                m_errors.push_back("no button \"" + answer.text.toStdString() + "\" in \"" +
                                   box->windowTitle().toStdString() + "\"");
        }
    } else if (answer.kind == Path) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            taken = true;
            m_titles.push_back(dialog->windowTitle());
            if (answer.text.isEmpty()) {
                dialog->reject();
            } else {
                if (dialog->fileMode() == QFileDialog::Directory) dialog->setDirectory(answer.text);
                dialog->selectFile(answer.text);
                static_cast<QDialog*>(dialog)->accept();
            }
        }
    } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        taken = true;
        m_titles.push_back(input->windowTitle());
        if (!input->comboBoxItems().contains(answer.text))
            m_errors.push_back("no item \"" + answer.text.toStdString() + "\" in \"" +
                               input->windowTitle().toStdString() + "\"");
        input->setTextValue(answer.text);
        input->accept();
    }
    if (taken) m_answers.erase(m_answers.begin());
    arm();
}

// ---- DialogBench ---------------------------------------------------------------------------------

void DialogBench::SetUp() {
    GuiTest::SetUp();
    productinfo_set(&PRODUCTINFO_Orvanta);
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
    if (changes & LOGICCHANGE_Exit) return changes;
    GUIApplication& application = gui();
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
    const CameraModelId modelId =
        schema.insertCameraModel(transaction, String(camera.make.c_str()), String(camera.model.c_str()));
    const std::string key = camera.make + "|" + camera.model + "|" + camera.serial;
    const CameraId cameraId =
        schema.insertOrIgnoreCamera(transaction, modelId, String(key.c_str()), String(camera.serial.c_str()));
    CameraRecord record = schema.getCamera(cameraId);
    record.status = camera.status;
    schema.updateCameraState(transaction, record);
    CameraMetadataRecord metadata;
    metadata.camera_id = cameraId;
    metadata.name = camera.name.c_str();
    metadata.group_name = camera.group.c_str();
    const CameraMetadataId metadataId = schema.upsertCameraMetadata(transaction, metadata);
    const bool committed = transaction.commit();
    EXPECT_TRUE(committed && cameraId.isValid() && metadataId.isValid()) << "seeding camera " << key;
    return committed ? cameraId : CameraId();
}

CameraPropertyId DialogBench::seedProperty(CameraId cameraId, CameraPropertyType type,
                                           const std::string& value, const std::vector<std::string>& range,
                                           bool isWriteable) {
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

std::string DialogBench::grab(QWidget* widget, const std::string& name) {
    const char* folder = std::getenv("QM_GRAB_DIR");
    const QString dir = folder && *folder ? QString::fromUtf8(folder) : QDir::current().filePath("grabs");
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QString::fromStdString(name) + ".png");
    const bool saved = widget && widget->grab().save(path, "PNG");
    EXPECT_TRUE(saved) << "cannot write " << path.toStdString();
    return saved ? path.toStdString() : std::string();
}

} // namespace qm::test
