// The main window's script, language and filename-validation commands: the Scripts menu built from
// a folder of scripts, its entries and "Load Custom Script ..." loading into the Script Controls
// panel, the language change, and the validation box, which opens after the update tick that
// reported the photo while the ticks (and so the external API) go on.

#include "mainwindow_fixture.h"
#include "menu_keys.h"

#include "app_node/node_fixture.h"
#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_language.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "support/desktopstandin.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTableView>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QTest>
#include <QTranslator>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// The entries of a menu: texts, a separator as "-".
std::vector<std::string> entry_texts(const QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions())
        out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return out;
}

// ---- the Scripts menu over a folder ----

using ScriptsMenuTest = DialogBench;

TEST_F(ScriptsMenuTest, EachPythonScriptDirectlyInTheFolderBecomesAnEntryBeforeTheCustomEntry) {
    struct Case {
        const char* name;
        std::vector<std::string> files; // relative to the scripts folder; "" makes no folder at all
        std::vector<std::string> expected;
        std::vector<std::string> paths; // the entries' data, relative to the folder
    };
    const Case cases[] = {
        {"a script with underscores and a text file",
         {"My_Nice_Script.py", "notes.txt"},
         {"My Nice Script", "-", "Load Custom Script ..."},
         {"My_Nice_Script.py"}},
        {"several scripts, in byte order",
         {"b.py", "a.py", "B_2.py"},
         {"B 2", "a", "b", "-", "Load Custom Script ..."},
         {"B_2.py", "a.py", "b.py"}},
        {"only other files still give the separator",
         {"readme.txt", "compiled.pyc", "archive.py.bak"},
         {"-", "Load Custom Script ..."},
         {}},
        {"a script in a sub-folder is not listed",
         {"sub/inner.py", "top.py"},
         {"top", "-", "Load Custom Script ..."},
         {"top.py"}},
        {"an empty folder leaves the menu", {}, {"Load Custom Script ..."}, {}},
        {"a missing folder leaves the menu", {""}, {"Load Custom Script ..."}, {}},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const std::string folder = temp.file("scripts");
        const bool missing = c.files.size() == 1 && c.files[0].empty();
        if (!missing) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
            for (const std::string& file : c.files)
                ASSERT_TRUE(temp.write("scripts/" + file, "# script\n")) << file;
        }
        QObject owner;
        QMenu menu;
        QAction* custom = menu.addAction(QStringLiteral("Load Custom Script ..."));

        const QList<QAction*> made = scripts_menu_fill(&menu, custom, folder.c_str(), &owner);

        EXPECT_EQ(entry_texts(menu), c.expected) << c.name;
        ASSERT_EQ(made.size(), qsizetype(c.paths.size())) << c.name;
        for (qsizetype i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i]->data().toString().toStdString(), folder + "/" + c.paths[size_t(i)]) << c.name;
            EXPECT_EQ(made[i]->parent(), &owner) << c.name;
        }
        EXPECT_FALSE(custom->data().isValid()) << c.name;
    }
}

// ---- the commands in the main window ----

// Translates every text of every context, so a text translated again is easy to tell.
class EverythingTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* sourceText, const char*, int) const override {
        return QStringLiteral("Übersetzt: ") + QString::fromUtf8(sourceText);
    }
};

// Answers the language dialog when it opens: picks the language code and presses the button of
// that object name ("buttonOK", "buttonRestart", "buttonCancel").
class LanguageAnswer : public QObject {
public:
    LanguageAnswer(const QString& code, const char* button) : m_code(code), m_button(button) {
        QTimer::singleShot(0, this, &LanguageAnswer::look);
    }
    bool answered() const { return m_answered; }
    const std::string& error() const { return m_error; }
    QWidget* parent() const { return m_parent; }

private:
    void look() {
        auto* dialog = qobject_cast<LanguageDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            QTimer::singleShot(0, this, &LanguageAnswer::look);
            return;
        }
        m_answered = true;
        m_parent = dialog->parentWidget();
        auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("combo_language"));
        const int index = combo ? combo->findData(m_code) : -1;
        if (index < 0) {
            m_error = "no language " + m_code.toStdString();
            dialog->reject();
            return;
        }
        combo->setCurrentIndex(index);
        auto* button = dialog->findChild<QAbstractButton*>(QString::fromUtf8(m_button));
        if (!button || !button->isEnabled()) {
            m_error = std::string("button ") + m_button + " missing or disabled";
            dialog->reject();
            return;
        }
        button->click();
    }

    QString m_code;
    const char* m_button;
    bool m_answered = false;
    std::string m_error;
    QWidget* m_parent = nullptr;
};

