// The barcode browser panel: table, commands, selection and barcode details, the barcode's photo on
// the canvas, the companion QR code generator and the barcode scanning options.

#include "qm/app/gui/widget/widget_barcodedb.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/core/enums.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"

#include "ui_widget_barcodedb.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>

namespace qm {

namespace {

// Lists the barcodes that pass the filter and, for the selected one, shows its details and its
// photo with the barcode outlined. A selection in the table travels through the barcode menu into
// m_actions, and the details, the canvas and the signal handlers read the barcode id back from
// there. updateSelection fills the labels and asks the canvas for an update, after which render
// looks up the photo and draws it. The option controls form a second path: a change in them is
// written to the shared options and applied, while optionsChanged fills them again with their
// signals blocked.
const char* const kQRCodeGeneratorEntry = "halvorine-qr-code.desktop";
// The barcode's outline: grown by this fraction of the photo on every side, stroked this wide.
constexpr f32 kOutlineGrowth = 0.02f;
constexpr f32 kOutlineWidth = 2.0f;

} // namespace

QStringList barcodedb_column_titles() {
    return {"Origin", "Photo", "Camera", "Added", "Format", "Info", "Hidden"};
}

// The texts double as the stored values: handleOptionsUpdated saves the current text, and
// populateOptions finds it again by an exact, case-sensitive match. Renaming an entry therefore
// makes a choice saved under the old name unfindable, whereas moving one only changes the list's
// order and the entry preset at start.
QStringList barcodedb_format_names() {
    return {"Aztec",           "Codabar",    "Code39", "Code93", "Code128", "DataBar",
            "DataBarExpanded", "DataMatrix", "EAN8",   "EAN13",  "ITF",     "MaxiCode",
            "PDF417",          "QRCode",     "UPCA",   "UPCE"};
}

// The order of the steps matters: the model is set before the selection signals are connected, the
// format list is filled before its signal is, and the controls and labels are filled last.
BarcodeDBWidget::BarcodeDBWidget(QWidget* parent) : QWidget(parent), m_canvas(nullptr) {
    ui = new Ui::BarcodeDBWidget;
    ui->setupUi(this);
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    Options& options = AppContext().options();

    tablepanel_options_dropdown(this, ui->buttonOptions, ui->optionsPanel);

    auto* frameLayout = new QVBoxLayout(ui->framePhoto);
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The layout makes framePhoto the canvas's parent although the canvas is a member of the
    // panel. Members are destroyed before the QWidget base deletes its children, so the canvas has
    // left the frame by then and is not deleted a second time.
    frameLayout->addWidget(&m_canvas);
    m_canvas.setContentProducer(this);

    // Set directly and not left to the check box: setChecked(false) further down emits toggled
    // only if the box was checked before.
    m_filterModel.showHidden(false);
    m_filterModel.setDynamicSortFilter(true);
    m_filterModel.setSortCaseSensitivity(Qt::CaseSensitive);

    // Has to stay above the connections to the table's selection model, since a view gets a new
    // selection model when its model is set and connections to the former one would hear nothing.
    tablepanel_setup_table(ui->table, &m_filterModel, BARCODEGRIDCOLUMN_Added, nullptr);
    tablepanel_restore_header(ui->table->horizontalHeader(), options.barcodedbState);

    // The barcode menu takes the table's selection into the commands object, before the panel's
    // own updateSelection reads it; it is the Selected Barcode button's drop-down and the table's
    // context menu.
    auto* barcodeMenu = new BarcodeMenu(&m_actions, this);
    ui->buttonBarcode->setMenu(barcodeMenu);
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, barcodeMenu,
            &BarcodeMenu::setBarcodeSelection);
    connect(ui->table, &QWidget::customContextMenuRequested, barcodeMenu, &BarcodeMenu::popupFromTable);
    tablepanel_follow_reset(ui->table);

