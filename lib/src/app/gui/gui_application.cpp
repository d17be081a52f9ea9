// The application object of the windowed program.

#include "qm/app/gui/gui_application.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_cameragroups.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/base.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/grid/gridliveview.h"
#include "qm/schema/schema_context.h"

#include <QLibraryInfo>
#include <QLocale>

namespace qm {

namespace {

template <SchemaTable T, typename Signal>
void emit_rows(GUIApplication* app, Signal signal, const std::vector<s64>& rowIds) {
    for (const s64 id : rowIds)
        (app->*signal)(RecordId<T>::normalised(id));
}

enum RowOperation { RowInserted, RowUpdated, RowDeleted };

void emit_row_signals(GUIApplication* app, SchemaTable table, RowOperation op, const std::vector<s64>& ids) {
    switch (table) {
    case SCHEMATABLE_barcodes:
        emit_rows<SCHEMATABLE_barcodes>(app,
                                        op == RowInserted  ? &GUIApplication::barcodeInserted
                                        : op == RowUpdated ? &GUIApplication::barcodeUpdated
                                                           : &GUIApplication::barcodeDeleted,
                                        ids);
        break;
    case SCHEMATABLE_camera_metadata:
        emit_rows<SCHEMATABLE_camera_metadata>(app,
                                               op == RowInserted  ? &GUIApplication::cameraMetadataInserted
                                               : op == RowUpdated ? &GUIApplication::cameraMetadataUpdated
                                                                  : &GUIApplication::cameraMetadataDeleted,
                                               ids);
        break;
    case SCHEMATABLE_camera_properties:
        emit_rows<SCHEMATABLE_camera_properties>(app,
                                                 op == RowInserted  ? &GUIApplication::cameraPropertyInserted
                                                 : op == RowUpdated ? &GUIApplication::cameraPropertyUpdated
                                                                    : &GUIApplication::cameraPropertyDeleted,
                                                 ids);
        break;
    case SCHEMATABLE_cameras:
        emit_rows<SCHEMATABLE_cameras>(app,
                                       op == RowInserted  ? &GUIApplication::cameraInserted
                                       : op == RowUpdated ? &GUIApplication::cameraUpdated
                                                          : &GUIApplication::cameraDeleted,
                                       ids);
        break;
    case SCHEMATABLE_nodes:
        emit_rows<SCHEMATABLE_nodes>(app,
                                     op == RowInserted  ? &GUIApplication::nodeInserted
                                     : op == RowUpdated ? &GUIApplication::nodeUpdated
                                                        : &GUIApplication::nodeDeleted,
                                     ids);
        break;
    case SCHEMATABLE_photos:
        emit_rows<SCHEMATABLE_photos>(app,
                                      op == RowInserted  ? &GUIApplication::photoInserted
                                      : op == RowUpdated ? &GUIApplication::photoUpdated
                                                         : &GUIApplication::photoDeleted,
                                      ids);
        break;
    default:
        break;
    }
}

} // namespace

GUIApplication::GUIApplication(int& argc, char** argv) : QApplication(argc, argv) {
    gui_register_metatypes();

    AppContext app;
    gridobserver_init(m_gridObserver);
    m_gridObserver.user_data = this;
    m_gridObserver.on_photo_taken = &gui_on_photo_taken;
    m_gridObserver.on_warnings_updated = &gui_on_warnings_updated;
    grid_add_observer(app.grid(), &m_gridObserver);
    m_observing = true;

    SchemaContext schema;
    for (u32 table = 0; table < SCHEMATABLE_Count; ++table)
        schema.radio().addListener(this, SchemaTable(table));

    gpu_init(m_gpu);
    gputrackerhooks_t& hooks = m_gpu.tracker.hooks;
    hooks.ctx = this;
    hooks.image_node = [](void*) { return msgnode_id(AppContext().logic().startImageThread()); };
    hooks.photo_loaded = [](void* ctx, gpuphoto_t* photo) {
        emit static_cast<GUIApplication*>(ctx)->photoLoaded(photo);
    };
    hooks.liveview_frame = [](void*, s64 cameraId, Version* stamp) {
        return grid_decode_liveview_frame(AppContext().grid(), CameraId(cameraId), *stamp);
    };
    // A photo asked for before its file was saved reads its record again and may be asked anew.
    const auto refresh = [this](PhotoId photoId) { gputracker_photo_changed(m_gpu.tracker, photoId.value); };
    connect(this, &GUIApplication::photoSaved, this, refresh);
    connect(this, &GUIApplication::photoUpdated, this, refresh);
}

GUIApplication::~GUIApplication() {
    deleteModels();
    if (m_observing) grid_remove_observer(AppContext().grid(), &m_gridObserver);
    m_observing = false;
    gridobserver_term(m_gridObserver);
    gpu_term(m_gpu);
}

void GUIApplication::createModels() {
    if (!m_barcodeModel) m_barcodeModel = new BarcodeGridModel(nullptr);
    if (!m_cameraModel) m_cameraModel = new CameraGridModel(nullptr);
    if (!m_nodeModel) m_nodeModel = new NodeGridModel(nullptr);
    if (!m_photoModel) m_photoModel = new PhotoGridModel(nullptr);
    if (!m_cameraGroupsModel) m_cameraGroupsModel = new CameraGroupsModel(nullptr);
}

void GUIApplication::deleteModels() {
    delete m_cameraGroupsModel;
    m_cameraGroupsModel = nullptr;
    delete m_photoModel;
    m_photoModel = nullptr;
    delete m_nodeModel;
    m_nodeModel = nullptr;
    delete m_cameraModel;
    m_cameraModel = nullptr;
    delete m_barcodeModel;
    m_barcodeModel = nullptr;
}

void GUIApplication::dbInserted(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowInserted, rowIds);
}

