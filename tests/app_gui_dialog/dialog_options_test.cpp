// The options window: its form, the refill at each show, Apply and OK, Cancel, Reset Options, the
// download folder list and the two choosers.

#include "qm/app/gui/dialog/dialog_options.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dialog/dialog_choosers.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/core/stringarray.h"
#include "support/childprocess.h"
#include "support/gui/dialog_bench.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

// Gives each test an OptionsDialog of its own on top of the bench's application. The helpers read
// the two sides a test compares: the widgets of m_dialog, and the stored options with their file.
// Setting an option does not touch the widgets; the dialog picks it up at the next show().
class OptionsDialogTest : public DialogBench {
protected:
    void SetUp() override {
        DialogBench::SetUp();
        // The bench comes up first because the dialog works on the application's options. The
        // dialog has no parent, so the fixture owns it and deletes it in TearDown.
        m_dialog = new OptionsDialog();
    }
    void TearDown() override {
        // The reverse of SetUp: the dialog goes while the application it uses still exists.
        delete m_dialog;
        m_dialog = nullptr;
        // Removes the chooser table a test may have installed, so that its lambdas do not answer
        // in the next test.
        dialog_set_choosers(nullptr);
        DialogBench::TearDown();
    }

    Options& options() const { return AppContext().options(); }
    // Finds a widget by object name and type; a widget of another type under that name counts as
    // missing. The check is an EXPECT because ASSERT works only in functions returning void, so a
    // missing widget is reported and null is still returned. A test that must stop there adds its
    // own ASSERT_NE.
    template <typename T> T* child(const char* name) const {
        T* widget = m_dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << "no " << name;
        return widget;
    }
    QComboBox* photoPath() const { return child<QComboBox>("combo_photoPath"); }
    // Reads the items the combo box shows, which can differ from history(): Apply changes the
    // stored list while the items stay until the next show.
    QStringList photoPathItems() const {
        QStringList items;
        for (int i = 0; i < photoPath()->count(); ++i)
            items << photoPath()->itemText(i);
        return items;
    }
    // Replaces the stored list only. The combo box keeps its old items until m_dialog->show()
    // runs.
    void setHistory(const QStringList& folders) const {
        Stringarray history;
        for (const QString& folder : folders)
            stringarray_append(history, String(folder.toUtf8().constData()));
        options().photoPathHistory = history;
    }
    // The counterpart of setHistory: the stored list in its stored order, newest folder first
    // after an Apply.
    QStringList history() const {
        QStringList folders;
        for (u64 i = 0; i < stringarray_size(options().photoPathHistory); ++i)
            folders << QString::fromUtf8(string_cstr(stringarray_get(options().photoPathHistory, i)));
        return folders;
    }
    std::string optionsFile() const { return string_cstr(filepath_string(options().optionsPath)); }
    std::string readOptionsFile() const {
        QFile file(QString::fromStdString(optionsFile()));
        // A file that cannot be opened reads as an empty string, so two failed reads would compare
        // equal. A test that relies on "unchanged" should make sure the file was there, for
        // instance by saving first.
        if (!file.open(QIODevice::ReadOnly)) return std::string();
        return file.readAll().toStdString();
    }
    // Python's json module reads the options file and prints the expression's value.
    std::string pythonRead(const std::string& expression) const {
        const std::string script = "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8-sig'))\n"
                                   "print(json.dumps(" +
                                   expression + "))\n";
        const ChildResult result = run_child({python_program(), "-c", script, optionsFile()});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out = result.out;
        // Drops the newline that print adds, so callers can compare with the bare JSON text.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    OptionsDialog* m_dialog = nullptr;
};

// Checks the form as the constructor leaves it: show() is not called, so nothing here depends on
// the refill from the options.
TEST_F(OptionsDialogTest, FormHasItsTitleTabsAndObjectNames) {
    EXPECT_EQ(m_dialog->windowTitle(), "Orvanta 6 Options");
    EXPECT_EQ(m_dialog->objectName(), "OptionsDialog");
    EXPECT_EQ(m_dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(m_dialog->size(), QSize(650, 585));
    EXPECT_EQ(m_dialog->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(m_dialog->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_FALSE(m_dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));

    auto* tabs = child<QTabWidget>("tabs");
    ASSERT_NE(tabs, nullptr);
    const struct {
        const char* object;
        const char* title;
    } tabRows[] = {{"tabPhotoDownload", "General"},
                   {"tabNamePolicy", "Name Policy"},
                   {"tabExternalAPI", "External API"},
                   {"tabValidation", "Validation"},
                   {"tabShortcuts", "Shortcuts"}};
    // Fatal, because the loop below dereferences widget(i) for five indexes.
    ASSERT_EQ(tabs->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tabs->widget(i)->objectName(), tabRows[i].object);
        EXPECT_EQ(tabs->tabText(i), tabRows[i].title);
    }
    EXPECT_EQ(tabs->currentIndex(), 0);

    const struct {
        const char* object;
        const char* text;
    } texts[] = {{"buttonSelectPhotoPath", "Select ..."},
                 {"check_useCustomEditor", "Use Custom Editor"},
                 {"buttonSelectCustomEditor", "Select ..."},
                 {"radioEditorDefault", "Use Default Editor"},
                 {"check_autoLoadScript", "Auto Load Script"},
                 {"check_checkForUpdates", "Check for Updates"},
                 {"check_startMinimised", "Start Minimised to System Tray"},
                 {"check_showDropboxWarning", "Show Warning About Dropbox"},
                 {"check_showAutoScanBarcodeWarning", "Show Warning About Auto Scan Barcode Performance"},
                 {"label_transportBackend", "Camera Interface:"},
                 {"check_enableAPI", "Enable External API"},
                 {"check_apiLiveviewConsumer", "Enable Live view events"},
                 {"label_52", "Event publisher endpoint:"},
                 {"label_53", "Request/reply server endpoint:"},
                 {"check_validateFilenames", "Enable Filename Validation"},
                 {"label_6", "Filename Expression:"},
                 {"label_54", "Regular Expression:"},
                 {"check_legacyShortcuts", "Also use the legacy single-key shortcuts"},
                 {"buttonResetShortcuts", "Reset Shortcuts"},
                 {"buttonResetOptions", "Reset Options"},
                 {"buttonCancel", "Cancel"},
                 {"buttonApply", "Apply"},
                 {"buttonOK", "OK"}};
    // Labels, check boxes, radio buttons and push buttons have no common text() method, but each
    // has a "text" property, so one loop can read them through QObject.
    for (const auto& row : texts) {
        QObject* object = m_dialog->findChild<QObject*>(row.object);
        // Stops the test before the null pointer would be used in the next check.
        ASSERT_NE(object, nullptr) << row.object;
        EXPECT_EQ(object->property("text").toString(), row.text) << row.object;
    }
    // For these widgets only the presence under the object name matters; the other tests and the
    // form's code look widgets up by such names.
    for (const char* name :
         {"groupBox", "groupBox_2", "groupBox_3", "groupBox_cameraConnection", "groupAPI", "groupBox_5",
          "groupBox_9", "text_customEditor", "text_filenameExpression", "labelFilenamePreview",
          "text_filenameValidation", "labelFilenameValidationStatus", "text_apiPublisherEndpoint",
          "text_apiServerEndpoint", "tree_shortcuts", "label_shortcutStatus", "label_DocsWebsite",
          "combo_transportBackend"})
        EXPECT_NE(m_dialog->findChild<QWidget*>(name), nullptr) << name;

    EXPECT_EQ(child<QPushButton>("buttonResetOptions")->toolTip(), "Reset options to their default values");
    for (const char* name : {"buttonCancel", "buttonApply", "buttonOK"})
        EXPECT_GE(child<QPushButton>(name)->minimumWidth(), 60) << name;
    EXPECT_TRUE(child<QPushButton>("buttonOK")->isDefault());
    EXPECT_TRUE(photoPath()->isEditable());
    // With NoInsert, a typed folder stays in the edit field when Enter is pressed and does not
    // become an item. The list grows only through the stored history.
    EXPECT_EQ(photoPath()->insertPolicy(), QComboBox::NoInsert);
    EXPECT_TRUE(child<QRadioButton>("radioEditorDefault")->isChecked());

    // The item text is what the operator reads, the item data is the value stored in the options.
    // The order matters too: ApplyWritesTheFileThenPublishes picks index 0 and expects "ICC" in
    // the file.
    auto* transport = child<QComboBox>("combo_transportBackend");
    ASSERT_EQ(transport->count(), 2);
    EXPECT_EQ(transport->itemText(0), "Apple ImageCaptureCore");
    EXPECT_EQ(transport->itemData(0).toString(), "ICC");
    EXPECT_EQ(transport->itemText(1), "Direct USB");
    EXPECT_EQ(transport->itemData(1).toString(), "USB");

    const QString docs = child<QLabel>("label_DocsWebsite")->text();
    EXPECT_EQ(docs,
              "<A href=\"https://docs.quenmora.com/orvanta6/\">https://docs.quenmora.com/orvanta6/</A>");
    // The shortcut tree already has its five top-level rows before the first show.
    EXPECT_EQ(child<QTreeWidget>("tree_shortcuts")->topLevelItemCount(), 5);
}

TEST_F(OptionsDialogTest, ShowIsTheDialogsOwnSlotAndRefillsEveryTime) {
    // Connected through the class (as the main window's menu action and the show command are) and
    // invoked by name, show is the dialog's own slot: each call refills the controls.
    QAction action(nullptr);
    // QWidget::show is a slot but not virtual, so which show runs depends on how the call is
    // bound. The member pointer of OptionsDialog binds to the dialog's own version.
    QObject::connect(&action, &QAction::triggered, m_dialog, &OptionsDialog::show);
    auto* expression = child<QLineEdit>("text_filenameExpression");
    options().filenameExpression = "[C]_first";
    action.trigger();
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(expression->text(), "[C]_first");
    // Leaves an edit in the field while the window stays open; the second show must overwrite it
    // even though the dialog is already visible.
    expression->setText("typed, not applied");
    options().filenameExpression = "[C]_second";
    QMetaObject::invokeMethod(m_dialog, "show");
    EXPECT_EQ(expression->text(), "[C]_second");
    // The inherited QWidget::show would also be found under this signature, so finding an index is
    // not enough. The enclosing meta object tells which class declares the slot, and it has to be
    // OptionsDialog itself.
    const int index = m_dialog->metaObject()->indexOfSlot("show()");
    ASSERT_GE(index, 0);
    EXPECT_EQ(m_dialog->metaObject()->method(index).enclosingMetaObject(), &OptionsDialog::staticMetaObject);
}

// The list is the stored history, with the current folder put in front only when the history lacks
// it. With history b, c and folder a it reads a, b, c; with b, a, c the order stays and a is
// merely the current text.
TEST_F(OptionsDialogTest, DownloadFolderListShowsTheHistoryAndTheFolderOnce) {
    struct Case {
        const char* what;
        QStringList history;
        QString photoPath;
        QStringList items;
    } cases[] = {
        {"folder outside the history comes first", {"/p/b", "/p/c"}, "/p/a", {"/p/a", "/p/b", "/p/c"}},
        {"folder inside the history is not added twice",
         {"/p/b", "/p/a", "/p/c"},
         "/p/a",
         {"/p/b", "/p/a", "/p/c"}},
        {"comparison is case-sensitive", {"/p/A"}, "/p/a", {"/p/a", "/p/A"}},
        {"empty folder adds nothing", {"/p/b"}, "", {"/p/b"}},
        {"empty history", {}, "/p/a", {"/p/a"}},
    };
    for (const Case& c : cases) {
        setHistory(c.history);
        folder_from_qstring(c.photoPath, options().photoPath);
        m_dialog->show();
        EXPECT_EQ(photoPathItems(), c.items) << c.what;
        EXPECT_EQ(photoPath()->currentText(), c.photoPath) << c.what;
        // Hides the dialog without applying, so the next case starts from the history and folder
        // it sets itself.
        m_dialog->reject();
    }
}

// Apply moves the typed folder to the front, removes its other occurrence and cuts the list at
// twenty. Typing /photos/7 leaves 20 entries, because one is moved; typing /photos/new would make
// 21, so one is dropped.
TEST_F(OptionsDialogTest, ApplyPutsTheFolderFirstInAHistoryOfAtMostTwenty) {
    QStringList twenty;
    for (int i = 0; i < 20; ++i)
        twenty << QString("/photos/%1").arg(i);
    struct Case {
        const char* what;
        QString typed;
        QString first;
        int count;
    } cases[] = {
        {"folder of the history moves to the front", "/photos/7", "/photos/7", 20},
        {"new folder pushes the oldest out", "/photos/new", "/photos/new", 20},
        {"trailing separator normalised", "/photos/new2/", "/photos/new2", 20},
    };
    for (const Case& c : cases) {
        // Each case needs the full list again, since the Apply of the case before has reordered
        // it.
        setHistory(twenty);
        m_dialog->show();
        // Changes the edit text alone, as typing does; no item is selected or added.
        photoPath()->setEditText(c.typed);
        child<QPushButton>("buttonApply")->click();
        const QStringList now = history();
        ASSERT_FALSE(now.isEmpty()) << c.what;
        EXPECT_EQ(now.front(), c.first) << c.what;
        EXPECT_EQ(now.size(), c.count) << c.what;
        // Catches a folder that was copied to the front while its old entry stayed in the list.
        EXPECT_EQ(now.count(c.first), 1) << c.what;
        EXPECT_EQ(folder_to_qstring(options().photoPath), c.first) << c.what;
        EXPECT_TRUE(m_dialog->isVisible()) << "Apply closed the dialog";
        m_dialog->reject();
    }
    // The list keeps its items after Apply; the new history shows from the next show.
    setHistory({"/photos/a"});
    folder_from_qstring("/photos/a", options().photoPath);
    m_dialog->show();
    photoPath()->setEditText("/photos/b");
    child<QPushButton>("buttonApply")->click();
    EXPECT_EQ(photoPathItems(), QStringList({"/photos/a"}));
    m_dialog->reject();
    m_dialog->show();
    EXPECT_EQ(photoPathItems(), QStringList({"/photos/b", "/photos/a"}));
}

// A value that cannot work is refused at OK and Apply with a box that says why: the dialog stays
// open on that field, and neither the options nor their file change. Values that work go through.
TEST_F(OptionsDialogTest, AValueThatCannotWorkIsRefusedWithAMessageAndWritesNothing) {
    // Static because the lambda below captures nothing and still has to reach the list. It
    // outlives a case, so the loop clears it each time.
    static QStringList s_warnings;
    // Starts from the current table and replaces one entry, so the other choosers keep working.
    dialogchoosers_t choosers = dialog_choosers();
    choosers.ask_warning = [](QWidget*, const QString&, const QString& text, QMessageBox::StandardButtons,
                              QMessageBox::StandardButton) {
        s_warnings << text;
        return QMessageBox::Ok;
    };
    dialog_set_choosers(&choosers);
    const QString home = QDir::homePath();
    // An ordinary file where a folder would be needed: a path such as not-a-folder/photos cannot
    // be created below it, whatever the permissions are.
    const QString aFile = home + "/not-a-folder";
    {
        QFile file(aFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString good = home + "/photos/day 1";
    // One row is one value typed into one field. The refusal text must help the operator: port
    // 70000 has to be answered with the limit 65535, while "abc" or a missing scheme only has to
    // name the field. The accepted rows guard against too strict a check, such as refusing "*" as
    // a port, brackets of an IPv6 address, or an ipc path without a port.
    struct Case {
        const char* what;
        const char* field; // a line edit, or "" for the download folder
        QString typed;
        bool custom;       // "Use Custom Editor" checked
        const char* named; // a word the refusal must hold; null: accepted
    } cases[] = {
        {"empty download folder", "", "", false, "download folder"},
        {"download folder inside a file", "", aFile + "/photos", false, "cannot be written"},
        {"server port past 65535", "text_apiServerEndpoint", "tcp://127.0.0.1:70000", false, "65535"},
        {"server port not a number", "text_apiServerEndpoint", "tcp://127.0.0.1:abc", false, "API server endpoint"},
        {"server endpoint without a scheme", "text_apiServerEndpoint", ":abc", false, "API server endpoint"},
        {"publisher port 0", "text_apiPublisherEndpoint", "tcp://*:0", false, "API publisher endpoint"},
        {"custom editor without a program", "text_customEditor", "", true, "Use Custom Editor"},
        {"a new folder under the home", "", good, false, nullptr},
        {"any free port", "text_apiServerEndpoint", "tcp://*:*", false, nullptr},
        {"an IPv6 address", "text_apiPublisherEndpoint", "tcp://[::1]:5556", false, nullptr},
        {"a local socket", "text_apiServerEndpoint", "ipc:///tmp/orvanta-api", false, nullptr},
        {"a custom editor", "text_customEditor", "/usr/bin/gimp", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_warnings.clear();
        // Accepted cases change the options, so each case first restores known values and saves
        // them. The refusal checks further down compare with exactly these values.
        folder_from_qstring(home + "/photos/before", options().photoPath);
        string_copy_cstr(options().apiServerEndpoint, "tcp://*:5555");
        string_copy_cstr(options().apiPublisherEndpoint, "tcp://*:5556");
        string_copy_cstr(options().customEditor, "/usr/bin/editor");
        options().useCustomEditor = false;
        options().save();
        // Taken after save(), so it is the content a refused OK has to leave untouched.
        const std::string file = readOptionsFile();
        m_dialog->show();
        // hasFocus() is true only for a widget in the active window, so the focus check below
        // depends on this.
        QApplication::setActiveWindow(m_dialog);
        // Must come before the typing: the editor's path field is enabled only while the custom
        // editor is chosen.
        if (c.custom) QTest::mouseClick(child<QRadioButton>("check_useCustomEditor"), Qt::LeftButton);
        // An empty field name stands for the download folder, whose line edit sits inside the
        // editable combo box.
        QLineEdit* edit = *c.field ? child<QLineEdit>(c.field) : photoPath()->lineEdit();
        edit->selectAll();
        // Clears the stored text first. For the rows with nothing to type, this alone makes the
        // field empty.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, c.typed);
        // Read right before the click, so that a changed version can only come from OK.
        const Version before = options().version;
        QTest::mouseClick(child<QPushButton>("buttonOK"), Qt::LeftButton);
        // A null word marks a value that must pass: no box, a closed window and a new options
        // version.
        if (c.named == nullptr) {
            EXPECT_TRUE(s_warnings.isEmpty()) << s_warnings.join("; ").toStdString();
            EXPECT_FALSE(m_dialog->isVisible()) << "OK did not close the dialog";
            EXPECT_NE(options().version, before) << "the options were not applied";
            continue;
        }
        // Fatal, because first() on an empty list is not allowed. More than one box for one bad
        // value is a failure as well.
        ASSERT_EQ(s_warnings.size(), 1) << "no box said why";
        EXPECT_TRUE(s_warnings.first().contains(c.named)) << s_warnings.first().toStdString();
        EXPECT_TRUE(m_dialog->isVisible()) << "OK closed the dialog";
        // The focus was on OK after the mouse click, or still on the field on platforms where
        // buttons take none; either way the operator must end up at the value to correct.
        EXPECT_TRUE(edit->hasFocus()) << "the refused field is not the one in front";
        EXPECT_EQ(options().version, before) << "the options were applied";
        EXPECT_EQ(folder_to_qstring(options().photoPath), home + "/photos/before");
        EXPECT_STREQ(string_cstr(options().apiServerEndpoint), "tcp://*:5555");
        // In the custom editor row the radio button is checked on the form, yet the option has to
        // stay false: a refusal applies no part of the form.
        EXPECT_FALSE(options().useCustomEditor);
        EXPECT_EQ(readOptionsFile(), file) << "the options file was written";
        // Apply refuses the same way.
        QTest::mouseClick(child<QPushButton>("buttonApply"), Qt::LeftButton);
        // The list was not cleared since OK, so two means that Apply showed exactly one box of its
        // own.
        EXPECT_EQ(s_warnings.size(), 2);
        EXPECT_EQ(options().version, before);
        m_dialog->reject();
    }
}

// The stored value is matched against the item data, and Apply writes the data of the current item
// to the options and to the configuration key.
TEST_F(OptionsDialogTest, TransportChoiceFollowsTheOptionAndApplyWritesItsValue) {
    auto* transport = child<QComboBox>("combo_transportBackend");
    struct Case {
        const char* stored;
        QString shown;
        const char* applied;
    } cases[] = {
        {"USB", "Direct USB", "USB"},
        {"ICC", "Apple ImageCaptureCore", "ICC"},
        {"usb", "Apple ImageCaptureCore", "ICC"}, // exact match only: the current item stays
    };
    for (const Case& c : cases) {
        options().transportBackend = c.stored;
        m_dialog->show();
        EXPECT_EQ(transport->currentText(), c.shown) << c.stored;
        child<QPushButton>("buttonApply")->click();
        EXPECT_STREQ(string_cstr(options().transportBackend), c.applied) << c.stored;
        // The key is read through a separate Config object, so the check sees what other users of
        // the key would get, not the options' own copy.
        Config key;
        key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
        EXPECT_STREQ(string_cstr(key.value()), c.applied) << "the camera layer's key after " << c.stored;
        m_dialog->reject();
    }
    // An unknown value after a known one keeps the item the dialog was showing.
    options().transportBackend = "USB";
    m_dialog->show();
    m_dialog->reject();
    options().transportBackend = "firewire";
    m_dialog->show();
    EXPECT_EQ(transport->currentText(), "Direct USB");
}

TEST_F(OptionsDialogTest, EditorChoiceFollowsTheOptionAfterCancelAndReset) {
    auto* custom = child<QRadioButton>("check_useCustomEditor");
    auto* standard = child<QRadioButton>("radioEditorDefault");
    auto* path = child<QLineEdit>("text_customEditor");
    auto* select = child<QPushButton>("buttonSelectCustomEditor");
    // The two radio buttons and the enabled state of the path and its button have to agree, so
    // they are checked together at each stage.
    const auto expectDefault = [&](const char* when) {
        EXPECT_TRUE(standard->isChecked()) << when;
        EXPECT_FALSE(custom->isChecked()) << when;
        EXPECT_FALSE(path->isEnabled()) << when;
        EXPECT_FALSE(select->isEnabled()) << when;
    };

    options().useCustomEditor = false;
    m_dialog->show();
    expectDefault("first show");
    // The path and its button follow the click at once, without an Apply.
    custom->click();
    EXPECT_TRUE(path->isEnabled());
    EXPECT_TRUE(select->isEnabled());
    // Cancel leaves the form with the custom choice still checked. The next show has to set both
    // the radio buttons and the enabled states back from the option.
    child<QPushButton>("buttonCancel")->click();
    EXPECT_FALSE(options().useCustomEditor);
    m_dialog->show();
    expectDefault("after Cancel");

    // Gives Reset Options something to undo; with the default still stored, the last check would
    // pass without any reset.
    options().useCustomEditor = true;
    m_dialog->show();
    EXPECT_TRUE(custom->isChecked());
    EXPECT_TRUE(path->isEnabled());
    EXPECT_TRUE(select->isEnabled());

    // Must exist before the click, because the click does not return until the modal question is
    // answered. A pending count of 0 then proves that the question did appear.
    ModalAnswerer answer;
    answer.button("Reset");
    child<QPushButton>("buttonResetOptions")->click();
    EXPECT_EQ(answer.pending(), 0);
    expectDefault("after Reset Options");
}

TEST_F(OptionsDialogTest, ApplyWritesTheFileThenPublishes) {
    // Stores the other transport first, so that choosing index 0 below is a real change and "ICC"
    // in the file must come from this Apply.
    options().transportBackend = "USB";
    m_dialog->show();
    child<QLineEdit>("text_filenameExpression")->setText("[N]_[S4] \xC3\xA9");
    child<QLineEdit>("text_filenameValidation")->setText("^IMG_[0-9]{4}\\.jpg$");
    // Needed for more than its own check: the loop below turns on the custom editor, and Apply
    // refuses that choice while the path is empty.
    child<QLineEdit>("text_customEditor")->setText("/opt/edit/bin/edit");
    child<QLineEdit>("text_apiServerEndpoint")->setText("tcp://127.0.0.1:6001");
    child<QLineEdit>("text_apiPublisherEndpoint")->setText("tcp://127.0.0.1:6002");
    photoPath()->setEditText("/photos/shoot");
    struct Box {
        const char* object;
        const char* key;
    } boxes[] = {{"check_autoLoadScript", "autoLoadScript"},
                 {"check_useCustomEditor", "useCustomEditor"},
                 {"check_enableAPI", "enableAPI"},
                 {"check_apiLiveviewConsumer", "apiLiveviewConsumer"},
                 {"check_checkForUpdates", "checkForUpdates"},
                 {"check_startMinimised", "startMinimised"},
                 {"check_showDropboxWarning", "showDropboxWarning"},
                 {"check_showAutoScanBarcodeWarning", "showAutoScanBarcodeWarning"},
                 {"check_validateFilenames", "validateFilenames"}};
    // The wanted value is read back from the button after the click. check_useCustomEditor is a
    // radio button, which a click can check but not uncheck, so a computed opposite would not hold
    // for it in general.
    std::vector<bool> wanted;
    for (const Box& box : boxes) {
        auto* button = child<QAbstractButton>(box.object);
        button->click(); // every box to the opposite of its option
        wanted.push_back(button->isChecked());
    }
    child<QCheckBox>("check_legacyShortcuts")->setChecked(false);
    child<QComboBox>("combo_transportBackend")->setCurrentIndex(0);
    // The version counter must grow on Apply; the same version tells the other tests whether
    // options were applied.
    const u64 stampBefore = options().version.counter();
    child<QPushButton>("buttonApply")->click();
    EXPECT_GT(options().version.counter(), stampBefore);

    EXPECT_EQ(pythonRead("d['filenameExpression']"), "\"[N]_[S4] \\u00e9\"");
    // The option holds one backslash before the dot, JSON doubles it, and the C++ literal doubles
    // it again, which gives the four seen here.
    EXPECT_EQ(pythonRead("d['filenameValidation']"), "\"^IMG_[0-9]{4}\\\\.jpg$\"");
    EXPECT_EQ(pythonRead("d['customEditor']"), "\"/opt/edit/bin/edit\"");
    EXPECT_EQ(pythonRead("d['apiServerEndpoint']"), "\"tcp://127.0.0.1:6001\"");
    EXPECT_EQ(pythonRead("d['apiPublisherEndpoint']"), "\"tcp://127.0.0.1:6002\"");
    EXPECT_EQ(pythonRead("d['photoPath']"), "\"/photos/shoot\"");
    EXPECT_EQ(pythonRead("d['photoPathHistory'][0]"), "\"/photos/shoot\"");
    // Each box is checked under its own key, so two boxes wired to each other's options show up
    // unless both have the same state.
    for (size_t i = 0; i < std::size(boxes); ++i)
        EXPECT_EQ(pythonRead(std::string("d['") + boxes[i].key + "']"), wanted[i] ? "true" : "false")
            << boxes[i].key;
    EXPECT_EQ(pythonRead("d['legacyShortcuts']"), "false");
    EXPECT_EQ(pythonRead("d['transportBackend']"), "\"ICC\"");
    // The whole shortcut table is written, not just the changed entries, so this number has to
    // follow when an action is added or removed. An action without a key is still present, as an
    // empty string.
    EXPECT_EQ(pythonRead("len(d['shortcuts'])"), "74");
    EXPECT_EQ(pythonRead("[d['shortcuts'][k] for k in ('cameraShoot','showOptions','showWindowLog')]"),
              "[\"F5\", \"Ctrl+O\", \"\"]");
    Config key;
    key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
    EXPECT_STREQ(string_cstr(key.value()), "ICC");
}

// While the window is open, the grid's master node (or a program of this computer through the grid)
// sets the download folder and the name template. OK for another change must not put back the values
// the window showed when it opened; a field the operator edited here is theirs and is written.
TEST_F(OptionsDialogTest, OkKeepsTheFolderAndTemplateSetElsewhereWhileOpenUnlessEditedHere) {
    // Real paths under the test's data folder, since OK refuses a download folder that cannot be
    // written.
    const QString home = QString::fromStdString(dataFolder());
    // Follow the second row: the window opens with [N]_shown, the grid sets [B]_grid, the operator
    // types [N]_here. OK must store [N]_here, while the untouched folder field must not bring back
    // /shown and leaves the grid's folder in place.
    struct Case {
        const char* what;
        const char* typedTemplate; // null: left as shown
        const char* typedFolder;   // under the data folder; null: left as shown
        const char* wantTemplate;
        const char* wantFolder;
    } cases[] = {
        {"neither edited here", nullptr, nullptr, "[B]_grid", "grid"},
        {"template edited here", "[N]_here", nullptr, "[N]_here", "grid"},
        {"folder edited here", nullptr, "here", "[B]_grid", "here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        string_copy_cstr(options().filenameExpression, "[N]_shown");
        folder_from_qstring(home + "/shown", options().photoPath);
        // Remembered per case, because each OK flips the option and the next case starts from the
        // flipped value.
        const bool minimised = options().startMinimised;
        m_dialog->show();

        // Filled from the current options, so the record differs from them only in the two fields
        // set below.
        gridoptions_t record;
        options().makeGridOptions(record);
        string_copy_cstr(record.filename_expression, "[B]_grid");
        string_copy_cstr(record.download_path, (home + "/grid").toUtf8().constData());
        // Called after show(), while the form still holds the old values. This is the order in
        // which a plain write of the form would undo the grid's change.
        AppLogic::onOptionsReceived(nullptr, record);
        // Frees the record once the call has used it; makeGridOptions filled it, and the test has
        // to release it.
        cameraoptions_free(record);
        // Confirms that the grid's value arrived. Otherwise the checks after OK would not say
        // anything about keeping it.
        ASSERT_STREQ(string_cstr(options().filenameExpression), "[B]_grid");

        if (c.typedTemplate) child<QLineEdit>("text_filenameExpression")->setText(c.typedTemplate);
        if (c.typedFolder) photoPath()->setEditText(home + "/" + c.typedFolder);
        // The unrelated change the operator makes here: it must be written while the fields set
        // elsewhere are kept.
        child<QCheckBox>("check_startMinimised")->click();
        child<QPushButton>("buttonOK")->click();
        EXPECT_FALSE(m_dialog->isVisible());

        EXPECT_EQ(options().startMinimised, !minimised) << "the change made here was not written";
        EXPECT_STREQ(string_cstr(options().filenameExpression), c.wantTemplate);
        EXPECT_EQ(folder_to_qstring(options().photoPath), home + "/" + c.wantFolder);
        // The file must agree with the options in memory, so the kept value also survives a
        // restart.
        EXPECT_EQ(pythonRead("d['filenameExpression']"), std::string("\"") + c.wantTemplate + "\"");
    }
}

TEST_F(OptionsDialogTest, OkAppliesAndHidesCancelAndEscapeWriteNothing) {
    // Makes sure that a file exists to compare with; the ASSERT below stops the test if it reads
    // as empty.
    options().save();
    m_dialog->show();
    const std::string saved = readOptionsFile();
    ASSERT_FALSE(saved.empty());

    child<QLineEdit>("text_filenameExpression")->setText("cancelled");
    child<QPushButton>("buttonCancel")->click();
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), int(QDialog::Rejected));
    EXPECT_EQ(readOptionsFile(), saved) << "Cancel wrote the options file";
    EXPECT_STRNE(string_cstr(options().filenameExpression), "cancelled");

    m_dialog->show();
    // The template in the options was not touched by Cancel, so the refill brings back the default
    // TWP_[S] in place of "cancelled".
    EXPECT_EQ(child<QLineEdit>("text_filenameExpression")->text(), "TWP_[S]") << "an unapplied edit survived";
    child<QLineEdit>("text_filenameExpression")->setText("escaped");
    // QDialog turns Escape into a reject, so it has to behave as the Cancel button does.
    QTest::keyClick(m_dialog, Qt::Key_Escape);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(readOptionsFile(), saved) << "Escape wrote the options file";

    m_dialog->show();
    child<QLineEdit>("text_filenameExpression")->setText("[N]_ok");
    child<QPushButton>("buttonOK")->click();
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), int(QDialog::Accepted));
    EXPECT_STREQ(string_cstr(options().filenameExpression), "[N]_ok");
    EXPECT_EQ(pythonRead("d['filenameExpression']"), "\"[N]_ok\"");
}

TEST_F(OptionsDialogTest, ShowRecomputesThePreviewAndStatusForUnchangedTexts) {
    // Both values are chosen for a recognisable result: [Q] stays as written in the preview, with
    // .jpg added, and a single "(" is not a valid regular expression.
    options().filenameExpression = "[Q]";
    options().filenameValidation = "(";
    m_dialog->show();
    auto* preview = child<QLabel>("labelFilenamePreview");
    auto* status = child<QLabel>("labelFilenameValidationStatus");
    EXPECT_EQ(preview->text(), "[Q].jpg");
    EXPECT_EQ(status->text(), "Regular expression is invalid");
    // QLineEdit sends textChanged only when its text really changes. The second show sets the same
    // texts again, so labels updated by that signal alone would keep "stale"; show has to compute
    // them itself.
    preview->setText("stale");
    status->setText("stale");
    m_dialog->reject();
    m_dialog->show();
    EXPECT_EQ(preview->text(), "[Q].jpg");
    EXPECT_EQ(status->text(), "Regular expression is invalid");
    // Here the text does change, so the status has to follow the edit without another show.
    child<QLineEdit>("text_filenameValidation")->setText("");
    EXPECT_EQ(status->text(), "Regular expression is empty");
}

TEST_F(OptionsDialogTest, ResetOptionsAsksAndShowsDefaultsWithoutWriting) {
    // Three options away from their defaults: one seen in a line edit, one in a check box and one
    // in the folder list.
    options().filenameExpression = "[N]_custom";
    options().enableAPI = true;
    setHistory({"/photos/a"});
    options().save();
    // The file with the custom values, which must remain byte for byte the same through the reset.
    const std::string saved = readOptionsFile();
    const u64 stamp = options().version.counter();

    m_dialog->show();
    {
        // The first round answers Cancel in the question: neither the form nor the options may
        // change. The block ends this answerer before the second one is made.
        ModalAnswerer answer;
        answer.button("Cancel");
        child<QPushButton>("buttonResetOptions")->click();
        ASSERT_EQ(answer.answeredTitles().size(), 1u);
        EXPECT_EQ(answer.answeredTitles()[0], "Reset All Options");
    }
    EXPECT_EQ(child<QLineEdit>("text_filenameExpression")->text(), "[N]_custom");
    EXPECT_STREQ(string_cstr(options().filenameExpression), "[N]_custom");

    {
        ModalAnswerer answer;
        answer.button("Reset");
        child<QPushButton>("buttonResetOptions")->click();
    }
    EXPECT_EQ(child<QLineEdit>("text_filenameExpression")->text(), "TWP_[S]");
    EXPECT_FALSE(child<QCheckBox>("check_enableAPI")->isChecked());
    // A reset takes effect in the options in memory as well as on the form; only the file waits
    // for an Apply or OK.
    EXPECT_STREQ(string_cstr(options().filenameExpression), "TWP_[S]");
    EXPECT_EQ(readOptionsFile(), saved) << "Reset Options wrote the file";
    EXPECT_TRUE(m_dialog->isVisible());

    // The window's Cancel drops form edits, but the defaults are already in the options, so it
    // does not undo a confirmed reset. The next show therefore displays TWP_[S], and the version
    // has moved on.
    child<QPushButton>("buttonCancel")->click();
    EXPECT_GT(options().version.counter(), stamp);
    m_dialog->show();
    EXPECT_EQ(child<QLineEdit>("text_filenameExpression")->text(), "TWP_[S]")
        << "Cancel brought the old values back";
    // The download folder history is emptied by the reset too; indexOf gives -1 for a folder that
    // is not listed.
    EXPECT_TRUE(photoPathItems().indexOf("/photos/a") < 0);
}

TEST_F(OptionsDialogTest, ResetQuestionDefaultsToCancel) {
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString title;
    // The lambda captures nothing, so it reaches this test's local variables through static
    // pointers, which are valid only until the test body ends.
    static QMessageBox::StandardButton* s_default;
    static QString* s_title;
    s_default = &defaultButton;
    s_title = &title;
    dialogchoosers_t choosers = dialog_choosers();
    choosers.ask_warning = [](QWidget*, const QString& t, const QString& text,
                              QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def) {
        *s_default = def;
        *s_title = t + "|" + text + "|" + QString::number(int(buttons));
        // Declines the reset, so the test looks at the question without changing the options.
        return QMessageBox::Cancel;
    };
    dialog_set_choosers(&choosers);
    m_dialog->show();
    child<QPushButton>("buttonResetOptions")->click();
    EXPECT_EQ(defaultButton, QMessageBox::Cancel);
    // Only Reset and Cancel may be offered. The button flags are compared as a number, because
    // that is how the lambda recorded them.
    EXPECT_EQ(title, QString("Reset All Options|This will reset all options to their default values.|%1")
                         .arg(int(QMessageBox::Reset | QMessageBox::Cancel)));
    // Done here as well as in TearDown, because the lambda writes to locals that are gone when
    // this body returns.
    dialog_set_choosers(nullptr);
}

// Adds two things for the chooser tests: an existing folder to choose, and a check after each test
// that the process's working folder is what it was before.
class OptionsChooserTest : public OptionsDialogTest {
protected:
    void SetUp() override {
        OptionsDialogTest::SetUp();
        m_folder = QDir(QString::fromStdString(dataFolder())).filePath("chosen");
        // The folder must exist, since the file dialog is asked to choose it and the editor
        // chooser starts in it only if it is there.
        QDir().mkpath(m_folder);
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
        m_cwd = buffer;
    }
    void TearDown() override {
        // Checked before the base class takes anything down, and for each test of this fixture, so
        // a test need not repeat it unless it wants to know the exact step.
        EXPECT_EQ(currentFolder(), m_cwd) << "the working folder was not restored";
        OptionsDialogTest::TearDown();
    }
    static std::string currentFolder() {
        char buffer[4096];
        return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
    }

    QString m_folder;
    std::string m_cwd;
};

// A chosen folder is treated like a typed one: it lands in the edit text, and both the items and
// the stored history wait for Apply.
TEST_F(OptionsChooserTest, ChosenFolderChangesOnlyTheEditText) {
    setHistory({"/photos/a", "/photos/b"});
    folder_from_qstring("/photos/a", options().photoPath);
    m_dialog->show();
    {
        ModalAnswerer answer;
        answer.path(m_folder);
        child<QPushButton>("buttonSelectPhotoPath")->click();
        ASSERT_EQ(answer.answeredTitles().size(), 1u);
        EXPECT_EQ(answer.answeredTitles()[0], "Select the folder to use when saving downloaded photos");
    }
    EXPECT_EQ(photoPath()->currentText(), m_folder);
    EXPECT_EQ(photoPathItems(), QStringList({"/photos/a", "/photos/b"}));
    EXPECT_EQ(history(), QStringList({"/photos/a", "/photos/b"})) << "the history changed before Apply";

    {
        ModalAnswerer answer;
        // An empty path is how a cancelled chooser answers. The folder chosen before must stay and
        // not be replaced by empty text.
        answer.path(QString()); // cancelled
        child<QPushButton>("buttonSelectPhotoPath")->click();
    }
    EXPECT_EQ(photoPath()->currentText(), m_folder);
    EXPECT_EQ(currentFolder(), m_cwd);
}

TEST_F(OptionsChooserTest, EditorChooserStartsInTheStoredEditorsFolder) {
    // The chooser lambda has no captures, so its answer comes in and the start folder goes out
    // through statics.
    static QString s_start;
    static QString s_answer;
    static std::string s_cwd;
    dialogchoosers_t choosers = dialog_choosers();
    choosers.choose_file = [](QWidget*, const QString& title, const QString& start) {
        EXPECT_EQ(title, "Select the external editor");
        s_start = start;
        // A chooser may change the process's working folder; the dialog puts it back.
        EXPECT_EQ(chdir("/"), 0);
        return s_answer;
    };
    dialog_set_choosers(&choosers);
    const std::string editorFolder = m_folder.toStdString();
    // The start folder is that of the stored editor if it exists, else /usr/bin; both a missing
    // folder and an empty option lead there. An empty answer means cancelled. The last row also
    // shows the chosen path being cleaned: /usr/bin//gimp becomes /usr/bin/gimp.
    struct Case {
        const char* what;
        std::string stored;
        QString answer;
        QString start;
        QString text;
    } cases[] = {
        {"stored editor's folder exists", editorFolder + "/editor", "/usr/bin/gimp", m_folder,
         "/usr/bin/gimp"},
        {"folder missing", "/no/such/folder/editor", "", "/usr/bin", "/no/such/folder/editor"},
        {"no editor stored", "", "/usr/bin//gimp", "/usr/bin", "/usr/bin/gimp"},
    };
    // The Select button is enabled only with the custom editor chosen, and click() does nothing on
    // a disabled button.
    options().useCustomEditor = true;
    for (const Case& c : cases) {
        options().customEditor = c.stored.c_str();
        m_dialog->show();
        // Differs from the stored path on purpose: a chooser that started from the typed text
        // would look for /typed/not/applied and miss the expected start folder.
        child<QLineEdit>("text_customEditor")->setText("/typed/not/applied/editor");
        // For the cancelled row the field holds the stored path beforehand, so the expected text
        // shows that Cancel left it alone.
        if (c.answer.isEmpty())
            child<QLineEdit>("text_customEditor")->setText(QString::fromStdString(c.stored));
        s_answer = c.answer;
        child<QPushButton>("buttonSelectCustomEditor")->click();
        EXPECT_EQ(s_start, c.start) << c.what;
        EXPECT_EQ(child<QLineEdit>("text_customEditor")->text(), c.text) << c.what;
        // The lambda has moved the process to "/", so this fails unless the dialog went back right
        // after the chooser returned.
        EXPECT_EQ(currentFolder(), m_cwd) << c.what;
        m_dialog->reject();
    }
}

// The same button without a replaced chooser: the answerer drives the file dialog itself, so the
// editor has to be a real file.
TEST_F(OptionsChooserTest, EditorChooserThroughTheFileDialog) {
    const QString editor = QDir(m_folder).filePath("editor");
    {
        QFile file(editor);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    options().customEditor = editor.toUtf8().constData();
    options().useCustomEditor = true;
    m_dialog->show();
    // With the field empty, the path found at the end can only come from the chooser.
    child<QLineEdit>("text_customEditor")->clear();
    ModalAnswerer answer;
    answer.path(editor);
    child<QPushButton>("buttonSelectCustomEditor")->click();
    EXPECT_EQ(child<QLineEdit>("text_customEditor")->text(), editor);
}

} // namespace
} // namespace qm::test
