// Workspaces: saving, deleting and switching named arrangements, the "Default" workspace, the reset
// and the window state kept in the settings file.

#include "dock_layout.h"
#include "mainwindow_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "support/logcapture.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QWidget>

#include <gmock/gmock.h>

#include <utility>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The rows run in order on one window that is never shown, so each starts from the workspaces the
// row before left. After each one the submenu, the dialog's texts and the enabled state of both
// menu entries are compared with what that row expects.
TEST_F(MainWindowTest, WorkspaceStepsKeepTheMenuInStep) {
    MainWindow* w = makeWindow();
    QAction* switchEntry = w->layoutMenu()->menuAction();
    QAction* deleteEntry = formAction("actionDeleteLayout");
    ASSERT_NE(deleteEntry, nullptr);

    // The two cancelled kinds open the same dialogs as Save and Delete. They differ only in the
    // flag handed to TextAnswer, and the menu must stay unchanged after them.
    enum Kind { Save, SaveCancelled, Delete, DeleteCancelled };
    struct Step {
        const char* what;
        Kind kind;
        const char* name;
        std::vector<const char*> entries; // the "Switch Workspace" submenu afterwards
    };
    // The order of the rows matters. An empty name adds nothing, saving "Default" adds no second
    // entry, and saving "A" again keeps one "A" in its place. "delete A" runs while A and B both
    // exist and must leave B directly after the separator.
    const std::vector<Step> steps = {
        {"first start", SaveCancelled, "ignored", {"Default", "-"}},
        {"empty name", Save, "", {"Default", "-"}},
        {"save A", Save, "A", {"Default", "-", "A"}},
        {"save Default", Save, "Default", {"Default", "-", "A"}},
        {"save B", Save, "B", {"Default", "-", "A", "B"}},
        {"save A again", Save, "A", {"Default", "-", "A", "B"}},
        {"delete cancelled", DeleteCancelled, "A", {"Default", "-", "A", "B"}},
        {"delete A", Delete, "A", {"Default", "-", "B"}},
        {"delete B", Delete, "B", {"Default", "-"}},
    };
    for (const Step& step : steps) {
        const QString name = QString::fromUtf8(step.name);
        // The names are read before the action runs, because a successful delete removes one of
        // them. At "delete A" the dialog must offer A and B, while the menu afterwards holds only
        // B besides Default and the separator.
        QStringList offered = w->dockManager()->perspectiveNames();
        offered.removeAll(QStringLiteral("Default"));
        // The answer has to exist before the action is triggered: the dialog opens and is answered
        // inside trigger(), and answered() is checked right after it with no event loop turn in
        // between.
        TextAnswer answer(name, step.kind == SaveCancelled || step.kind == DeleteCancelled);
        if (step.kind == Save || step.kind == SaveCancelled)
            formAction("actionSaveLayout")->trigger();
        else
            formAction("actionDeleteLayout")->trigger();
        // This stops the test at once, since the parent, title and label read below mean nothing
        // if no dialog was answered.
        ASSERT_TRUE(answer.answered()) << step.what;
        EXPECT_EQ(answer.parent(), w) << step.what;
        if (step.kind == Save || step.kind == SaveCancelled) {
            EXPECT_EQ(answer.title(), QStringLiteral("Save Workspace")) << step.what;
            EXPECT_EQ(answer.label(), QStringLiteral("Specify name for new workspace:")) << step.what;
            EXPECT_EQ(answer.initialText(), QString()) << step.what;
        } else {
            EXPECT_EQ(answer.title(), QStringLiteral("Delete Workspace")) << step.what;
            EXPECT_EQ(answer.label(), QStringLiteral("Select workspace to delete:")) << step.what;
            EXPECT_EQ(answer.items(), offered) << step.what << ": the list never holds Default";
        }
        QStringList expected;
        for (const char* entry : step.entries)
            expected << QString::fromUtf8(entry);
        EXPECT_EQ(layoutEntries(), expected) << step.what;
        // "Default" and the separator make two entries, so a size above 2 means at least one named
        // workspace. After "save A" the size is 3 and both entries are enabled; after "delete B"
        // it is back to 2 and both are disabled.
        const bool any = expected.size() > 2;
        EXPECT_EQ(switchEntry->isEnabled(), any) << step.what;
        EXPECT_EQ(deleteEntry->isEnabled(), any) << step.what;
    }
    // Default stays known to the dock manager even after every named workspace has been deleted,
    // although the delete dialog does not offer it.
    EXPECT_TRUE(w->dockManager()->perspectiveNames().contains(QStringLiteral("Default")));
}

