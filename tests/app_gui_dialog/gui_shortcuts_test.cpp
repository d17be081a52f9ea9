// The keyboard shortcuts object on a window of its own: the command actions the window carries and
// the members of the commands object they reach, the keys pressed as a user presses them (F5 shoots
// the selected camera through the camera thread's stand-in), the legacy single-letter keys switched
// by their option, cleared and shared keys, a key pressed in a floating dock window, English texts
// under a translator, and the legacy lists as the options dialog's shortcut editor reads them.

#include "qm/app/gui/gui_shortcuts.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_shortcuts.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "support/gui/manual_animations.h"
#include "support/gui/panel_bench.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// The main window's single-letter menu actions, in the order the window hands them over.
const char* const LegacyTable[][2] = {
    {"A", "Select &Aperture"},      {"S", "Select &Shutter Speed"}, {"I", "Select &Iso"},
    {"E", "Select &Exposure"},      {"Q", "Select &Quality"},       {"M", "Select &Metering Mode"},
    {"W", "Select &White Balance"}, {"T", "&Take Photo"},           {"Z", "&Multi Shot"},
    {"F", "Auto &Focus"},           {"R", "&Run Script"},
};
constexpr int LegacyCount = int(sizeof LegacyTable / sizeof LegacyTable[0]);

QKeySequence portable(const char* text) {
    return QKeySequence::fromString(QString::fromLatin1(text), QKeySequence::PortableText);
}

std::string key_text(const QKeySequence& key) {
    return key.toString(QKeySequence::PortableText).toStdString();
}

// Translates every text of every context, so an untranslated text is easy to tell.
class EverythingTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* sourceText, const char*, int) const override {
        return QStringLiteral("Übersetzt: ") + QString::fromUtf8(sourceText);
    }
};

class ShortcutsTest : public PanelBench {
protected:
    void SetUp() override {
        PanelBench::SetUp();
        manualAnimations();
        options().shortcuts.setDefaults();
        options().legacyShortcuts = true;
        m_window = std::make_unique<QMainWindow>();
        m_window->resize(400, 300);
        m_focus = new QPushButton(QStringLiteral("focus"), m_window.get());
        m_window->setCentralWidget(m_focus);
        for (const auto& row : LegacyTable) {
            auto* action = new QAction(QString::fromUtf8(row[1]), m_window.get());
            action->setShortcut(QKeySequence(QString::fromLatin1(row[0])));
            m_window->addAction(action);
            m_legacy.append(action);
        }
    }
    void TearDown() override {
        m_shortcuts = nullptr;
        m_window.reset();
        shortcut_set_legacy_reader(nullptr);
        PanelBench::TearDown();
    }

    static Options& options() { return AppContext().options(); }
    Actions& actions() const { return *gui().actions(); }

    // The camera thread's stand-in records the requests, and a Ready camera of this node, as that
    // thread reports it, receives the camera commands. The camera comes after the stand-in: linking
    // the node to another camera thread loses the cameras of the old one.
    CameraId recordRequestsForALocalCamera() {
        tick(); // starts the camera thread and links the grid to it
        recordRequests();
        const CameraId id = seedCamera(SeedCamera{});
        const NodeId local = grid_local_node_id(AppContext().grid());
        if (!id.isValid() || !local.isValid()) return CameraId();
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        CameraRecord camera = schema.getCamera(id);
        camera.node_id = local;
        schema.upsertCamera(transaction, camera);
        return transaction.commit() ? id : CameraId();
    }

    // The object as the main window makes it, after giving its legacy actions their keys.
    void makeShortcuts() { m_shortcuts = new Shortcuts(m_window.get(), &actions(), m_legacy); }

