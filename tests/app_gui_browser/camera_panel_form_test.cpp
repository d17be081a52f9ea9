// The camera browser panel's form, focus chain and the commands its menus and buttons reach.

#include "browser_fixture.h"

#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/widget/cameradbwidget.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QWidgetAction>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// One row per object: its name, its class, the layout or widget that holds it, then its texts,
// with trailing values left out where there is nothing to compare. labelSelection has no text here
// because the panel overwrites it. optionsPanel is named as a parent but has no row of its own. An
// object added to the form needs a row here and, if it sits in a tested layout, a place in the
// order lists below.
const std::vector<FormObject> kCameraForm = {
    {"CameraDBWidget", "qm::CameraDBWidget", nullptr, "Cameras"},
    {"verticalLayout", "QVBoxLayout", "CameraDBWidget"},
    {"horizontalLayout_2", "QHBoxLayout", "verticalLayout"},
    {"buttonOptions", "QToolButton", "horizontalLayout_2", "", "Options"},
    {"buttonCamera", "QPushButton", "horizontalLayout_2", "Selected Camera"},
    {"buttonFormat", "QPushButton", "horizontalLayout_2", "Format"},
    {"buttonImportPhotos", "QPushButton", "horizontalLayout_2", "Import"},
    {"buttonClocks", "QPushButton", "horizontalLayout_2", "Clocks"},
    {"buttonDetect", "QPushButton", "horizontalLayout_2", "Detect"},
    {"buttonAddDebugCamera", "QPushButton", "horizontalLayout_2", "Add Debug Camera"},
    {"horizontalLayout", "QHBoxLayout", "verticalLayout"},
    {"labelSelection", "QLabel", "horizontalLayout"},
    {"buttonShowColumns", "QPushButton", "horizontalLayout", "Columns",
     "Show or hide specific table columns"},
    {"buttonRefresh", "QToolButton", "horizontalLayout", "", "Refresh information in table"},
    {"buttonFilters", "QToolButton", "horizontalLayout", "", "Show Filters"},
    {"filterBar", "QWidget", "verticalLayout"},
    {"filterLayout", "QHBoxLayout", "filterBar"},
    {"labelFilterGroup", "QLabel", "filterLayout", "Group:"},
    {"comboCameraGroup", "QComboBox", "filterLayout"},
    {"labelFilterNode", "QLabel", "filterLayout", "Node:"},
    {"comboNode", "QComboBox", "filterLayout"},
    {"buttonFilterStatus", "QPushButton", "filterLayout", "Status"},
    {"table", "QTableView", "verticalLayout"},
    {"optionsLayout", "QVBoxLayout", "optionsPanel"},
    {"groupBox_3", "QGroupBox", "optionsLayout", "Camera Options"},
    {"verticalLayout_7", "QVBoxLayout", "groupBox_3"},
    {"check_autoConnect", "QCheckBox", "verticalLayout_7", "Auto Connect Cameras"},
    {"check_autoSynchroniseTime", "QCheckBox", "verticalLayout_7", "Auto Synchronise Time"},
    {"check_autoImport", "QCheckBox", "verticalLayout_7", "Auto Import Photos"},
    {"check_showMismatchWarning", "QCheckBox", "verticalLayout_7",
     "Show Warning for Camera Settings Mismatch"},
    {"check_showCameraLostPopup", "QCheckBox", "verticalLayout_7",
     "Show Popup Window for Camera Disconnection"},
    {"groupBox_6", "QGroupBox", "optionsLayout", "Default Camera Settings"},
    {"formLayout", "QFormLayout", "groupBox_6"},
    {"label_11", "QLabel", "formLayout", "Camera Storage:"},
    {"combo_defaultStorage", "QComboBox", "formLayout"},
    {"label", "QLabel", "formLayout", "Control Mode:"},
    {"combo_defaultControlMode", "QComboBox", "formLayout"},
    {"label_51", "QLabel", "formLayout", "Focus Mode:"},
    {"combo_defaultFocusMode", "QComboBox", "formLayout"},
};