// One workspace is saved with Photos closed and Log open, the reverse of what Default shows for
// both, so a switch in either direction is visible in the panels.
TEST_F(MainWindowTest, SwitchingOpensTheNamedArrangement) {
    MainWindow* w = makeWindow();
    w->show();
    settle();
    dock("Photos")->toggleView(false);
    dock("Log")->toggleView(true);
    {
        TextAnswer answer(QStringLiteral("Review"));
        w->saveLayout();
    }
    ASSERT_THAT(layoutEntries(), ElementsAre("Default", "-", "Review"));
    // The snapshot is taken after the save, with nothing changed in between, so it stands for what
    // "Review" must bring back later.
    const std::string review = arrangement();

    // The menu's entries switch by their data.
    QList<QAction*> entries = w->layoutMenu()->actions();
    // The index follows the menu order checked above: 0 is Default, 1 the separator and 2
    // "Review".
    entries[0]->trigger();
    settle();
    EXPECT_FALSE(dock("Photos")->isClosed());
    EXPECT_TRUE(dock("Log")->isClosed());
    entries[2]->trigger();
    settle();
    EXPECT_EQ(arrangement(), review);

    // Called without an action as sender: nothing changes.
    const std::string before = arrangement();
    // In a direct call sender() is null, so the slot has no action to read a workspace name from.
    w->switchLayout();
    QObject stranger;
    // Here there is a sender, but it is no QAction. Setting its object name emits the signal and
    // runs the slot. "Review" is in force at this point, so a switch to Default, the name the
    // sender carries, would change the arrangement and fail the comparison below.
    QObject::connect(&stranger, &QObject::objectNameChanged, w, &MainWindow::switchLayout);
    stranger.setObjectName(QStringLiteral("Default"));
    settle();
    EXPECT_EQ(arrangement(), before);
}