    // The window shown and active with the focus on its button, as when a user works in it.
    void activate(QWidget* window, QWidget* focus) {
        window->show();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window, 30000)) << "the window did not become active";
        focus->setFocus(Qt::OtherFocusReason);
    }

    // The options applied elsewhere: the next tick announces them (optionsChanged).
    void applyOptions() {
        options().apply();
        tick();
    }

    // A key pressed and released where the focus is.
    static void press(QWidget* focus, const char* key) {
        const QKeySequence sequence = portable(key);
        ASSERT_EQ(sequence.count(), 1) << key;
        const QKeyCombination combination = sequence[0];
        QTest::keyClick(focus, combination.key(), combination.keyboardModifiers());
    }

    // The command action of a command name.
    QAction* command(const char* name) const {
        for (QAction* action : m_shortcuts->commandActions())
            if (action->objectName() == QLatin1String(name)) return action;
        return nullptr;
    }

    std::unique_ptr<QMainWindow> m_window;
    QPushButton* m_focus = nullptr;
    QList<QAction*> m_legacy;
    Shortcuts* m_shortcuts = nullptr; // a child of the window
};

// ---- the actions -----------------------------------------------------------------------------------

TEST_F(ShortcutsTest, EveryCommandIsAnApplicationWideActionOfTheWindowReachingItsNamedMember) {
    makeShortcuts();
    const QList<QAction*>& commands = m_shortcuts->commandActions();
    ASSERT_EQ(commands.size(), SHORTCUT_Count);
    const QMetaObject* meta = actions().metaObject();
    for (int row = 0; row < SHORTCUT_Count; ++row) {
        QAction* action = commands[row];
        const shortcutentry_t& entry = shortcut_entry(row);
        SCOPED_TRACE(entry.option);
        EXPECT_EQ(action->text(), QString::fromLatin1(entry.description));
        EXPECT_EQ(action->objectName(), QString::fromLatin1(entry.option));
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
        EXPECT_EQ(action->parent(), m_shortcuts);
        EXPECT_TRUE(m_window->actions().contains(action)) << "the window does not carry the action";
        EXPECT_EQ(key_text(action->shortcut()), key_text(shortcut_default(row)));
        const int index = meta->indexOfMethod((std::string(entry.option) + "()").c_str());
        ASSERT_GE(index, 0) << "no member of that name";
        const QMetaMethod member = meta->method(index);
        EXPECT_TRUE(member.methodType() == QMetaMethod::Slot || member.methodType() == QMetaMethod::Signal);
        // The signals the shortcuts raise for the main window: one trigger, one signal.
        if (member.methodType() == QMetaMethod::Signal) {
            QSignalSpy raised(&actions(), member);
            action->trigger();
            EXPECT_EQ(raised.count(), 1) << "the trigger did not raise the signal";
        }
    }
    // The texts the table gives the keyed commands, and a command named after a slot.
    const std::vector<std::pair<const char*, const char*>> keyed = {
        {"cameraShoot", "Take photo"},
        {"cameraAutofocus", "Auto focus"},
        {"cameraMultiShoot", "Take multi camera photos"},
        {"runScript", "Run script"},
        {"toggleFullScreen", "Toggle full screen"},
        {"showOptions", "Show options window"},
        {"gotoBarcodeField", "Go to barcode field"},
        {"showWindowLog", "Show Log window"},
        {"cameraLiveviewFocusFar3", "Focus farther, large step"}};
    for (const auto& [name, text] : keyed) {
        QAction* action = command(name);
        ASSERT_NE(action, nullptr) << name;
        EXPECT_EQ(action->text().toStdString(), text);
    }
}

// ---- keys pressed --------------------------------------------------------------------------------

