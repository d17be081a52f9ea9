// The session panel's download folder: applied, entered in the history and saved with the options
// file when the operator finishes it (Return, focus loss, a chosen item or a chosen folder), never
// while it is being typed.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_choosers.h"
#include "qm/app/gui/widget/widget_cameracontrols.h"
#include "qm/core/stringarray.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <string>

namespace qm::test {
namespace {

class SessionFolderTest : public SessionTest {
protected:
    static QString photoPath() { return folder_to_qstring(options().photoPath); }
    static QStringList history() {
        QStringList entries;
        for (u64 i = 0; i < stringarray_size(options().photoPathHistory); ++i)
            entries << to_qstring(stringarray_get(options().photoPathHistory, i));
        return entries;
    }
    // The history as the options file holds it, read by Python's json module.
    QStringList savedHistory() const {
        const std::string script = "import json\nwith open(" + quoted(filepath_cstr(options().optionsPath)) +
                                   ", encoding='utf-8-sig') as f:\n"
                                   "    print('\\n'.join(json.load(f)['photoPathHistory']))\n";
        const QString out = QString::fromStdString(python_json_output(script)).trimmed();
        return out.isEmpty() ? QStringList() : out.split('\n');
    }
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    }
    static void setHistory(const QStringList& entries, const QString& current) {
        Options& o = options();
        stringarray_clear(o.photoPathHistory);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            o.addPhotoPathHistory(String(it->toUtf8().constData()));
        folder_from_qstring(current, o.photoPath);
    }
    QStringList items() { return CameraControlsTest::items(folderCombo()); }
};

// A shot taken while the operator types a new folder (by F5 or the mouse on Shoot) goes to the folder
// in force, no half-typed folder is made, and the folder takes effect at Return.
TEST_F(SessionFolderTest, AFolderBeingTypedNeverReceivesAPhotoAndTheNextGoesThereAfterReturn) {
    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    const QString home = QString::fromStdString(m_home.home());
    const QString before = home + "/before";
    const QString older = home + "/older";
    const QString typed = home + "/shoot/day 1";
    setHistory({before, older}, before);
    from_qstring("shot_[S4]", options().filenameExpression);
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    options().apply();
    tick();
    // The panels side by side in one window, as in the main window.
    auto* shoot = child<QPushButton>(makeShootingWindow(), "buttonShoot");
    ASSERT_TRUE(tickUntil([&] { return shoot->isEnabled(); })) << "the simulated camera is not shown";
    const auto photos = [](const QString& folder) {
        return QDir(folder).entryList({"*.jpg", "*.JPG"}, QDir::Files);
    };
    QLineEdit* edit = folderCombo()->lineEdit();
    edit->setFocus();
    QTest::keySequence(edit, QKeySequence::SelectAll);

    // Half the folder typed, key by key: a shot (the button's own click, which moves no focus, as F5)
    // and an options refresh meanwhile.
    const QString half = home + "/shoot/d";
    const u64 stampBefore = options().version.counter();
    QTest::keyClicks(edit, half);
    EXPECT_EQ(options().version.counter(), stampBefore) << "typing applied the options";
    EXPECT_EQ(photoPath(), before);
    shoot->click();
    ASSERT_TRUE(tickUntil([&] { return photos(before).size() == 1; })) << "the shot did not land in " << before.toStdString();
    // The mouse on Shoot: the press takes the focus from the field, and the shot still goes to the
    // folder in force; the typed text stays, marked as not applied.
    ASSERT_TRUE(waitForStatus(cameras[0], CAMERASTATUS_Ready)) << "the camera did not come back from its shot";
    ASSERT_TRUE(edit->hasFocus());
    QTest::mouseClick(shoot, Qt::LeftButton);
    EXPECT_TRUE(shoot->hasFocus()) << "the press did not move the focus, as a real click does";
    ASSERT_TRUE(tickUntil([&] { return photos(before).size() == 2; }))
        << "the clicked shot did not land in " << before.toStdString();
    EXPECT_EQ(photoPath(), before) << "leaving the field for Shoot applied the half-typed folder";
    EXPECT_EQ(edit->text(), half);
    EXPECT_TRUE(edit->font().italic()) << "the typed folder is not shown as pending";
    EXPECT_FALSE(edit->toolTip().isEmpty());
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 2, edit->height() / 2));
    ASSERT_TRUE(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_End);
    from_qstring("Other", options().sessionName);
    options().apply();
    tick();
    EXPECT_EQ(edit->text(), half) << "the refresh kept the text being typed";
    EXPECT_EQ(edit->cursorPosition(), half.size());
    EXPECT_EQ(photoPath(), before);
    for (int length = before.size(); length <= half.size(); ++length) {
        const QString prefix = half.left(length);
        if (prefix.endsWith('/') || home.startsWith(prefix)) continue;
        EXPECT_FALSE(QDir(prefix).exists()) << "a half-typed folder was made: " << prefix.toStdString();
    }

    // Return: the folder is applied once and enters the history; the next shot goes there.
    QTest::keyClicks(edit, typed.mid(half.size()));
    EXPECT_EQ(photoPath(), before);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(photoPath(), typed);
    EXPECT_EQ(history(), (QStringList{typed, before, older}));
    EXPECT_EQ(savedHistory(), (QStringList{typed, before, older})) << "the options file was saved";
    tick();
    EXPECT_FALSE(edit->font().italic()) << "the applied folder is still shown as pending";
    ASSERT_TRUE(waitForStatus(cameras[0], CAMERASTATUS_Ready)) << "the camera did not come back from its shot";
    shoot->click();
    ASSERT_TRUE(tickUntil([&] { return photos(typed).size() == 1; })) << "the shot did not land in " << typed.toStdString();
    EXPECT_EQ(photos(before).size(), 2);
    EXPECT_EQ(items(), (QStringList{typed, before, older}));
    // The camera thread took the typed folder once, and no folder on the way.
    std::vector<std::string> folders;
    for (const std::string& message : log.messages(LOGLEVEL_Info))
        if (message.rfind("download folder updated", 0) == 0) folders.push_back(message.substr(message.find(": ") + 2));
    EXPECT_EQ(folders, (std::vector<std::string>{before.toStdString(), typed.toStdString()}));

    // An older entry picked from the list applies at once.
    ASSERT_TRUE(pickInList(folderCombo(), older));
    EXPECT_EQ(photoPath(), older);
    EXPECT_EQ(history(), (QStringList{older, typed, before}));
}

