// The barcode browser panel: form, focus chain, command menus, header and Columns menu, the table over
// rows written by another process, the selected barcode's details and the barcode commands.

#include "barcodedb_fixture.h"

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/core/buffer.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace qm::test {
namespace {

// The third entry names the layout or box an object is placed in, not its parent widget:
// buttonHide is listed under horizontalLayout. The panel itself has no parent here, and neither
// has optionsPanel, whose place inside the drop-down menu is checked separately in the test.
const std::vector<FormObject> kBarcodeForm = {
    {"BarcodeDBWidget", "qm::BarcodeDBWidget", nullptr, "Barcodes"},
    {"verticalLayout", "QVBoxLayout", "BarcodeDBWidget"},
    {"horizontalLayout", "QHBoxLayout", "verticalLayout"},
    {"buttonOptions", "QToolButton", "horizontalLayout", "", "Options"},
    {"buttonBarcode", "QPushButton", "horizontalLayout", "Selected Barcode"},
    {"buttonHide", "QPushButton", "horizontalLayout", "Hide"},
    {"buttonDelete", "QPushButton", "horizontalLayout", "Delete"},
    {"buttonQRCodeGenerator", "QPushButton", "horizontalLayout", "QR Code Generator"},
    {"horizontalLayout_2", "QHBoxLayout", "verticalLayout"},
    {"labelSelection", "QLabel", "horizontalLayout_2"},
    {"checkShowHidden", "QCheckBox", "horizontalLayout_2", "Show hidden"},
    {"buttonShowColumns", "QPushButton", "horizontalLayout_2", "Columns",
     "Show or hide specific table columns"},
    {"buttonRefresh", "QToolButton", "horizontalLayout_2", "", "Refresh information in table"},
    {"table", "QTableView", "verticalLayout"},
    {"horizontalLayout_3", "QHBoxLayout", "verticalLayout"},
    {"framePhoto", "QFrame", "horizontalLayout_3"},
    {"groupBox", "QGroupBox", "horizontalLayout_3", "Barcode Info"},
    {"gridLayout", "QGridLayout", "groupBox"},
    {"label_barcodeFilename", "QLabel", "gridLayout"},
    {"label_barcodeFormat", "QLabel", "gridLayout"},
    {"label_barcodeDateAdded", "QLabel", "gridLayout"},
    {"label_barcodeInfo", "QLineEdit", "gridLayout"},
    {"optionsPanel", "QWidget", nullptr},
    {"optionsLayout", "QVBoxLayout", "optionsPanel"},
    {"groupBarcodeScanning", "QGroupBox", "optionsLayout", "Barcode Options"},
    {"barcodeOptionsLayout", "QVBoxLayout", "groupBarcodeScanning"},
    {"check_autoScanBarcode", "QCheckBox", "barcodeOptionsLayout", "Auto Scan Barcodes"},
    {"check_playBarcodeSound", "QCheckBox", "barcodeOptionsLayout", "Play Sound After Scan"},
    {"check_restrictBarcodeFormat", "QCheckBox", "barcodeOptionsLayout", "Restrict Barcode Format:"},
    {"combo_barcodeFormat", "QComboBox", "barcodeOptionsLayout"},
    {"check_filterBarcodeScanning", "QCheckBox", "barcodeOptionsLayout", "Limit to Camera:"},
    {"text_barcodeCameraFilter", "QLineEdit", "barcodeOptionsLayout"},
};

// Builds the panel directly and does not show it. makeBarcodePanel would take the canvas out of
// framePhoto outside the windowed tests, and the checks on the frame's layout below need it in
// place.
TEST_F(BarcodePanelTest, FormNamesPlacesAndFocusChain) {
    auto panel = std::make_unique<BarcodeDBWidget>();
    checkForm(panel.get(), kBarcodeForm);
    EXPECT_EQ(
        focusChain(panel.get(), "buttonOptions", 9),
        QStringList({"buttonOptions", "buttonBarcode", "buttonHide", "buttonDelete", "buttonQRCodeGenerator",
                     "checkShowHidden", "buttonShowColumns", "buttonRefresh", "table"}));

    // The details sit in rows 0 to 3 of the grid, whose column 0 stretches; the text is read-only.
    auto* grid = child<QGridLayout>(panel.get(), "gridLayout");
    ASSERT_NE(grid, nullptr);
    const char* rows[] = {"label_barcodeFilename", "label_barcodeFormat", "label_barcodeDateAdded",
                          "label_barcodeInfo"};
    for (int row = 0; row < 4; ++row) {
        ASSERT_NE(grid->itemAtPosition(row, 0), nullptr) << row;
        EXPECT_EQ(grid->itemAtPosition(row, 0)->widget()->objectName(), QString(rows[row]));
    }
    EXPECT_EQ(grid->columnStretch(0), 1);
    EXPECT_TRUE(child<QLineEdit>(panel.get(), "label_barcodeInfo")->isReadOnly());

    // The canvas fills framePhoto without margins or spacing and draws through the panel.
    auto* frame = child<QFrame>(panel.get(), "framePhoto");
    EXPECT_EQ(frame->minimumSize(), QSize(200, 140));
    EXPECT_EQ(frame->lineWidth(), 0);
    auto* box = qobject_cast<QVBoxLayout*>(frame->layout());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->spacing(), 0);
    EXPECT_EQ(box->contentsMargins(), QMargins(0, 0, 0, 0));
    // The count is asserted before itemAt(0) is followed, as an empty layout would return null
    // there.
    ASSERT_EQ(box->count(), 1);
    EXPECT_EQ(box->itemAt(0)->widget(), panel->canvas());
    // The cast gives both sides the same pointer type and adjusts the address, since a second base
    // class need not start where the panel object does.
    EXPECT_EQ(panel->canvas()->contentProducer(), static_cast<NanoVGWidget::ContentProducer*>(panel.get()));
    // qt_metacast looks the interface up by its name, so this holds only when the class declares
    // it to Qt; C++ inheritance alone would return null.
    EXPECT_NE(panel->qt_metacast("NanoVGWidget::ContentProducer"), nullptr);

    QTableView* view = table(panel.get());
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(view->verticalHeader()->isHidden());
    EXPECT_TRUE(view->alternatingRowColors());
    EXPECT_EQ(view->contextMenuPolicy(), Qt::CustomContextMenu);
    // The view sits on the filter model, so row counts and indexes taken from the table in these
    // tests leave out filtered rows.
    EXPECT_EQ(view->model(), panel->filterModel());

    // The options form lives in the Options drop-down, which pops up at once.
    auto* options = child<QToolButton>(panel.get(), "buttonOptions");
    EXPECT_EQ(options->popupMode(), QToolButton::InstantPopup);
    ASSERT_NE(options->menu(), nullptr);
    EXPECT_EQ(child<QWidget>(panel.get(), "optionsPanel")->parentWidget(),
              static_cast<QWidget*>(options->menu()));

    // The sixteen formats in order, the first current before the options were read (default QRCode).
    EXPECT_EQ(
        items(child<QComboBox>(panel.get(), "combo_barcodeFormat")),
        QStringList({"Aztec", "Codabar", "Code39", "Code93", "Code128", "DataBar", "DataBarExpanded",
                     "DataMatrix", "EAN8", "EAN13", "ITF", "MaxiCode", "PDF417", "QRCode", "UPCA", "UPCE"}));
    // An untouched combo would stand on its first item, Aztec. QRCode, fourteenth in the list,
    // shows that the options were already read when the panel was constructed.
    EXPECT_EQ(child<QComboBox>(panel.get(), "combo_barcodeFormat")->currentText(), QString("QRCode"));
}

// Proves the wiring without running a command: disconnect returns true only if exactly this signal
// and slot were connected. It also removes the connection, so a pair can be tested once and the
// panel's commands are dead afterwards.
TEST_F(BarcodePanelTest, CommandEntriesReachTheirSlots) {
    auto panel = makeBarcodePanel();
    Actions* actions = panel->actions();
    struct Link {
        const char* button;
        const char* entry;
        void (Actions::*slot)();
    };
    const Link links[] = {
        {"buttonHide", "Hide selected barcodes", &Actions::barcodeHide},
        {"buttonHide", "Hide all barcodes", &Actions::barcodeHideAll},
        {"buttonHide", "Unhide selected barcodes", &Actions::barcodeUnhide},
        {"buttonHide", "Unhide all barcodes", &Actions::barcodeUnhideAll},
        {"buttonDelete", "Delete selected barcodes", &Actions::barcodeDelete},
        {"buttonDelete", "Delete all barcodes", &Actions::barcodeDeleteAll},
    };
    for (const Link& link : links) {
        QMenu* menu = child<QPushButton>(panel.get(), link.button)->menu();
        ASSERT_NE(menu, nullptr) << link.button;
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == link.entry) entry = action;
        ASSERT_NE(entry, nullptr) << link.entry;
        // The connection must name the member function itself; one made through a lambda would not
        // be found, even if it called the same slot.
        EXPECT_TRUE(QObject::disconnect(entry, &QAction::triggered, actions, link.slot)) << link.entry;
    }
    // The complete list also catches an entry that was added to the menu without a link above.
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonHide")->menu()),
              QStringList({"Hide selected barcodes", "Hide all barcodes", "Unhide selected barcodes",
                           "Unhide all barcodes"}));
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonDelete")->menu()),
              QStringList({"Delete selected barcodes", "Delete all barcodes"}));
    EXPECT_TRUE(QObject::disconnect(table(panel.get()), &QTableView::activated, actions,
                                    &Actions::barcodeActivateIndex));
}

