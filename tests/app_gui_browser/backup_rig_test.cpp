// The backup panel with simulated cameras: Backup Now lists and counts the photos as soon as they are
// queued and the backup thread copies them; auto backup copies the next shot; Cancel Backup returns
// pending rows; a backup folder being typed never receives a photo; Browse creates and reveals the
// typed folder through the desktop's file manager.

#include "barcodedb_fixture.h"

#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/config.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "support/childprocess.h"
#include "support/configset.h"
#include "support/fakefilemanager.h"
#include "support/gui/picture_check.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>

namespace qm::test {
namespace {

// Runs the backup panel against simulated camera shots, a photo table read through SQLite queries,
// and files on disk. A rig test calls startBackupRig(), adds saved photos with shoot(), lets the
// panel or the options start the backup, and waits on backupStates() before same_bytes() compares
// the files from savedFiles() with their copies. Database, table and label can change at different
// moments, so a check that depends on progress first ticks until the state it needs is there. The
// last two tests need no camera: one seeds rows directly, the other answers the file manager's
// D-Bus calls itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    return lines;
}

// Whether the two files hold the same bytes (cmp).
bool same_bytes(const std::string& a, const std::string& b) {
    // cmp exits with 0 only for identical contents; a missing or unreadable file gives another
    // status, so a copy that was never made also counts as different.
    return run_child({"cmp", "-s", a, b}).status == 0;
}

// startBackupRig() must run before shoot(), which uses the first entry of m_cameras. The backup
// folder is left to each test, since it is what they vary.
class BackupRigTest : public BarcodePanelTest {
protected:
    // One simulated camera shooting an ImageMagick JPEG into a download folder of the test's own.
    void startBackupRig() {
        m_cameras = startRig(1);
        ASSERT_EQ(m_cameras.size(), 1u);
        const std::string source = dataFolder() + "/source";
        m_download = dataFolder() + "/download";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(source)));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_download)));
        const ChildResult made =
            run_child({"convert", "-size", "320x240", "xc:rgb(90,160,60)", source + "/shot.jpg"});
        ASSERT_EQ(made.status, 0) << made.err;
        // The simulated shot comes from the source folder while saved photos go to the download
        // folder, so the picture being shot and the photo being backed up are separate files.
        set_config("qmcamera.test_photo_path", source);
        folder_from_qstring(QString::fromStdString(m_download), options().photoPath);
        options().apply();
        tick();
    }

    // Shoots once and ticks until `count` photos are saved.
    void shoot(int count) {
        // The count is the running total of saved photos, not the number of shots to take: each
        // call shoots once, so a test's second call passes 2. With a total already reached, the
        // wait would end before the new photo is saved.
        Actions shooter;
        shooter.selectAllCameras(m_cameras[0]);
        shooter.cameraShoot();
        const std::string saved =
            "SELECT count(*) FROM photos WHERE is_saved = 1 AND location = 'Local Disk';";
        // The query's output ends in a newline, hence "2\n" and not "2" for two photos.
        ASSERT_TRUE(tickUntil([&] { return sqlite3Query(saved) == std::to_string(count) + "\n"; }))
            << sqlite3Query(saved);
    }

    // The saved photos' file and computed name, in id order.
    std::vector<std::pair<std::string, std::string>> savedFiles() {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string& line : lines_of(sqlite3Query(
                 "SELECT filename || '|' || computed_name FROM photos WHERE is_saved = 1 ORDER BY id;"))) {
            // The line is split at its first bar: "/d/a.jpg|b.jpg" gives "/d/a.jpg" and "b.jpg".
            // The first part is a full path, the second is a name to be looked up inside a backup
            // folder.
            const size_t bar = line.find('|');
            files.emplace_back(line.substr(0, bar), line.substr(bar + 1));
        }
        return files;
    }

    std::string backupStates() {
        // The inner query fixes the id order that group_concat joins in, so the n-th word belongs
        // to the n-th photo, as in "Complete,None\n" after only the first of two is copied. A NULL
        // status would be left out of the list, not shown as an empty place.
        return sqlite3Query(
            "SELECT group_concat(backup_status) FROM (SELECT backup_status FROM photos ORDER BY id);");
    }

    std::vector<CameraId> m_cameras;
    std::string m_download;
};

