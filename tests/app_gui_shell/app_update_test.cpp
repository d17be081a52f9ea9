// The windowed program's update tick: the logic tick's budget and the timer's interval, the end of
// the program, the first tick's updater, warnings and notice, the change signals and their order,
// and the camera-lost alarm.

#include "app_gui_log/modal_helper.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/platform.h"
#include "qm/app/platform_glue.h"
#include "support/gui/dialog_bench.h"
#include "support/gui/recording_player.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>

#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// A dialog by its heading: the warning dialog's title label, else its window title.
std::string dialog_name(QDialog* dialog) {
    // The search covers labels at any depth and compares the whole text, so a reworded or
    // translated heading falls through to the window title and no longer matches the names the
    // first-tick test expects.
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->text() == QLatin1String("Auto Scan Barcodes is enabled") ||
            label->text() == QLatin1String("Dropbox is running"))
            return label->text().toStdString();
    return dialog->windowTitle().toStdString();
}

// One recorded call of the logic tick. The equality operator lets a test compare a call with
// literal arguments, such as 16 milliseconds.
struct TickCall {
    u64 duration;
    TimeUnit unit;
    bool operator==(const TickCall& other) const { return duration == other.duration && unit == other.unit; }
};

// The platform of the tests: the names of the running programs are the test's.
class ProgramsPlatform : public LinuxPlatform {
public:
    // The list is read afresh on each call, so a test may change the programs between two ticks.
    // Names are appended exactly as given, case included.
    void runningApplicationNames(stringarray_t& names) override {
        for (const std::string& name : programs)
            stringarray_append(names, string_make(name.c_str()));
    }
    std::vector<std::string> programs;
};

// The main window holds canvases, which need a display: the tests run on the xcb platform (under
// xvfb-run), one per process.
class UpdateTickTest : public DialogBench {
protected:
    // The flag is set in the constructor because googletest constructs the fixture before it calls
    // SetUp, so the base's SetUp already finds it.
    UpdateTickTest() { m_windowed = true; }
    void SetUp() override {
        DialogBench::SetUp();
        // Stands in for the real logic tick: it records the arguments that handleUpdate passes and
        // answers with the change bits the test chose. It captures the fixture, so TearDown has to
        // take it out again.
        gui().setLogicTickForTests([this](u64 duration, TimeUnit unit) {
            m_calls.push_back({duration, unit});
            return m_changes;
        });
        gui().setSoundPlayer(&m_player);
        platform_set(&m_platform);
        // Each signal is paired with the name it leaves in m_events. A signal missing from this
        // table would go unnoticed by the tests that compare the whole event list.
        const std::pair<const char*, void (GUIApplication::*)()> table[] = {
            {"optionsChanged", &GUIApplication::optionsChanged},
            {"numberingChanged", &GUIApplication::numberingChanged},
            {"networkChanged", &GUIApplication::networkChanged},
            {"camerasChanged", &GUIApplication::camerasChanged},
            {"nodesChanged", &GUIApplication::nodesChanged},
            {"bandwidthChanged", &GUIApplication::bandwidthChanged},
            {"transfersChanged", &GUIApplication::transfersChanged},
            {"tickBegin", &GUIApplication::tickBegin},
            {"tick", &GUIApplication::tick},
            {"tickEnd", &GUIApplication::tickEnd},
        };
        for (const auto& [name, signal] : table) {
            // A structured binding cannot be captured by a lambda in C++17, so the name is copied
            // into a plain variable first.
            const std::string text = name;
            // Sender and receiver are the same object, so the lambda runs directly inside the emit
            // and m_events keeps the true order of emission.
            QObject::connect(&gui(), signal, &gui(), [this, text] { m_events.push_back(text); });
        }
    }
    void TearDown() override {
        // The application lets go of its window pointer before the window is destroyed, then of
        // the player, the tick and the platform, which live in this fixture. The base's TearDown
        // comes last because gui() is still used up to there.
        gui().setMainWindowForTests(nullptr);
        m_window.reset();
        gui().setSoundPlayer(nullptr);
        gui().setLogicTickForTests(nullptr);
        platform_set(nullptr);
        DialogBench::TearDown();
    }

    // A main window of the test's, shown, handed to the application.
    MainWindow* window() {
        // Built on first use, so tests that need no window do not pay for one; later calls return
        // the same window. Building it can add to m_events, so a test clears the list afterwards.
        if (!m_window) {
            m_window = std::make_unique<MainWindow>();
            gui().setMainWindowForTests(m_window.get());
            m_window->show();
        }
        return m_window.get();
    }