// ---- header and Columns menu ----

TEST_F(BarcodePanelTest, FirstStartShowsEveryColumnSortedByAdded) {
    auto panel = makeBarcodePanel();
    QHeaderView* header = table(panel.get())->horizontalHeader();
    // Asserted, not expected, because the loops and the fixed column numbers below rely on seven
    // sections.
    ASSERT_EQ(header->count(), 7);
    for (int column = 0; column < 7; ++column)
        EXPECT_FALSE(header->isSectionHidden(column)) << column;
    // Section 3 is "Added", counting from "Origin" as 0.
    EXPECT_EQ(header->sortIndicatorSection(), 3);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(header->sectionsMovable());
    EXPECT_TRUE(header->stretchLastSection());
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Interactive);

    QMenu* columns = child<QPushButton>(panel.get(), "buttonShowColumns")->menu();
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(menuTexts(columns),
              QStringList({"Origin", "Photo", "Camera", "Added", "Format", "Info", "Hidden"}));
    // Equal lists mean that no entry is unchecked, matching the header, where no section is
    // hidden.
    EXPECT_EQ(checkedTexts(columns), menuTexts(columns));
    for (int column = 0; column < 7; ++column) {
        // The action carries its logical column as data. Tying it to the entry's position and to
        // the header title keeps a toggle from hiding a different column than the one it names.
        EXPECT_EQ(columns->actions()[column]->data().toInt(), column);
        EXPECT_EQ(table(panel.get())->model()->headerData(column, Qt::Horizontal).toString(),
                  barcodedb_column_titles()[column]);
    }
}