// The row and role of a form layout's widget, as "row:label" or "row:field".
QString form_row(QWidget* panel, const char* name) {
    // Looks the widget up by name and asks each form layout in the panel for it, so the caller
    // needn't know which form it belongs to.
    auto* widget = panel->findChild<QWidget*>(name);
    for (QFormLayout* form : panel->findChildren<QFormLayout*>()) {
        int row = -1;
        // Left unset on purpose: getWidgetPosition() writes the role only when it finds the
        // widget, and reports row -1 otherwise. The role may be read only after the row has been
        // checked.
        QFormLayout::ItemRole role;
        form->getWidgetPosition(widget, &row, &role);
        if (row >= 0)
            return QString("%1:%2").arg(row).arg(role == QFormLayout::LabelRole ? "label" : "field");
    }
    // Empty when no form layout holds the widget, which can't equal an expected "row:role" text,
    // so the comparison fails instead of crashing.
    return QString();
}

TEST_F(BrowserTest, CameraPanelFormHoldsEveryObjectInItsPlaceWithItsTexts) {
    auto panel = std::make_unique<CameraDBWidget>();
    checkForm(panel.get(), kCameraForm);
    // The panel isn't shown in this test, so this is the size it was built with, before a window
    // system or an outer layout can change it.
    EXPECT_EQ(panel->size(), QSize(864, 317));
    EXPECT_EQ(panel->findChild<QLabel*>("labelSelection")->text(), "0 camera(s), 0 selected")
        << "the first selection update replaces the form's text";

    // Order inside the rows of buttons and the filter bar.
    auto order = [&](const char* layoutName) {
        QStringList names;
        // A name that finds no layout leaves this null. The loop condition tests for that, and the
        // empty list then fails the comparison.
        auto* layout = panel->findChild<QLayout*>(layoutName);
        // A layout item holds a widget, a nested layout or neither; the last is reported as
        // "spacer". Spacers have no object name to look up, so this is how their place in the row
        // gets checked.
        for (int i = 0; layout && i < layout->count(); ++i)
            names.append(layout->itemAt(i)->widget()   ? layout->itemAt(i)->widget()->objectName()
                         : layout->itemAt(i)->layout() ? layout->itemAt(i)->layout()->objectName()
                                                       : QString("spacer"));
        return names;
    };
    EXPECT_EQ(order("horizontalLayout_2"),
              QStringList({"buttonOptions", "buttonCamera", "buttonFormat", "buttonImportPhotos",
                           "buttonClocks", "buttonDetect", "buttonAddDebugCamera", "spacer"}));
    EXPECT_EQ(order("horizontalLayout"), QStringList({"labelSelection", "spacer", "buttonShowColumns",
                                                      "buttonRefresh", "buttonFilters"}));
    EXPECT_EQ(order("filterLayout"), QStringList({"spacer", "labelFilterGroup", "comboCameraGroup",
                                                  "labelFilterNode", "comboNode", "buttonFilterStatus"}));
    EXPECT_EQ(order("verticalLayout"),
              QStringList({"horizontalLayout_2", "horizontalLayout", "filterBar", "table"}))
        << "optionsPanel has moved into the Options drop-down";
    // Rows count from 0, so the focus mode is the third pair after storage and control mode. Label
    // and field are checked separately to prove that they share a row.
    EXPECT_EQ(form_row(panel.get(), "label_51"), "2:label");
    EXPECT_EQ(form_row(panel.get(), "combo_defaultFocusMode"), "2:field");
    EXPECT_EQ(form_row(panel.get(), "combo_defaultStorage"), "0:field");

    auto* layout = panel->findChild<QHBoxLayout*>("filterLayout");
    EXPECT_EQ(layout->spacing(), 6);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(panel->findChild<QVBoxLayout*>("verticalLayout")->contentsMargins(), QMargins(6, 6, 6, 6));
    EXPECT_EQ(panel->findChild<QVBoxLayout*>("optionsLayout")->contentsMargins(), QMargins(9, 9, 9, 9));
    for (const char* name : {"comboCameraGroup", "comboNode"}) {
        auto* combo = panel->findChild<QComboBox*>(name);
        // With this policy the width comes from the minimum length of 3 characters and not from
        // the longest entry, so a long group or node name doesn't widen the filter bar.
        EXPECT_EQ(combo->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon) << name;
        EXPECT_EQ(combo->minimumContentsLength(), 3) << name;
    }
    // The button has to keep a state, since it stays down while the filter bar is shown.
    EXPECT_TRUE(panel->findChild<QToolButton*>("buttonFilters")->isCheckable());
    EXPECT_EQ(panel->findChild<QFormLayout*>("formLayout")->labelAlignment(),
              Qt::AlignRight | Qt::AlignVCenter);

    // The table as the panel sets it up.
    auto* table = panel->findChild<QTableView*>("table");
    EXPECT_EQ(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(table->verticalHeader()->isVisible());
    EXPECT_TRUE(table->isSortingEnabled());
    EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                         QAbstractItemView::EditKeyPressed);
    // Column 6 is the serial number, the column that visibleSerials() in the filter tests reads.
    // Moving columns in the model breaks both.
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), 6);
    EXPECT_TRUE(table->horizontalHeader()->sectionsMovable());
    EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());
    // The cast gives null for a delegate of another class, so this checks the type of the delegate
    // and not merely that there is one.
    EXPECT_NE(qobject_cast<CameraDBDelegate*>(table->itemDelegate()), nullptr);
    // Under this policy the table emits customContextMenuRequested instead of handling the event
    // itself, which lets the panel put up its own menu.
    EXPECT_EQ(table->contextMenuPolicy(), Qt::CustomContextMenu);

    // The options form lives in the Options drop-down.
    auto* options = panel->findChild<QToolButton*>("buttonOptions");
    EXPECT_EQ(options->popupMode(), QToolButton::InstantPopup);
    // An assertion, because the next line goes through the pointer.
    ASSERT_NE(options->menu(), nullptr);
    // value(0) gives null for an empty menu where an index would be out of range, and the cast
    // passes null on. The assertion below thus covers both a missing action and one of the wrong
    // kind.
    auto* action = qobject_cast<QWidgetAction*>(options->menu()->actions().value(0));
    ASSERT_NE(action, nullptr);
    // The options form is the very widget the menu entry shows, so the objects under optionsPanel
    // can still be found from the panel.
    EXPECT_EQ(action->defaultWidget(), panel->findChild<QWidget*>("optionsPanel"));

    // Items of the default-setting combo boxes (texts only), index 0 until the options are shown.
    EXPECT_EQ(items(panel->findChild<QComboBox*>("combo_defaultStorage")),
              QStringList({"Card", "Disk", "Both", "JPEG"}));
    EXPECT_EQ(items(panel->findChild<QComboBox*>("combo_defaultControlMode")),
              QStringList({"Camera", "App", "Both"}));
    EXPECT_EQ(items(panel->findChild<QComboBox*>("combo_defaultFocusMode")),
              QStringList({"Not set", "AF Single", "AF Continuous", "AF Auto", "MF"}));
    // The entries have no data behind their texts, so a setting can be told only by its index or
    // its text. Reordering the entries changes what an index means.
    EXPECT_FALSE(panel->findChild<QComboBox*>("combo_defaultFocusMode")->itemData(1).isValid());
}

