// The photo browser panel: table, commands, selection and photo information, filter bar, options
// drop-down, and the canvas of the selected photo.

#include "qm/app/gui/widget/widget_photodb.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/app/gui/gui_photochoices.h"
#include "qm/app/gui/gui_photoinfo.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/photoratingdelegate.h"
#include "qm/app/gui/widget/photoratingwidget.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"
#include "qm/image/histogram.h"
#include "qm/image/orientation.h"
#include "qm/image/pixels.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"

#include "ui_widget_photodb.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <QVBoxLayout>

#include <utility>

namespace qm {

namespace {

// The three queries leave out null and empty names because the empty text already has a meaning in
// the filter combos: it is the data of "ALL" and stands for no filter.
const char* const kSelectCameraNames =
    "SELECT DISTINCT name FROM camera_metadata WHERE name IS NOT NULL AND name != '' ORDER BY name";
const char* const kSelectGroupNames =
    "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND group_name != '' "
    "ORDER BY group_name";
const char* const kSelectSessionNames =
    "SELECT DISTINCT session_name FROM photos WHERE session_name IS NOT NULL AND session_name != '' "
    "ORDER BY session_name";

// The drawing of the selected photo's histogram, in logical pixels.
constexpr f32 kHistogramWidth = 51.2f;
constexpr f32 kHistogramHeight = 20.0f;
constexpr f32 kHistogramInset = 4.0f;
constexpr f32 kPlateGrowth = 2.0f;
constexpr f32 kPlateRadius = 2.0f;

// The locations of the location menu, in menu order.
const PhotoLocation kLocationMenu[] = {PHOTOLOCATION_Camera, PHOTOLOCATION_LocalDisk, PHOTOLOCATION_Deleted,
                                       PHOTOLOCATION_Orphaned};

// A choice menu's checked entries: the set handed to the model (empty when every entry is
// checked) and the texts stored in the options.
struct checkedentries_t {
    // texts and numbers hold the same entry data, converted in two ways. The image type and
    // location filters use the texts, the rating filter the numbers; a text such as "JPEG"
    // converts to 0, so its numbers carry no meaning.
    QSet<QString> texts;
    QSet<int> numbers;
    // Kept even when every entry is checked, so the options then store the full list, such as
    // "JPEG,Raw", while the model gets an empty set.
    QStringList labels;
    bool all = false;
};

// With nothing checked the sets are empty too, so the model gets the same criteria as with
// everything checked. The joined labels are then an empty text, which make_choice_menu reads as
// all checked at the next start. A null menu also gives empty sets.
checkedentries_t checked_entries(const QMenu* menu) {
    checkedentries_t out;
    if (menu == nullptr) return out;
    const QList<QAction*> entries = menu->actions();
    for (const QAction* action : entries) {
        if (!action->isChecked()) continue;
        out.texts.insert(action->data().toString());
        out.numbers.insert(action->data().toInt());
        out.labels.append(action->text());
    }
    out.all = out.labels.size() == entries.size();
    if (out.all) {
        out.texts.clear();
        out.numbers.clear();
    }
    return out;
}

// A choice menu on the button: checkable entries with their data, checked when the stored text
// is empty or lists the entry's text exactly.
QMenu* make_choice_menu(PhotoDBWidget* panel, QPushButton* button, const string_t& stored,
                        const QList<std::pair<QString, QVariant>>& entries) {
    const bool empty = string_is_empty(stored);
    // Reads back what handleFiltersUpdated joined with commas: "0,5" checks the ratings 0 and 5
    // and leaves the others unchecked.
    const QStringList saved = empty ? QStringList() : to_qstring(stored).split(',', Qt::KeepEmptyParts);
    auto* menu = new QMenu(panel);
    for (const auto& [text, data] : entries) {
        auto* action = new QAction(text, panel);
        action->setCheckable(true);
        action->setData(data);
        action->setChecked(empty || saved.contains(text, Qt::CaseSensitive));
        // Connected after setChecked, so building a menu does not call handleFiltersUpdated, which
        // reads all three menus and would store a half-built state.
        QObject::connect(action, &QAction::toggled, panel, &PhotoDBWidget::handleFiltersUpdated);
        menu->addAction(action);
    }
    button->setMenu(menu);
    return menu;
}

// Refills a filter combo: "ALL" (data "") and the query's texts; the entry whose data is the stored
// text becomes current, else "ALL".
void fill_photo_filter_combo(QComboBox* combo, const char* sql, const string_t& stored) {
    // The caller must block the combo's signals. Clearing and refilling change the current text,
    // and handleFiltersUpdated would then write the passing choice into the options, which is
    // where the stored text passed in here lives.
    combo->clear();
    combo->addItem(QCoreApplication::translate("qm::PhotoDBWidget", "ALL"), QString(""));
    tablepanel_add_query_texts(combo, sql);
    const int found =
        combo->findData(to_qstring(stored), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Entry 0 is "ALL", and findData returns -1 for a text that is not in the list, so a name that
    // has gone from the database falls back to "ALL".
    combo->setCurrentIndex(found >= 1 ? found : 0);
}

// Fits (0, 0, width, height) into the frame, the axes exchanged when the orientation turns them.
Rect2 fit_upright(u32 width, u32 height, Orientation orientation, const Rect2& frame) {
    f32 w = f32(width);
    f32 h = f32(height);
    // A photo of 6000 x 4000 that is turned by a quarter is fitted as 4000 x 6000.
    if (orientation_swaps_axes(orientation)) std::swap(w, h);
    return Rect2::fromSize(w, h).fittedInto(frame);
}

} // namespace

// The columns menu gets these titles together with the table's header, so a title's place in the
// list has to be its column's place in the table.
QStringList photodb_column_titles() {
    return {"Location",
            "Name",
            "Name and location",
            "Camera",
            "Node",
            "Batch",
            "Session Number",
            "Session Name",
            "Size",
            "Format",
            "Aperture",
            "Shutter Speed",
            "ISO",
            "Focal Length",
            "Filesize",
            "Captured",
            "Added",
            "Barcode",
            "Backup",
            "Rating",
            "Hidden",
            "Is Image",
            "Is Saved"};
}

PhotoDBWidget::PhotoDBWidget(QWidget* parent) : QWidget(parent), m_canvas(nullptr) {
    ui = new Ui::PhotoDBWidget;
    ui->setupUi(this);
    // Both helpers are created before the rest because populateFilters and updateSelection call
    // them each time they run, also at the end of this constructor.
    m_filterRefill = new PhotoChoiceRefill(this, ui->comboFilterSessionName, [this] { populateFilters(); });
    m_infoRefresh = new OncePerTick(this, [this] { updateSelection(); });
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    Options& options = AppContext().options();

    tablepanel_options_dropdown(this, ui->buttonOptions, ui->optionsPanel);

    auto* frameLayout = new QVBoxLayout(ui->framePhoto);
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the frame the canvas's parent although the canvas is a member of this
    // class. Members are destroyed before the QWidget base deletes the child widgets, so the
    // canvas has left the frame by then and is not deleted twice.
    frameLayout->addWidget(&m_canvas);

    m_ratingWidget = new PhotoRatingWidget(ui->groupBox);
    m_ratingWidget->setObjectName("ratingWidget");
    // The rating widget takes over the cell of a label from the form. The form object keeps its
    // pointer to that label, so it is set to null after the delete.
    ui->gridLayout->removeWidget(ui->label_photoRating);
    delete ui->label_photoRating;
    ui->label_photoRating = nullptr;
    ui->gridLayout->addWidget(m_ratingWidget, 4, 0);
    connect(m_ratingWidget, &PhotoRatingWidget::ratingClicked, &m_actions, &Actions::photoSetRating);

    m_canvas.setContentProducer(this);

    const PhotoDbOptions& photodb = options.photodb;
    // The three choice menus must exist before populateFilters runs below, as it reads their
    // checked entries for the model's criteria.
    m_imageTypeMenu = make_choice_menu(this, ui->buttonFilterImageType, photodb.filterImageType,
                                       {{"JPEG", QString("JPEG")}, {"Raw", QString("Raw")}});
    QList<std::pair<QString, QVariant>> ratings;
    // The data is an int here, which is what the numbers of checked_entries are read from; the
    // entry's text is the same digit.
    for (int rating = 0; rating <= 5; ++rating)
        ratings.append({QString::number(rating), rating});
    m_ratingMenu = make_choice_menu(this, ui->buttonFilterRating, photodb.filterRating, ratings);
    QList<std::pair<QString, QVariant>> locations;
    for (const PhotoLocation location : kLocationMenu) {
        const QString name = to_qstring(PhotoLocation_to_string(location));
        // The untranslated name serves as label and as data, so the text kept in the options is
        // the one the model filters by.
        locations.append({name, name});
    }
    m_locationMenu = make_choice_menu(this, ui->buttonFilterLocation, photodb.filterLocation, locations);

    m_filterModel.showHidden(false);
    m_filterModel.showOnCard(true);
    m_filterModel.setDynamicSortFilter(true);
    m_filterModel.setSortCaseSensitivity(Qt::CaseSensitive);

    tablepanel_setup_table(ui->table, &m_filterModel, PHOTOGRIDCOLUMN_Added, nullptr);
    // No header layout has been saved yet: the combined column starts hidden, since name and
    // location each have a column of their own.
    if (buffer_is_empty(options.photodbState))
        ui->table->horizontalHeader()->setSectionHidden(PHOTOGRIDCOLUMN_NameAndLocation, true);
    tablepanel_restore_header(ui->table->horizontalHeader(), options.photodbState);
    ui->table->setItemDelegateForColumn(PHOTOGRIDCOLUMN_Rating, new PhotoRatingDelegate(ui->table));

    // The selected-photo menu, buttonPhoto's drop-down and the table's context menu, keeps the
    // commands object's photo selection equal to the table's selected rows, before the panel's own
    // updateSelection reads it.
    auto* photoMenu = new PhotoMenu(&m_actions, this);
    ui->buttonPhoto->setMenu(photoMenu);
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, photoMenu,
            &PhotoMenu::setPhotoSelection);
    connect(ui->table, &QWidget::customContextMenuRequested, photoMenu, &PhotoMenu::popupFromTable);
    tablepanel_follow_reset(ui->table);

