// The photo browser panel: form, focus chain, command menus, header and Columns menu, the selected
// photo's information box and stars, and the commands on seeded catalogue rows.

#include "photodb_fixture.h"

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/photoratingdelegate.h"
#include "qm/app/gui/widget/photoratingwidget.h"
#include "qm/core/buffer.h"
#include "qm/schema/queries_cameradata.h"
#include "qm/schema/schema_context.h"
#include "support/statement_runs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

namespace qm::test {
namespace {

// The entries give an object's name, its class, the name of the widget or layout that holds it
// and, where they matter, its text and its tooltip. The panel itself has no holder. The names are
// the ones the tests below look widgets up by, so renaming a widget means changing it here and
// there.
const std::vector<FormObject> kPhotoForm = {
    {"PhotoDBWidget", "qm::PhotoDBWidget", nullptr, "Photos"},
    {"verticalLayout", "QVBoxLayout", "PhotoDBWidget"},
    {"horizontalLayout", "QHBoxLayout", "verticalLayout"},
    {"buttonOptions", "QToolButton", "horizontalLayout", "", "Options"},
    {"buttonPhoto", "QPushButton", "horizontalLayout", "Selected Photo"},
    {"buttonBrowse", "QPushButton", "horizontalLayout", "Browse ..."},
    {"buttonDelete", "QPushButton", "horizontalLayout", "Delete"},
    {"buttonHide", "QPushButton", "horizontalLayout", "Hide"},
    {"buttonDownload", "QPushButton", "horizontalLayout", "Download"},
    {"buttonTransfer", "QPushButton", "horizontalLayout", "Transfer"},
    {"horizontalLayout_2", "QHBoxLayout", "verticalLayout"},
    {"labelSelection", "QLabel", "horizontalLayout_2"},
    {"buttonShowColumns", "QPushButton", "horizontalLayout_2", "Columns",
     "Show or hide specific table columns"},
    {"buttonRefresh", "QToolButton", "horizontalLayout_2", "", "Refresh information in table"},
    {"buttonFilters", "QToolButton", "horizontalLayout_2", "", "Show Filters"},
    {"filterBar", "QWidget", "verticalLayout"},
    {"filterLayout", "QVBoxLayout", "filterBar"},
    {"filterRow1", "QHBoxLayout", "filterLayout"},
    {"labelFilterCamera", "QLabel", "filterRow1", "Camera:"},
    {"comboFilterCamera", "QComboBox", "filterRow1"},
    {"labelFilterGroup", "QLabel", "filterRow1", "Group:"},
    {"comboFilterGroup", "QComboBox", "filterRow1"},
    {"labelFilterSessionName", "QLabel", "filterRow1", "Session:"},
    {"comboFilterSessionName", "QComboBox", "filterRow1"},
    {"buttonFilterImageType", "QPushButton", "filterRow1", "Type"},
    {"buttonFilterRating", "QPushButton", "filterRow1", "Rating"},
    {"buttonFilterLocation", "QPushButton", "filterRow1", "Location"},
    {"filterRow2", "QHBoxLayout", "filterLayout"},
    {"checkShowHidden", "QCheckBox", "filterRow2", "Show hidden"},
    {"checkFilterSessionNum", "QCheckBox", "filterRow2", "Session:"},
    {"spinFilterSessionNum", "QSpinBox", "filterRow2"},
    {"checkFilterBatchNum", "QCheckBox", "filterRow2", "Batch:"},
    {"spinFilterBatchNum", "QSpinBox", "filterRow2"},
    {"table", "QTableView", "verticalLayout"},
    {"horizontalLayout_3", "QHBoxLayout", "verticalLayout"},
    {"framePhoto", "QFrame", "horizontalLayout_3"},
    {"groupBox", "QGroupBox", "horizontalLayout_3", "Photo Info"},
    {"gridLayout", "QGridLayout", "groupBox"},
    {"label_photoName", "QLabel", "gridLayout"},
    {"label_photoCamera", "QLabel", "gridLayout"},
    {"label_photoSize", "QLabel", "gridLayout"},
    {"label_photoExposure", "QLabel", "gridLayout"},
    {"optionsLayout", "QVBoxLayout", "optionsPanel"},
    {"groupBox_2", "QGroupBox", "optionsLayout", "Photo Options"},
    {"formLayout", "QFormLayout", "groupBox_2"},
    {"check_playPhotoSound", "QCheckBox", "formLayout", "Play Sound"},
    {"check_wakeScreenSaver", "QCheckBox", "formLayout", "Wake Screen Saver"},
    {"check_confirmDeleteOperations", "QCheckBox", "formLayout", "Confirm Delete Operations"},
    {"check_deleteFilesFromDisk", "QCheckBox", "formLayout", "Delete Files From Disk"},
    {"groupPhotoMetadata", "QGroupBox", "optionsLayout", "Photo Metadata"},
    {"photoMetadataLayout", "QVBoxLayout", "groupPhotoMetadata"},
    {"check_addMetadataToPhotos", "QCheckBox", "photoMetadataLayout", "Add Metadata to Photos",
     "Write the selected photo attributes into each photo's metadata"},
    {"photoMetadataFieldsPanel", "QWidget", "photoMetadataLayout"},
    {"photoMetadataFieldsLayout", "QFormLayout", "photoMetadataFieldsPanel"},
};

// The panel is built directly and never shown, because makePanel may take the canvas out, and this
// test needs it in its frame. As nothing is drawn, no OpenGL is needed.
TEST_F(PhotoPanelTest, FormNamesPlacesAndFocusChain) {
    auto panel = std::make_unique<PhotoDBWidget>();
    checkForm(panel.get(), kPhotoForm);
    EXPECT_EQ(panel->size().isValid(), true);
    EXPECT_EQ(child<QLabel>(panel.get(), "label_photoRating"), nullptr)
        << "the stars replace the placeholder";

    // The chain is not the order on the screen: checkShowHidden lies in the filter bar's second
    // row, yet it comes before buttonShowColumns.
    EXPECT_EQ(focusChain(panel.get(), "buttonOptions", 11),
              QStringList({"buttonOptions", "buttonPhoto", "buttonBrowse", "buttonDelete", "buttonHide",
                           "buttonDownload", "buttonTransfer", "checkShowHidden", "buttonShowColumns",
                           "buttonRefresh", "table"}));
    EXPECT_EQ(focusChain(panel.get(), "check_playPhotoSound", 3),
              QStringList({"check_playPhotoSound", "check_wakeScreenSaver", "check_addMetadataToPhotos"}));

    // The stars sit in the information box's grid at row 4, column 0.
    auto* grid = child<QGridLayout>(panel.get(), "gridLayout");
    ASSERT_NE(grid, nullptr);
    QLayoutItem* item = grid->itemAtPosition(4, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->widget(), panel->ratingWidget());
    EXPECT_EQ(panel->ratingWidget()->parentWidget(), child<QGroupBox>(panel.get(), "groupBox"));

    // The canvas fills framePhoto without margins or spacing.
    auto* frame = child<QFrame>(panel.get(), "framePhoto");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->minimumSize(), QSize(200, 100));
    EXPECT_EQ(frame->lineWidth(), 0);
    auto* box = qobject_cast<QVBoxLayout*>(frame->layout());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->spacing(), 0);
    EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(box->count(), 1);
    EXPECT_EQ(box->itemAt(0)->widget(), panel->canvas());
    // The cast matters for the comparison: the producer is a base of the panel, and its address
    // may differ from that of the widget.
    EXPECT_EQ(panel->canvas()->contentProducer(), static_cast<NanoVGWidget::ContentProducer*>(panel.get()));
    // qobject_cast reaches an interface only when the class declares it to Qt's meta-object
    // system; a plain C++ base would give null here. The metacast below asks for the same
    // interface by its identifier text.
    EXPECT_EQ(qobject_cast<NanoVGWidget::ContentProducer*>(panel.get()),
              static_cast<NanoVGWidget::ContentProducer*>(panel.get()));
    EXPECT_NE(panel->qt_metacast("NanoVGWidget::ContentProducer"), nullptr);

