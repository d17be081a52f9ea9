// The backup panel: form, focus chain, the list of photos with a backup state over rows written by
// another process, the count, the backup options and where the backup folder is committed, Select and
// Browse.

#include "barcodedb_fixture.h"

#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/path.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>

namespace qm::test {
namespace {

// Drives a BackupWidget from outside and checks what it shows and stores. Photo rows are written
// to the database, a refresh or tick brings them into the panel, and the table columns and status
// label are then read back. The option tests change controls or the stored options and use the
// stamp to tell whether anything was applied, so they take its value before acting. The folder
// dialog test queues its answers before clicking, and an application-wide event filter notes where
// each dialog starts. The form list below gives each object's name, class and parent, and
// checkForm compares the panel with it.
const std::vector<FormObject> kBackupForm = {
    {"BackupWidget", "qm::BackupWidget", nullptr, "Backup"},
    {"verticalLayout", "QVBoxLayout", "BackupWidget"},
    {"horizontalLayout", "QHBoxLayout", "verticalLayout"},
    {"buttonOptions", "QToolButton", "horizontalLayout", "", "Options"},
    {"button_backupNow", "QPushButton", "horizontalLayout", "Backup Now"},
    {"button_cancelBackup", "QPushButton", "horizontalLayout", "Cancel Backup"},
    {"button_browse", "QPushButton", "horizontalLayout", "Browse ..."},
    {"horizontalLayout_3", "QHBoxLayout", "verticalLayout"},
    {"label_status", "QLabel", "horizontalLayout_3", "No photos backed up"},
    {"buttonRefresh", "QToolButton", "horizontalLayout_3", "", "Refresh information in table"},
    {"table", "QTableView", "verticalLayout"},
    {"optionsLayout", "QVBoxLayout", "optionsPanel"},
    {"groupBoxOptions", "QGroupBox", "optionsLayout", "Backup Options"},
    {"backupOptionsLayout", "QVBoxLayout", "groupBoxOptions"},
    {"check_autoBackup", "QCheckBox", "backupOptionsLayout", "Enable Auto Backup"},
    {"check_overwriteBackup", "QCheckBox", "backupOptionsLayout", "Overwrite Existing"},
    {"groupBox", "QGroupBox", "optionsLayout", "Backup Location"},
    {"backupLocationLayout", "QVBoxLayout", "groupBox"},
    {"text_backupPath", "QLineEdit", "backupLocationLayout"},
    {"backupLocationButtonLayout", "QHBoxLayout", "backupLocationLayout"},
    {"button_select", "QPushButton", "backupLocationButtonLayout", "Select ..."},
};

// Reads the stored option, not the line edit, so a test can tell a committed folder from one that
// is only typed. The std::string is built before the temporary AppContext goes away at the end of
// the return expression.
std::string backup_path() {
    return folder_cstr(AppContext().options().backupPath);
}

// Records the folder each file dialog shows when it opens (before any answer is given).
class DialogFolderRecorder : public QObject {
public:
    // Installed on the application object, the filter sees the events of dialogs the test holds no
    // pointer to. The destructor takes it out again, so one recorder covers just its own scope.
    DialogFolderRecorder() { qApp->installEventFilter(this); }
    ~DialogFolderRecorder() override { qApp->removeEventFilter(this); }
    QStringList folders;

protected:
    // Each Show event of a file dialog appends one entry, so the index in folders is the order in
    // which dialogs opened, counted from the recorder's construction. Reading the directory at
    // Show time catches the starting folder, before an answer can move the dialog elsewhere.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QFileDialog*>(object))
                folders.append(dialog->directory().absolutePath());
        // Returning false passes the event on; true would swallow it and the dialog would not get
        // its own Show event.
        return false;
    }
};

// Checks the panel as built, with no photo rows written and no refresh, so what it finds comes
// from construction alone.
TEST_F(BarcodePanelTest, BackupFormNamesPlacesFocusChainAndTheTwoColumns) {
    auto panel = makeBackupPanel();
    checkForm(panel.get(), kBackupForm);
    EXPECT_EQ(panel->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(focusChain(panel.get(), "buttonOptions", 6),
              QStringList({"buttonOptions", "button_backupNow", "button_cancelBackup", "button_browse",
                           "buttonRefresh", "table"}));
    // The option controls form a second chain of their own, because their panel sits inside the
    // menu of the Options button, as the parent check below confirms.
    EXPECT_EQ(focusChain(panel.get(), "check_autoBackup", 4),
              QStringList({"check_autoBackup", "check_overwriteBackup", "text_backupPath", "button_select"}));
    auto* options = child<QToolButton>(panel.get(), "buttonOptions");
    EXPECT_EQ(options->popupMode(), QToolButton::InstantPopup);
    ASSERT_NE(options->menu(), nullptr);
    EXPECT_EQ(child<QWidget>(panel.get(), "optionsPanel")->parentWidget(),
              static_cast<QWidget*>(options->menu()));

    // Backup (first) and Name only, sorted by the date added.
    QHeaderView* header = table(panel.get())->horizontalHeader();
    // The count includes hidden sections, so it pins the model's full column set, while the loop
    // below finds which of them can be seen.
    ASSERT_EQ(header->count(), 23);
    // Walking the visual positions and mapping each to its logical index gives the columns in
    // screen order. A walk over logical indexes would give the model's order and miss a section
    // that has been moved.
    QList<int> shown;
    for (int visual = 0; visual < header->count(); ++visual)
        if (!header->isSectionHidden(header->logicalIndex(visual)))
            shown.append(header->logicalIndex(visual));
    EXPECT_EQ(shown, QList<int>({PHOTOGRIDCOLUMN_Backup, PHOTOGRIDCOLUMN_Name}));
    // The rows are sorted by a column that is itself hidden: Added is not among the two shown
    // above.
    EXPECT_EQ(header->sortIndicatorSection(), int(PHOTOGRIDCOLUMN_Added));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(header->sectionsMovable());
    EXPECT_TRUE(header->stretchLastSection());
    EXPECT_EQ(table(panel.get())->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(table(panel.get())->selectionBehavior(), QAbstractItemView::SelectRows);
}

// Starts from an empty list, then writes nine photos at once, of which four should be listed, and
// finally rewrites the states of those four to go through the label's wordings.
TEST_F(BarcodePanelTest, BackupListsOnlyShownSavedPhotosWithABackupStateInAddedOrder) {
    auto panel = makeBackupPanel();
    auto* status = child<QLabel>(panel.get(), "label_status");
    refresh(panel.get());
    EXPECT_EQ(status->text(), QString("No photos backed up"));

    struct Case {
        SeedBackupPhoto photo;
        bool listed;
    };
    // Added dates give the expected order of the listed rows, not the order of writing.
    const Case cases[] = {
        {{"complete", "Local Disk", "Complete", "2026-01-01 10:00:05"}, true},
        {{"pending", "Local Disk", "Pending", "2026-01-01 10:00:01"}, true},
        {{"running", "Camera", "In Progress", "2026-01-01 10:00:03"}, true},
        {{"failed", "Local Disk", "Failed", "2026-01-01 10:00:04"}, true},
        {{"none", "Local Disk", "None"}, false},
        {{"hidden", "Local Disk", "Complete", "2026-01-01 10:00:00", true, true}, false},
        {{"orphaned", "Orphaned", "Complete"}, false},
        {{"deleted", "Deleted", "Complete"}, false},
        {{"on the card only", "Camera", "Pending", "2026-01-01 10:00:00", false}, false},
    };
    std::vector<SeedBackupPhoto> photos;
    for (const Case& c : cases)
        photos.push_back(c.photo);
    seedBackupPhotos(photos);
    refresh(panel.get());
    // The dates run pending :01, running :03, failed :04, complete :05, although complete was
    // written first. The hidden photo and the one on the card only are dated :00, so if either
    // slipped through the filter it would stand at the top.
    EXPECT_EQ(columnTexts(panel.get(), PHOTOGRIDCOLUMN_Name),
              QStringList({"pending", "running", "failed", "complete"}));
    EXPECT_EQ(columnTexts(panel.get(), PHOTOGRIDCOLUMN_Backup),
              QStringList({"Pending", "In Progress", "Failed", "Complete"}));
    EXPECT_EQ(status->text(), QString("1 photo backed up, 1 failed")) << "only finished copies count";

    // The label's three forms follow the listed rows.
    struct Count {
        // Pasted as it is between the brackets of the SQL IN list, so each entry carries its own
        // quotes and commas.
        const char* keep;
        const char* label;
    };
    const Count counts[] = {
        {"'complete'", "1 photo backed up"},
        {"'complete', 'failed'", "2 photos backed up"},
        {"''", "No photos backed up"},
    };
    for (const Count& count : counts) {
        SCOPED_TRACE(count.label);
        // Every round sets all four photos afresh, to Complete if named and to None otherwise, so
        // it does not depend on the round before. Keeping 'complete' and 'failed' gives two
        // finished copies, and as no row is left in the Failed state the label drops its failed
        // part.
        sqlite3Script(std::string("UPDATE photos SET backup_status = CASE WHEN name IN (") + count.keep +
                      ") THEN 'Complete' ELSE 'None' END WHERE name IN ('complete', 'pending', 'running', "
                      "'failed');\n");
        refresh(panel.get());
        EXPECT_EQ(status->text(), QString(count.label));
    }
}

// With automatic backup the list holds the whole day's saved photos, and every backup changes its row
// two or three times (queued, running, done). The panel exists also while it is not shown: its count
// follows each change by reading the rows the change names, never every listed row, and stays right
// through rows inserted, changed into and out of the list, deleted, and a reload.
TEST_F(BarcodePanelTest, BackupCountFollowsEachChangeReadingOnlyTheRowsItNames) {
    // Declared before the panel and so destroyed after it: the panel's filter never outlives the
    // source model it points to. Putting this model under the filter is what makes the panel's
    // cell reads countable.
    CountingPhotoModel photos;
    BackupWidget panel;
    panel.filterModel()->setSourceModel(&photos);
    auto* status = child<QLabel>(&panel, "label_status");
    // The recursive query yields i from 1 to 3000, used both as the id and as the seconds added to
    // the date. The steps below can therefore name rows by id, and no two of these rows share a
    // date.
    ASSERT_TRUE(writer().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO photos (id, uuid, name, computed_name, location, format, date_added, is_image, "
        "is_saved, "
        "backup_status) SELECT i, 'day-' || i, 'day', 'day', 'Local Disk', 'JPEG', "
        "datetime('2026-01-01 00:00:00', '+' || i || ' seconds'), 1, 1, 'Complete' FROM n;"));
    tick();
    ASSERT_EQ(panel.filterModel()->rowCount(), 3000);
    EXPECT_EQ(status->text(), QString("3000 photos backed up"));

    // The date lies after the last of the 3000 rows, which is 50 minutes into the day before, so
    // new rows belong at the end of the ascending order.
    const auto added = [](int id, const char* backup) {
        return "INSERT INTO photos (id, uuid, name, computed_name, location, format, date_added, is_image, "
               "is_saved, backup_status) VALUES (" +
               std::to_string(id) + ", 'new-" + std::to_string(id) +
               "', 'new', 'new', 'Local Disk', 'JPEG', '2026-01-02 00:00:00', 1, 1, '" + backup + "');";
    };
    // The steps build on each other and must stay in this order. For example, hiding 3000 (done)
    // and 3002 (failed) takes 3001 done and 1 failed to 3000 and none; showing 3002 again brings
    // back the failed one, and setting 30 to None leaves 2999 and 1.
    struct Step {
        const char* what;
        std::string sql;
        const char* label;
    };
    const Step steps[] = {
        {"a copy failed", "UPDATE photos SET backup_status = 'Failed' WHERE id = 10;",
         "2999 photos backed up, 1 failed"},
        {"queued again", "UPDATE photos SET backup_status = 'Pending' WHERE id = 10;",
         "2999 photos backed up"},
        {"running", "UPDATE photos SET backup_status = 'In Progress' WHERE id = 10;",
         "2999 photos backed up"},
        {"done", "UPDATE photos SET backup_status = 'Complete' WHERE id = 10;", "3000 photos backed up"},
        {"new photos queued and failed", added(3001, "Pending") + added(3002, "Failed"),
         "3000 photos backed up, 1 failed"},
        {"a queued one done", "UPDATE photos SET backup_status = 'Complete' WHERE id = 3001;",
         "3001 photos backed up, 1 failed"},
        {"a done and a failed one hidden", "UPDATE photos SET is_hidden = 1 WHERE id IN (3000, 3002);",
         "3000 photos backed up"},
        {"the failed one shown again", "UPDATE photos SET is_hidden = 0 WHERE id = 3002;",
         "3000 photos backed up, 1 failed"},
        {"a backup given up", "UPDATE photos SET backup_status = 'None' WHERE id = 30;",
         "2999 photos backed up, 1 failed"},
        {"a done and the failed one deleted", "DELETE FROM photos WHERE id IN (40, 3002);",
         "2998 photos backed up"},
        {"all but one deleted", "DELETE FROM photos WHERE id != 50;", "1 photo backed up"},
        {"the last one failed", "UPDATE photos SET backup_status = 'Failed' WHERE id = 50;",
         "No photos backed up, 1 failed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Cleared just before the write, so the reads counted belong to this step and not to the
        // first load or an earlier step.
        photos.clearReads();
        ASSERT_TRUE(writer().execute(step.sql)) << step.sql;
        tick();
        EXPECT_EQ(status->text(), QString(step.label));
        // The bound leaves room for a few reads per changed row but is far below the roughly 3000
        // that a full recount would need while the list is long. It also holds for the step that
        // deletes nearly everything, so removed rows must not be read one by one either.
        EXPECT_LT(photos.reads(PHOTOGRIDCOLUMN_Backup, Qt::DisplayRole), 20)
            << "the Backup cells of listed rows the change does not name were read";
    }

    // Written by another program, found by a reload (Refresh reloads the application's model, which
    // this panel does not list): every listed row is counted again.
    sqlite3Script("INSERT INTO photos (uuid, name, computed_name, location, format, is_image, is_saved, "
                  "backup_status) VALUES ('other-1', 'o', 'o', 'Local Disk', 'JPEG', 1, 1, 'Complete'), "
                  "('other-2', 'o', 'o', 'Local Disk', 'JPEG', 1, 1, 'Complete');\n");
    photos.reload();
    // Photo 50 is still there as Failed from the last step, which gives the 1 failed beside the
    // two new finished copies.
    EXPECT_EQ(status->text(), QString("2 photos backed up, 1 failed"));
}

// The options are stored and applied before the panel is made, so its first fill already has
// values to show. The stamp taken after that fill is the reference for both halves of the test.
TEST_F(BarcodePanelTest, BackupOptionsFillWithoutWritingAndAnUnchangedStampLeavesEditedControls) {
    Options& opts = options();
    opts.autoBackup = true;
    opts.overwriteBackup = false;
    folder_set(opts.backupPath, (m_home.home() + "/backup").c_str());
    opts.apply();
    auto panel = makeBackupPanel();
    auto* autoBackup = child<QCheckBox>(panel.get(), "check_autoBackup");
    auto* overwrite = child<QCheckBox>(panel.get(), "check_overwriteBackup");
    auto* path = child<QLineEdit>(panel.get(), "text_backupPath");
    EXPECT_TRUE(autoBackup->isChecked());
    EXPECT_FALSE(overwrite->isChecked());
    EXPECT_EQ(path->text().toStdString(), m_home.home() + "/backup");
    const u64 filled = stamp();

    // Controls edited (signals blocked: no commit), then optionsChanged with the same stamp: kept.
    {
        // With the signals blocked the controls differ from the stored options without the panel
        // hearing of it. Unblocked, the check box would commit at once, move the stamp and spoil
        // the unchanged-stamp case. The blockers end with this scope, before optionsChanged is
        // emitted.
        const QSignalBlocker a(autoBackup), b(path);
        autoBackup->setChecked(false);
        path->setText("edited");
    }
    emit gui().optionsChanged();
    EXPECT_FALSE(autoBackup->isChecked());
    EXPECT_EQ(path->text(), QString("edited"));
    EXPECT_EQ(stamp(), filled) << "filling writes nothing";

    // Changed elsewhere: the stamp moves and the controls follow.
    opts.overwriteBackup = true;
    opts.apply();
    emit gui().optionsChanged();
    // Only overwriteBackup was changed, yet all three controls are filled again: the unchecked box
    // and the text "edited" were never committed, so the stored values replace them.
    EXPECT_TRUE(autoBackup->isChecked());
    EXPECT_TRUE(overwrite->isChecked());
    EXPECT_EQ(path->text().toStdString(), m_home.home() + "/backup");
}

// Follows one folder text through typing, a toggle elsewhere, a refill, Return and loss of focus,
// comparing the field with the stored option at each stage.
TEST_F(BarcodePanelTest, BackupCheckBoxesCommitAtOnceAndTheFolderOnlyWhenItsEditingIsFinished) {
    auto panel = makeBackupPanel();
    auto* autoBackup = child<QCheckBox>(panel.get(), "check_autoBackup");
    auto* overwrite = child<QCheckBox>(panel.get(), "check_overwriteBackup");
    auto* path = child<QLineEdit>(panel.get(), "text_backupPath");
    const std::string before = m_home.home() + "/before";
    // Gives the field a known folder to begin with, so that an early commit of the typed text
    // would show as a change from it.
    folder_set(options().backupPath, before.c_str());
    options().apply();
    emit gui().optionsChanged();
    ASSERT_EQ(path->text().toStdString(), before);

    u64 last = stamp();
    autoBackup->setChecked(true);
    EXPECT_TRUE(options().autoBackup);
    EXPECT_GT(stamp(), last) << "applied";
    last = stamp();
    overwrite->setChecked(true);
    EXPECT_TRUE(options().overwriteBackup);
    EXPECT_GT(stamp(), last);

    // Key by key: nothing committed while typing; a check box toggled meanwhile keeps the old folder.
    const std::string typed = m_home.home() + "/new backup";
    // Selecting everything first makes the typed text replace the old folder; otherwise the keys
    // would be inserted into it.
    QTest::keySequence(path, QKeySequence::SelectAll);
    last = stamp();
    QTest::keyClicks(path, QString::fromStdString(typed));
    ASSERT_EQ(path->text().toStdString(), typed);
    EXPECT_EQ(backup_path(), before);
    EXPECT_EQ(stamp(), last) << "no apply while typing";
    autoBackup->setChecked(false);
    EXPECT_FALSE(options().autoBackup);
    EXPECT_EQ(backup_path(), before) << "a check box does not take the half-typed folder";
    EXPECT_EQ(path->text().toStdString(), typed) << "the typing is kept";
    emit gui().optionsChanged();
    EXPECT_EQ(path->text().toStdString(), typed) << "a refill keeps what is being typed";

    // Return makes a QLineEdit report that its editing is finished, which is the point where the
    // folder is stored.
    QTest::keyClick(path, Qt::Key_Return);
    EXPECT_EQ(backup_path(), typed);
    EXPECT_FALSE(std::filesystem::exists(typed)) << "committing creates nothing";

    // Leaving the field finishes the editing too.
    const std::string other = m_home.home() + "/other";
    QTest::keySequence(path, QKeySequence::SelectAll);
    QTest::keyClicks(path, QString::fromStdString(other));
    EXPECT_EQ(backup_path(), typed);
    // Sent straight to the field, so the test does not depend on the platform moving real focus.
    // The reason matters: a QLineEdit does not finish its editing when focus goes to a popup or
    // another window, but it does for Tab.
    QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(path, &leave);
    EXPECT_EQ(backup_path(), other);
}

// Opens the dialog three times, cancelled, answered and cancelled again, with one recorder
// throughout, so the recorded folders add up across the blocks.
TEST_F(BarcodePanelTest, BackupSelectStartsInTheDownloadFolderCommitsOnceAndKeepsTheWorkingFolder) {
    const std::string downloads = m_home.home() + "/downloads";
    const std::string chosen = m_home.home() + "/chosen";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(chosen);
    folder_set(options().photoPath, downloads.c_str());
    options().apply();
    auto panel = makeBackupPanel();
    auto* path = child<QLineEdit>(panel.get(), "text_backupPath");
    ASSERT_TRUE(path->text().isEmpty());
    const QString working = QDir::currentPath();

    DialogFolderRecorder recorder;
    {
        ModalAnswerer answers;
        // The answer has to be queued before the click, because the dialog opens during the click
        // and needs it there. A pending count of 0 afterwards shows that the dialog did open and
        // used it.
        answers.path(""); // Cancel
        const u64 before = stamp();
        child<QPushButton>(panel.get(), "button_select")->click();
        EXPECT_EQ(answers.pending(), 0);
        EXPECT_EQ(stamp(), before) << "a cancelled dialog commits nothing";
        EXPECT_TRUE(path->text().isEmpty());
        ASSERT_EQ(answers.answeredTitles().size(), 1u);
        EXPECT_EQ(answers.answeredTitles()[0], QString("Select the folder to use for backing up photos"));
    }
    ASSERT_EQ(recorder.folders.size(), 1);
    EXPECT_EQ(recorder.folders[0].toStdString(), downloads) << "an empty field starts in the download folder";
    EXPECT_EQ(QDir::currentPath(), working);

    {
        ModalAnswerer answers;
        answers.path(QString::fromStdString(chosen));
        const u64 before = stamp();
        child<QPushButton>(panel.get(), "button_select")->click();
        EXPECT_EQ(answers.pending(), 0);
        // Exactly one more, not merely greater: filling the field with the chosen folder and
        // storing it must not each apply the options.
        EXPECT_EQ(stamp(), before + 1) << "committed and applied once";
    }
    EXPECT_EQ(path->text().toStdString(), chosen);
    EXPECT_EQ(backup_path(), chosen);
    EXPECT_EQ(QDir::currentPath(), working) << "the working folder is restored";

    // With a folder typed, the dialog starts there.
    {
        ModalAnswerer answers;
        answers.path("");
        child<QPushButton>(panel.get(), "button_select")->click();
    }
    // Three entries by now, one for each dialog since the recorder was made; index 2 is the one
    // just cancelled, which started from the folder the second dialog had put in the field.
    ASSERT_EQ(recorder.folders.size(), 3);
    EXPECT_EQ(recorder.folders[2].toStdString(), chosen);
}

} // namespace
} // namespace qm::test