// Switching workspaces rearranges the Filmstrip (a strip along the bottom, a column at the side);
// the photo being viewed stays in its view both ways, it does not go back to the first photo.
TEST_F(MainWindowTest, SwitchingKeepsTheViewedPhotoInTheFilmstrip) {
    MainWindow* w = makeWindow();
    w->show();
    settle();
    std::string sql;
    // The dates rise with the id and are all different: two ids share a second and the tenth tells
    // them apart. Id 1 gives 10:10:10.1, id 2 gives 10:10:11.0, id 59 gives 10:10:39.1, and id 60
    // moves on to 10:11:10.0. Starting minutes and seconds at 10 keeps both at two digits.
    for (int id = 1; id <= 60; ++id)
        sql += "INSERT INTO photos (id, uuid, location, is_saved, format, width, height, name, date_added) "
               "VALUES (" + std::to_string(id) + ", 'p" + std::to_string(id) +
               "', 'Local Disk', 1, 'JPEG', 3000, 2000, 'photo" + std::to_string(id) + "', '2024-01-01 10:" +
               std::to_string(10 + id / 60) + ":" + std::to_string(10 + id % 60 / 2) + "." +
               std::to_string(id % 2) + "');";
    ASSERT_TRUE(writer().execute(sql));
    dispatch();
    FilmstripWidget* strip = w->filmstripWidget();
    ASSERT_NE(strip, nullptr);
    // Row 40 is looked up in this model further down, so the test cannot go on with fewer photos.
    ASSERT_EQ(strip->filterModel()->rowCount(), 60);

    // The Filmstrip in a column at the left: the workspace "Side".
    w->dockManager()->addDockWidget(LeftDockWidgetArea, dock("Filmstrip"));
    settle();
    {
        TextAnswer answer(QStringLiteral("Side"));
        w->saveLayout();
    }
    // The mode is read while the side column is still in force, before the switch to Default
    // below. If both workspaces resolved to the same mode, switching would not rearrange the strip
    // and the rest would prove nothing, hence the ASSERT after the switch.
    const LayoutMode side = strip->resolvedLayout();
    QList<QAction*> entries = w->layoutMenu()->actions();
    ASSERT_EQ(entries.size(), 3);
    entries[0]->trigger();
    settle();
    ASSERT_NE(strip->resolvedLayout(), side) << "the two workspaces arrange the Filmstrip apart";

    // The photo in view: its row lies between the first row shown and the last.
    std::string shownRows;
    // Works out the range of rows on show from the scroll bar and leaves it as text in shownRows,
    // which the failure messages print after the call. The scroll bars are looked up and the mode
    // is read on each call, because both may differ after a switch.
    const auto inView = [&](int row) {
        const auto* vertical = strip->findChild<QAbstractSlider*>(QStringLiteral("scrollbarVertical"));
        const auto* horizontal = strip->findChild<QAbstractSlider*>(QStringLiteral("scrollbarHorizontal"));
        const LayoutMode layout = strip->resolvedLayout();
        int first = 0;
        int shown = strip->visibleCount();
        // In a grid the scroll value and the visible count are in lines of cells, so both are
        // multiplied by the columns. With value 6, 4 columns and 5 visible lines, first is 24 and
        // shown is 20, which covers rows 24 to 43, and row 40 is in view.
        if (layout == LAYOUTMODE_Grid) {
            first = vertical->value() * strip->gridColumns();
            shown *= strip->gridColumns();
        } else {
            // Outside the grid the value of the scroll bar along the strip is itself the first row
            // shown, and visibleCount() already counts photos.
            first = (layout == LAYOUTMODE_Vertical ? vertical : horizontal)->value();
        }
        shownRows = "rows " + std::to_string(first) + " to " + std::to_string(first + shown - 1) + " shown";
        // The range is half open: the row at first + shown is the first one no longer in view.
        return row >= first && row < first + shown;
    };
    // Rows count from zero, so this is the 41st of 60 photos, far enough along that a strip which
    // jumped back to its start would normally lose it.
    const int row = 40;
    const PhotoId photoId = PhotoGridModel::idFromIndex(strip->filterModel()->index(row, 0));
    gui().actions()->selectPhoto(photoId);
    gui().actions()->photoView();
    settle();
    ASSERT_EQ(strip->currentPhotoId(), photoId);
    ASSERT_TRUE(inView(row)) << "viewed in Default: " << shownRows;
    // The strip is in Default here, so the sequence goes to Side, back to Default and to Side
    // again. Each step is a real change of arrangement, and both directions are covered.
    for (const int entry : {2, 0, 2}) {
        entries[entry]->trigger();
        settle();
        EXPECT_TRUE(inView(row)) << "after switching to " << entries[entry]->text().toStdString() << ": "
                                 << shownRows;
        EXPECT_EQ(strip->currentPhotoId(), photoId);
    }
}