    // The table: the rating editor only on column 19; edits by double click, selected click, edit key.
    QTableView* view = table(panel.get());
    EXPECT_NE(qobject_cast<PhotoRatingDelegate*>(view->itemDelegateForColumn(19)), nullptr);
    // A view does not take ownership of its delegates, so the parent is what ties the delegate's
    // life to the table.
    EXPECT_EQ(view->itemDelegateForColumn(19)->parent(), view);
    // Null means that the column has no delegate of its own and falls back to the view's general
    // one.
    EXPECT_EQ(view->itemDelegateForColumn(18), nullptr);
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                        QAbstractItemView::EditKeyPressed);
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(view->verticalHeader()->isHidden());
    EXPECT_EQ(view->contextMenuPolicy(), Qt::CustomContextMenu);

    // The options form lives in the Options drop-down.
    auto* options = child<QToolButton>(panel.get(), "buttonOptions");
    // With InstantPopup a press opens the menu at once and the button has no action of its own to
    // trigger.
    EXPECT_EQ(options->popupMode(), QToolButton::InstantPopup);
    ASSERT_NE(options->menu(), nullptr);
    EXPECT_TRUE(child<QToolButton>(panel.get(), "buttonFilters")->isCheckable());
}

// The links are checked by cutting them: disconnect returns true only if that very connection
// existed. In this way the delete, download and transfer commands are shown to be wired without
// running one of them. Afterwards the panel's commands are dead, so nothing in this test may rely
// on them.
TEST_F(PhotoPanelTest, CommandEntriesReachTheirSlots) {
    auto panel = makePanel();
    Actions* actions = panel->actions();
    struct Link {
        const char* button;
        const char* entry;
        // A pointer to the member, so that disconnect matches this exact slot; an entry wired to
        // the "all" command instead of the "selected" one fails.
        void (Actions::*slot)();
    };
    const Link links[] = {
        {"buttonDelete", "Delete selected photos", &Actions::photoDelete},
        {"buttonDelete", "Delete all photos", &Actions::photoDeleteAll},
        {"buttonHide", "Hide selected photos", &Actions::photoHide},
        {"buttonHide", "Hide all photos", &Actions::photoHideAll},
        {"buttonHide", "Unhide selected photos", &Actions::photoUnhide},
        {"buttonHide", "Unhide all photos", &Actions::photoUnhideAll},
        {"buttonDownload", "Download selected photos", &Actions::photoDownload},
        {"buttonDownload", "Download all photos", &Actions::photoDownloadAll},
        {"buttonTransfer", "Transfer selected photos", &Actions::photoTransfer},
        {"buttonTransfer", "Transfer all photos", &Actions::photoTransferAll},
    };
    QStringList seen;
    for (const Link& link : links) {
        QMenu* menu = child<QPushButton>(panel.get(), link.button)->menu();
        ASSERT_NE(menu, nullptr) << link.button;
        QAction* entry = nullptr;
        // Entries are found by their text and not by position, so a failure names the missing
        // entry; the order is compared separately below.
        for (QAction* action : menu->actions())
            if (action->text() == link.entry) entry = action;
        ASSERT_NE(entry, nullptr) << link.entry;
        seen.append(QString("%1/%2").arg(link.button, link.entry));
        // The entries belong to the panel and not to the menu that lists them.
        EXPECT_EQ(entry->parent(), panel.get()) << link.entry;
        EXPECT_TRUE(QObject::disconnect(entry, &QAction::triggered, actions, link.slot)) << link.entry;
    }
    // Each menu holds only its entries, in the table's order.
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonHide")->menu()),
              QStringList({"Hide selected photos", "Hide all photos", "Unhide selected photos",
                           "Unhide all photos"}));
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonDelete")->menu()).size(), 2);
    // Browse opens no menu, so its click goes straight to the command, unlike the buttons in the
    // table above.
    EXPECT_EQ(child<QPushButton>(panel.get(), "buttonBrowse")->menu(), nullptr);
    EXPECT_TRUE(QObject::disconnect(child<QPushButton>(panel.get(), "buttonBrowse"), &QPushButton::clicked,
                                    actions, &Actions::photoBrowse));
    EXPECT_TRUE(
        QObject::disconnect(table(panel.get()), &QTableView::activated, actions, &Actions::photoActivate));
    EXPECT_TRUE(QObject::disconnect(panel->ratingWidget(), &PhotoRatingWidget::ratingClicked, actions,
                                    &Actions::photoSetRating));
}