// What the validation box showed.
struct BoxSeen {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* parent = nullptr;
    bool modal = false;
    QPointer<QMessageBox> box;
};

void read_box(QMessageBox* box, BoxSeen& seen) {
    seen.seen = true;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    seen.parent = box->parentWidget();
    seen.modal = box->isModal();
    seen.box = box;
}

class MainWindowCommandsTest : public MainWindowTest {
protected:
    // The log file is opened, as in the program: Locate Log File names it.
    MainWindowCommandsTest() { m_contextFlags |= CONTEXTFLAG_OpenLog; }

    // The form's entry of that object name in the Scripts menu; fails the test when missing.
    QMenu* scriptsMenu() const { return m_window->findChild<QMenu*>(QStringLiteral("menuScripts")); }

    // Waits (events served) until the condition holds, at most `seconds`.
    static bool serveUntil(const std::function<bool()>& done, int seconds = 60) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (Clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return true;
    }
};

TEST_F(MainWindowCommandsTest,
       ScriptEntriesLoadTheirScriptAndTheCustomEntryPromptsBothShowingScriptControls) {
    MainWindow* w = makeWindow();
    FolderScope resources;
    folder_set_special(resources, FOLDERKIND_BundleResources);
    const QString timelapsePath = to_qstring(resources.path) + QStringLiteral("/scripts/Timelapse.py");

    // Entries as the Scripts menu makes them: one with a script's path, the custom one without.
    QAction scriptEntry(QStringLiteral("Timelapse"));
    scriptEntry.setData(timelapsePath);
    QAction customEntry(QStringLiteral("Load Custom Script ..."));
    QObject::connect(&scriptEntry, &QAction::triggered, w, &MainWindow::handleLoadScript);
    QObject::connect(&customEntry, &QAction::triggered, w, &MainWindow::handleLoadScript);

    DockWidget* panel = dock("Script Controls");
    ASSERT_NE(panel, nullptr);
    Options& options = AppContext().options();
    TempDir temp;
    ASSERT_TRUE(temp.write("chosen_script.py", "# chosen\n"));
    const std::string chosen = temp.file("chosen_script.py");

    struct Case {
        const char* name;
        QAction* entry;
        const char* answer; // the file chosen in the prompt; null: no prompt expected
        std::string expectedScript;
    };
    const Case cases[] = {
        {"a script entry loads its file", &scriptEntry, nullptr, timelapsePath.toStdString()},
        {"the custom entry loads the chosen file", &customEntry, chosen.c_str(), chosen},
        {"a cancelled prompt keeps the script", &customEntry, "", chosen},
    };
    for (const Case& c : cases) {
        panel->toggleView(false);
        ASSERT_TRUE(panel->isClosed()) << c.name;
        ModalAnswerer answerer;
        if (c.answer) answerer.path(QString::fromUtf8(c.answer));

        c.entry->trigger();

        EXPECT_EQ(answerer.pending(), 0) << c.name << ": the prompt did not open";
        EXPECT_TRUE(answerer.errors().empty()) << c.name;
        if (c.answer) {
            EXPECT_EQ(answerer.answeredTitles(), std::vector<QString>{QStringLiteral("Open Script")})
                << c.name;
        }
        EXPECT_EQ(std::string(filepath_cstr(options.scriptFile)), c.expectedScript) << c.name;
        EXPECT_FALSE(panel->isClosed()) << c.name << ": Script Controls not shown";
        ASSERT_NE(panel->dockAreaWidget(), nullptr) << c.name;
        EXPECT_EQ(panel->dockAreaWidget()->currentDockWidget(), panel) << c.name << ": not the front tab";
    }

    // The window's own Scripts menu: the bundled scripts (the time-lapse script among them), the
    // separator, and the form's "Load Custom Script ..." last; its entry loads the script.
    QMenu* scripts = scriptsMenu();
    QAction* custom = formAction("actionLoadScript");
    ASSERT_NE(scripts, nullptr) << "the window has no Scripts menu";
    ASSERT_NE(custom, nullptr) << "the window's form has no \"Load Custom Script\" entry";
    const QList<QAction*> actions = scripts->actions();
    ASSERT_GE(actions.size(), 3);
    EXPECT_EQ(actions.last(), custom);
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    QAction* timelapse = nullptr;
    for (QAction* action : actions)
        if (action->text() == QStringLiteral("Timelapse")) timelapse = action;
    ASSERT_NE(timelapse, nullptr) << "no \"Timelapse\" entry";
    EXPECT_EQ(timelapse->data().toString(), timelapsePath);
    filepath_set(options.scriptFile, chosen.c_str());
    panel->toggleView(false);
    timelapse->trigger();
    EXPECT_EQ(to_qstring(filepath_string(options.scriptFile)), timelapsePath);
    EXPECT_FALSE(panel->isClosed());
}