TEST_F(BrowserTest, CameraPanelFocusChainFollowsTheFormOrder) {
    auto panel = std::make_unique<CameraDBWidget>();
    // Tab order, not screen order: the chain goes from buttonFormat straight to buttonClocks,
    // although buttonImportPhotos stands between them in the row. A widget put into the tab order
    // has to be added at its place here.
    const QStringList expected = {
        "buttonOptions", "buttonCamera",         "buttonFormat",      "buttonClocks",
        "buttonDetect",  "buttonAddDebugCamera", "buttonShowColumns", "buttonRefresh",
        "buttonFilters", "comboCameraGroup",     "comboNode",         "buttonFilterStatus",
        "table"};
    // The length of the list sets how many steps are taken, here 13 starting with buttonOptions,
    // so adding a name is enough to lengthen the walk.
    EXPECT_EQ(focusChain(panel.get(), "buttonOptions", int(expected.size())), expected);
}

TEST_F(BrowserTest, CameraPanelMenusAndButtonsReachTheirCommands) {
    auto panel = std::make_unique<CameraDBWidget>();
    // Found by class, as a child of the panel. It is the receiver in the connection checks below,
    // hence the assertion.
    auto* actions = panel->findChild<Actions*>();
    ASSERT_NE(actions, nullptr);
    auto menu_of = [&](const char* button) { return panel->findChild<QPushButton*>(button)->menu(); };
    EXPECT_EQ(menuTexts(menu_of("buttonClocks")),
              QStringList({"Check camera clocks", "Synchronise to local time"}));
    EXPECT_EQ(menuTexts(menu_of("buttonFormat")),
              QStringList({"Format selected cameras", "Format all cameras"}));
    EXPECT_EQ(menuTexts(menu_of("buttonImportPhotos")),
              QStringList({"Import photos from selected cameras", "Import photos from all cameras"}));
    EXPECT_FALSE(menu_of("buttonClocks")->actions()[0]->icon().isNull());
    EXPECT_FALSE(menu_of("buttonClocks")->actions()[1]->icon().isNull());

    // Each entry is connected to exactly its slot: disconnecting that pair finds the connection.
    struct Link {
        const char* button;
        int entry;
        // The slots take no argument; Qt drops the bool that triggered carries when it calls them.
        void (Actions::*slot)();
    };
    // The entry numbers follow the menu texts checked above. For example, entry 1 of buttonClocks
    // is "Synchronise to local time" and must lead to syncClocks.
    const Link links[] = {
        {"buttonClocks", 0, &Actions::checkClocks},
        {"buttonClocks", 1, &Actions::syncClocks},
        {"buttonFormat", 0, &Actions::cameraFormat},
        {"buttonFormat", 1, &Actions::cameraFormatAll},
        {"buttonImportPhotos", 0, &Actions::cameraImportPhotos},
        {"buttonImportPhotos", 1, &Actions::cameraImportPhotosAll},
    };
    for (const Link& link : links) {
        // A menu that is too short gives null here, which the assertion reports with the button
        // and entry instead of reading past the end.
        QAction* entry = menu_of(link.button)->actions().value(link.entry);
        ASSERT_NE(entry, nullptr) << link.button << " " << link.entry;
        // The actions belong to the panel and not to the menu that shows them, so they live as
        // long as the panel does.
        EXPECT_EQ(entry->parent(), panel.get()) << link.button << " " << link.entry;
        // Returns true only if this exact signal and slot were connected, so no command has to
        // run. It also removes the connection: afterwards the entry does nothing in this panel,
        // and a check that triggers it needs a new one. A connection made through a lambda would
        // not be found.
        EXPECT_TRUE(QObject::disconnect(entry, &QAction::triggered, actions, link.slot))
            << link.button << " entry " << link.entry;
    }
    EXPECT_TRUE(QObject::disconnect(panel->findChild<QPushButton*>("buttonDetect"), &QPushButton::clicked,
                                    actions, &Actions::detectCameras));
}

// Follows two commands all the way to the request they send, where the test above stops at the
// connection. It makes its own panel, whose connections are intact.
TEST_F(BrowserTest, CameraPanelDetectAndClockEntriesSendTheirRequests) {
    auto panel = std::make_unique<CameraDBWidget>();
    recordRequests();
    // The result is dropped on purpose. The call clears the way before the first click, so that
    // the names checked next come from the click alone.
    sentRequests();
    panel->findChild<QPushButton*>("buttonDetect")->click();
    EXPECT_THAT(sentNames(), ElementsAre("DetectCameras"));
    // Entry 1 is the synchronise command, as the menu texts in the test above show. trigger() runs
    // it without opening the menu, which would wait for the user.
    panel->findChild<QPushButton*>("buttonClocks")->menu()->actions()[1]->trigger();
    // DetectCameras is no longer listed, so reading the names above also took them out; each check
    // sees just what was sent since the one before.
    EXPECT_THAT(sentNames(), ElementsAre("SyncClocks"));
}

} // namespace
} // namespace qm::test
