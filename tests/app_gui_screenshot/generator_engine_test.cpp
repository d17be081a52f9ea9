// The screenshot generator's engine: the wait for the photos, the timed queue, hidden steps, the
// panel window's size, the pictures with their margin, the file names, the demo data file.

#include "generator_fixture.h"
#include "screenshot_step_names.h"

#include "dock_layout.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/log.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <filesystem>

namespace qm::test {
namespace {

// Runs the screenshot generator on a clock and timers that the tests control. A run goes in a
// fixed order: makeGenerator(), replace steps(), start(), move m_now on, then fire the queued
// timers with fireAll() or one by one with fireNextTimer(). As the photo table is empty here,
// captures begin when the wait reaches 60000 ms, which is why the runs add that much to m_now.
// Results are read from the callbacks in the steps, the captured log and the pictures in the
// output folder. The file prefix and the built-in queue are checked without a run.
constexpr const char* TimedOut = "screenshot generator: photo prefetch timed out after 60000 ms; starting "
                                 "captures anyway";

TEST_F(GeneratorTest, AHiddenStepRunsActionAndCleanupButWritesNothingAndIsNotCounted) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error);
    ScreenshotGenerator* generator = makeGenerator(m_out.path());
    std::vector<std::string> calls;
    // Replaces the queue the generator was built with, so that the two steps here are the whole
    // run.
    generator->steps() = {
        make_step(
            "_hidden", [&] { calls.push_back("hidden action"); }, [&] { calls.push_back("hidden cleanup"); }),
        make_step(
            "shown", [&] { calls.push_back("shown action"); }, [&] { calls.push_back("shown cleanup"); }),
    };
    generator->start();
    // An empty photo table: the captures start once the wait has run out.
    m_now += 60000;
    // The delays in firing order: 500 is the repeated check of the photo wait, which finds the
    // time run out, and then each of the two steps takes a 200 and a 100. A hidden step keeps the
    // same timing as a shown one.
    EXPECT_EQ(fireAll(generator), (std::vector<int>{500, 200, 100, 200, 100}));

    EXPECT_EQ(calls,
              (std::vector<std::string>{"hidden action", "hidden cleanup", "shown action", "shown cleanup"}));
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"ov6_linux_shown.png"}));
    // A hidden step is still announced in the log; it is left out of the files and of the final
    // count.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: capturing '_hidden'"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: done, 1 screenshots saved"), 1u) << log.text();
    EXPECT_EQ(gui().quitCalls(), 1u) << "the end of the queue asks the application to quit";

    // The picture is the window's capture with 56 transparent pixels on every side.
    const QImage image(QString::fromStdString(m_out.file("ov6_linux_shown.png")));
    // QWidget sizes are logical, so the device pixel ratio turns them into the pixels of the
    // capture. The margin is added in picture pixels, 56 + 56 = 112 each way: a capture of 800x600
    // gives a picture of 912x712.
    const QSize captured = window()->size() * window()->devicePixelRatio();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), captured + QSize(112, 112));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(image.width() - 1, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    // The logged size is that of the finished picture, margin included.
    const std::string saved = "screenshot generator: saved '" + m_out.file("ov6_linux_shown.png") + "' (" +
                              std::to_string(image.width()) + "x" + std::to_string(image.height()) + ")";
    EXPECT_EQ(log.count(LOGLEVEL_Info, saved), 1u) << log.text();
}

TEST_F(GeneratorTest, TheCapturesStartAfterSixtySecondsWhenThePhotoTableIsEmpty) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info | LOGLEVEL_Warning);
    ScreenshotGenerator* generator = makeGenerator(m_out.path());
    int actions = 0;
    generator->steps() = {make_step("_probe", [&] { ++actions; })};
    generator->start();
    // 0 of 0 photos does not count as finished: the progress is logged once at the start and the
    // wait goes on until its limit.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: photo prefetch progress 0/0"), 1u)
        << log.text();

    // Just under the limit: another loaded test half a second later.
    m_now += 59999;
    // With 59999 ms gone the check must queue itself again, leaving exactly one timer, and neither
    // run a step nor warn.
    EXPECT_EQ(generator->fireNextTimer(), 500);
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
    ASSERT_EQ(generator->pendingTimers(), 1);

    // Brings the wait to exactly 60000 ms, so the limit is inclusive: a check for more than 60000
    // would wait for another round.
    m_now += 1;
    EXPECT_EQ(generator->fireNextTimer(), 500);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, TimedOut), 1u) << log.text();
    EXPECT_EQ(actions, 1) << "the first step runs at once after the time-out";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: capturing '_probe'"), 1u) << log.text();
}