TEST_F(MainWindowCommandsTest, ALanguageChangeIsLoggedStoredAppliedAndInstalledAndRestartsOnRequest) {
    MainWindow* w = makeWindow();
    Options& options = AppContext().options();
    string_set_cstr(options.language, "en");
    gui().installTranslators(QString());
    request_restart(false);

    // Texts that a window translating itself again would change; the menus keep the language
    // they were built in.
    std::vector<std::string> menuTexts;
    for (QAction* action : w->menuBar()->actions())
        menuTexts.push_back(action->text().toStdString());
    for (QAction* action : w->findChildren<QAction*>())
        menuTexts.push_back(action->text().toStdString());
    EverythingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

    struct Case {
        const char* name;
        const char* code;
        const char* button;
        const char* expectedLanguage;
        const char* expectedLine; // null: nothing logged
        bool restart;
    };
    const Case cases[] = {
        {"cancelled", "de", "buttonCancel", "en", nullptr, false},
        {"the same language", "en", "buttonOK", "en", nullptr, false},
        {"another language", "de", "buttonOK", "de", "user changed language from 'en' to 'de'", false},
        {"another language with a restart", "fr", "buttonRestart", "fr",
         "user changed language from 'de' to 'fr' (restart requested)", true},
    };
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_App);
        const Version before = options.version;
        const u32 quitsBefore = gui().quitCalls();
        LanguageAnswer answer(QString::fromUtf8(c.code), c.button);

        w->handleLanguage();
        // A restart quits through the event loop.
        QCoreApplication::processEvents();

        ASSERT_TRUE(answer.answered()) << c.name << ": the dialog did not open";
        EXPECT_EQ(answer.error(), "") << c.name;
        EXPECT_EQ(answer.parent(), w) << c.name;
        EXPECT_STREQ(string_cstr(options.language), c.expectedLanguage) << c.name;
        size_t changes = 0;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            if (line.rfind("user changed language", 0) == 0) ++changes;
        if (c.expectedLine) {
            EXPECT_EQ(log.count(LOGLEVEL_Info, c.expectedLine), 1u) << c.name << "\n" << log.text();
            EXPECT_EQ(changes, 1u) << c.name << "\n" << log.text();
            EXPECT_NE(options.version, before) << c.name << ": the options were not applied";
            EXPECT_EQ(gui().locale(), QString::fromUtf8(c.expectedLanguage)) << c.name;
        } else {
            EXPECT_EQ(changes, 0u) << c.name << "\n" << log.text();
            EXPECT_EQ(options.version, before) << c.name;
        }
        EXPECT_EQ(restart_requested(), c.restart) << c.name;
        EXPECT_EQ(gui().quitCalls() - quitsBefore, c.restart ? 1u : 0u) << c.name;
    }

    std::vector<std::string> after;
    for (QAction* action : w->menuBar()->actions())
        after.push_back(action->text().toStdString());
    for (QAction* action : w->findChildren<QAction*>())
        after.push_back(action->text().toStdString());
    EXPECT_EQ(after, menuTexts) << "the window's menus were translated again";
    QCoreApplication::removeTranslator(&translator);
    request_restart(false);
}