// ---- header and Columns menu ----

TEST_F(PhotoPanelTest, FirstStartShowsEveryColumnButNameAndLocationSortedByAdded) {
    auto panel = makePanel();
    QHeaderView* header = table(panel.get())->horizontalHeader();
    ASSERT_EQ(header->count(), 23);
    // One comparison covers both directions: column 2 must be hidden and each of the other 22 must
    // be shown.
    for (int column = 0; column < 23; ++column)
        EXPECT_EQ(header->isSectionHidden(column), column == 2) << column;
    // Column 16 holds the date added, and ascending order puts the newest photo in the last row.
    EXPECT_EQ(header->sortIndicatorSection(), 16);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(header->sectionsMovable());
    EXPECT_TRUE(header->stretchLastSection());

    QMenu* columns = child<QPushButton>(panel.get(), "buttonShowColumns")->menu();
    ASSERT_NE(columns, nullptr);
    // The menu lists the titles in column order, so an entry's index is its column number. The
    // tests below rely on this when they toggle actions()[9] or actions()[2].
    EXPECT_EQ(menuTexts(columns), photodb_column_titles());
    EXPECT_EQ(photodb_column_titles().size(), 23);
    // Starts from all titles and strikes out the checked ones, so that what remains are the
    // unchecked entries.
    QStringList unchecked = menuTexts(columns);
    for (const QString& text : checkedTexts(columns))
        unchecked.removeOne(text);
    EXPECT_EQ(unchecked, QStringList({"Name and location"}));
    // The titles are the model's header texts.
    for (int column = 0; column < 23; ++column)
        EXPECT_EQ(table(panel.get())->model()->headerData(column, Qt::Horizontal).toString(),
                  photodb_column_titles()[column]);
}

// At the first start ("Session Number" beside "Session Name"), and with unreadable saved bytes,
// every title has room in its column.
TEST_F(PhotoPanelTest, EveryColumnTitleFitsItsColumnAtTheFirstStart) {
    {
        // The block ends the first panel's life before the saved bytes are replaced, so the second
        // panel starts from the unreadable ones.
        SCOPED_TRACE("first start");
        auto panel = makePanel();
        expectTitlesFit(table(panel.get())->horizontalHeader());
    }
    SCOPED_TRACE("unreadable header bytes");
    const QByteArray state("garbage bytes, not a header");
    // The bytes must be in the options before the panel is made, because it is the new panel that
    // tries to restore its header from them.
    buffer_set(options().photodbState, state.constData(), u64(state.size()));
    auto panel = makePanel();
    expectTitlesFit(table(panel.get())->horizontalHeader());
}

TEST_F(PhotoPanelTest, AColumnToggleIsStoredAtOnceAndSurvivesTheOptionsFileAndARebuild) {
    {
        auto panel = makePanel();
        QMenu* columns = child<QPushButton>(panel.get(), "buttonShowColumns")->menu();
        // Guards the difference between storing and applying: the toggles fill photodbState in
        // memory, but the stamp must not move as it does for the controls of the Options
        // drop-down.
        const u64 before = stamp();
        columns->actions()[9]->setChecked(false); // Format
        columns->actions()[2]->setChecked(true);  // Name and location
        EXPECT_TRUE(table(panel.get())->horizontalHeader()->isSectionHidden(9));
        EXPECT_FALSE(table(panel.get())->horizontalHeader()->isSectionHidden(2));
        EXPECT_FALSE(buffer_is_empty(options().photodbState));
        EXPECT_EQ(stamp(), before) << "stored without applying";
    }
    // The bytes are copied before the buffer is cleared. Clearing it between save and load shows
    // that they come back from the file and are not simply still in memory.
    const QByteArray saved = header_bytes(options().photodbState);
    options().save();
    buffer_clear(options().photodbState);
    options().load();
    EXPECT_EQ(header_bytes(options().photodbState), saved);

    auto panel = makePanel();
    QHeaderView* header = table(panel.get())->horizontalHeader();
    // Column 2, hidden at a first start, is now shown and column 9 is hidden, so the new panel
    // took the saved state and not the first-start layout.
    for (int column = 0; column < 23; ++column)
        EXPECT_EQ(header->isSectionHidden(column), column == 9) << column;
    EXPECT_EQ(checkedTexts(child<QPushButton>(panel.get(), "buttonShowColumns")->menu()).size(), 22);
}

