// The session panel's download folder: applied as typed, the history kept at Return, focus loss, a
// chosen item or a chosen folder, and saved with the options file.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_choosers.h"
#include "qm/core/stringarray.h"
#include "support/childprocess.h"

#include <QDir>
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

TEST_F(SessionFolderTest, ATypedPathIsAppliedPerKeyAndEntersTheHistoryAtReturn) {
    setHistory({"/a/old"}, "/a/old");
    makePanel();
    QLineEdit* edit = folderCombo()->lineEdit();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QStringList applied;
    const QString path = QString::fromStdString(m_home.home()) + QStringLiteral("/shoot/day 1");
    for (const QChar c : path) {
        QTest::keyClicks(edit, QString(c));
        if (applied.isEmpty() || applied.last() != photoPath()) applied << photoPath();
        tick(); // the refresh of each apply comes between two keys, as in the program
    }
    EXPECT_EQ(edit->text(), path) << "the refreshes keep every typed separator";
    EXPECT_EQ(photoPath(), path);
    EXPECT_TRUE(applied.contains(QString::fromStdString(m_home.home()) + QStringLiteral("/shoot/day")))
        << "a partial path was in force while typing: " << applied.join(", ").toStdString();
    EXPECT_EQ(history(), QStringList{"/a/old"}) << "typing alone leaves the history";

    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(history(), (QStringList{path, "/a/old"}));
    EXPECT_EQ(savedHistory(), (QStringList{path, "/a/old"})) << "the options file was saved";
    tick();
    EXPECT_EQ(items(), (QStringList{path, "/a/old"}));
    EXPECT_EQ(folderCombo()->currentText(), path);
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
    QLineEdit* edit = folderCombo()->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, "/f/new");
    emit edit->editingFinished(); // focus loss
    ASSERT_EQ(history().size(), 20);
    EXPECT_EQ(history().first(), "/f/new");
    EXPECT_EQ(history().last(), expected.at(18));

    // An empty folder leaves the edit text empty.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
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