TEST_F(MainWindowCommandsTest, HelpAndBrowseCommandsAnswerWithABoxWhenNothingElseCan) {
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000));
    w->activateWindow();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, 60000));

    const std::string downloads = string_cstr(folder_string(AppContext().options().photoPath));
    const std::string logFile = string_cstr(context_log_path());
    ASSERT_FALSE(logFile.empty());
    const productinfo_t* product = productinfo_get();
    ASSERT_NE(product, nullptr);
    const std::string documentation = string_cstr(product->documentation_url);
    const std::string qrTool = string_cstr(product->qrcode_tool_url);

    struct Case {
        const char* what;
        Qt::Key menu;
        const char* entry;
        bool xdgOpen;      // the stand-in xdg-open is on PATH; else PATH holds no program at all
        const char* named; // what the box's text names; null: no box opens
    };
    const Case cases[] = {
        {"Check for Update", Qt::Key_H, "Check for Update", true, "package manager"},
        {"Locate Log File without a file manager", Qt::Key_H, "Locate Log File", false, logFile.c_str()},
        {"Browse Photos without a file manager", Qt::Key_F, "Browse Photos ...", false, downloads.c_str()},
        {"Locate Log File with xdg-open", Qt::Key_H, "Locate Log File", true, nullptr},
        {"Documentation without a browser", Qt::Key_H, "Documentation", false, documentation.c_str()},
        {"QR code generator without a browser", Qt::Key_H, "Download QR Code Generator", false,
         qrTool.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No session bus offers a file manager while the stand-in lives.
        DesktopStandIn desktop;
        TempDir empty;
        std::optional<ScopedEnv> bare;
        if (!c.xdgOpen) bare.emplace("PATH", empty.path());
        // A box is answered and recorded where one is expected, refused and recorded where none is.
        ModalAnswerer answerer;
        std::optional<ConfirmAnswerer> refuser;
        if (c.named)
            answerer.button(QStringLiteral("OK"));
        else
            refuser.emplace(false);
        ASSERT_TRUE(trigger_menu_entry_by_keys(w, c.menu, QString::fromUtf8(c.entry)));
        if (!c.named) {
            std::optional<std::vector<std::string>> received;
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return (received = desktop.take("xdg-open")).has_value(); }, 60000))
                << "the stand-in never ran";
            // xdg-open cannot select an item: it opens the folder that holds the data folder.
            ASSERT_EQ(received->size(), 1u);
            EXPECT_EQ(QDir::cleanPath(QString::fromStdString(received->front())).toStdString(),
                      QFileInfo(QString::fromStdString(dataFolder())).absolutePath().toStdString());
            QCoreApplication::processEvents();
            EXPECT_TRUE(refuser->titles().empty())
                << "a box opened: " << refuser->titles().front().toStdString();
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.pending() == 0; }, 60000)) << "no box opened";
        ASSERT_EQ(answerer.answeredTexts().size(), 1u) << "one box answers";
        EXPECT_TRUE(answerer.answeredTexts()[0].contains(QString::fromUtf8(c.named)))
            << answerer.answeredTexts()[0].toStdString();
        EXPECT_EQ(answerer.answeredParents()[0], w);
    }
}

TEST_F(MainWindowCommandsTest, TheValidationBoxNamesThePhotoWithTheProductInItsTitle) {
    MainWindow* w = makeWindow();
    sqlite3Script("INSERT INTO photos (id, uuid, camera_id, node_id, name, filename) VALUES "
                  "(4, 'p4', 1, 1, 'IMG 4.JPG', '/photos/IMG 4.JPG');");
    struct Case {
        const char* name;
        s64 photo;
        const char* expectedText;
    };
    const Case cases[] = {
        {"a photo of the catalogue", 4, "The photo did not pass filename validation:\nIMG 4.JPG"},
        {"a photo the catalogue does not hold", 99, "The photo did not pass filename validation:\n"},
    };
    for (const Case& c : cases) {
        BoxSeen seen;
        QTimer reader;
        QObject::connect(&reader, &QTimer::timeout, &reader, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || seen.seen) return;
            read_box(box, seen);
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        reader.start(0);

        w->handleFilenameValidationFailed(PhotoId(c.photo));
        reader.stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        ASSERT_TRUE(seen.seen) << c.name;
        EXPECT_EQ(seen.title.toStdString(), "Orvanta 6 Warning") << c.name;
        EXPECT_EQ(seen.text.toStdString(), c.expectedText) << c.name;
        EXPECT_EQ(seen.icon, QMessageBox::Critical) << c.name;
        EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok)) << c.name;
        EXPECT_EQ(seen.parent, w) << c.name;
        EXPECT_TRUE(seen.modal) << c.name;
        EXPECT_TRUE(serveUntil([&] { return seen.box.isNull(); }, 30))
            << c.name << ": the box outlived its closing";
    }
}