    // Stays in force until a test changes it: a second handleUpdate sees the same bits again.
    u32 m_changes = 0;
    std::vector<TickCall> m_calls;
    // Signals and, in the first-tick test, dialogs share this one list, which is what makes their
    // relative order checkable.
    std::vector<std::string> m_events;
    RecordingPlayer m_player;
    ProgramsPlatform m_platform;
    // The fixture owns the window; the application is only handed a raw pointer to it.
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(UpdateTickTest, NetworkPriorityModeGivesTheTickABudgetAndTicksBackToBackFromTheNextTick) {
    Options& options = AppContext().options();
    options.networkPriorityMode = true;
    gui().handleUpdate();
    EXPECT_EQ(m_calls.back(), (TickCall{16, TimeUnit::Milliseconds}));
    // A Qt timer with interval 0 fires again as soon as the pending events are handled, so ticks
    // follow each other without a pause.
    EXPECT_EQ(gui().updateTimer().interval(), 0);

    options.networkPriorityMode = false;
    gui().handleUpdate();
    // The option is read again on each tick: switching it off takes away the budget and restores
    // the 30 ms interval within one handleUpdate.
    EXPECT_EQ(m_calls.back(), (TickCall{0, TimeUnit::Zero}));
    EXPECT_EQ(gui().updateTimer().interval(), 30);
    EXPECT_FALSE(gui().updateTimer().isActive()) << "a timer the program did not start stays stopped";
}

TEST_F(UpdateTickTest, ChangeBitsEmitTheirSignalsInOrderAndTheTickSignalsLast) {
    struct Case {
        const char* name;
        u32 changes;
        std::vector<std::string> events;
    };
    const std::vector<std::string> tickSignals{"tickBegin", "tick", "tickEnd"};
    std::vector<std::string> all{"optionsChanged", "numberingChanged", "networkChanged",  "camerasChanged",
                                 "nodesChanged",   "bandwidthChanged", "transfersChanged"};
    // Ten names in all: the seven change signals in their fixed order, then the three tick
    // signals, which come even when nothing changed.
    all.insert(all.end(), tickSignals.begin(), tickSignals.end());
    const Case cases[] = {
        {"nothing changed", 0, tickSignals},
        {"every change", 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800, all},
        {"bandwidth before transfers, after nodes",
         0x800 | 0x100 | 0x400,
         {"nodesChanged", "bandwidthChanged", "transfersChanged", "tickBegin", "tick", "tickEnd"}},
    };
    for (const Case& c : cases) {
        // Events pile up across ticks, so each case starts from an empty list.
        m_events.clear();
        m_changes = c.changes;
        gui().handleUpdate();
        EXPECT_EQ(m_events, c.events) << c.name;
    }
}

TEST_F(UpdateTickTest, TheEndOfTheProgramClosesTheWindowQuitsOnceAndEmitsNothing) {
    MainWindow* shown = window();
    ASSERT_TRUE(shown->isVisible());
    m_events.clear(); // what the panels announce while the window is built
    // On an ordinary tick the other two bits would emit optionsChanged and play the alarm.
    // Together with Exit they must do nothing, and even tickBegin, tick and tickEnd stay away.
    m_changes = LOGICCHANGE_Exit | LOGICCHANGE_Options | LOGICCHANGE_CameraLost;
    gui().handleUpdate();
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(gui().quitCalls(), 1u);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(m_events.empty()) << m_events.front();
    EXPECT_TRUE(m_player.plays.empty()) << "the ending tick reacts to nothing else";

    // A second ending tick and a quit request (the tray's Exit) close the window again, no quit.
    shown->show();
    // m_changes still holds the Exit bit, so this is a second ending tick; the quit count has to
    // stay at 1.
    gui().handleUpdate();
    EXPECT_FALSE(shown->isVisible());
    shown->show();
    gui().requestQuit();
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(gui().quitCalls(), 1u);
    EXPECT_TRUE(m_events.empty());
}

TEST_F(UpdateTickTest, CameraLostPlaysTheSoundWhateverThePopupOption) {
    for (const bool popup : {false, true}) {
        m_player.plays.clear();
        m_events.clear();
        AppContext().options().showCameraLostPopup = popup;
        m_changes = LOGICCHANGE_CameraLost;
        gui().handleUpdate();
        // Comparing the whole list also proves that the sound plays exactly once per tick.
        EXPECT_EQ(m_player.plays, std::vector<std::string>{"CameraLost"}) << "popup " << popup;
        EXPECT_EQ(m_events, (std::vector<std::string>{"tickBegin", "tick", "tickEnd"}));
    }
}

TEST_F(UpdateTickTest, FirstTickRunsTheUpdaterTheTwoWarningsAndTheNoticeInOrderBeforeAnySignal) {
    Options& options = AppContext().options();
    options.checkForUpdates = false;
    options.autoScanBarcode = true;
    options.showAutoScanBarcodeWarning = true;
    options.showDropboxWarning = true;
    // The mixed case is deliberate: "DropBox" must still raise the Dropbox warning, while "bash"
    // must not.
    m_platform.programs = {"bash", "DropBox"};
    Notice& notice = AppContext().notice();
    string_set_cstr(notice.m_id, "n-7");
    string_set_cstr(notice.m_title, "Firmware notes");
    string_set_cstr(notice.m_message, "Read the notes.");
    notice.m_valid = true;
    window();
    m_events.clear(); // what the panels announce while the window is built

    // Each dialog records its title; the Dropbox warning gets its box ticked.
    whenModal([&](QDialog* first) {
        m_events.push_back("dialog: " + dialog_name(first));
        // The next handler is set up before this dialog closes, because handleUpdate goes on to
        // the next dialog within the same call and would otherwise wait there with nobody to
        // answer.
        whenModal([&](QDialog* second) {
            m_events.push_back("dialog: " + dialog_name(second));
            QCheckBox* box = second->findChild<QCheckBox*>();
            // Ticked before the dialog is accepted, which is how showDropboxWarning ends up false.
            // The first dialog is accepted unticked, so its option stays true.
            if (box) box->setChecked(true);
            whenModal([&](QDialog* third) {
                m_events.push_back("dialog: " + dialog_name(third));
                // Even a rejected notice counts as shown: its id "n-7" is expected in the options
                // afterwards.
                third->reject();
            });
            second->accept();
        });
        first->accept();
    });
    // A copy taken before the tick, since applying the options changes the version in place.
    const Version before = options.version;
    // Both bits arrive in one tick, which shows that the three dialogs are over before
    // optionsChanged goes out.
    m_changes = LOGICCHANGE_Started | LOGICCHANGE_Options;
    gui().handleUpdate();

    const std::vector<std::string> expected{"dialog: Auto Scan Barcodes is enabled",
                                            "dialog: Dropbox is running",
                                            "dialog: Firmware notes",
                                            "optionsChanged",
                                            "tickBegin",
                                            "tick",
                                            "tickEnd"};
    EXPECT_EQ(m_events, expected);
    ASSERT_NE(AppContext().updater().controller(), nullptr) << "the first tick starts the updater";
    EXPECT_FALSE(AppContext().updater().automaticChecks());
    EXPECT_TRUE(options.showAutoScanBarcodeWarning) << "the box left unticked keeps the warning";
    EXPECT_FALSE(options.showDropboxWarning) << "the ticked box turns the warning off";
    EXPECT_NE(options.version, before) << "a changed warning option applies the options";
    EXPECT_STREQ(string_cstr(options.noticeID), "n-7") << "the notice was marked shown";

    // Later ticks do not repeat the first tick's reactions.
    m_events.clear();
    // Without the Started bit no dialog may appear, although autoScanBarcode and its warning
    // option are both still on.
    m_changes = 0;
    gui().handleUpdate();
    EXPECT_EQ(m_events, (std::vector<std::string>{"tickBegin", "tick", "tickEnd"}));
}

TEST_F(UpdateTickTest, FirstTickShowsNoWarningWhoseConditionIsFalse) {
    struct Case {
        const char* name;
        bool autoScan;
        bool showAutoScan;
        bool showDropbox;
        std::vector<std::string> programs;
    };
    // Each case breaks a different condition. The first has the warnings on but neither cause
    // present, the second has both causes but the warnings off, and the third has names that
    // merely contain "dropbox", so the whole name must match.
    const Case cases[] = {
        {"auto scan off, no Dropbox", false, true, true, {"bash"}},
        {"both warnings switched off", true, false, false, {"dropbox"}},
        {"a program only named like it", false, true, true, {"dropboxd", "my-dropbox"}},
    };
    for (const Case& c : cases) {
        Options& options = AppContext().options();
        options.autoScanBarcode = c.autoScan;
        options.showAutoScanBarcodeWarning = c.showAutoScan;
        options.showDropboxWarning = c.showDropbox;
        m_platform.programs = c.programs;
        m_events.clear();
        m_changes = LOGICCHANGE_Started;
        gui().handleUpdate();
        EXPECT_EQ(m_events, (std::vector<std::string>{"tickBegin", "tick", "tickEnd"})) << c.name;
        // No modal handler is set up here, so an unexpected dialog would leave no entry in
        // m_events; this check looks for one left open.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << c.name;
    }
}

} // namespace
} // namespace qm::test