TEST_F(MainWindowTest, ResetLeavesFullScreenRestoresDefaultAndHidesFilters) {
    MainWindow* w = makeWindow();
    w->show();
    settle();
    // The built arrangement is recorded before any panel is touched, as the reference for the
    // state after the reset.
    const std::string standard = arrangement();
    const char* panels[] = {"Dashboard", "Filmstrip", "Photos", "Cameras"};
    for (const char* title : panels) {
        auto* button = dock(title)->widget()->findChild<QAbstractButton*>(QStringLiteral("buttonFilters"));
        ASSERT_NE(button, nullptr) << title;
        button->setChecked(true);
    }
    // Two open docks are closed and a closed one is opened, so the reset has to undo changes of
    // both sorts to match the recorded arrangement.
    dock("Photos")->toggleView(false);
    dock("Camera Controls")->toggleView(false);
    dock("Session")->toggleView(true);
    w->toggleFullScreen();
    ASSERT_TRUE(w->isFullScreen());

    // The spy must be connected before the action runs, or it would miss the signal; one reset
    // must announce itself exactly once.
    QSignalSpy reset(w, &MainWindow::layoutReset);
    formAction("actionResetLayout")->trigger();
    settle();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_FALSE(w->isFullScreen());
    EXPECT_FALSE(w->isMaximized());
    EXPECT_EQ(arrangement(), standard);
    for (const char* title : panels) {
        auto* button = dock(title)->widget()->findChild<QAbstractButton*>(QStringLiteral("buttonFilters"));
        EXPECT_FALSE(button->isChecked()) << title << " keeps its filter bar";
    }
    // The window is back at its small size, within the screen.
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_LE(w->frameGeometry().width(), available.width());
    EXPECT_LE(w->frameGeometry().height(), available.height());
}

TEST_F(MainWindowTest, FullScreenReturnsToTheStateBefore) {
    MainWindow* w = makeWindow();
    w->show();
    settle();
    QSignalSpy messages(&gui(), &GUIApplication::statusMessage);

    struct Case {
        const char* what;
        bool maximised;
    };
    // Both cases use the same window, so each sets its own starting state first. Leaving full
    // screen must then lead back to that state and not simply to normal size.
    for (const Case& c : {Case{"from normal", false}, Case{"from maximised", true}}) {
        if (c.maximised)
            w->showMaximized();
        else
            w->showNormal();
        settle();
        // Clearing the spy makes the counts below start from zero in each case, whatever the case
        // before it emitted.
        messages.clear();
        w->exitFullScreen(); // outside full screen: nothing
        EXPECT_EQ(w->isMaximized(), c.maximised) << c.what;

        w->toggleFullScreen();
        settle();
        EXPECT_TRUE(w->isFullScreen()) << c.what;
        ASSERT_EQ(messages.count(), 1) << c.what;
        // The signal carries a plain C string, so the text is taken from the variant as const
        // char* and compared by content, not by pointer.
        EXPECT_STREQ(messages[0][0].value<const char*>(), "Press ESC to exit full screen") << c.what;
        w->toggleFullScreen();
        settle();
        EXPECT_FALSE(w->isFullScreen()) << c.what;
        EXPECT_EQ(w->isMaximized(), c.maximised) << c.what;

        // Esc (the window's "Exit Full Screen" action) leaves it the same way.
        w->toggleFullScreen();
        QAction* escape = formAction("actionExitFullScreen");
        ASSERT_NE(escape, nullptr);
        EXPECT_EQ(escape->shortcut(), QKeySequence(Qt::Key_Escape));
        // Qt offers a shortcut only through a widget the action has been added to, so the action
        // must be among the window's own for Esc to work.
        EXPECT_TRUE(w->actions().contains(escape));
        escape->trigger();
        settle();
        EXPECT_FALSE(w->isFullScreen()) << c.what;
        EXPECT_EQ(w->isMaximized(), c.maximised) << c.what;
        // Full screen was entered twice in this case, once before the toggle back and once before
        // Esc, which makes two messages. A message on leaving would raise the count.
        EXPECT_EQ(messages.count(), 2) << c.what << ": leaving announces nothing";
    }

    // The commands object's full-screen request reaches the window.
    w->showNormal();
    // The state is checked straight after the emit without settle(), so the request has to take
    // effect within the signal call itself.
    emit gui().actions()->toggleFullScreen();
    EXPECT_TRUE(w->isFullScreen());
    w->exitFullScreen();
}