// A photo saved while a menu opened from the Photos table waits for the operator's choice takes
// neither the table's selection nor the Preview: the command chosen acts on the photo the menu was
// opened for, not on the new one.
TEST_F(MainWindowCommandsTest, APhotoSavedWhileAPhotoMenuIsOpenLeavesTheMenuItsPhoto) {
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000));
    Options& options = AppContext().options();
    options.confirmDeleteOperations = false;
    options.deleteFilesFromDisk = false;
    options.apply();
    ASSERT_TRUE(
        writer().execute("INSERT INTO photos (id, uuid, name, computed_name, location, format, "
                         "is_image, is_saved) VALUES (1, 'p1', 'A.JPG', 'A', 'Local Disk', 'JPEG', 1, 1), "
                         "(2, 'p2', 'B.JPG', 'B', 'Local Disk', 'JPEG', 1, 1);"));
    auto* photos = w->findChild<PhotoDBWidget*>();
    ASSERT_NE(photos, nullptr);
    auto* table = photos->findChild<QTableView*>("table");
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(tickUntil([&] { return table->model()->rowCount() == 2; }));
    const auto rowOf = [&](s64 id) {
        for (int row = 0; row < table->model()->rowCount(); ++row)
            if (PhotoGridModel::idFromIndex(table->model()->index(row, 0)).value == id) return row;
        return -1;
    };
    table->selectionModel()->setCurrentIndex(table->model()->index(rowOf(1), 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const PhotoId viewed = w->previewWidget()->photoId();

    emit table->customContextMenuRequested(cellPoint(table, rowOf(1)));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr) << "no menu popped up";
    emit gui().photoSaved(PhotoId(2));
    emit gui().tickEnd();
    EXPECT_EQ(w->previewWidget()->photoId(), viewed) << "the new photo was shown under the open menu";
    EXPECT_TRUE(clickMenuEntry(menu, "Delete"));

    const auto location = [](s64 id) { return SchemaContext().getPhoto(PhotoId(id)).location; };
    EXPECT_TRUE(tickUntil([&] { return location(1) == PHOTOLOCATION_Deleted; }))
        << "the menu's photo was not deleted";
    EXPECT_EQ(location(2), PHOTOLOCATION_LocalDisk) << "the photo saved while the menu was open was deleted";
    // With the menu closed, the next photo saved is shown and selected again.
    emit gui().photoSaved(PhotoId(2));
    emit gui().tickEnd();
    EXPECT_EQ(w->previewWidget()->photoId().value, 2);
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(table->selectionModel()->isRowSelected(rowOf(2), QModelIndex()));
}

// A photo whose name fails the validation is reported inside the logic tick. The box opens once the
// tick is over, and while it waits for the user the ticks go on: a request to the external API is
// answered before the box is closed.
// F5 at a group that holds no camera fires nothing and says so on the status line, which lies over
// the window without changing its size or its full screen.
TEST_F(MainWindowCommandsTest, AShootAtNoCameraSaysSoOnTheStatusLine) {
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000));
    w->toggleFullScreen();
    ASSERT_TRUE(w->isFullScreen());
    auto* line = w->findChild<QLabel*>("statusLine");
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !line->isVisible() || line->text().contains("ESC"); }, 60000));
    const QSize size = w->size();
    gui().actions()->selectCameraGroup(String("Nobody"), CameraId());
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    gui().actions()->cameraShoot(); // F5
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "Nothing shot: no camera is in group \"Nobody\"");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "Nothing shot: no camera is in group \"Nobody\""), 1u)
        << log.text();
    EXPECT_TRUE(w->isFullScreen()) << "the message took the window out of full screen";
    EXPECT_EQ(w->size(), size);
    EXPECT_EQ(line->geometry().bottom(), w->height() - 9) << "not at the window's foot";
    w->exitFullScreen();
}