TEST_F(PhotoPanelTest, UnrestorableHeaderBytesShowEveryColumn) {
    // Two kinds of bad bytes: readable text, and 64 bytes of 0xff, which do not form a text at
    // all.
    const QByteArray states[] = {QByteArray("garbage bytes, not a header"), QByteArray(64, '\xff')};
    for (const QByteArray& state : states) {
        SCOPED_TRACE(state.toHex().toStdString());
        buffer_set(options().photodbState, state.constData(), u64(state.size()));
        auto panel = makePanel();
        QHeaderView* header = table(panel.get())->horizontalHeader();
        // No column is an exception here: unlike at a first start with nothing saved, even "Name
        // and location" is shown.
        for (int column = 0; column < 23; ++column)
            EXPECT_FALSE(header->isSectionHidden(column)) << column;
        EXPECT_EQ(checkedTexts(child<QPushButton>(panel.get(), "buttonShowColumns")->menu()).size(), 23);
    }
}

// The photo names down the table.
QStringList names_in_order(QWidget* panel) {
    // Column 1 holds the name. The rows are read through the view's model, so the list has the
    // order the user sees.
    QStringList names;
    QAbstractItemModel* model = panel->findChild<QTableView*>("table")->model();
    for (int row = 0; row < model->rowCount(); ++row)
        names.append(model->index(row, 1).data().toString());
    return names;
}

TEST_F(PhotoPanelTest, SortingComparesTheDisplayedValues) {
    // Added decides at first; Filesize compares its formatted texts, Batch its numbers.
    seedPhoto({.name = "a", .dateAdded = "2026-01-02 00:00:00", .batch = 10, .bytes = 9 * 1048576});
    // The three photos are given dates, sizes and batches that rank them differently, so that each
    // sort gives an order of its own: c, a, b by date, b, c, a by size and b, a, c by batch.
    seedPhoto({.name = "b", .dateAdded = "2026-01-03 00:00:00", .batch = 9, .bytes = 10 * 1048576});
    seedPhoto({.name = "c", .dateAdded = "2026-01-01 00:00:00", .batch = 100, .bytes = 100 * 1048576});
    auto panel = makePanel();
    EXPECT_EQ(names_in_order(panel.get()), QStringList({"c", "a", "b"}));
    // The sizes are 9, 10 and 100 times 1048576 bytes. As texts "10.00" comes before "100.00"
    // because a full stop sorts before the digit 0, and "9.00" comes last because of its first
    // character.
    table(panel.get())->sortByColumn(14, Qt::AscendingOrder);
    const QString first = table(panel.get())->model()->index(0, 14).data().toString();
    EXPECT_EQ(names_in_order(panel.get()), QStringList({"b", "c", "a"}))
        << "sizes sort as texts (\"10.00\" < \"100.00\" < \"9.00\"), first shown: " << first.toStdString();
    // As numbers 9 < 10 < 100 gives b, a, c; compared as texts, "10" < "100" < "9" would give a,
    // c, b.
    table(panel.get())->sortByColumn(5, Qt::AscendingOrder);
    EXPECT_EQ(names_in_order(panel.get()), QStringList({"b", "a", "c"})) << "batches sort as numbers";
}

// ---- the selected photo ----

struct InfoTexts {
    QString name, camera, size, exposure;
    // Taken from the widget's own hidden flag, so it tells whether the panel hid the stars,
    // whatever the state of the widgets around them.
    bool starsShown;
    int stars;
};

// Takes the four texts and the stars in one go, as copies. A later change on the panel does not
// reach the record, so it has to be called again after each step.
InfoTexts info_of(PhotoDBWidget* panel) {
    auto text = [panel](const char* name) { return panel->findChild<QLabel*>(name)->text(); };
    return {text("label_photoName"),     text("label_photoCamera"),          text("label_photoSize"),
            text("label_photoExposure"), !panel->ratingWidget()->isHidden(), panel->ratingWidget()->rating()};
}