// Follows the header state through its whole life: stored by a toggle, stored again when the panel
// is destroyed, written to the options file, read back and applied to a new panel. The inner block
// exists so that the first panel is gone before the stored bytes are read.
TEST_F(BarcodePanelTest, AColumnToggleIsStoredAtOnceAndRestoredWithOrderAndWidths) {
    {
        auto panel = makeBarcodePanel();
        QHeaderView* header = table(panel.get())->horizontalHeader();
        // moveSection takes visual positions, so the logical column 5 is translated first. The
        // order is then 5, 0, 1, 2, 3, 4, 6.
        header->moveSection(header->visualIndex(5), 0); // Info first
        header->resizeSection(1, 173);
        QMenu* columns = child<QPushButton>(panel.get(), "buttonShowColumns")->menu();
        // Taken after the move and the resize, so that only the toggle is measured.
        const u64 before = stamp();
        columns->actions()[2]->setChecked(false); // Camera
        EXPECT_TRUE(header->isSectionHidden(2));
        ASSERT_FALSE(buffer_is_empty(options().barcodedbState)) << "stored at the toggle";
        EXPECT_EQ(stamp(), before) << "stored without applying";
        // The panel goes: its last state (a later move) is stored too.
        header->moveSection(header->visualIndex(6), 1); // Hidden second
    }
    // Read after the block has ended, so the bytes include the late move of column 6, which makes
    // the order 5, 6, 0, 1, 2, 3, 4.
    const QByteArray saved = header_bytes(options().barcodedbState);
    options().save();
    // Emptied between save and load; otherwise the bytes still in memory would pass the comparison
    // even if the file had not kept them.
    buffer_clear(options().barcodedbState);
    options().load();
    EXPECT_EQ(header_bytes(options().barcodedbState), saved) << "kept as bytes through the options file";

    auto panel = makeBarcodePanel();
    QHeaderView* header = table(panel.get())->horizontalHeader();
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(header->isSectionHidden(column), column == 2) << column;
    EXPECT_EQ(header->logicalIndex(0), 5);
    EXPECT_EQ(header->logicalIndex(1), 6);
    // sectionSize takes the logical column, so this is Photo wherever it was moved. The last
    // visible section is Format, so stretching the last section does not touch this width.
    EXPECT_EQ(header->sectionSize(1), 173);
    EXPECT_EQ(checkedTexts(child<QPushButton>(panel.get(), "buttonShowColumns")->menu()),
              QStringList({"Origin", "Photo", "Added", "Format", "Info", "Hidden"}));
}