    // A button named several times collects several entries. QT_TR_NOOP only marks the texts for
    // the translation tools; the class name passed along is the context they are filed under.
    tablepanel_command_menus(
        this, &m_actions, staticMetaObject.className(),
        {
            {ui->buttonHide, QT_TR_NOOP("Hide selected barcodes"), &Actions::barcodeHide},
            {ui->buttonHide, QT_TR_NOOP("Hide all barcodes"), &Actions::barcodeHideAll},
            {ui->buttonHide, QT_TR_NOOP("Unhide selected barcodes"), &Actions::barcodeUnhide},
            {ui->buttonHide, QT_TR_NOOP("Unhide all barcodes"), &Actions::barcodeUnhideAll},
            {ui->buttonDelete, QT_TR_NOOP("Delete selected barcodes"), &Actions::barcodeDelete},
            {ui->buttonDelete, QT_TR_NOOP("Delete all barcodes"), &Actions::barcodeDeleteAll},
        });

    tablepanel_columns_menu(this, ui->buttonShowColumns, ui->table->horizontalHeader(),
                            barcodedb_column_titles(), &BarcodeDBWidget::setColumnVisible);

    // Filled before handleOptionsUpdated is connected. Adding items to an empty box moves its
    // current index, and that signal would write the controls, not yet populated, over the stored
    // options.
    ui->combo_barcodeFormat->clear();
    ui->combo_barcodeFormat->addItems(barcodedb_format_names());
    ui->combo_barcodeFormat->setCurrentIndex(0);

    connect(ui->checkShowHidden, &QCheckBox::toggled, &m_filterModel, &FilteredBarcodeModel::showHidden);
    connect(ui->table, &QTableView::activated, &m_actions, &Actions::barcodeActivateIndex);
    if (app != nullptr)
        connect(ui->buttonRefresh, &QToolButton::clicked, this, [app] {
            // The model is asked for at each click rather than captured once, and there may be
            // none.
            if (app->barcodeModel() != nullptr) app->barcodeModel()->reload();
        });
    connect(ui->buttonQRCodeGenerator, &QPushButton::clicked, this, &BarcodeDBWidget::launchQRCodeGenerator);
    for (QCheckBox* box : {ui->check_autoScanBarcode, ui->check_playBarcodeSound,
                           ui->check_restrictBarcodeFormat, ui->check_filterBarcodeScanning})
        connect(box, &QCheckBox::toggled, this, &BarcodeDBWidget::handleOptionsUpdated);
    connect(ui->combo_barcodeFormat, &QComboBox::currentIndexChanged, this,
            &BarcodeDBWidget::handleOptionsUpdated);
    // editingFinished comes on Return or when the field loses the focus, so a half-typed filter is
    // not applied.
    connect(ui->text_barcodeCameraFilter, &QLineEdit::editingFinished, this,
            &BarcodeDBWidget::handleOptionsUpdated);
    // This is the second slot on the box's toggled signal. Qt calls slots in the order of their
    // connection, so the options are already applied when the preview plays.
    connect(ui->check_playBarcodeSound, &QCheckBox::toggled, this, &BarcodeDBWidget::previewBarcodeSound);
    connect(ui->check_restrictBarcodeFormat, &QCheckBox::toggled, ui->combo_barcodeFormat,
            &QWidget::setEnabled);
    connect(ui->check_filterBarcodeScanning, &QCheckBox::toggled, ui->text_barcodeCameraFilter,
            &QWidget::setEnabled);
    connect(&m_actions, &Actions::barcodeSelectionChanged, this, &BarcodeDBWidget::updateSelection);
    // Connected after the menu's slot on the same signal, so m_actions already holds the new
    // selection when updateSelection reads it. The table's signal is needed besides the one from
    // m_actions because the label also counts the selected rows.
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BarcodeDBWidget::updateSelection);
    // The label shows the number of rows that pass the filter, which changes without any new
    // selection, for example when hidden barcodes are switched on.
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, &BarcodeDBWidget::updateSelection);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, &BarcodeDBWidget::updateSelection);
    if (app != nullptr) {
        connect(app, &GUIApplication::optionsChanged, this, &BarcodeDBWidget::populateOptions);
        connect(app, &GUIApplication::photoLoaded, this, &BarcodeDBWidget::handlePhotoLoaded);
        connect(app, &GUIApplication::photoDeleted, this, &BarcodeDBWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &BarcodeDBWidget::handlePhotoUpdated);
        connect(app, &GUIApplication::barcodeDeleted, this, &BarcodeDBWidget::handleBarcodeDeleted);
    }

    ui->checkShowHidden->setChecked(false);
    populateOptions();
    updateSelection();
}