    // QT_TR_NOOP only marks the texts for translation. The class name is passed along as the
    // context they are looked up in, so it has to be the class in which they are marked. A button
    // named in several rows gets several entries.
    tablepanel_command_menus(
        this, &m_actions, staticMetaObject.className(),
        {
            {ui->buttonDelete, QT_TR_NOOP("Delete selected photos"), &Actions::photoDelete},
            {ui->buttonDelete, QT_TR_NOOP("Delete all photos"), &Actions::photoDeleteAll},
            {ui->buttonHide, QT_TR_NOOP("Hide selected photos"), &Actions::photoHide},
            {ui->buttonHide, QT_TR_NOOP("Hide all photos"), &Actions::photoHideAll},
            {ui->buttonHide, QT_TR_NOOP("Unhide selected photos"), &Actions::photoUnhide},
            {ui->buttonHide, QT_TR_NOOP("Unhide all photos"), &Actions::photoUnhideAll},
            {ui->buttonDownload, QT_TR_NOOP("Download selected photos"), &Actions::photoDownload},
            {ui->buttonDownload, QT_TR_NOOP("Download all photos"), &Actions::photoDownloadAll},
            {ui->buttonTransfer, QT_TR_NOOP("Transfer selected photos"), &Actions::photoTransfer},
            {ui->buttonTransfer, QT_TR_NOOP("Transfer all photos"), &Actions::photoTransferAll},
        });