// ---- the table over rows written by another process ----

TEST_F(BarcodePanelTest, RefreshShowsSeededBarcodesAndHiddenOnesOnlyWithShowHidden) {
    // The panel exists before the rows are written, which is what makes the empty table before
    // Refresh meaningful.
    auto panel = makeBarcodePanel();
    const PhotoId photo = seedNamedPhoto("IMG_0001.JPG", "computed");
    // The times run against the insertion order, so a table that merely kept the order of the ids
    // would fail. The fourth row has to spell out the photo id -1 to reach the hidden flag behind
    // it.
    seedBarcodes({
        {"FROM-PHOTO", "QRCode", "PHOTO", "2026-01-01 10:00:03", photo.value},
        {"FROM-APP", "Code128", "APP", "2026-01-01 10:00:01"},
        {"FROM-LIVE", "EAN13", "LIVEVIEW", "2026-01-01 10:00:02"},
        {"HIDDEN", "QRCode", "APP", "2026-01-01 10:00:00", -1, true},
    });
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 0) << "written elsewhere: not seen before Refresh";
    refresh(panel.get());
    // Sorted by Added; the photo's name in Photo; the hidden row left out.
    EXPECT_EQ(columnTexts(panel.get(), BARCODEGRIDCOLUMN_Info),
              QStringList({"FROM-APP", "FROM-LIVE", "FROM-PHOTO"}));
    EXPECT_EQ(columnTexts(panel.get(), BARCODEGRIDCOLUMN_Origin), QStringList({"APP", "LIVEVIEW", "PHOTO"}));
    // The photo has both a name and a computed name; the given name wins. The two barcodes without
    // a photo show an empty cell.
    EXPECT_EQ(columnTexts(panel.get(), BARCODEGRIDCOLUMN_Photo), QStringList({"", "", "IMG_0001.JPG"}));
    EXPECT_EQ(columnTexts(panel.get(), BARCODEGRIDCOLUMN_Format),
              QStringList({"Code128", "EAN13", "QRCode"}));
    // The label counts the rows shown: four barcodes are stored, but the hidden one is not
    // included.
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), QString("3 barcode(s), 0 selected"));

    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(true);
    // No Refresh in between: the check box alone brings the row back. It comes first because its
    // time, 10:00:00, is the earliest.
    EXPECT_EQ(columnTexts(panel.get(), BARCODEGRIDCOLUMN_Info),
              QStringList({"HIDDEN", "FROM-APP", "FROM-LIVE", "FROM-PHOTO"}));
    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(false);
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 3);
}