// Backup Now without a backup folder asks for one first: cancelled, nothing is queued or marked
// Failed; chosen, the photos are copied there and only copied photos are counted.
TEST_F(BackupRigTest, BackupNowWithoutAFolderAsksForOneFirst) {
    startBackupRig();
    folder_from_qstring(QString(), options().backupPath);
    options().apply();
    auto panel = makeBackupPanel();
    panel->show();
    auto* status = child<QLabel>(panel.get(), "label_status");
    auto* now = child<QPushButton>(panel.get(), "button_backupNow");
    for (int shot = 1; shot <= 2; ++shot)
        shoot(shot);
    tick();
    {
        // The answerer lives only for this block, so the second click below starts with a fresh
        // one. An answer no longer pending shows that the dialog appeared and took it.
        ModalAnswerer answer;
        answer.path("");
        QTest::mouseClick(now, Qt::LeftButton);
        EXPECT_EQ(answer.pending(), 0) << "no folder was asked for";
        EXPECT_TRUE(answer.errors().empty());
    }
    // That nothing happens can't be waited for as a condition, so a few ticks give a wrongly
    // queued backup the chance to show up in the states.
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(backupStates(), "None,None\n") << "a backup without a folder was started";
    EXPECT_EQ(status->text(), QString("No photos backed up"));

    const std::string backup = dataFolder() + "/chosen backup";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(backup)));
    {
        ModalAnswerer answer;
        answer.path(QString::fromStdString(backup));
        QTest::mouseClick(now, Qt::LeftButton);
        EXPECT_EQ(answer.pending(), 0) << "no folder was asked for";
    }
    EXPECT_EQ(folder_to_qstring(options().backupPath).toStdString(), backup);
    // The files may be compared only once both rows are Complete; before that a copy may be absent
    // or partly written.
    ASSERT_TRUE(tickUntil([&] { return backupStates() == "Complete,Complete\n"; }, 60)) << backupStates();
    for (const auto& [file, name] : savedFiles())
        EXPECT_TRUE(same_bytes(file, backup + "/" + name)) << file << " -> " << name;
    // The label gets a wait of its own, because the rows can be Complete in the database before
    // the panel has caught up.
    ASSERT_TRUE(tickUntil([&] { return status->text() == "2 photos backed up"; }, 30)) << status->text().toStdString();
}

TEST_F(BackupRigTest, BackupNowListsQueuedPhotosThenCopiesThemAndAutoBackupCopiesTheNextShot) {
    startBackupRig();
    // Unlike the source and download folders, this one is not created by the test, so the
    // comparisons below also need the backup to have made it.
    const std::string backup = dataFolder() + "/backup folder";
    folder_from_qstring(QString::fromStdString(backup), options().backupPath);
    options().apply();
    auto panel = makeBackupPanel();
    auto* status = child<QLabel>(panel.get(), "label_status");
    for (int shot = 1; shot <= 3; ++shot)
        shoot(shot);
    tick();
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 0)
        << "saved photos without a backup state are not listed";
    EXPECT_EQ(status->text(), QString("No photos backed up"));

    child<QPushButton>(panel.get(), "button_backupNow")->click();
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 3; }, 60))
        << "queued photos are listed: " << backupStates();
    // Read straight after the wait with no tick between, so the label is judged at the moment the
    // three rows are first seen.
    EXPECT_EQ(status->text(), QString("No photos backed up")) << "a queued photo is not backed up yet";

    ASSERT_TRUE(tickUntil([&] { return backupStates() == "Complete,Complete,Complete\n"; }, 60))
        << backupStates();
    for (const auto& [file, name] : savedFiles())
        EXPECT_TRUE(same_bytes(file, backup + "/" + name)) << file << " -> " << name;
    // The database is already Complete here; this waits for the table to show it, so that the
    // label and the picture are checked on an up-to-date panel.
    ASSERT_TRUE(tickUntil(
        [&] { return columnTexts(panel.get(), PHOTOGRIDCOLUMN_Backup).count("Complete") == 3; }, 30));
    EXPECT_EQ(status->text(), QString("3 photos backed up"));
    EXPECT_EQ(texts_not_drawn(panel.get(), picture(panel.get(), "backup_panel")), std::vector<std::string>{});

    // Auto backup: the next shot is copied without a click.
    child<QCheckBox>(panel.get(), "check_autoBackup")->setChecked(true);
    tick();
    shoot(4);
    ASSERT_TRUE(tickUntil([&] { return backupStates() == "Complete,Complete,Complete,Complete\n"; }, 60))
        << backupStates();
    const auto files = savedFiles();
    ASSERT_EQ(files.size(), 4u);
    // Index 3 is the fourth shot, as savedFiles() sorts by id; the earlier three were compared
    // above.
    EXPECT_TRUE(same_bytes(files[3].first, backup + "/" + files[3].second));
    ASSERT_TRUE(tickUntil([&] { return status->text() == "4 photos backed up"; }, 30))
        << status->text().toStdString();
}