// The header state is saved first, while the form still exists. Deleting ui frees only the object
// holding the pointers; the widgets themselves go later as children of the panel.
BarcodeDBWidget::~BarcodeDBWidget() {
    saveHeaderState();
    // No late signal of the proxy, the commands object or the table reaches the panel while the
    // form goes.
    disconnect(&m_filterModel, nullptr, this, nullptr);
    disconnect(&m_actions, nullptr, this, nullptr);
    if (ui->table->selectionModel() != nullptr)
        disconnect(ui->table->selectionModel(), nullptr, this, nullptr);
    disconnect(ui->text_barcodeCameraFilter, nullptr, this, nullptr);
    // The canvas is a member and outlives this body, so it must not keep a pointer to a producer
    // that is being destroyed.
    m_canvas.setContentProducer(nullptr);
    delete ui;
    // The slots that use the form test ui first, so a call arriving this late returns at once.
    ui = nullptr;
}

// The column is worked out from sender(), so this only works as a slot: called directly, sender()
// is null. The header is saved only when the helper returns true.
void BarcodeDBWidget::setColumnVisible(bool visible) {
    if (tablepanel_set_column_visible(ui->table->horizontalHeader(), sender(), visible)) saveHeaderState();
}

void BarcodeDBWidget::saveHeaderState() {
    if (ui == nullptr) return;
    tablepanel_save_header(ui->table->horizontalHeader(), AppContext().options().barcodedbState);
}

// Goes from the selected barcode to its photo through the database at each call. No selection and
// no photo both give an empty id, so callers test the value before they compare; otherwise two
// empty ids could pass for a match.
PhotoId BarcodeDBWidget::shownPhotoId() const {
    const BarcodeId barcodeId = m_actions.barcodeId();
    if (barcodeId.value <= 0) return PhotoId();
    const PhotoId photoId = SchemaContext().findPhotoIdByBarcodeId(barcodeId);
    return photoId.value > 0 ? photoId : PhotoId();
}

// ---- selection and the details box ----

void BarcodeDBWidget::updateSelection() {
    // Runs for selection changes as well as for rows that come or go, and always reads the whole
    // state afresh, so it needs no arguments from the signals.
    if (ui == nullptr) return;
    const int rows = m_filterModel.rowCount();
    const int selected = tablepanel_selected_rows(ui->table);
    // tr() fills in %n and picks the plural form from the row count, then arg() fills in %1. With
    // 120 rows and 2 selected, the untranslated text reads "120 barcode(s), 2 selected".
    ui->labelSelection->setText(tr("%n barcode(s), %1 selected", nullptr, rows).arg(selected));

    const BarcodeId barcodeId = m_actions.barcodeId();
    if (barcodeId.value < 1) {
        ui->label_barcodeFilename->clear();
        ui->label_barcodeInfo->clear();
        ui->label_barcodeFormat->clear();
        ui->label_barcodeDateAdded->clear();
    } else {
        const SchemaContext schema;
        const BarcodeRecord barcode = schema.getBarcode(barcodeId);
        const PhotoId photoId = schema.findPhotoIdByBarcodeId(barcodeId);
        QString name;
        // A barcode without a photo still shows its info, format and date; only the file name
        // stays blank. For a photo with an empty name the computed one is used.
        if (photoId.value > 0) {
            const PhotoRecord photo = schema.getPhoto(photoId);
            name = to_qstring(string_is_empty(photo.name) ? photo.computed_name : photo.name);
        }
        ui->label_barcodeFilename->setText(name);
        ui->label_barcodeInfo->setText(to_qstring(barcode.info));
        ui->label_barcodeFormat->setText(to_qstring(barcode.format));
        ui->label_barcodeDateAdded->setText(to_qstring(barcode.date_added));
    }
    // Also asked for when nothing is selected: render then returns before drawing, so the previous
    // photo is not drawn again.
    m_canvas.requestUpdate();
}