TEST_F(SessionFolderTest, TheHistoryKeepsTwentyFoldersNewestFirstAndMovesAChosenOneUp) {
    QStringList twenty;
    for (int i = 0; i < 20; ++i)
        twenty << QStringLiteral("/f/%1").arg(i);
    setHistory(twenty, "/f/outside");
    makePanel();
    EXPECT_EQ(items().size(), 21);
    EXPECT_EQ(items().first(), "/f/outside") << "a folder outside the history is item 0";
    EXPECT_EQ(folderCombo()->currentText(), "/f/outside");

    // Choosing an entry: applied and moved to the top; the oldest entry goes.
    ASSERT_TRUE(pickInList(folderCombo(), "/f/7"));
    EXPECT_EQ(photoPath(), "/f/7");
    QStringList expected = twenty;
    expected.removeAll("/f/7");
    expected.prepend("/f/7");
    EXPECT_EQ(history(), expected);
    EXPECT_EQ(savedHistory(), expected);
    tick();
    EXPECT_EQ(items(), expected) << "the folder now in the history is no extra item";

    // A new folder at focus loss: twenty entries remain, the oldest gone.
    QApplication::setActiveWindow(m_panel.get());
    QLineEdit* edit = folderCombo()->lineEdit();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, "/f/new");
    EXPECT_EQ(photoPath(), "/f/7") << "typing applies nothing";
    QTest::keyClick(edit, Qt::Key_Tab); // the focus leaves the field
    EXPECT_FALSE(edit->hasFocus());
    EXPECT_EQ(photoPath(), "/f/new");
    ASSERT_EQ(history().size(), 20);
    EXPECT_EQ(history().first(), "/f/new");
    EXPECT_EQ(history().last(), expected.at(18));

    // An empty folder leaves the edit text empty.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(photoPath(), "");
    tick();
    EXPECT_EQ(folderCombo()->currentText(), "");
    EXPECT_EQ(items().size(), 20);
}

TEST_F(SessionFolderTest, SelectAppliesAChosenFolderAndKeepsTheWorkingFolder) {
    setHistory({"/a/old"}, "/a/old");
    makePanel();
    const QString working = QDir::currentPath();
    auto* select = child<QPushButton>(*m_panel, "buttonSelectPhotoPath");

    const Version before = options().version;
    {
        ModalAnswerer answer;
        answer.path("");
        select->click();
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_TRUE(answer.errors().empty());
        ASSERT_EQ(answer.answeredTitles().size(), 1u);
        EXPECT_EQ(answer.answeredTitles()[0], "Select the folder to use when saving downloaded photos");
    }
    EXPECT_EQ(photoPath(), "/a/old") << "a cancelled choice changes nothing";
    EXPECT_EQ(history(), QStringList{"/a/old"});
    EXPECT_EQ(options().version, before);
    EXPECT_EQ(QDir::currentPath(), working);

    const QString chosen = QString::fromStdString(m_home.home()) + "/chosen";
    ASSERT_TRUE(QDir().mkpath(chosen));
    {
        ModalAnswerer answer;
        answer.path(chosen);
        select->click();
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_TRUE(answer.errors().empty());
    }
    EXPECT_EQ(photoPath(), chosen);
    EXPECT_EQ(folderCombo()->currentText(), chosen);
    EXPECT_EQ(history(), (QStringList{chosen, "/a/old"}));
    EXPECT_EQ(savedHistory(), (QStringList{chosen, "/a/old"}));
    EXPECT_EQ(QDir::currentPath(), working) << "the working folder is restored";
}

// A folder chooser that moves the process's working folder, as platform choosers may.
QString s_chosen;
QString choose_and_move(QWidget*, const QString&, const QString&) {
    QDir::setCurrent(QDir::rootPath());
    return s_chosen;
}

TEST_F(SessionFolderTest, AChooserThatMovesTheWorkingFolderDoesNotMoveTheProgramsWorkingFolder) {
    setHistory({}, "/a/old");
    makePanel();
    const QString working = QDir::currentPath();
    ASSERT_NE(working, QDir::rootPath());
    dialogchoosers_t choosers = dialog_choosers();
    choosers.choose_folder = choose_and_move;
    dialog_set_choosers(&choosers);
    struct Restore {
        ~Restore() { dialog_set_choosers(nullptr); }
    } restore;
    for (const QString& chosen : {QString(), QStringLiteral("/b/new")}) {
        SCOPED_TRACE(chosen.toStdString());
        s_chosen = chosen;
        child<QPushButton>(*m_panel, "buttonSelectPhotoPath")->click();
        EXPECT_EQ(QDir::currentPath(), working);
    }
    EXPECT_EQ(photoPath(), "/b/new");
}

} // namespace
} // namespace qm::test