TEST_F(BackupRigTest, AFolderBeingTypedNeverReceivesAPhotoAndTheNextGoesThereAfterReturn) {
    startBackupRig();
    const std::string before = dataFolder() + "/backup before";
    const std::string typed = dataFolder() + "/typed backup";
    folder_from_qstring(QString::fromStdString(before), options().backupPath);
    // Set before the panel exists, so the checks on its field and check box below also prove that
    // it takes its starting state from the options.
    options().autoBackup = true;
    options().apply();
    tick();
    auto panel = makeBackupPanel();
    auto* path = child<QLineEdit>(panel.get(), "text_backupPath");
    ASSERT_EQ(path->text().toStdString(), before);
    ASSERT_TRUE(child<QCheckBox>(panel.get(), "check_autoBackup")->isChecked());

    // Half the new folder typed, key by key; a photo is saved and backed up meanwhile.
    QTest::keySequence(path, QKeySequence::SelectAll);
    const QString full = QString::fromStdString(typed);
    // Cutting the 6 letters of "backup" leaves a path ending in "typed ", which is a usable folder
    // name itself and would be created if the unfinished text were taken as the folder.
    const QString half = full.left(full.size() - 6);
    QTest::keyClicks(path, half);
    shoot(1);
    ASSERT_TRUE(tickUntil([&] { return backupStates() == "Complete\n"; }, 60)) << backupStates();
    auto files = savedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(same_bytes(files[0].first, before + "/" + files[0].second))
        << "backed up where the options pointed";
    for (int length = 1; length <= half.size(); ++length) {
        const std::string prefix = half.left(length).toStdString();
        // Skips prefixes shared with the earlier folder, such as the test's data folder and its
        // parents, which rightly exist. What remains are the partial names "t", "ty" and so on up
        // to "typed " inside the data folder. Starting at length 1 keeps back() valid.
        if (std::string(before).rfind(prefix, 0) == 0 || prefix.back() == '/') continue;
        EXPECT_FALSE(std::filesystem::exists(prefix)) << "a partial folder was made: " << prefix;
    }

    QTest::keyClicks(path, full.mid(half.size()));
    // Return is what commits the text; the next shot is taken only after it, so that photo must go
    // to the new folder.
    QTest::keyClick(path, Qt::Key_Return);
    tick();
    shoot(2);
    ASSERT_TRUE(tickUntil([&] { return backupStates() == "Complete,Complete\n"; }, 60)) << backupStates();
    files = savedFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(same_bytes(files[1].first, typed + "/" + files[1].second))
        << "the next photo goes to the typed folder";
    // This relies on the two photos having different computed names, since the first photo's copy
    // is still in the earlier folder.
    EXPECT_FALSE(std::filesystem::exists(before + "/" + files[1].second));
}

TEST_F(BarcodePanelTest, CancelBackupWithoutTheServiceReturnsPendingRowsToNone) {
    // With the service running, the pending rows could be picked up and copied before the click;
    // stopped, only Cancel Backup can change them.
    ASSERT_FALSE(AppContext().backup().isStarted());
    seedBackupPhotos({
        {"pending one", "Local Disk", "Pending", "2026-01-01 10:00:01"},
        {"pending two", "Local Disk", "Pending", "2026-01-01 10:00:02"},
        {"done", "Local Disk", "Complete", "2026-01-01 10:00:03"},
    });
    auto panel = makeBackupPanel();
    refresh(panel.get());
    ASSERT_EQ(table(panel.get())->model()->rowCount(), 3);
    child<QPushButton>(panel.get(), "button_cancelBackup")->click();
    // Cancelled rows fall back to None and so leave the list, taking it from 3 rows to 1, while
    // the finished backup keeps its row and its count.
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 1; }, 30));
    EXPECT_EQ(columnTexts(panel.get(), PHOTOGRIDCOLUMN_Name), QStringList({"done"}));
    EXPECT_EQ(sqlite3Query(
                  "SELECT group_concat(backup_status) FROM (SELECT backup_status FROM photos ORDER BY id);"),
              "None,None,Complete\n");
    EXPECT_EQ(child<QLabel>(panel.get(), "label_status")->text(), QString("1 photo backed up"));
}

// ---- Browse, through the desktop's file manager on a session bus of the test's own ----

class BackupBrowseBusTest : public BarcodePanelTest {};

TEST_F(BackupBrowseBusTest, BrowseCreatesTheTypedFolderAndRevealsItAsOneArgument) {
    // The tests of this suite are run again on a private bus, and the outer process returns here.
    // The filter holds the suite's name, so renaming the fixture class means changing it too.
    if (rerun_on_own_session_bus("BackupBrowseBusTest.*")) return;
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager fake;
    // The object is registered before the service name, so a caller that finds the name also finds
    // something answering at its path.
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    auto panel = makeBackupPanel();
    auto* path = child<QLineEdit>(panel.get(), "text_backupPath");
    auto* browse = child<QPushButton>(panel.get(), "button_browse");
    ASSERT_TRUE(path->text().isEmpty());
    // The proof comes later: had this click sent a call, it would be the first one fetched from
    // the fake, and its address would not be the typed folder's.
    browse->click(); // an empty field: nothing is asked of the file manager

    const std::string folder = dataFolder() + "/not there yet/back ups";
    ASSERT_FALSE(std::filesystem::exists(folder));
    path->setText(QString::fromStdString(folder));
    browse->click();
    FakeFileManager::Call call;
    ASSERT_TRUE(fake.next(call));
    EXPECT_EQ(call.method, QString("ShowItems")) << "the first call is the typed folder's";
    ASSERT_EQ(call.uris.size(), 1) << "the path, space and all, is one argument";
    // The call carries a URI, in which a space is encoded; toLocalFile() turns it back into the
    // plain path before comparing.
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "created with its missing parent";

    // The name is given up first and the object after it, while the fake still exists.
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

} // namespace
} // namespace qm::test