// An External API endpoint that cannot listen (another program holds the port) is shown in a box
// that names it and why, once per failure, without stopping the ticks.
TEST_F(MainWindowCommandsTest, AnApiEndpointThatCannotListenIsShownInABox) {
    MainWindow* w = makeWindow();
    w->show();
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    const std::string server = "tcp://127.0.0.1:" + std::to_string(holder.serverPort());
    Options& options = AppContext().options();
    options.enableAPI = true;
    from_qstring(QString::fromStdString(server), options.apiServerEndpoint);
    options.apply();
    const auto boxes = [&] { return w->findChildren<QMessageBox*>("bindFailureBox"); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            gui().handleUpdate();
            return !boxes().isEmpty();
        },
        60000))
        << "no box said the endpoint cannot listen";
    QMessageBox* box = boxes().front();
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains(QString::fromStdString(server))) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains("Address already in use")) << box->text().toStdString();
    // Ticks go on while it is open, and the same failure opens no second box.
    for (int i = 0; i < 3; ++i)
        gui().handleUpdate();
    options.apply();
    gui().handleUpdate();
    EXPECT_EQ(boxes().size(), 1);
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return boxes().isEmpty(); }, 60000)) << "the box stays after OK";
}

TEST_F(MainWindowCommandsTest, TheValidationBoxOpensAfterTheTickAndTheExternalApiIsAnsweredWhileItIsOpen) {
    makeWindow();
    Options& options = AppContext().options();
    const int serverPort = free_port();
    int publisherPort = free_port();
    while (publisherPort == serverPort)
        publisherPort = free_port();
    ASSERT_GT(serverPort, 0);
    ASSERT_GT(publisherPort, 0);
    const std::string server = "tcp://127.0.0.1:" + std::to_string(serverPort);
    options.enableAPI = true;
    // The options keep their own copies of the texts.
    from_qstring(QString::fromStdString(server), options.apiServerEndpoint);
    from_qstring(QString::fromStdString("tcp://127.0.0.1:" + std::to_string(publisherPort)),
                 options.apiPublisherEndpoint);
    options.apply();

    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    TempDir photos;
    folder_from_qstring(QString::fromStdString(photos.path()), options.photoPath);
    options.validateFilenames = true;
    string_set_cstr(options.filenameValidation, "NEVER_[0-9]+\\.JPG");
    options.apply();
    tick();

    ApiClient client;
    ASSERT_TRUE(client.connect(server));

    // The test's own update ticks; `inTick` is set while one runs.
    bool inTick = false;
    const auto updateTick = [&] {
        inTick = true;
        tick(10);
        inTick = false;
    };

    BoxSeen seen;
    bool openedInsideTick = false;
    std::string reply;
    bool gaveUp = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, &driver, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (!seen.seen) {
            read_box(box, seen);
            openedInsideTick = inTick;
            client.send(
                api_request("SetConfig", 1, 1, "\"ConfigKey\": \"qmtest.box\", \"ConfigValue\": \"1\""));
        }
        // What the update timer does while the box is open: tick, and see whether the API answered.
        updateTick();
        if (reply.empty()) reply = client.receive(20);
        if (!reply.empty() || Clock::now() > deadline) {
            gaveUp = reply.empty();
            box->button(QMessageBox::Ok)->click();
        }
    });
    driver.start(0);

    gui().actions()->selectCamera(cameras[0]);
    gui().actions()->cameraShoot();
    const bool closed = [&] {
        while (Clock::now() < deadline + std::chrono::seconds(5)) {
            if (seen.seen && !QApplication::activeModalWidget()) return true;
            updateTick();
            QCoreApplication::processEvents();
        }
        return false;
    }();
    // A box still to come is answered as well before the driver stops.
    QCoreApplication::processEvents();
    driver.stop();

    ASSERT_TRUE(seen.seen) << "no validation box opened for the saved photo";
    EXPECT_TRUE(closed);
    EXPECT_FALSE(openedInsideTick) << "the box opened inside the tick that reported the photo";
    EXPECT_FALSE(gaveUp) << "the external API was not answered while the box was open";
    EXPECT_EQ(json_fields(reply)["msg_result"], "true") << reply;
    EXPECT_EQ(seen.title.toStdString(), "Orvanta 6 Warning");
    EXPECT_EQ(seen.text.left(43).toStdString(), "The photo did not pass filename validation:");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

} // namespace
} // namespace qm::test