// Three outcomes of loading the data file. A file that cannot be opened leaves the options at
// their defaults. One that opens but whose SQL fails still sets the options, without the
// "populated" line. One that runs does both. In all three cases the steps run afterwards.
TEST_F(GeneratorTest, TheDemoDataFileSetsTheCatalogueOptionsAndNumbering) {
    struct Case {
        const char* name;
        const char* sql; // null: no file
        const char* error;
        bool populated;
        bool optionsSet;
    };
    const std::string missing = m_out.file("missing.sql");
    const Case cases[] = {
        {"missing file", nullptr, nullptr, false, false},
        {"failing SQL", "INSERT INTO no_such_table VALUES (1);",
         "screenshot generator: failed to execute test data SQL", false, true},
        {"good SQL", "INSERT INTO nodes (address, name) VALUES ('10.9.8.7', '${BUILDROOT}/demo-node');",
         nullptr, true, true},
    };
    Options& options = AppContext().options();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options belong to the application and outlive the case, so values set by the case
        // before would otherwise pass for this one's.
        options.setDefaults();
        int numbering = 0;
        int nodes = 0;
        QMetaObject::Connection numberingSeen =
            QObject::connect(&gui(), &GUIApplication::numberingChanged, [&] { ++numbering; });
        QMetaObject::Connection nodeSeen =
            QObject::connect(&gui(), &GUIApplication::nodeInserted, [&] { ++nodes; });
        std::string path = missing;
        if (c.sql) {
            path = m_out.file(std::string(c.name) + ".sql");
            ASSERT_TRUE(m_out.write(std::string(c.name) + ".sql", c.sql));
        }
        // Made anew in each case, so the counts start from zero. Warnings are not captured, as the
        // time-out warning is expected in these runs.
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info | LOGLEVEL_Error);
        ScreenshotGenerator* generator = makeGenerator(m_out.path(), path);
        int actions = 0;
        generator->steps() = {make_step("_probe", [&] { ++actions; })};
        generator->start();
        m_now += 60000;
        fireAll(generator);
        EXPECT_EQ(actions, 1) << "the steps run whatever the data file did";

        if (!c.sql) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, "screenshot generator: failed to open " + missing), 1u)
                << log.text();
        } else if (c.error) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error), 1u) << log.text();
        } else {
            EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
        }
        EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: populated test data"),
                  c.populated ? 1u : 0u);
        EXPECT_EQ(nodes, c.populated ? 1 : 0) << "the new rows reach the views at once";
        if (c.populated) {
            // The name was written as "${BUILDROOT}/demo-node", so finding the source tree in
            // front of it shows that the marker was replaced before the SQL ran.
            EXPECT_EQ(sqlite3Query("SELECT name FROM nodes WHERE address = '10.9.8.7';"),
                      std::string(QM_SOURCE_ROOT) + "/demo-node\n");
        }

        // The second value in each line is the default that setDefaults() gives, which a missing
        // file must leave alone.
        EXPECT_EQ(options.sessionNum, c.optionsSet ? 8 : 1);
        EXPECT_EQ(options.sequenceNum, c.optionsSet ? 401 : 1);
        EXPECT_EQ(options.batchNum, c.optionsSet ? 43 : 1);
        EXPECT_EQ(std::string(string_cstr(options.sessionName)), c.optionsSet ? "student L26" : "");
        EXPECT_EQ(options.showMismatchWarning, !c.optionsSet);
        EXPECT_EQ(options.dashboard.highlightWarnings, !c.optionsSet);
        EXPECT_EQ(options.filmstrip.gridColumns, c.optionsSet ? 4 : 8);
        EXPECT_EQ(options.networkMode, c.optionsSet ? GRIDNETWORKMODE_Master : GRIDNETWORKMODE_P2P);
        for (const LiveviewOptions& liveview : options.liveview)
            EXPECT_EQ(liveview.showStatistics, c.optionsSet);
        // The session, sequence and batch numbers change together but are announced by a single
        // numberingChanged.
        EXPECT_EQ(numbering, c.optionsSet ? 1 : 0);
        // The lambdas hold references to this iteration's counters, while gui() lives on. Left
        // connected, they would write to dead variables when a later case emits the signals.
        QObject::disconnect(numberingSeen);
        QObject::disconnect(nodeSeen);
        delete generator;
    }
}