// render draws nothing while the tracker has no image for the photo, so the canvas has to be asked
// again once that image arrives. Other photos are ignored.
void BarcodeDBWidget::handlePhotoLoaded(gpuphoto_t* gp) {
    QM_ASSERT(gp != nullptr);
    if (gp == nullptr) return;
    const PhotoId shown = shownPhotoId();
    if (shown.value > 0 && shown == gp->photoId) m_canvas.requestUpdate();
}

void BarcodeDBWidget::handlePhotoUpdated(PhotoId photoId) {
    const PhotoId shown = shownPhotoId();
    if (shown.value <= 0 || shown != photoId) return;
    // Of all the changes to a photo, only its becoming orphaned or deleted asks for a new drawing
    // here.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.location == PHOTOLOCATION_Orphaned || photo.location == PHOTOLOCATION_Deleted)
        m_canvas.requestUpdate();
}

// The match goes through the barcode's link to its photo, so it succeeds only while the database
// still gives that link.
void BarcodeDBWidget::handlePhotoDeleted(PhotoId photoId) {
    const PhotoId shown = shownPhotoId();
    if (shown.value >= 1 && shown == photoId) m_canvas.requestUpdate();
}

void BarcodeDBWidget::handleBarcodeDeleted(BarcodeId barcodeId) {
    if (barcodeId != m_actions.barcodeId()) return;
    // An empty id drops the selection, so that render and shownPhotoId stop looking up a barcode
    // that no longer exists.
    m_actions.selectBarcode(BarcodeId());
    m_canvas.requestUpdate();
}

// ---- the options drop-down ----

void BarcodeDBWidget::populateOptions() {
    if (ui == nullptr) return;
    const Options& options = AppContext().options();
    // Without the blockers the first setChecked that changes a box would run handleOptionsUpdated,
    // which reads all the controls and would write the old values of those not yet filled over the
    // new options.
    const SignalBlockers blockers({ui->check_autoScanBarcode, ui->check_playBarcodeSound,
                                   ui->check_restrictBarcodeFormat, ui->combo_barcodeFormat,
                                   ui->check_filterBarcodeScanning, ui->text_barcodeCameraFilter});
    ui->check_autoScanBarcode->setChecked(options.autoScanBarcode);
    ui->check_playBarcodeSound->setChecked(options.playBarcodeSound);
    ui->check_restrictBarcodeFormat->setChecked(options.restrictBarcodeFormat);
    ui->check_filterBarcodeScanning->setChecked(options.filterBarcodeScanning);
    const int format = ui->combo_barcodeFormat->findText(to_qstring(options.barcodeFormat),
                                                         Qt::MatchExactly | Qt::MatchCaseSensitive);
    // findText gives -1 for a name not in the list, such as "qrcode" for "QRCode". The box then
    // keeps its current entry.
    if (format >= 0) ui->combo_barcodeFormat->setCurrentIndex(format);
    ui->text_barcodeCameraFilter->setText(to_qstring(options.barcodeCameraFilter));
    // The toggled signals that normally enable these two fields are blocked above, so their state
    // is set by hand.
    ui->combo_barcodeFormat->setEnabled(ui->check_restrictBarcodeFormat->isChecked());
    ui->text_barcodeCameraFilter->setEnabled(ui->check_filterBarcodeScanning->isChecked());
}

// Writes every option of the drop-down whichever control changed, so the controls must already
// mirror the options; populateOptions sees to that at start and after each optionsChanged.
void BarcodeDBWidget::handleOptionsUpdated() {
    if (ui == nullptr) return;
    Options& options = AppContext().options();
    options.autoScanBarcode = ui->check_autoScanBarcode->isChecked();
    options.playBarcodeSound = ui->check_playBarcodeSound->isChecked();
    options.restrictBarcodeFormat = ui->check_restrictBarcodeFormat->isChecked();
    options.filterBarcodeScanning = ui->check_filterBarcodeScanning->isChecked();
    from_qstring(ui->combo_barcodeFormat->currentText(), options.barcodeFormat);
    from_qstring(ui->text_barcodeCameraFilter->text(), options.barcodeCameraFilter);
    options.apply();
}