// ---- the settings file ----

TEST_F(MainWindowTest, CloseSavesTheWindowStateAndTheSelectedPhotos) {
    // Photo 3 has is_image 0, the one difference that matters here: it can be selected but not
    // previewed, which later drives the selected and the viewed photo apart.
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, name, location, is_image, is_saved) VALUES"
                                 " (1, 'uuid-one', 'one', 'Local Disk', 1, 1),"
                                 " (2, 'uuid-two', 'two', 'Local Disk', 1, 1),"
                                 " (3, 'uuid-three', 'three', 'Local Disk', 0, 1);"));
    Options& options = AppContext().options();
    // Both options start with a value no photo has, so the comparisons after the close can succeed
    // only if each was really overwritten.
    options.selectedPhotoUuid = "stale";
    options.viewedPhotoUuid = "stale";
    MainWindow* w = makeWindow();
    const QString path = w->settingsPath();
    EXPECT_EQ(path, QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini"));
    w->show();
    settle();
    // The viewed photo is the selected one: selecting photo 1 views it, viewing photo 2 selects it.
    gui().actions()->selectPhoto(PhotoId(1));
    EXPECT_EQ(w->previewWidget()->photoId(), PhotoId(1));
    w->handleViewPhoto(PhotoId(2));
    EXPECT_EQ(gui().actions()->photoId(), PhotoId(2));
    // A photo viewed before its row reaches the Photos table (a new photo): the row is selected
    // when it comes in.
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, name, location, is_image, is_saved) VALUES"
                                 " (4, 'uuid-four', 'four', 'Local Disk', 1, 1);"));
    // The row is in the database, but the photo model has not been told of it yet. The selection
    // must take the new id now, and the table must catch up once the notice below arrives.
    w->handleViewPhoto(PhotoId(4));
    EXPECT_EQ(gui().actions()->photoId(), PhotoId(4));
    auto* table = w->photoDBWidget()->findChild<QTableView*>(QStringLiteral("table"));
    ASSERT_NE(table, nullptr);
    gui().photoModel()->dbInserted(SCHEMATABLE_photos, {4}); // the catalogue's notice of the new row
    settle();
    const QModelIndexList rows = table->selectionModel()->selectedRows(0);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(PhotoGridModel::idFromIndex(rows.first()), PhotoId(4));
    // Photo 2 is made the viewed photo again, so that selecting photo 3 next leaves a known photo
    // in the Preview.
    w->handleViewPhoto(PhotoId(2));
    // A photo the Preview cannot show (no image) is selected while photo 2 stays viewed.
    gui().actions()->selectPhoto(PhotoId(3));
    {
        TextAnswer answer(QStringLiteral("Mine"));
        w->saveLayout();
    }

    // The capture has to exist before the close, as the message it counts is logged during it.
    LogCapture log(LOGCATEGORY_App);
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(QFile::exists(path));
    QSettings settings(path, QSettings::IniFormat);
    for (const char* key : {"mainWindow/Geometry", "mainWindow/State", "mainWindow/DockingState"})
        EXPECT_FALSE(settings.value(QString::fromUtf8(key)).toByteArray().isEmpty()) << key;
    EXPECT_EQ(log.count(LOGLEVEL_Info, ("workspace state saved to: " + path.toStdString()).c_str()), 1U)
        << log.text();
    // The two options are kept separately: the selection names photo 3, while the viewed photo is
    // still photo 2.
    EXPECT_STREQ(string_cstr(options.selectedPhotoUuid), "uuid-three");
    EXPECT_STREQ(string_cstr(options.viewedPhotoUuid), "uuid-two");

    // The same quit asking again writes nothing more.
    EXPECT_FALSE(w->writeWindowState());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "workspace state saved to: " + path.toStdString()), 1U);

    // The next start lists the workspace and restores the arrangement; no selection clears both.
    makeWindow();
    EXPECT_THAT(layoutEntries(), ElementsAre("Default", "-", "Mine"));
    // A default PhotoId stands for no photo. The write below must then store empty strings and not
    // leave the uuids of the earlier close in the options.
    gui().actions()->selectPhoto(PhotoId());
    window()->show();
    // The second window may write although the first already did: the limit of one write does not
    // carry over to a window made later.
    EXPECT_TRUE(window()->writeWindowState());
    EXPECT_STREQ(string_cstr(options.selectedPhotoUuid), "");
    EXPECT_STREQ(string_cstr(options.viewedPhotoUuid), "");
}