TEST_F(BarcodePanelTest, EdgeCasesOfSelectionColumnsDeletionFormatAndEnabledControls) {
    // An empty name makes the details fall back to the computed name, the counterpart to the test
    // above, where the name is given.
    const PhotoId photo = seedNamedPhoto("", "computed_0007.jpg");
    const std::vector<BarcodeId> ids = seedBarcodes({
        {"<b>x</b>", "QRCode", "PHOTO", "2026-02-03 04:05:06", photo.value},
        {"SECOND", "Code39", "APP", "2026-02-03 04:05:07"},
    });
    auto panel = makeBarcodePanel();
    refresh(panel.get());
    ASSERT_EQ(table(panel.get())->model()->rowCount(), 2);
    auto* selection = child<QLabel>(panel.get(), "labelSelection");
    auto* name = child<QLabel>(panel.get(), "label_barcodeFilename");
    auto* format = child<QLabel>(panel.get(), "label_barcodeFormat");
    auto* added = child<QLabel>(panel.get(), "label_barcodeDateAdded");
    auto* info = child<QLineEdit>(panel.get(), "label_barcodeInfo");
    auto* restrict = child<QCheckBox>(panel.get(), "check_restrictBarcodeFormat");
    auto* combo = child<QComboBox>(panel.get(), "combo_barcodeFormat");
    auto* limit = child<QCheckBox>(panel.get(), "check_filterBarcodeScanning");
    auto* filter = child<QLineEdit>(panel.get(), "text_barcodeCameraFilter");

    // The steps share one panel and run in order; act changes the state and check looks at it. An
    // ASSERT inside either leaves only that lambda, so the check still runs after a failed act,
    // and so do the later steps.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<void()> check;
    };
    // Order matters here: the deletion step acts on the barcode "SECOND" that the step before it
    // selected, and the first step needs a table in which nothing has been selected yet.
    const Step steps[] = {
        {"no selection: count and 0, empty details", [] {},
         [&] {
             EXPECT_EQ(selection->text(), QString("2 barcode(s), 0 selected"));
             for (const QString& text : {name->text(), format->text(), added->text(), info->text()})
                 EXPECT_TRUE(text.isEmpty()) << text.toStdString();
         }},
        {"a selection shows the computed name, format and date as stored, markup as text",
         [&] { ASSERT_TRUE(selectBarcode(panel.get(), ids[0])); },
         [&] {
             // The commands work on the barcode held by the actions object, so it has to follow
             // the table's selection.
             EXPECT_EQ(panel->actions()->barcodeId(), ids[0]);
             EXPECT_EQ(selection->text(), QString("2 barcode(s), 1 selected"));
             EXPECT_EQ(name->text(), QString("computed_0007.jpg"));
             EXPECT_EQ(format->text(), QString("QRCode"));
             EXPECT_EQ(added->text(), QString("2026-02-03 04:05:06"));
             EXPECT_EQ(info->text(), QString("<b>x</b>"));
             // A label guesses the format by default and would draw "<b>x</b>" as a bold x. The
             // info field is a line edit, which shows text as it is.
             for (QLabel* label : {name, format, added})
                 EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
         }},
        {"a barcode without a photo: empty file name",
         [&] { ASSERT_TRUE(selectBarcode(panel.get(), ids[1])); },
         [&] {
             // The barcode selected before had a file name, so this also shows that the old text
             // is cleared.
             EXPECT_TRUE(name->text().isEmpty());
             EXPECT_EQ(info->text(), QString("SECOND"));
             EXPECT_EQ(format->text(), QString("Code39"));
         }},
        {"deleting the selected barcode clears the selection and the details",
         [&] {
             ASSERT_TRUE(triggerEntry(panel.get(), "buttonDelete", "Delete selected barcodes"));
             // The deletion reaches the table only after events have been served, so the step
             // waits for the row to go before its check runs.
             ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 1; }, 30));
         },
         [&] {
             // Asked through the sqlite3 tool, so the row is gone from the database and not merely
             // from the view. The tool ends its answer with a newline.
             EXPECT_EQ(sqlite3Query("SELECT count(*) FROM barcodes WHERE info = 'SECOND';"), "0\n");
             EXPECT_FALSE(panel->actions()->barcodeId().isValid());
             EXPECT_EQ(selection->text(), QString("1 barcode(s), 0 selected"));
             EXPECT_TRUE(info->text().isEmpty());
         }},
        {"unchecked restrict and limit: combo and field disabled",
         [&] {
             // Only the options change here; populateOptions carries them to the controls and has
             // to set the enabled states along with the check marks.
             options().restrictBarcodeFormat = false;
             options().filterBarcodeScanning = false;
             panel->populateOptions();
         },
         [&] {
             EXPECT_FALSE(combo->isEnabled());
             EXPECT_FALSE(filter->isEnabled());
             // The opposite direction: a change made at the check box itself enables its partner,
             // with no further fill.
             restrict->setChecked(true);
             limit->setChecked(true);
             EXPECT_TRUE(combo->isEnabled());
             EXPECT_TRUE(filter->isEnabled());
         }},
        {"an unknown format leaves the combo; the next change writes the combo's text back",
         [&] {
             // A known format goes in first, so there is a definite text for the combo to keep
             // when the unknown one follows.
             from_qstring("Code128", options().barcodeFormat);
             panel->populateOptions();
             ASSERT_EQ(combo->currentText(), QString("Code128"));
             from_qstring("NoSuchFormat", options().barcodeFormat);
             panel->populateOptions();
         },
         [&] {
             EXPECT_EQ(combo->currentText(), QString("Code128"));
             EXPECT_STREQ(options().barcodeFormat.cstr, "NoSuchFormat") << "filling writes nothing";
             // Changing one control writes the others' values too, so toggling Auto Scan replaces
             // "NoSuchFormat" with the combo's "Code128".
             child<QCheckBox>(panel.get(), "check_autoScanBarcode")->toggle();
             EXPECT_STREQ(options().barcodeFormat.cstr, "Code128");
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        step.check();
    }
}