    tablepanel_columns_menu(this, ui->buttonShowColumns, ui->table->horizontalHeader(),
                            photodb_column_titles(), &PhotoDBWidget::setColumnVisible);

    // The combos are appended in field order, so the position in m_metadataCombos is the field
    // number that populateOptions and handleOptionsUpdated pass to metadataMapping.
    for (u32 field = 0; field < exif_field_count(); ++field) {
        auto* combo = new QComboBox(ui->photoMetadataFieldsPanel);
        combo->setObjectName(QString("comboMetadata_%1").arg(to_qstring(exif_field_name(field))));
        for (u32 token = 0; token < filename_token_count(); ++token)
            combo->addItem(to_qstring(filename_token_label(token)), to_qstring(filename_token_name(token)));
        combo->setCurrentIndex(0);
        ui->photoMetadataFieldsLayout->addRow(to_qstring(exif_field_name(field)) + ":", combo);
        m_metadataCombos.append(combo);
    }

    for (QComboBox* combo : m_metadataCombos) {
        // Connected in a second loop, after the combos are filled: adding the first entry changes
        // the current index and would otherwise store the unfilled choices.
        connect(combo, &QComboBox::currentIndexChanged, this, &PhotoDBWidget::handleOptionsUpdated);
        connect(ui->check_addMetadataToPhotos, &QCheckBox::toggled, combo, &QWidget::setEnabled);
    }
    connect(ui->checkShowHidden, &QCheckBox::toggled, &m_filterModel, &FilteredPhotoModel::showHidden);
    connect(ui->table, &QTableView::activated, &m_actions, &Actions::photoActivate);
    if (app != nullptr)
        connect(ui->buttonRefresh, &QToolButton::clicked, this, [app] {
            if (app->photoModel() != nullptr) app->photoModel()->reload();
        });
    // Qt calls slots in the order they were connected, so this must stay below the connection to
    // PhotoMenu::setPhotoSelection; otherwise updateSelection would describe the photo selected
    // before.
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &PhotoDBWidget::updateSelection);
    // A burst of new photos changes the table once per row: the count follows each change, the
    // information box is read again once per tick.
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, &PhotoDBWidget::handleRowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, &PhotoDBWidget::handleRowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::dataChanged, this, &PhotoDBWidget::handleRowsChanged);
    // Covers selections changed through the commands object and not in the table, such as the
    // clearing in handlePhotoDeleted.
    connect(&m_actions, &Actions::photoSelectionChanged, this, &PhotoDBWidget::updateSelection);
    // The table's selection is also the application's: what the quit keeps for the next start, a
    // script's Run receives and Browse Photos reveals.
    if (app != nullptr)
        connect(&m_actions, &Actions::photoSelectionChanged, this, [this, app] {
            app->actions()->selectPhotoList(ui->table->selectionModel()->selectedRows(0));
        });
    // The selected photo is also the viewed one: a row the operator selects shows in the Preview
    // (which stays behind this panel when both are tabs of one area).
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &PhotoDBWidget::viewSelectedPhoto);
    // A photo viewed before its row came in (a new photo, shown as soon as it is saved) is
    // selected once the row is there, unless the operator has selected rows meanwhile.
    if (app != nullptr)
        connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, [this, app] {
            const PhotoSelection& selection = app->actions()->photoSelection();
            if (selection.mode == PHOTOSELECTION_Single && selection.photoId.value > 0 &&
                !ui->table->selectionModel()->hasSelection())
                selectPhotoRow(selection.photoId);
        });
    connect(ui->buttonBrowse, &QPushButton::clicked, &m_actions, &Actions::photoBrowse);
    if (app != nullptr) {
        connect(app, &GUIApplication::photoLoaded, this, &PhotoDBWidget::handlePhotoLoaded);
        connect(app, &GUIApplication::photoDeleted, this, &PhotoDBWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &PhotoDBWidget::handlePhotoUpdated);
    }
    for (QCheckBox* box : {ui->check_confirmDeleteOperations, ui->check_deleteFilesFromDisk,
                           ui->check_wakeScreenSaver, ui->check_playPhotoSound})
        connect(box, &QCheckBox::toggled, this, &PhotoDBWidget::handleOptionsUpdated);
    // Follows the operator's click only: populateOptions blocks the box while it loads the stored
    // value, so starting the program or changing other options plays nothing.
    connect(ui->check_playPhotoSound, &QCheckBox::toggled, this, &PhotoDBWidget::previewPhotoSound);
    connect(ui->check_addMetadataToPhotos, &QCheckBox::toggled, this, &PhotoDBWidget::handleOptionsUpdated);
    if (app != nullptr) connect(app, &GUIApplication::optionsChanged, this, &PhotoDBWidget::populateOptions);
    connect(ui->buttonFilters, &QToolButton::toggled, ui->filterBar, &QWidget::setVisible);
    // The same toggle that shows the bar also has to reach the options, and handleFiltersUpdated
    // is where showFilters is stored.
    connect(ui->buttonFilters, &QToolButton::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    for (QComboBox* combo : {ui->comboFilterCamera, ui->comboFilterGroup, ui->comboFilterSessionName})
        connect(combo, &QComboBox::currentTextChanged, this, &PhotoDBWidget::handleFiltersUpdated);
    for (QCheckBox* box : {ui->checkFilterSessionNum, ui->checkFilterBatchNum})
        connect(box, &QCheckBox::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    for (QSpinBox* spin : {ui->spinFilterSessionNum, ui->spinFilterBatchNum})
        connect(spin, &QSpinBox::valueChanged, this, &PhotoDBWidget::handleFiltersUpdated);

    ui->checkShowHidden->setChecked(false);
    // The stored filters go into the controls before the panel can be used. handleFiltersUpdated
    // saves whatever the controls show, so a call with the combos still empty would replace the
    // saved filters.
    populateFilters();
    populateOptions();
    updateSelection();
}

PhotoDBWidget::~PhotoDBWidget() {
    // Must come first, as saveHeaderState reads the table's header through the form and does
    // nothing once ui is null.
    saveHeaderState();
    // The table lets go of the proxy before the form goes, so no late signal reaches the panel.
    disconnect(&m_filterModel, nullptr, this, nullptr);
    disconnect(&m_actions, nullptr, this, nullptr);
    if (ui->table->selectionModel() != nullptr)
        disconnect(ui->table->selectionModel(), nullptr, this, nullptr);
    // The canvas is a member and outlives this destructor's body, so it must stop calling back
    // into the panel now.
    m_canvas.setContentProducer(nullptr);
    delete ui;
    // The slots test ui for null and return early, so a signal that still arrives during the
    // destruction touches no widget pointer.
    ui = nullptr;
    m_metadataCombos.clear();
}

void PhotoDBWidget::selectPhotoRow(PhotoId photoId) {
    QItemSelectionModel* selection = ui->table->selectionModel();
    // Through the photo model's own map of ids and the filter's map of rows: every saved photo is
    // viewed and so selected here, and the newest is the table's last row, which a search of every
    // row would reach only after the whole day's photos.
    const auto* photos = qobject_cast<const SqliteModel*>(m_filterModel.sourceModel());
    // An invalid id, an id without a row and a source model of another type all end as -1. The
    // null pointer is therefore not used in the next statement, which calls photos->index only for
    // a row of 0 or more.
    const int sourceRow = photos != nullptr && photoId.isValid() ? photos->rowOf(photoId.value) : -1;
    const QModelIndex index =
        sourceRow < 0 ? QModelIndex() : m_filterModel.mapFromSource(photos->index(sourceRow, 0));
    // mapFromSource gives an invalid index for a row the filter leaves out, so an unknown and a
    // filtered photo are treated alike.
    if (!index.isValid()) {
        // Hidden by the filters: no row stands for another photo than the one selected.
        selection->clearSelection();
        return;
    }
    // A row already among the selected ones keeps the operator's selection of several rows.
    if (!selection->isRowSelected(index.row(), QModelIndex()))
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Runs also when the selection was left alone, so the photo's row comes into view in either
    // case.
    ui->table->scrollTo(index);
}

void PhotoDBWidget::viewSelectedPhoto() {
    // The row clicked (the current one) when it is selected, else the first selected row.
    const QItemSelectionModel* selection = ui->table->selectionModel();
    QModelIndex index = selection->currentIndex();
    // The current row need not be selected: a Ctrl+click that deselects a row still makes it the
    // current one.
    if (!index.isValid() || !selection->isRowSelected(index.row(), QModelIndex())) {
        const QModelIndexList rows = selection->selectedRows(0);
        // An empty selection leaves the Preview on the photo it shows.
        if (rows.isEmpty()) return;
        index = rows.first();
    }
    const PhotoId photoId = PhotoGridModel::idFromIndex(index);
    GUIApplication* gui = AppContext().gui();
    MainWindow* window = gui ? gui->mainWindow() : nullptr;
    if (!window || photoId.value <= 0) return;
    const PreviewWidget* preview = window->previewWidget();
    // Ends the circle between the two panels: viewing a photo selects its row here, and that
    // selection comes back to this method with the photo already shown.
    if (preview && preview->photoId() == photoId) return;
    window->showViewedPhoto(photoId);
}

// Finds out which column is meant from sender(), so it works only as a slot of the columns menu's
// actions, not when called directly. The layout is saved at once, not just in the destructor.
void PhotoDBWidget::setColumnVisible(bool visible) {
    if (tablepanel_set_column_visible(ui->table->horizontalHeader(), sender(), visible)) saveHeaderState();
}

void PhotoDBWidget::saveHeaderState() {
    if (ui == nullptr) return;
    tablepanel_save_header(ui->table->horizontalHeader(), AppContext().options().photodbState);
}

// ---- selection and the information box ----

void PhotoDBWidget::updateCount() {
    // Counts the filter model's rows, so photos hidden by the filters are not part of the number.
    const int rows = m_filterModel.rowCount();
    const int selected = tablepanel_selected_rows(ui->table);
    // tr replaces %n by the row count and picks the plural form; arg then fills in %1.
    ui->labelSelection->setText(tr("%n photo(s), %1 selected", nullptr, rows).arg(selected));
}

void PhotoDBWidget::handleRowsChanged() {
    if (ui == nullptr) return;
    updateCount();
    // Only asks for the database read. updateSelection runs later in the tick, once for however
    // many rows changed.
    m_infoRefresh->ask();
}

void PhotoDBWidget::updateSelection() {
    if (ui == nullptr) return;
    // This call does the work of a refresh still waiting in this tick, so the waiting one is
    // dropped and the records are not read twice.
    m_infoRefresh->drop();
    updateCount();

    const PhotoId photoId = m_actions.photoId();
    // Without a valid id the box is emptied and the rating hidden, so nothing of the photo
    // described before stays visible.
    if (photoId.value <= 0) {
        ui->label_photoName->clear();
        ui->label_photoCamera->clear();
        ui->label_photoSize->clear();
        ui->label_photoExposure->clear();
        m_ratingWidget->setRating(0);
        m_ratingWidget->hide();
    } else {
        const SchemaContext schema;
        // Read anew from the database at each call, so a changed name or rating shows as soon as
        // the row's change has led here.
        const PhotoRecord photo = schema.getPhoto(photoId);
        const CameraRecord camera = schema.findCameraByPhotoId(photoId);
        const CameraModelRecord model = schema.findCameraModelByCameraId(camera.id);
        ui->label_photoName->setText(
            to_qstring(string_is_empty(photo.name) ? photo.computed_name : photo.name));
        ui->label_photoCamera->setText(
            string_is_empty(model.model)
                ? QString()
                : QString("%1 %2").arg(to_qstring(model.make), to_qstring(model.model)));
        String text;
        photoinfo_format_size(text, photo.width, photo.height, photo.format);
        ui->label_photoSize->setText(to_qstring(text));
        photoinfo_format_exposure(text, photo.shutter_speed, photo.aperture, photo.iso, photo.focal_length);
        ui->label_photoExposure->setText(to_qstring(text));
        m_ratingWidget->setRating(photo.rating);
        m_ratingWidget->show();
    }
    // Also needed when no photo is selected, as the canvas would otherwise keep the last picture.
    m_canvas.requestUpdate();
}

void PhotoDBWidget::handlePhotoLoaded(gpuphoto_t* gp) {
    QM_ASSERT(gp != nullptr);
    if (gp == nullptr) return;
    const PhotoId shown = m_actions.photoId();
    // The pixels can arrive after the selection, when render has had nothing to draw yet; photos
    // other than the selected one cause no repaint.
    if (shown.value > 0 && shown == gp->photoId) m_canvas.requestUpdate();
}

void PhotoDBWidget::handlePhotoUpdated(PhotoId photoId) {
    if (photoId != m_actions.photoId()) return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // Only a photo that has become orphaned or deleted loses its selection. Other changes, such as
    // a new rating, reach the information box through the model's dataChanged and
    // handleRowsChanged.
    if (photo.location != PHOTOLOCATION_Orphaned && photo.location != PHOTOLOCATION_Deleted) return;
    m_actions.selectPhoto(PhotoId());
    m_canvas.requestUpdate();
}

void PhotoDBWidget::handlePhotoDeleted(PhotoId photoId) {
    if (photoId != m_actions.photoId()) return;
    m_actions.selectPhoto(PhotoId());
    m_canvas.requestUpdate();
}

// ---- the filter bar ----

void PhotoDBWidget::populateFilters() {
    if (ui == nullptr) return;
    m_filterRefill->filled();
    // Each of the seven controls calls handleFiltersUpdated, which reads them all and stores them.
    // Without the blocking, the first one set here would save the old or empty states of the
    // others over the options being loaded.
    const SignalBlockers blockers({ui->comboFilterCamera, ui->comboFilterGroup, ui->comboFilterSessionName,
                                   ui->checkFilterSessionNum, ui->spinFilterSessionNum,
                                   ui->checkFilterBatchNum, ui->spinFilterBatchNum});
    const PhotoDbOptions& options = AppContext().options().photodb;
    fill_photo_filter_combo(ui->comboFilterCamera, kSelectCameraNames, options.filterCamera);
    fill_photo_filter_combo(ui->comboFilterGroup, kSelectGroupNames, options.filterGroup);
    fill_photo_filter_combo(ui->comboFilterSessionName, kSelectSessionNames, options.filterSessionName);

    // A negative stored number means the filter is off, while 0 is a number to filter by: -1 gives
    // an unchecked box and 0 in the spin box, 5 gives a checked box and 5.
    ui->checkFilterSessionNum->setChecked(options.filterSessionNum >= 0);
    ui->spinFilterSessionNum->setValue(options.filterSessionNum < 1 ? 0 : options.filterSessionNum);
    // Set by hand because the box's signal is blocked and handleFiltersUpdated, which does this
    // otherwise, does not run.
    ui->spinFilterSessionNum->setEnabled(ui->checkFilterSessionNum->isChecked());
    ui->checkFilterBatchNum->setChecked(options.filterBatchNum >= 0);
    ui->spinFilterBatchNum->setValue(options.filterBatchNum < 1 ? 0 : options.filterBatchNum);
    ui->spinFilterBatchNum->setEnabled(ui->checkFilterBatchNum->isChecked());

    // The choice menus are filled once in the constructor and are not refilled here; their present
    // state goes into the criteria unchanged.
    const checkedentries_t types = checked_entries(m_imageTypeMenu);
    const checkedentries_t ratings = checked_entries(m_ratingMenu);
    const checkedentries_t locations = checked_entries(m_locationMenu);
    FilteredPhotoModel::Criteria criteria;
    criteria.camera = ui->comboFilterCamera->currentData(Qt::UserRole).toString();
    criteria.group = ui->comboFilterGroup->currentData(Qt::UserRole).toString();
    criteria.formats = types.texts;
    criteria.sessionName = ui->comboFilterSessionName->currentData(Qt::UserRole).toString();
    criteria.ratings = ratings.numbers;
    criteria.locations = locations.texts;
    criteria.batchNum = ui->checkFilterBatchNum->isChecked() ? ui->spinFilterBatchNum->value() : -1;
    criteria.sessionNum = ui->checkFilterSessionNum->isChecked() ? ui->spinFilterSessionNum->value() : -1;
    // Sets the model but writes no options. A saved camera that is missing from the list shows as
    // "ALL" and filters nothing, yet its name stays stored until the operator changes a filter.
    m_filterModel.setCriteria(criteria);
}

void PhotoDBWidget::handleFiltersUpdated() {
    if (ui == nullptr) return;
    const QString camera = ui->comboFilterCamera->currentData(Qt::UserRole).toString();
    const QString group = ui->comboFilterGroup->currentData(Qt::UserRole).toString();
    const QString sessionName = ui->comboFilterSessionName->currentData(Qt::UserRole).toString();
    ui->spinFilterBatchNum->setEnabled(ui->checkFilterBatchNum->isChecked());
    ui->spinFilterSessionNum->setEnabled(ui->checkFilterSessionNum->isChecked());
    // An unchecked box gives -1, the value that the options keep and populateFilters reads as off.
    const int batchNum = ui->checkFilterBatchNum->isChecked() ? ui->spinFilterBatchNum->value() : -1;
    const int sessionNum = ui->checkFilterSessionNum->isChecked() ? ui->spinFilterSessionNum->value() : -1;
    const checkedentries_t types = checked_entries(m_imageTypeMenu);
    const checkedentries_t ratings = checked_entries(m_ratingMenu);
    const checkedentries_t locations = checked_entries(m_locationMenu);

    // The values are matched to the fields of Criteria by position. Several neighbours share a
    // type, such as camera and group or the batch and session numbers, so an exchange of two would
    // compile and filter by the wrong one.
    m_filterModel.setCriteria(
        {camera, group, types.texts, sessionName, ratings.numbers, locations.texts, batchNum, sessionNum});

    Options& options = AppContext().options();
    PhotoDbOptions& photodb = options.photodb;
    photodb.showFilters = ui->buttonFilters->isChecked();
    from_qstring(camera, photodb.filterCamera);
    from_qstring(group, photodb.filterGroup);
    from_qstring(sessionName, photodb.filterSessionName);
    // The labels are stored, not the texts, because the texts are empty when every entry is
    // checked. make_choice_menu compares the stored parts with the entries' labels.
    from_qstring(types.labels.join(','), photodb.filterImageType);
    from_qstring(ratings.labels.join(','), photodb.filterRating);
    from_qstring(locations.labels.join(','), photodb.filterLocation);
    photodb.filterBatchNum = batchNum;
    photodb.filterSessionNum = sessionNum;
    // Called after the last field is set, so whatever follows from it sees the filters complete.
    options.apply();
}

// Unchecking the button hides the bar and stores showFilters through its toggled signal. The
// filters themselves stay in force, since handleFiltersUpdated reads the controls whether or not
// the bar is visible.
void PhotoDBWidget::hideFilters() {
    ui->buttonFilters->setChecked(false);
}

// ---- the options drop-down ----

void PhotoDBWidget::populateOptions() {
    if (ui == nullptr) return;
    const Options& options = AppContext().options();
    {
        // handleOptionsUpdated writes every box back to the options and applies them. Unblocked,
        // the first box set here would overwrite the options not yet loaded, and as optionsChanged
        // calls this method, loading would cause further changes.
        const SignalBlockers blockers({ui->check_playPhotoSound, ui->check_wakeScreenSaver,
                                       ui->check_confirmDeleteOperations, ui->check_deleteFilesFromDisk,
                                       ui->check_addMetadataToPhotos});
        ui->check_playPhotoSound->setChecked(options.playPhotoSound);
        ui->check_wakeScreenSaver->setChecked(options.wakeScreenSaver);
        ui->check_confirmDeleteOperations->setChecked(options.confirmDeleteOperations);
        ui->check_deleteFilesFromDisk->setChecked(options.deleteFilesFromDisk);
        ui->check_addMetadataToPhotos->setChecked(options.addMetadataToPhotos);
    }
    for (int field = 0; field < m_metadataCombos.size(); ++field) {
        QComboBox* combo = m_metadataCombos[field];
        const String* mapping = options.metadataMapping(u32(field));
        if (mapping == nullptr) continue;
        {
            const QSignalBlocker blocker(combo);
            const int found = combo->findData(to_qstring(*mapping), Qt::UserRole,
                                              Qt::MatchExactly | Qt::MatchCaseSensitive);
            // A cleared mapping matches no entry or entry 0, and both end at entry 0, the choice
            // handleOptionsUpdated stores as an empty text.
            combo->setCurrentIndex(found >= 1 ? found : 0);
        }
        // The connection that enables the combos hangs on the box's toggled signal, which was
        // blocked above.
        combo->setEnabled(ui->check_addMetadataToPhotos->isChecked());
    }
    {
        // Blocked because the toggle would run handleFiltersUpdated and store the filters; the
        // bar's visibility is therefore set separately below.
        const QSignalBlocker blocker(ui->buttonFilters);
        ui->buttonFilters->setChecked(options.photodb.showFilters);
    }
    ui->filterBar->setVisible(options.photodb.showFilters);
}

void PhotoDBWidget::handleOptionsUpdated() {
    if (ui == nullptr) return;
    Options& options = AppContext().options();
    options.playPhotoSound = ui->check_playPhotoSound->isChecked();
    options.wakeScreenSaver = ui->check_wakeScreenSaver->isChecked();
    options.confirmDeleteOperations = ui->check_confirmDeleteOperations->isChecked();
    options.deleteFilesFromDisk = ui->check_deleteFilesFromDisk->isChecked();
    options.addMetadataToPhotos = ui->check_addMetadataToPhotos->isChecked();
    // Entry 0 of the token list stands for no mapping and is stored as an empty text, not by its
    // name. The comparison ignores case.
    const QString none = to_qstring(filename_token_name(0));
    for (int field = 0; field < m_metadataCombos.size(); ++field) {
        String* mapping = options.metadataMapping(u32(field));
        // A field without a place in the options is passed over, as in populateOptions, so the
        // numbering of the other fields does not shift.
        if (mapping == nullptr) continue;
        const QString key = m_metadataCombos[field]->currentData(Qt::UserRole).toString();
        if (key.compare(none, Qt::CaseInsensitive) == 0)
            string_clear(*mapping);
        else
            from_qstring(key, *mapping);
    }
    options.apply();
}

void PhotoDBWidget::previewPhotoSound() {
    // The slot runs for both directions of the toggle, but the sound is played only when the box
    // has just been checked.
    if (ui == nullptr || !ui->check_playPhotoSound->isChecked()) return;
    if (GUIApplication* app = AppContext().gui()) app->playPhotoSound();
}

// ---- the canvas ----

bool photodb_draw_fitted_photo(gpu_t& gpu, gpuview_t& view, gpuphoto_t& gp, const PhotoRecord& photo,
                               const CameraMetadataRecord& metadata, const Rect2& frame, Rect2& photoRect,
                               Orientation& drawn) {
    const PreviewOptions& preview = AppContext().options().preview;
    // No texture is chosen yet, so the orientation comes from the records alone. It is good enough
    // to find the size on screen, by which the texture is picked.
    const Orientation wanted = displayOrientation(nullptr, photo, metadata, preview.applyPhotoRotation,
                                                  preview.applyCameraRotation, false);
    drawn = wanted;
    // A photo of 6000 x 4000 in a frame of 900 x 900 becomes 900 x 600. This rectangle and drawn
    // are also what the caller gets when the function returns false.
    photoRect = fit_upright(photo.width, photo.height, wanted, frame);
    gputexture_t& texture = gpuphoto_best_texture(gp, photoRect, wanted);
    if (!gputexture_is_loaded(texture)) return false;
    gpuview_use_texture(view, &texture);
    gputexture_touch(texture);
    // Worked out again with the chosen texture's own info, whose orientation and proportions may
    // differ from those in the records. Drawing with the first result could turn or stretch the
    // picture.
    drawn = displayOrientation(&texture.info, photo, metadata, preview.applyPhotoRotation,
                               preview.applyCameraRotation, false);
    photoRect = fit_upright(pixelinfo_width(texture.info), pixelinfo_height(texture.info), drawn, frame);
    gpunanovg_draw_texture(gpu.nanovg_ctx, texture, Rect2::fromSize(1.0f, 1.0f), photoRect, drawn, 1.0f);
    return true;
}

void PhotoDBWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (gpu == nullptr || view == nullptr || uistate == nullptr) return;
    const PhotoId photoId = m_actions.photoId();
    // Nothing is drawn without a selected photo; this is how the canvas becomes empty after a
    // deletion.
    if (photoId.value <= 0) return;
    const SchemaContext schema;
    const PhotoRecord photo = schema.getPhoto(photoId);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByPhotoId(photoId);
    gpuphoto_t* gp = gputracker_photo(gpu_tracker(*gpu), photoId.value);
    if (gp == nullptr) return;

    const PreviewOptions& preview = AppContext().options().preview;
    const Rect2 frame = Rect2::fromSize(uistate->m_width, uistate->m_height);
    Rect2 r;
    Orientation drawn = ORIENTATION_None;
    // The result is not needed: r is set even when no texture is loaded, so the histogram finds
    // its place before the picture does.
    photodb_draw_fitted_photo(*gpu, *view, *gp, photo, metadata, frame, r, drawn);
    NVGcontext* vg = gpu->nanovg_ctx;

    if (!preview.showHistogram) return;
    const histogram_t* histogram = gpuphoto_histogram(*gp);
    if (histogram == nullptr) return;
    // Called before the test for data, so the view is told of the histogram also while
    // histogram_get still returns null.
    gpuview_use_histogram(*view, gp);
    if (histogram_get(*histogram) == nullptr) return;
    // The box is tied to the photo's top right corner, not the canvas's. For a photo reaching
    // right to 800 with its top at 50, the box runs from 744.8 to 796 across and from 54 to 74
    // down.
    const f32 right = r.right() - kHistogramInset;
    const f32 top = r.top() + kHistogramInset;
    const Rect2 box = Rect2::fromEdges(right - kHistogramWidth, top, right, top + kHistogramHeight);
    nvgBeginPath(vg);
    // The plate is drawn first and slightly larger than the box, so the histogram lies on top of
    // it and stays readable on bright photos.
    nvg_rounded_rect(vg, box.expanded(kPlateGrowth, kPlateGrowth), kPlateRadius);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);
    gpunanovg_draw_histogram(vg, *histogram, box);
}

} // namespace qm