TEST_F(ShortcutsTest, FreshOptionsKeysReachTheirCommandsAndTheLegacyLetters) {
    const CameraId camera = recordRequestsForALocalCamera();
    ASSERT_TRUE(camera.isValid());
    applyOptions();
    makeShortcuts();
    activate(m_window.get(), m_focus);
    actions().selectCamera(camera);
    sentRequests(); // nothing of the set-up counts

    struct Case {
        const char* key;
        std::vector<std::string> requests; // sent to the camera thread, in order
        const char* signal;                // the commands object's signal raised, or null
        int legacy;                        // the legacy action triggered, or -1
    };
    std::vector<Case> cases = {
        {"F5", {"Shoot"}, "aboutToShoot", -1}, {"F6", {"Autofocus"}, nullptr, -1},
        {"F7", {"Shoot"}, "aboutToShoot", -1}, {"F8", {}, "runScript", -1},
        {"F2", {}, "toggleFullScreen", -1},    {"Ctrl+O", {}, "showOptions", -1},
        {"F9", {}, "gotoBarcodeField", -1},
    };
    for (int j = 0; j < LegacyCount; ++j)
        cases.push_back({LegacyTable[j][0], {}, nullptr, j});

    const QMetaObject* meta = actions().metaObject();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::unique_ptr<QSignalSpy> raised;
        if (c.signal != nullptr) {
            const int index = meta->indexOfSignal((std::string(c.signal) + "()").c_str());
            ASSERT_GE(index, 0);
            raised = std::make_unique<QSignalSpy>(&actions(), meta->method(index));
        }
        std::vector<std::unique_ptr<QSignalSpy>> legacy;
        for (QAction* action : m_legacy)
            legacy.push_back(std::make_unique<QSignalSpy>(action, &QAction::triggered));
        press(m_focus, c.key);
        EXPECT_EQ(sentNames(), c.requests);
        if (raised) {
            EXPECT_EQ(raised->count(), 1) << c.signal << " was not raised once";
        }
        for (int j = 0; j < LegacyCount; ++j)
            EXPECT_EQ(legacy[j]->count(), j == c.legacy ? 1 : 0) << "legacy action " << LegacyTable[j][1];
    }
}

TEST_F(ShortcutsTest, LegacyLettersFollowTheirOptionAtTheNextOptionsChange) {
    applyOptions();
    makeShortcuts();
    activate(m_window.get(), m_focus);
    QAction* takePhoto = m_legacy[7];
    QSignalSpy taken(takePhoto, &QAction::triggered);

    // Switched off: nothing changes before the options change is announced, then every letter goes.
    options().legacyShortcuts = false;
    options().apply();
    EXPECT_EQ(key_text(takePhoto->shortcut()), "T");
    tick();
    for (QAction* action : m_legacy)
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    press(m_focus, "T");
    EXPECT_EQ(taken.count(), 0) << "an inactive legacy key still triggers";
    // The commands keep their keys.
    EXPECT_EQ(key_text(command("cameraShoot")->shortcut()), "F5");

    // Switched on again: exactly the keys the actions had when the shortcuts were made come back,
    // whatever was given to them in between.
    takePhoto->setShortcut(portable("X"));
    options().legacyShortcuts = true;
    applyOptions();
    for (int j = 0; j < LegacyCount; ++j)
        EXPECT_EQ(key_text(m_legacy[j]->shortcut()), LegacyTable[j][0]);
    press(m_focus, "T");
    EXPECT_EQ(taken.count(), 1);
}

TEST_F(ShortcutsTest, AClearedTextRemovesItsKeyAndAKeyOfTwoCommandsTriggersNeither) {
    const CameraId camera = recordRequestsForALocalCamera();
    ASSERT_TRUE(camera.isValid());
    applyOptions();
    makeShortcuts();
    activate(m_window.get(), m_focus);
    actions().selectCamera(camera);
    sentRequests();

    from_qstring(QString(), options().shortcuts.cameraShoot);
    from_qstring(QStringLiteral("F6"), options().shortcuts.detectCameras); // F6 also autofocuses
    from_qstring(QStringLiteral("Ctrl+Shift+D"), options().shortcuts.cameraConnect);
    applyOptions();
    sentRequests(); // the options' own request to the camera thread
    EXPECT_TRUE(command("cameraShoot")->shortcut().isEmpty());
    EXPECT_EQ(key_text(command("cameraConnect")->shortcut()), "Ctrl+Shift+D");

    QSignalSpy aboutToShoot(&actions(), &Actions::aboutToShoot);
    struct Case {
        const char* key;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"F5", {}},                    // cleared
        {"F6", {}},                    // ambiguous: neither autofocus nor detection
        {"Ctrl+Shift+D", {"Connect"}}, // a key given by the user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        press(m_focus, c.key);
        EXPECT_EQ(sentNames(), c.requests);
    }
    EXPECT_EQ(aboutToShoot.count(), 0);

    // Given back: F5 shoots again.
    from_qstring(QStringLiteral("F5"), options().shortcuts.cameraShoot);
    applyOptions();
    sentRequests();
    press(m_focus, "F5");
    EXPECT_EQ(sentNames(), std::vector<std::string>{"Shoot"});
}