TEST_F(PhotoPanelTest, TheInformationBoxShowsTheFirstSelectedPhoto) {
    // The camera's own name holds markup and must not appear: the camera line is made of make and
    // model.
    SeedCamera camera;
    camera.make = "Nikon";
    camera.model = "Z 6 III";
    camera.serial = "S1";
    camera.name = "<i>cam</i>";
    const CameraId cameraId = seedCamera(camera);
    const PhotoId named = seedPhoto({.name = "<b>x</b>",
                                     .dateAdded = "2026-01-01 00:00:01",
                                     .iso = "200",
                                     .width = 3000,
                                     .height = 2000,
                                     .rating = 9,
                                     .cameraId = cameraId.value});
    // Without a name the computed one is shown. The empty aperture, ISO and focal length are
    // stored as NULL, so each of them has to drop out of the exposure line together with its "f/",
    // "ISO" or "mm".
    const PhotoId unnamed = seedPhoto({.computedName = "TWP_0002",
                                       .dateAdded = "2026-01-01 00:00:02",
                                       .shutter = "Bulb",
                                       .aperture = "",
                                       .iso = "",
                                       .focal = "",
                                       .rating = 2});
    // Hidden photos do not count until they are let in, so the selection line starts at two of the
    // three seeded rows.
    seedPhoto({.name = "hidden", .hidden = true});
    auto panel = makePanel();

    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "2 photo(s), 0 selected");
    InfoTexts info = info_of(panel.get());
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.camera, "");
    EXPECT_FALSE(info.starsShown);
    EXPECT_EQ(info.stars, 0);

    selectPhotos(panel.get(), {named});
    info = info_of(panel.get());
    EXPECT_EQ(info.name, "<b>x</b>");
    EXPECT_EQ(info.camera, "Nikon Z 6 III");
    EXPECT_EQ(info.size, "3000 x 2000 JPEG");
    EXPECT_EQ(info.exposure, "1/125 sec   f/8   ISO 200   50 mm");
    EXPECT_TRUE(info.starsShown);
    EXPECT_EQ(info.stars, 5) << "a stored rating of 9 shows five stars";
    // Catalogue texts are shown as they are, never as markup.
    for (const char* name :
         {"label_photoName", "label_photoCamera", "label_photoSize", "label_photoExposure"})
        EXPECT_EQ(child<QLabel>(panel.get(), name)->textFormat(), Qt::PlainText) << name;
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "2 photo(s), 1 selected");

    // Several rows: the first selected one; the unnamed photo shows its computed name.
    selectPhotos(panel.get(), {unnamed, named});
    // The first selected photo is the one selected first and not the topmost: the unnamed photo
    // was added a second later and stands below the named one, yet it fills the box.
    info = info_of(panel.get());
    EXPECT_EQ(info.name, "TWP_0002");
    EXPECT_EQ(info.camera, "") << "no camera, no camera line";
    // "Bulb" is no number of seconds, so it stands without "sec", and the missing parts leave no
    // gaps behind it.
    EXPECT_EQ(info.exposure, "Bulb");
    EXPECT_EQ(info.stars, 2);
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "2 photo(s), 2 selected");

    // "Show hidden" lets the hidden row in and the count follows.
    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(true);
    // Letting the hidden row in must not disturb the selection, so the second number stays at 2.
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "3 photo(s), 2 selected");

    table(panel.get())->clearSelection();
    info = info_of(panel.get());
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.size, "");
    EXPECT_EQ(info.exposure, "");
    EXPECT_FALSE(info.starsShown);
    // A photo id of -1 means that the commands have no photo to work on.
    EXPECT_EQ(panel->actions()->photoId().value, -1);
}

// A Shoot All of many cameras brings the table its changes one row at a time (a new photo, a change of
// another photo, the next new photo...). The count follows every change; the information box reads
// the selected photo once for all of them and shows its last state.
TEST_F(PhotoPanelTest, ABurstOfRowChangesInOneTickReadsTheSelectedPhotoOnce) {
    // The photo needs a camera, because the readings of the box are counted by its camera query
    // below.
    SeedCamera camera;
    camera.model = "Z 8";
    camera.serial = "S3";
    const CameraId cameraId = seedCamera(camera);
    const PhotoId shown = seedPhoto({.name = "shown", .rating = 1, .cameraId = cameraId.value});
    auto panel = makePanel();
    selectPhotos(panel.get(), {shown});
    ASSERT_EQ(info_of(panel.get()).name, "shown");

    // The counter is set up after the photo was selected, so that first reading stays out of it.
    // It watches the camera model query on the connection the panel's side reads with, not on the
    // writer that sends the burst.
    StatementRuns boxReads(SchemaContext().connection().sqlDb(),
                           string_cstr(FindCameraModelByCameraIdStatement::sqlText()));
    const std::string id = std::to_string(shown.value);
    // One transaction makes the whole burst arrive with a single tick; the inserts and updates
    // alternate so that the changes cannot be taken as one block of rows.
    std::string burst = "BEGIN;";
    for (int i = 0; i < 30; ++i) {
        burst += "INSERT INTO photos (uuid, computed_name, date_added) VALUES ('burst-" + std::to_string(i) +
                 "', 'b', '2026-01-01 10:00:00');";
        burst += "UPDATE photos SET rating = " + std::to_string(i % 5) + " WHERE id = " + id + ";";
    }
    // Nothing else in the burst touches the name, so "renamed" shows that the last state was read.
    // The rating alone would not tell, as the last round of the loop also sets 4 (29 % 5).
    burst += "UPDATE photos SET name = 'renamed', rating = 4 WHERE id = " + id + "; COMMIT;";
    ASSERT_TRUE(writer().execute(burst));
    tick();

    // The 30 inserted photos and the selected one make 31, and the selection outlives the rows
    // coming in around it.
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "31 photo(s), 1 selected");
    const InfoTexts info = info_of(panel.get());
    EXPECT_EQ(info.name, "renamed");
    EXPECT_EQ(info.stars, 4);
    EXPECT_EQ(boxReads.runs(), 1) << "60 changes of the table, one reading of the selected photo";
}