TEST_F(MainWindowTest, DefaultIsTheBuiltArrangementWhateverAnEarlierRunStored) {
    MainWindow* w = makeWindow();
    w->show();
    settle();
    const std::string standard = arrangement();
    // A run that saved another arrangement under "Default" and closed with Photos and Cameras shut.
    dock("Photos")->toggleView(false);
    dock("Cameras")->toggleView(false);
    // This goes straight to the dock manager, past the save dialog, and puts an arrangement
    // without Photos and Cameras under the name "Default" before the state is written.
    w->dockManager()->addPerspective(QStringLiteral("Default"));
    const std::string closedTwo = arrangement();
    ASSERT_TRUE(w->writeWindowState());

    MainWindow* next = makeWindow();
    next->show();
    settle();
    EXPECT_EQ(arrangement(), closedTwo) << "the saved arrangement comes back";
    EXPECT_THAT(next->dockManager()->perspectiveNames(), ElementsAre("Default"));
    EXPECT_THAT(layoutEntries(), ElementsAre("Default", "-"));
    // If the stored "Default" had been taken over, this entry would show closedTwo again. It must
    // bring back the built arrangement with both panels open.
    next->layoutMenu()->actions().first()->trigger();
    settle();
    EXPECT_EQ(arrangement(), standard);
}

TEST_F(MainWindowTest, ADamagedSettingsFileLeavesTheDefault) {
    // Damaged values under the window's keys, then bytes that are no INI text at all.
    const QString path = QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Each of the window's three keys holds a value that is no valid state, and one workspace,
    // "Broken", has a damaged state of its own, so every part of the restore meets bad input.
    file.write("[mainWindow]\nGeometry=@ByteArray(xx)\nState=@ByteArray(yy)\nDockingState=@ByteArray(zz)\n"
               "[DockPerspectives]\nsize=1\n1\\Name=Broken\n1\\State=@ByteArray(QMDK)\n");
    file.write(QByteArray("\x01\x02garbage\xff\n", 12));
    // Closing flushes the buffered bytes to disk, which must happen before the window reads the
    // file.
    file.close();

    MainWindow* w = makeWindow();
    w->show();
    settle();
    EXPECT_THAT(layoutEntries(), ElementsAre("Default", "-")) << "the damaged workspace is skipped";
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    // With no usable geometry the window takes its minimum size hint, cut down in each direction
    // on its own to what the screen offers.
    EXPECT_EQ(w->size(), w->minimumSizeHint().boundedTo(available)) << "the default size";
    const std::string shown = arrangement();
    // Switching to Default must change nothing, which shows that the window already had the
    // default arrangement after the failed restore.
    w->layoutMenu()->actions().first()->trigger();
    settle();
    EXPECT_EQ(arrangement(), shown) << "the default arrangement";
}