// Runs the commands one after another on the same three rows, checking the table for what the
// panel shows and the database for what was stored.
TEST_F(BarcodePanelTest, HideUnhideDeleteAndActivateChangeTheCatalogue) {
    const std::vector<BarcodeId> ids = seedBarcodes({
        {"ABC123", "QRCode", "APP", "2026-01-01 10:00:01"},
        {"DEF456", "QRCode", "APP", "2026-01-01 10:00:02"},
        {"GHI789", "QRCode", "LIVEVIEW", "2026-01-01 10:00:03"},
    });
    auto panel = makeBarcodePanel();
    refresh(panel.get());
    // Lists the hidden barcodes in id order, joined by commas. With none hidden, group_concat
    // yields NULL, which the tool prints as an empty line, hence the "\n" expected after unhiding
    // all.
    auto hidden = [&] {
        return sqlite3Query("SELECT group_concat(info) FROM (SELECT info FROM barcodes WHERE is_hidden = 1 "
                            "ORDER BY id);");
    };
    auto rows = [&] { return table(panel.get())->model()->rowCount(); };
    ASSERT_EQ(rows(), 3);

    ASSERT_TRUE(selectBarcode(panel.get(), ids[1]));
    ASSERT_TRUE(triggerEntry(panel.get(), "buttonHide", "Hide selected barcodes"));
    ASSERT_TRUE(tickUntil([&] { return rows() == 2; }, 30)) << "the hidden row leaves the table";
    EXPECT_EQ(hidden(), "DEF456\n");

    ASSERT_TRUE(triggerEntry(panel.get(), "buttonHide", "Hide all barcodes"));
    ASSERT_TRUE(tickUntil([&] { return rows() == 0; }, 30));
    EXPECT_EQ(hidden(), "ABC123,DEF456,GHI789\n");

    // From here on hidden rows are shown, which the selection of the hidden first barcode below
    // depends on.
    child<QCheckBox>(panel.get(), "checkShowHidden")->setChecked(true);
    ASSERT_EQ(rows(), 3);
    ASSERT_TRUE(selectBarcode(panel.get(), ids[0]));
    ASSERT_TRUE(triggerEntry(panel.get(), "buttonHide", "Unhide selected barcodes"));
    // Waits on the database, because the row count stays at 3 while hidden rows are shown and
    // would not tell when the command is done.
    ASSERT_TRUE(tickUntil([&] { return hidden() == "DEF456,GHI789\n"; }, 30));
    ASSERT_TRUE(triggerEntry(panel.get(), "buttonHide", "Unhide all barcodes"));
    ASSERT_TRUE(tickUntil([&] { return hidden() == "\n"; }, 30));

    // Activating a row makes its text the option "barcode" (applied).
    const u64 before = stamp();
    QTableView* view = table(panel.get());
    // The row is looked up by id, so the check does not depend on the sort order.
    int row = -1;
    for (int r = 0; r < view->model()->rowCount(); ++r)
        if (BarcodeGridModel::idFromIndex(view->model()->index(r, 0)) == ids[0]) row = r;
    ASSERT_GE(row, 0);
    // Emitted directly, because whether a single click, a double click or a key activates a row
    // depends on the platform.
    emit view->activated(view->model()->index(row, BARCODEGRIDCOLUMN_Info));
    EXPECT_STREQ(options().barcode.cstr, "ABC123");
    EXPECT_GT(stamp(), before);

    ASSERT_TRUE(triggerEntry(panel.get(), "buttonDelete", "Delete all barcodes"));
    // Show hidden is still checked, so an empty table can only mean deleted rows, not hidden ones.
    ASSERT_TRUE(tickUntil([&] { return rows() == 0; }, 30));
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM barcodes;"), "0\n");
}

} // namespace
} // namespace qm::test