void GUIApplication::dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowUpdated, rowIds);
}

void GUIApplication::dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowDeleted, rowIds);
}

QString GUIApplication::translationsFolder() {
    folder_t resources;
    folder_init(resources);
    folder_set_special(resources, FOLDERKIND_BundleResources);
    const QString folder = folder_to_qstring(resources) + QStringLiteral("/translations");
    folder_term(resources);
    return folder;
}

void GUIApplication::installTranslators(const QString& locale) {
    const char* source = "override";
    QString chosen = locale;
    if (chosen.isEmpty()) {
        const QString option = to_qstring(AppContext().options().language);
        if (option.isEmpty()) {
            chosen = QLocale::system().name();
            source = "system";
        } else {
            chosen = option;
            source = "options";
        }
    }
    m_locale = chosen;
    const qsizetype split = chosen.indexOf(QLatin1Char('_'));
    const QString language = split > 0 ? chosen.left(split) : chosen;
    const QString folder = translationsFolder();
    const QByteArray localeUtf8 = chosen.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "installing translators: locale=%s, source=%s, dir=%s",
               localeUtf8.constData(), source, folder.toUtf8().constData());

    removeTranslator(&m_appTranslator);
    removeTranslator(&m_qtTranslator);

    if (m_appTranslator.load(QStringLiteral("qmlib_") + chosen, folder, QString(), QString())) {
        installTranslator(&m_appTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded app translation: qmlib_%s.qm", localeUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no app translation for locale '%s' (falling back to English)",
                   localeUtf8.constData());
    }

    if (language == QLatin1String("en")) return;
    const QString qtName = QStringLiteral("qtbase_") + chosen;
    if (m_qtTranslator.load(qtName, folder, QString(), QString()) ||
        m_qtTranslator.load(qtName, QLibraryInfo::path(QLibraryInfo::TranslationsPath), QString(), QString())) {
        installTranslator(&m_qtTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded Qt translation: qtbase_%s.qm", localeUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no Qt translation for locale '%s' (falling back to English)",
                   localeUtf8.constData());
    }
}

void GUIApplication::locateLog() {
    log_flush();
    desktop_reveal_file(context_folder());
}

void GUIApplication::setSoundPlayer(SoundPlayer* player) {
    m_soundPlayer = player ? player : &m_ownSoundPlayer;
}

void GUIApplication::playCameraLostSound() {
    m_soundPlayer->play(SOUND_CameraLost, m_cameraLostSound);
}

void GUIApplication::playBarcodeSound() {
    m_soundPlayer->play(SOUND_Barcode, m_barcodeSound);
}

void GUIApplication::playPhotoSound() {
    m_soundPlayer->play(SOUND_Photo, m_photoSound);
}

void gui_on_photo_taken(void* ctx, PhotoId photoId) {
    QM_ASSERT(ctx != nullptr);
    QM_ASSERT(photoId.isValid());
    if (ctx) emit static_cast<GUIApplication*>(ctx)->photoTaken(photoId);
}

void gui_on_warnings_updated(void* ctx, const gridwarnings_t& warnings) {
    QM_ASSERT(ctx != nullptr);
    if (ctx) emit static_cast<GUIApplication*>(ctx)->warningsUpdated(warnings);
}

} // namespace qm