TEST_F(MainWindowTest, ASavedGeometryLargerThanTheScreenShrinksAtShow) {
    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    struct Case {
        const char* what;
        QSize saved;
        QSize expected; // the frame's size after show (the virtual display has no window manager)
    };
    // The first case exceeds the screen by 700 and 300 pixels and must shrink to exactly the
    // available size. The second must keep its 1100x720 unchanged.
    const Case cases[] = {
        {"larger both ways", QSize(available.width() + 700, available.height() + 300), available},
        {"fits", QSize(1100, 720), QSize(1100, 720)},
    };
    const QString path = QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini");
    for (const Case& c : cases) {
        {
            // A geometry as an earlier run on a larger screen saved it.
            QWidget earlier;
            earlier.resize(c.saved);
            // The settings object lives only in this block, because its destructor writes the
            // value to the file before the window below is made and reads it.
            QSettings settings(path, QSettings::IniFormat);
            settings.setValue(QStringLiteral("mainWindow/Geometry"), earlier.saveGeometry());
        }
        MainWindow* w = makeWindow();
        w->show();
        settle();
        EXPECT_EQ(w->frameGeometry().size(), c.expected) << c.what;
        // Shown again: the geometry stays as it is now.
        w->resize(1000, 700);
        // Hiding and showing runs the show path a second time. 1000x700 differs from the saved
        // 1100x720, so applying the file again would be noticed.
        w->hide();
        w->show();
        settle();
        EXPECT_EQ(w->size(), QSize(1000, 700)) << c.what << ": the saved geometry is applied once";
    }
}

// A maximised window comes back maximised, a normal one inside the screen, whatever the saved
// arrangement needs: here side areas beside the centre whose panels together want more room than
// the normal size saved with the window (and, for the widest, more than the screen).
TEST_F(MainWindowTest, TheWindowComesBackMaximisedOrInsideTheScreen) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, DockWidgetArea>> moved; // docks put beside the centre
        bool maximised;
    };
    const std::vector<std::pair<const char*, DockWidgetArea>> wider = {
        {"Session", RightDockWidgetArea}, {"Trigger Controls", RightDockWidgetArea}};
    const std::vector<std::pair<const char*, DockWidgetArea>> widest = {
        {"Session", RightDockWidgetArea},        {"Trigger Controls", RightDockWidgetArea},
        {"Script Controls", LeftDockWidgetArea}, {"Presets", LeftDockWidgetArea},
        {"Log", BottomDockWidgetArea},           {"Backup", TopDockWidgetArea}};
    const Case cases[] = {
        {"default, normal", {}, false},    {"default, maximised", {}, true},
        {"wider, normal", wider, false},   {"wider, maximised", wider, true},
        {"widest, normal", widest, false}, {"widest, maximised", widest, true},
    };
    for (const Case& c : cases) {
        // Without a settings file the first window of each case starts from the built arrangement,
        // not from what the case before saved.
        QFile::remove(QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini"));
        MainWindow* w = makeWindow();
        w->show();
        settle();
        // The size is taken before any dock is moved; it is the yardstick for whether the new
        // arrangement needs more width.
        const QSize normal = w->size();
        for (const auto& [title, side] : c.moved)
            w->dockManager()->addDockWidget(side, dock(title), w->dockManager()->centralArea());
        settle();
        if (c.maximised) {
            w->showMaximized();
            settle();
        }
        // This guards the case itself: if the moved docks did not need more room than the normal
        // size, coming back inside the screen would be no test of the restore.
        if (!c.moved.empty()) {
            EXPECT_GT(w->minimumSizeHint().width(), normal.width()) << c.what << ": the arrangement is wider";
        }
        const std::string saved = arrangement();
        ASSERT_TRUE(w->writeWindowState()) << c.what;

        MainWindow* next = makeWindow();
        next->show();
        settle();
        EXPECT_EQ(next->isMaximized(), c.maximised) << c.what;
        EXPECT_EQ(arrangement(), saved) << c.what;
        EXPECT_TRUE(available.contains(next->frameGeometry()))
            << c.what << ": frame " << next->frameGeometry().x() << "," << next->frameGeometry().y() << " "
            << next->frameGeometry().width() << "x" << next->frameGeometry().height();
        // Every open dock lies on the screen, Camera Controls among them.
        for (DockWidget* d : next->dockManager()->findChildren<DockWidget*>()) {
            // Closed docks and those behind another tab are not visible and have no place on the
            // screen to check.
            if (!d->isVisible()) continue;
            // A dock's own position is relative to its parent, so its corner is mapped to screen
            // coordinates before it is compared with the available area.
            const QRect shown(d->mapToGlobal(QPoint(0, 0)), d->size());
            EXPECT_TRUE(available.contains(shown)) << c.what << ": " << d->objectName().toStdString();
        }
        EXPECT_TRUE(next->dock(QStringLiteral("Camera Controls"))->isVisible()) << c.what;
        // Panels give up their minimum sizes only for an arrangement the screen cannot hold, and
        // take them back with the default workspace.
        if (!c.moved.empty()) {
            // Only the cases with moved docks are reset first. The default cases go on to the
            // check below as restored, so they must have kept the minimum sizes all along.
            next->handleResetLayout();
            settle();
        }
        {
            for (DockWidget* d : next->dockManager()->dockWidgets()) {
                if (d == next->dockManager()->centralWidget()) continue;
                EXPECT_EQ(d->minimumSizeHintMode(), DockWidget::MinimumSizeHintFromContent)
                    << c.what << ": " << d->objectName().toStdString();
            }
        }
    }
}