// Width and height are raised to the minimum separately: content of 300x700 gives a window of
// 400x700. A step size replaces the result altogether, so 300x200 content with a 640x480 step
// gives 640x480. A QSize of -1 by -1 is invalid and stands for a step without a size.
TEST_F(GeneratorTest, APanelWindowTakesTheContentSizeAtLeastFourHundredByThreeHundredOrTheStepSize) {
    struct Case {
        QSize content;
        QSize stepSize;
        QSize window;
    };
    const Case cases[] = {
        {{300, 200}, {-1, -1}, {400, 300}},
        {{900, 700}, {-1, -1}, {900, 700}},
        {{300, 700}, {-1, -1}, {400, 700}},
        {{300, 200}, {640, 480}, {640, 480}},
    };
    DockManager* manager = window()->dockManager();
    ASSERT_NE(manager, nullptr);
    DockWidget* dock = manager->createDockWidget(QStringLiteral("Probe"));
    ASSERT_NE(dock, nullptr);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "content " << c.content.width() << "x" << c.content.height());
        auto* content = new QWidget();
        content->setFixedSize(c.content);
        dock->setWidget(content);
        // A name of its own for each case keeps the picture of an earlier case from being read as
        // this one's.
        const std::string name = "probe" + std::to_string(index++);
        ScreenshotGenerator* generator = makeGenerator(m_out.path());
        QSize seen;
        QString title;
        bool ownWindow = false;
        QPointer<QWidget> panelWindow;
        ScreenshotGenerator::Step step = make_step(name.c_str(), [] {});
        step.target = ScreenshotGenerator::TargetDock;
        step.dockTitle = "Probe";
        // The panel window exists during the capture alone, so its size, title and identity are
        // noted here and compared after the run. The size seen is already the final one, which
        // means it is set before prepare is called.
        step.prepare = [&](QWidget* widget) {
            seen = widget->window()->size();
            title = widget->window()->windowTitle();
            ownWindow = widget->window() != window() && widget->window()->isWindow();
            // A QPointer turns null when its widget is deleted, so the check after the run can
            // tell that the window is gone without touching a dangling pointer.
            panelWindow = widget->window();
        };
        step.size = c.stepSize;
        generator->steps() = {step};
        generator->start();
        m_now += 60000;
        fireAll(generator);
        EXPECT_EQ(seen, c.window);
        EXPECT_EQ(title, QStringLiteral("Probe"));
        EXPECT_TRUE(ownWindow) << "the panel is captured in a window of its own";
        const QImage image(QString::fromStdString(m_out.file("ov6_linux_" + name + ".png")));
        // The same margin as for the main window: a 400x300 panel gives a picture of 512x412.
        EXPECT_EQ(image.size(), c.window + QSize(112, 112));
        settle();
        // The very same widget has to come back, as the dock's widget and as its child, since the
        // next case uses this dock again.
        EXPECT_EQ(dock->widget(), content) << "the content goes back into its dock";
        EXPECT_EQ(content->parentWidget(), dock);
        EXPECT_TRUE(panelWindow.isNull()) << "the panel window is gone after the capture";
        delete generator;
    }
}

TEST_F(GeneratorTest, AMissingOutputFolderGivesNoSavedLineAndTheRunStillEnds) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info);
    const std::string folder = m_out.file("not-there");
    ScreenshotGenerator* generator = makeGenerator(folder);
    generator->steps() = {make_step("shown", [] {})};
    generator->start();
    m_now += 60000;
    fireAll(generator);
    // A saved line would also hold the path and the picture's size, so the messages are searched
    // for its fixed beginning instead of being compared whole.
    for (const std::string& message : log.messages(LOGLEVEL_Info))
        EXPECT_EQ(message.find("screenshot generator: saved"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the output folder is never created";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "screenshot generator: done, 1 screenshots saved"), 1u) << log.text();
}

// The identifier is matched at its beginning and without regard to case: the spelling in capitals
// with a second word still counts as the own product, while the one with "My" in front does not.
// The result decides the prefix of the file names and whether the queue is complete.
TEST_F(GeneratorTest, TheProductIdentifierDecidesTheFilePrefixAndTheQueue) {
    struct Case {
        const char* identifier;
        const char* prefix;
        bool ownProduct;
    };
    const Case cases[] = {
        {"", "ov6_linux_", true}, // the product's own record: "Orvanta6"
        {"Orvanta6", "ov6_linux_", true},
        {"ORVANTA Studio", "ov6_linux_", true},
        {"TetherWorks6", "tw6_linux_", false},
        {"MyOrvanta", "tw6_linux_", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        ScreenshotGenerator* generator = makeGenerator(m_out.path(), {}, QString::fromUtf8(c.identifier));
        EXPECT_EQ(generator->filePrefix(), QString::fromUtf8(c.prefix));
        // The full path is the output folder, a slash, the prefix, the step's name and ".png".
        EXPECT_EQ(generator->fileName("dashboard"),
                  QString::fromStdString(m_out.path() + "/" + c.prefix + "dashboard.png"));
        std::vector<std::string> expected;
        for (const char* name : ScreenshotStepNames) {
            const std::string text = name;
            // For another product two steps are left out, "networktable" and "triggercontrols";
            // the rest keep their order.
            if (c.ownProduct || (text != "networktable" && text != "triggercontrols"))
                expected.push_back(text);
        }
        std::vector<std::string> names;
        for (const ScreenshotGenerator::Step& step : generator->steps())
            names.push_back(step.name);
        // Comparing whole vectors makes a missing, an additional or a moved step fail, so a change
        // to the generator's queue needs the same change in ScreenshotStepNames.
        EXPECT_EQ(names, expected);
        delete generator;
    }
}

} // namespace
} // namespace qm::test