// Every saved photo is viewed and so selected in the table, where the newest photo is the last row of
// the whole day's: its row is found through the models' maps of ids and rows, never by reading the
// rows before it. A photo the filters hide, or one the catalogue does not hold, leaves no row selected.
TEST_F(PhotoPanelTest, SelectingTheNewestOfThousandsOfPhotosReadsAFewRowsOnly) {
    // Declared before the panel so that it is destroyed after it: the panel's filter model uses it
    // as its source until the end.
    CountingPhotoModel photos;
    auto panel = makePanel();
    panel->filterModel()->setSourceModel(&photos);
    // Photo i gets a time i seconds after midnight, so all 3000 fall within the first 50 minutes
    // of 1 January and the photo of 3 January is sure to come last.
    ASSERT_TRUE(writer().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO photos (uuid, computed_name, location, date_added, is_image, is_saved) "
        "SELECT 'many-' || i, 'many', 'Local Disk', datetime('2026-01-01 00:00:00', '+' || i || ' seconds'), "
        "1, 1 FROM n;"));
    tick();
    const PhotoId hidden = seedPhoto({.name = "hidden", .dateAdded = "2026-01-02 00:00:00", .hidden = true});
    const PhotoId newest = seedPhoto({.name = "newest", .dateAdded = "2026-01-03 00:00:00"});
    QAbstractItemModel* rows = table(panel.get())->model();
    // The 3000 photos and the newest one; the hidden photo is filtered out. The last row is
    // therefore number 3000.
    ASSERT_EQ(rows->rowCount(), 3001);
    ASSERT_EQ(PhotoGridModel::idFromIndex(rows->index(3000, 0)), newest)
        << "the newest photo is the last row";
    QItemSelectionModel* selection = table(panel.get())->selectionModel();

    // Filling the table and the check of the last row have read ids too, so the count starts again
    // right before the call it measures.
    photos.clearReads();
    panel->selectPhotoRow(newest);
    // The ids are read from column 0 under Qt::UserRole. A search from the top would read about
    // 3000 of them, so the limit of 20 leaves room for a few lookups but not for a scan.
    EXPECT_LT(photos.reads(0, Qt::UserRole), 20) << "the photo ids of the rows before the newest were read";
    const QModelIndexList selected = selection->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 3000);
    // The current row has to move along with the selection, since the two are kept separately by
    // Qt.
    EXPECT_EQ(selection->currentIndex().row(), 3000);
    EXPECT_EQ(panel->actions()->photoId(), newest);

    // The first id is in the catalogue but hidden by the filters, the second is not in the
    // catalogue. Both must end the same way.
    for (const PhotoId unlisted : {hidden, PhotoId(999999)}) {
        SCOPED_TRACE(unlisted.value);
        // The newest photo is selected again in each round, so that an empty selection afterwards
        // was made by the call under test and is not left over from the round before.
        panel->selectPhotoRow(newest);
        ASSERT_TRUE(selection->hasSelection());
        panel->selectPhotoRow(unlisted);
        EXPECT_FALSE(selection->hasSelection());
    }
}

TEST_F(PhotoPanelTest, ACameraModelWithoutModelTextGivesNoCameraLine) {
    SeedCamera camera;
    camera.make = "Nikon";
    camera.model = "Z 8";
    camera.serial = "S2";
    const CameraId cameraId = seedCamera(camera);
    // A model row without its model text, as another program might leave it.
    sqlite3Script("UPDATE camera_models SET model = '' WHERE make = 'Nikon';");
    const PhotoId photo = seedPhoto({.name = "p", .cameraId = cameraId.value});
    auto panel = makePanel();
    selectPhotos(panel.get(), {photo});
    // The make is still known, yet the line stays empty instead of showing "Nikon" alone; the name
    // below shows that the rest of the box is filled.
    EXPECT_EQ(info_of(panel.get()).camera, "");
    EXPECT_EQ(info_of(panel.get()).name, "p");
}