void BarcodeDBWidget::previewBarcodeSound() {
    // toggled also comes when the box is switched off, and then nothing is played.
    if (ui == nullptr || !ui->check_playBarcodeSound->isChecked()) return;
    if (GUIApplication* app = AppContext().gui()) app->playBarcodeSound();
}

// ---- the companion QR code generator ----

void BarcodeDBWidget::launchQRCodeGenerator() {
    // The user's own applications folder is tried before the shared one, so an entry in both is
    // launched from the user's. The first one found ends the search, and the warning is reached
    // only when neither folder has it.
    for (const FolderKind kind : {FOLDERKIND_UserApplications, FOLDERKIND_Applications}) {
        FolderScope folder;
        folder_set_special(folder, kind);
        String candidate;
        string_format(candidate, "%s/%s", folder_cstr(folder), kQRCodeGeneratorEntry);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "checking: %s", string_cstr(candidate));
        if (!filesys_exists(candidate)) continue;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "launching: %s", string_cstr(candidate));
        desktop_launch_entry(candidate);
        return;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to find location of QR Code Generator app");
    QMessageBox::warning(
        this, tr("Failed to launch QR Code Generator app"),
        tr("Unable to find QR Code Generator app.\nPlease check that it has been installed."),
        QMessageBox::Close);
}

// ---- the canvas ----

void BarcodeDBWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    // Draws from the ids alone: the records are read from the database at each call and nothing is
    // kept between calls. Each missing piece, be it the barcode, the photo or its image, ends the
    // drawing early.
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (gpu == nullptr || view == nullptr || uistate == nullptr) return;
    const BarcodeId barcodeId = m_actions.barcodeId();
    if (barcodeId.value <= 0) return;
    const SchemaContext schema;
    const PhotoRecord photo = schema.findPhotoByBarcodeId(barcodeId);
    if (photo.id.value <= 0) return;
    const BarcodeRecord barcode = schema.getBarcode(barcodeId);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByPhotoId(photo.id);
    gpuphoto_t* gp = gputracker_photo(gpu_tracker(*gpu), photo.id.value);
    if (gp == nullptr) return;

    const Rect2 frame = Rect2::fromSize(uistate->m_width, uistate->m_height);
    Rect2 photoRect;
    Orientation drawn = ORIENTATION_None;
    // The call fills photoRect with the place the photo takes up in the frame and drawn with its
    // orientation. Without a drawn photo the outline would have no place, so a false result ends
    // here.
    if (!photodb_draw_fitted_photo(*gpu, *view, *gp, photo, metadata, frame, photoRect, drawn)) return;

    // The location is a place in the stored image: it turns with the photo.
    const Rect2 unit = Rect2::fromSize(1.0f, 1.0f);
    // Grown first, then cut to the photo, then mapped to the canvas. A barcode from 0.01 to 0.30
    // across grows to -0.01 to 0.32 and is cut to 0 to 0.32; on an unturned photo drawn 1000 wide
    // that is 0 to 320 from its left edge.
    const Rect2 outline =
        displayPlace(barcode.location.expanded(kOutlineGrowth, kOutlineGrowth).clampedTo(unit), photoRect, drawn);
    NVGcontext* vg = gpu->nanovg_ctx;
    // Starts an empty path, so that the stroke below covers this rectangle and nothing left from
    // earlier drawing.
    nvgBeginPath(vg);
    nvg_rect(vg, outline);
    nvgStrokeColor(vg, nvgRGBAf(1.0f, 1.0f, 0.0f, 1.0f));
    nvgStrokeWidth(vg, kOutlineWidth);
    nvgStroke(vg);
}

} // namespace qm
