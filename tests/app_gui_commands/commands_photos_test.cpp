// Photo and barcode commands checked in the catalogue: the rollback asks in a critical box and acts
// only on Ok; hiding and showing photos and barcodes, one by one and all at once; deleting barcodes.

#include "commands_fixture.h"

#include "qm/app/app_backup.h"
#include "qm/app/app_context.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

namespace qm::test {

namespace {

// What the next message box showed, answered with one of its buttons.
struct BoxSeen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Tells a box that was answered from one that never opened, whose other fields keep their
    // defaults.
    bool seen = false;
};

// Call this before the command that opens the box: the command blocks in the box's event loop, and
// the zero timer fires there. The lambda holds a reference to `seen`, so the caller's object has
// to live until the box is answered.
void answer_box(BoxSeen& seen, QMessageBox::StandardButton button) {
    QTimer::singleShot(0, [&seen, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            // Each timer fires once, so a pass without a message box starts another with the same
            // target and button.
            answer_box(seen, button);
            return;
        }
        // Everything is copied before the click, because the click closes the box and lets the
        // command go on.
        seen.seen = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        // The box has to offer this standard button; button() returns null for one it lacks.
        box->button(button)->click();
    });
}

} // namespace

TEST_F(CommandsTest, RollingBackAsksInACriticalBoxAndActsOnlyOnOk) {
    const std::string node = std::to_string(m_localNode.value);
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name, location, sequence_num) VALUES"
                                 " (1, 'p1', " +
                                 node +
                                 ", 'first', 'Camera', 1),"
                                 " (2, 'p2', " +
                                 node +
                                 ", 'second', 'Camera', 2),"
                                 " (3, 'p3', " +
                                 node + ", 'third', 'Camera', 3);"));
    Actions actions;
    // The middle photo is selected, so the result shows both sides of the rollback point: photo 1
    // before it, photos 2 and 3 from it on.
    actions.selectPhoto(PhotoId(2));
    BoxSeen cancel;
    answer_box(cancel, QMessageBox::Cancel);
    actions.photoDeleteAndRollback();
    ASSERT_TRUE(cancel.seen);
    EXPECT_EQ(cancel.title, "Orvanta 6 Warning");
    EXPECT_EQ(cancel.text,
              "This will delete photo 'second' and all subsequent photos, and rollback to before they "
              "were taken.\nAre you sure you want to continue?");
    EXPECT_EQ(cancel.icon, QMessageBox::Critical);
    // Cancel leaves all three rows as they were.
    EXPECT_EQ(sqlite3Query("SELECT location FROM photos ORDER BY id;"), "Camera\nCamera\nCamera\n");

    BoxSeen ok;
    // The selection outlasts the cancelled attempt, so the second one needs no new selectPhoto().
    answer_box(ok, QMessageBox::Ok);
    actions.photoDeleteAndRollback();
    ASSERT_TRUE(ok.seen);
    // The rows stay in the table; only the location of the chosen photo and of the later one
    // changes.
    EXPECT_EQ(sqlite3Query("SELECT location FROM photos ORDER BY id;"), "Camera\nDeleted\nDeleted\n");
}

TEST_F(CommandsTest, HidingAndShowingPhotosAndBarcodes) {
    const std::string node = std::to_string(m_localNode.value);
    ASSERT_TRUE(
        writer().execute("INSERT INTO photos (id, uuid, node_id, name) VALUES (1, 'p1', " + node +
                         ", 'a'), (2, 'p2', " + node +
                         ", 'b');"
                         "INSERT INTO barcodes (id, uuid, info) VALUES (1, 'b1', 'X'), (2, 'b2', 'Y');"));
    Actions actions;
    // Photo 2 stays selected through all four photo commands. The single commands change its row
    // alone, while the All commands change both rows whatever is selected.
    actions.selectPhoto(PhotoId(2));
    actions.photoHide();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM photos ORDER BY id;"), "0\n1\n");
    actions.photoHideAll();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM photos ORDER BY id;"), "1\n1\n");
    // Run while both are hidden, so 1 then 0 proves that only the selected photo came back.
    actions.photoUnhide();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM photos ORDER BY id;"), "1\n0\n");
    actions.photoUnhideAll();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM photos ORDER BY id;"), "0\n0\n");

    // The first barcode is selected here, where the photos used the second, so the expected
    // columns are mirrored.
    actions.selectBarcode(BarcodeId(1));
    actions.barcodeHide();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM barcodes ORDER BY id;"), "1\n0\n");
    actions.barcodeHideAll();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM barcodes ORDER BY id;"), "1\n1\n");
    actions.barcodeUnhide();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM barcodes ORDER BY id;"), "0\n1\n");
    actions.barcodeUnhideAll();
    EXPECT_EQ(sqlite3Query("SELECT is_hidden FROM barcodes ORDER BY id;"), "0\n0\n");

    // Deleting barcodes asks nothing.
    actions.barcodeDelete();
    // Barcode 1 is still the selected one, so barcode 2 is left for the next command.
    EXPECT_EQ(sqlite3Query("SELECT id FROM barcodes;"), "2\n");
    actions.barcodeDeleteAll();
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM barcodes;"), "0\n");
}

} // namespace qm::test

namespace qm::test {

namespace {

// Counts this process's threads by the name the Linux kernel keeps for each, read from
// /proc/self/task/<id>/comm. The kernel keeps at most 15 characters, so a longer name would never
// match; "qm backup" has 9.
int threads_named(const std::string& name) {
    int count = 0;
    QDir tasks("/proc/self/task");
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        // The name ends in a newline, hence trimmed(). A thread that ended after the listing has
        // no file left to open and is not counted.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().toStdString() == name) ++count;
    }
    return count;
}

} // namespace

TEST_F(CommandsTest, BackingUpStartsTheBackupServiceOnce) {
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name) VALUES (1, 'p1', " +
                                 std::to_string(m_localNode.value) + ", 'a');"));
    Backup& backup = AppContext().backup();
    // The service has to be idle at first, or the checks after photoBackup() would not show that
    // the command started it.
    ASSERT_FALSE(backup.isStarted());
    EXPECT_EQ(threads_named("qm backup"), 0);
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    actions.photoBackup();
    EXPECT_TRUE(backup.isStarted());
    // The service already runs by now; this second command must not add another thread.
    actions.photoBackupAll();
    // The thread may name itself after it started: wait for the name, then there is one.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms and goes on as soon as the name shows up; the 60 seconds are spent only
    // when it never does, and the check below then fails with 0.
    while (threads_named("qm backup") == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_named("qm backup"), 1);
}

} // namespace qm::test