TEST_F(PhotoPanelTest, AStarClickRatesEverySelectedPhotoAndTheCurrentRatingClears) {
    // This photo is selected first, so its rating of 3 is what the stars show at the start,
    // although the selected photos have different ratings.
    const PhotoId a = seedPhoto({.name = "a", .dateAdded = "2026-01-01 00:00:01", .rating = 3});
    const PhotoId b = seedPhoto({.name = "b", .dateAdded = "2026-01-01 00:00:02"});
    const PhotoId c = seedPhoto({.name = "c", .dateAdded = "2026-01-01 00:00:03", .rating = 1});
    // Never selected: its rating of 1 must come through both clicks unchanged.
    const PhotoId other = seedPhoto({.name = "d", .dateAdded = "2026-01-01 00:00:04", .rating = 1});
    auto panel = makePanel();
    selectPhotos(panel.get(), {a, b, c});
    PhotoRatingWidget* stars = panel->ratingWidget();
    ASSERT_EQ(stars->rating(), 3);
    // Stars are counted from 0. Each is as wide as the widget's height s, with a gap of 2 pixels,
    // and is hit in its middle: with s = 20, star 4 is clicked at x = 4 * 22 + 10 = 98, which is
    // the fifth star and so a rating of 5.
    auto clickStar = [stars](int star) {
        const int s = stars->sizeHint().height();
        const QPoint point(star * (s + 2) + s / 2, s / 2);
        QMouseEvent press(QEvent::MouseButtonPress, point, stars->mapToGlobal(point), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, point, stars->mapToGlobal(point), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(stars, &press);
        QApplication::sendEvent(stars, &release);
    };
    // The inner query sorts by id, which is the order of seeding, so the four numbers stand for a,
    // b, c and d.
    const std::string ratings =
        "SELECT group_concat(rating, ',') FROM (SELECT rating FROM photos ORDER BY id);";
    clickStar(4);
    // The text is compared by its beginning only, because the query's answer ends with a newline.
    // The result is awaited over several ticks and not expected right after the click.
    ASSERT_TRUE(tickUntil([&] { return sqlite3Query(ratings).rfind("5,5,5,1", 0) == 0; }))
        << sqlite3Query(ratings);
    EXPECT_TRUE(tickUntil([&] { return stars->rating() == 5; })) << "the stars follow the catalogue";
    (void)other;

    // The stars must already show 5, which the wait above makes sure of; clicked while they still
    // showed 3, the fifth star would set 5 again.
    clickStar(4); // the shown rating again: cleared
    ASSERT_TRUE(tickUntil([&] { return sqlite3Query(ratings).rfind("0,0,0,1", 0) == 0; }))
        << sqlite3Query(ratings);
    // No rating is not the same as no photo: the stars stay visible at 0 because a photo is still
    // selected.
    EXPECT_TRUE(tickUntil([&] { return stars->rating() == 0 && stars->isVisible(); }));
}

// Opens the rating cell's editor of the table's row; null when none opens.
QComboBox* openRatingEditor(QTableView* view, int row) {
    const QModelIndex cell = view->model()->index(row, 19);
    // Makes the edited cell the current one, so that a test can take it from currentIndex() after
    // this returns.
    view->setCurrentIndex(cell);
    view->edit(cell);
    // indexWidget gives the open editor of the cell. The cast turns both a missing editor and one
    // of another class into null.
    return qobject_cast<QComboBox*>(view->indexWidget(cell));
}

TEST_F(PhotoPanelTest, TheRatingColumnEditorCommitsAPick) {
    const PhotoId photo = seedPhoto({.name = "a", .rating = 1});
    auto panel = makePanel();
    // The row is looked up after the panel has been made, since it depends on the table's sorting
    // and filters.
    QComboBox* editor = openRatingEditor(table(panel.get()), rowOf(panel.get(), photo));
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(pickInList(editor, "4"));
    const std::string query = "SELECT rating FROM photos WHERE id = " + std::to_string(photo.value) + ";";
    EXPECT_TRUE(tickUntil([&] { return sqlite3Query(query).rfind("4", 0) == 0; })) << sqlite3Query(query);
}

// Another node rates the photo while its rating editor is open here; the operator clicks elsewhere
// without a pick: the rating the editor showed is not put back. (A later pick on another photo is
// stored after anything the first editor sent, so its arrival shows the first sent nothing.)
TEST_F(PhotoPanelTest, ARatingEditorLeftWithoutAPickKeepsARatingSetMeanwhile) {
    const PhotoId photo = seedPhoto({.name = "a", .dateAdded = "2026-01-01 00:00:01", .rating = 2});
    const PhotoId later = seedPhoto({.name = "b", .dateAdded = "2026-01-01 00:00:02", .rating = 1});
    auto panel = makePanel();
    QTableView* view = table(panel.get());
    QComboBox* editor = openRatingEditor(view, rowOf(panel.get(), photo));
    ASSERT_NE(editor, nullptr);
    // Kept so that the same cell can be asked later whether its editor has gone; the click below
    // makes another cell current.
    const QModelIndex cell = view->currentIndex();
    editor->setFocus();
    ASSERT_EQ(editor->currentText(), "2");
    // The change goes through the writer while the editor is open, and the tick after it brings it
    // to the table. The editor was filled before with 2, and that is the value that must not be
    // written on closing.
    ASSERT_TRUE(
        writer().execute("UPDATE photos SET rating = 4 WHERE id = " + std::to_string(photo.value) + ";"));
    tick();
    // The click goes to the name column of the other row, so the first editor loses its focus
    // without opening a second one.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      cellPoint(view, rowOf(panel.get(), later), 1));
    // A closed editor is deleted later and not at once. Outside the event loop, deferred deletions
    // are carried out only when that event type is asked for, so the second call is needed before
    // the cell can be checked.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(view->indexWidget(cell), nullptr) << "the editor did not close";

    QComboBox* laterEditor = openRatingEditor(view, rowOf(panel.get(), later));
    ASSERT_NE(laterEditor, nullptr);
    ASSERT_TRUE(pickInList(laterEditor, "3"));
    // The answer keeps its newline, which is why the comparisons below have it too.
    const auto rating = [&](PhotoId id) {
        return sqlite3Query("SELECT rating FROM photos WHERE id = " + std::to_string(id.value) + ";");
    };
    // Waiting for this rating comes first: checked earlier, the other photo could still read 4
    // simply because a wrong write had not arrived yet.
    ASSERT_TRUE(tickUntil([&] { return rating(later) == "3\n"; })) << rating(later);
    EXPECT_EQ(rating(photo), "4\n") << "the editor put back the rating it showed";
}

TEST_F(PhotoPanelTest, TheShownPhotoLeavingOrDeletedEmptiesTheBox) {
    const PhotoId kept = seedPhoto({.name = "kept", .dateAdded = "2026-01-01 00:00:01"});
    const PhotoId gone = seedPhoto({.name = "gone", .dateAdded = "2026-01-01 00:00:02"});
    const PhotoId orphan = seedPhoto({.name = "orphan", .dateAdded = "2026-01-01 00:00:03"});
    auto panel = makePanel();
    // The change is an SQL text that stops where the photo's id goes, and empties tells whether
    // the photo leaves the box by it.
    struct Case {
        PhotoId photo;
        std::string change;
        bool empties;
    };
    // The first two changes keep the photo in the table, so the box must stay filled; moving it to
    // 'Orphaned' or deleting its row takes it away.
    const Case cases[] = {
        {kept, "UPDATE photos SET location = 'Camera' WHERE id = ", false},
        {kept, "UPDATE photos SET rating = 2 WHERE id = ", false},
        {orphan, "UPDATE photos SET location = 'Orphaned' WHERE id = ", true},
        {gone, "DELETE FROM photos WHERE id = ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // Each case selects its own photo first, because a case that empties the box leaves
        // nothing selected for the next one.
        selectPhotos(panel.get(), {c.photo});
        ASSERT_EQ(panel->actions()->photoId(), c.photo);
        ASSERT_TRUE(writer().execute(c.change + std::to_string(c.photo.value) + ";"));
        tick();
        if (c.empties) {
            EXPECT_EQ(panel->actions()->photoId().value, -1);
            EXPECT_EQ(info_of(panel.get()).name, "");
            EXPECT_FALSE(info_of(panel.get()).starsShown);
        } else {
            // The same photo must still be the one the commands work on, not merely a photo that
            // looks alike.
            EXPECT_EQ(panel->actions()->photoId(), c.photo);
            EXPECT_EQ(info_of(panel.get()).name, "kept");
        }
    }
    // Another photo's change leaves the shown one alone.
    selectPhotos(panel.get(), {kept});
    // The handlers are called directly with the id of a photo that is not shown, so a handler that
    // emptied or refilled the box without comparing ids would be noticed.
    panel->handlePhotoDeleted(orphan);
    panel->handlePhotoUpdated(orphan);
    EXPECT_EQ(panel->actions()->photoId(), kept);
}

TEST_F(PhotoPanelTest, HideTakesRowsOutUntilShowHidden) {
    const PhotoId a = seedPhoto({.name = "a", .dateAdded = "2026-01-01 00:00:01"});
    const PhotoId b = seedPhoto({.name = "b", .dateAdded = "2026-01-01 00:00:02"});
    auto panel = makePanel();
    selectPhotos(panel.get(), {a});
    // Entry 0 is "Hide selected photos"; the order of this menu is fixed in
    // CommandEntriesReachTheirSlots.
    child<QPushButton>(panel.get(), "buttonHide")->menu()->actions()[0]->trigger();
    // Hiding is awaited over ticks, whereas the check box below takes effect at once: it only
    // changes the filter over rows the model already holds.
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 1; }));
    EXPECT_EQ(rowOf(panel.get(), a), -1);
    EXPECT_GE(rowOf(panel.get(), b), 0);
    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(true);
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 2);
    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(false);
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 1);
    EXPECT_FALSE(options().photodb.showFilters) << "Show hidden is no stored option";
}