TEST_F(ShortcutsTest, AKeyWorksWhileAFloatingDockWindowHasTheFocus) {
    applyOptions();
    makeShortcuts();
    auto* dock = new QDockWidget(QStringLiteral("Script Controls"), m_window.get());
    auto* inside = new QPushButton(QStringLiteral("in the dock"), dock);
    dock->setWidget(inside);
    m_window->addDockWidget(Qt::RightDockWidgetArea, dock);
    m_window->show();
    dock->setFloating(true);
    dock->show();
    ASSERT_TRUE(dock->isWindow()) << "the dock did not float";
    activate(dock, inside);
    ASSERT_EQ(QApplication::activeWindow(), dock);

    QSignalSpy runScript(&actions(), &Actions::runScript);
    QSignalSpy options(&actions(), &Actions::showOptions);
    press(inside, "F8");
    press(inside, "Ctrl+O");
    EXPECT_EQ(runScript.count(), 1);
    EXPECT_EQ(options.count(), 1);
}

// ---- texts ----------------------------------------------------------------------------------------

TEST_F(ShortcutsTest, ActionTextsStayEnglishUnderATranslation) {
    EverythingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    // The translation is in force: the shortcut editor's own texts are translated.
    ASSERT_EQ(QCoreApplication::translate("qm::OptionsDialog", "Take photo"),
              QStringLiteral("Übersetzt: Take photo"));
    makeShortcuts();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    for (int row = 0; row < SHORTCUT_Count; ++row)
        EXPECT_EQ(m_shortcuts->commandActions()[row]->text(),
                  QString::fromLatin1(shortcut_entry(row).description));
    QCoreApplication::removeTranslator(&translator);
}

// ---- the legacy lists as the shortcut editor reads them -------------------------------------------

TEST_F(ShortcutsTest, TheShortcutEditorReadsTheRecordedLegacyKeysAndTheActionsTexts) {
    shortcut_set_legacy_reader(nullptr); // the built-in reader
    QList<QKeySequence> keys;
    QStringList texts;
    EXPECT_FALSE(shortcut_read_legacy(keys, texts)) << "legacy shortcuts found without a shortcuts object";

    makeShortcuts();
    // A key changed after the shortcuts were made is not the recorded one.
    m_legacy[0]->setShortcut(portable("Y"));
    ASSERT_TRUE(shortcut_read_legacy(keys, texts));
    ASSERT_EQ(keys.size(), LegacyCount);
    ASSERT_EQ(texts.size(), LegacyCount);
    for (int j = 0; j < LegacyCount; ++j) {
        EXPECT_EQ(key_text(keys[j]), LegacyTable[j][0]);
        EXPECT_EQ(texts[j], QString::fromUtf8(LegacyTable[j][1]));
    }

    // The editor refuses a legacy key while its check box is ticked, naming the window's action.
    {
        QWidget page;
        auto* tree = new QTreeWidget(&page);
        tree->setColumnCount(2);
        auto* legacyCheck = new QCheckBox(&page);
        auto* status = new QLabel(&page);
        shortcuteditor_t editor;
        shortcuteditor_build(editor, tree, legacyCheck, status, nullptr, nullptr);
        legacyCheck->setChecked(true);
        EXPECT_EQ(shortcuteditor_conflict(editor, 0, portable("T")).toStdString(),
                  "T is the legacy shortcut for Take Photo. Switch the legacy shortcuts off to use it.");
        EXPECT_TRUE(shortcuteditor_conflict(editor, 0, portable("Y")).isEmpty())
            << "a key given after the shortcuts were made is not a legacy key";
        legacyCheck->setChecked(false);
        EXPECT_TRUE(shortcuteditor_conflict(editor, 0, portable("T")).isEmpty());
        manualAnimations().finishAll();
    }

    // Without legacy actions there is nothing to read.
    delete m_shortcuts;
    m_shortcuts = new Shortcuts(m_window.get(), &actions(), {});
    EXPECT_FALSE(shortcut_read_legacy(keys, texts));
    EXPECT_TRUE(keys.isEmpty());
}

} // namespace
} // namespace qm::test