// ---- close while the program runs in the tray ----

TEST_F(MainWindowTest, CloseHidesOnlyWhenMinimisedWithATray) {
    // The window vanishes in both cases, so visibility alone cannot tell hiding from closing. The
    // log message and the settings file do: hiding logs and writes no file, while a real close
    // writes the file and logs no hiding.
    struct Case {
        const char* what;
        bool startMinimised;
        bool tray;
        bool hides;
    };
    const Case cases[] = {
        {"minimised with tray", true, true, true},
        {"minimised without tray", true, false, false},
    };
    Options& options = AppContext().options();
    for (const Case& c : cases) {
        // A file left by an earlier close would make the existence check at the end of the case
        // meaningless.
        QFile::remove(QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini"));
        // The option is set before the window is made, and the tray flag before the close, so both
        // are in place when the window decides how to close.
        options.startMinimised = c.startMinimised;
        MainWindow* w = makeWindow();
        w->setTrayAvailable(c.tray);
        EXPECT_EQ(w->hidesOnClose(), c.hides) << c.what;
        w->show();
        settle();
        LogCapture log(LOGCATEGORY_App);
        w->close();
        EXPECT_FALSE(w->isVisible()) << c.what;
        EXPECT_EQ(log.count(LOGLEVEL_Info, "hiding main window"), c.hides ? 1U : 0U) << c.what;
        EXPECT_EQ(QFile::exists(w->settingsPath()), !c.hides) << c.what;
    }
    // The options belong to the application context and not to the window, so the changed value is
    // put back once the cases are done.
    options.startMinimised = false;
}

TEST_F(MainWindowTest, AQuitAfterHidingToTheTrayKeepsTheWorkspaceSavedSinceTheStart) {
    AppContext().options().startMinimised = true;
    MainWindow* w = makeWindow();
    w->setTrayAvailable(true);
    w->show();
    settle();
    {
        TextAnswer answer(QStringLiteral("A"));
        w->saveLayout();
    }
    w->close(); // hidden to the tray: nothing written yet
    // With no file at this point, the workspace "A" found at the end can only have come from the
    // write at quit.
    ASSERT_FALSE(QFile::exists(w->settingsPath()));
    // The quit (tray "Exit", SIGTERM) writes the state once.
    EXPECT_TRUE(w->writeWindowState());
    // A second request to quit finds the state already written and reports that by returning
    // false.
    EXPECT_FALSE(w->writeWindowState());
    AppContext().options().startMinimised = false;

    makeWindow();
    // The new window knows "A" only from the settings file, so finding it here shows that hiding
    // to the tray did not use up the one write.
    EXPECT_THAT(layoutEntries(), ElementsAre("Default", "-", "A"));
}

} // namespace
} // namespace qm::test