TEST_F(PhotoPanelTest, DeleteWithoutConfirmationRemovesTheShownPhotosFile) {
    // The name holds a space, so the path must reach the removal in one piece.
    const std::string path = dataFolder() + "/to delete.jpg";
    { std::ofstream(path) << "jpeg bytes"; }
    const PhotoId photo = seedPhoto({.name = "del", .filename = path});
    // With confirmation off the command runs without a question, which a test could not answer.
    // Both options are applied and ticked before the panel is made, so it starts with them in
    // force.
    options().confirmDeleteOperations = false;
    options().deleteFilesFromDisk = true;
    options().apply();
    tick();
    auto panel = makePanel();
    selectPhotos(panel.get(), {photo});
    ASSERT_EQ(info_of(panel.get()).name, "del");
    // Entry 0 is "Delete selected photos", and the photo selected above is the only one it can
    // touch.
    child<QPushButton>(panel.get(), "buttonDelete")->menu()->actions()[0]->trigger();
    EXPECT_TRUE(tickUntil([&] { return !std::filesystem::exists(path); })) << "the file is removed";
    // The file and the box are awaited separately, so the test does not depend on which of them
    // follows first.
    EXPECT_TRUE(tickUntil([&] { return panel->actions()->photoId().value == -1; }));
    EXPECT_EQ(info_of(panel.get()).name, "");
    EXPECT_FALSE(info_of(panel.get()).starsShown);
    // Unlike a row deleted straight from the catalogue, the photo keeps its place in the table and
    // column 0 shows its new state. The row is looked up again on each try, and -1 counts as not
    // yet there.
    EXPECT_TRUE(tickUntil([&] {
        const int row = rowOf(panel.get(), photo);
        return row >= 0 && table(panel.get())->model()->index(row, 0).data().toString() == "Deleted";
    })) << "the row stays, marked Deleted";
}

} // namespace
} // namespace qm::test
