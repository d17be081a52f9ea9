// The header state of the table panels: kept in its option without applying, restored at
// construction, through the options file too; unreadable bytes give the default header. The header's
// warning icons explain themselves on hover.

#include "browser_fixture.h"

#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolTip>

#include <functional>
#include <memory>

namespace qm::test {
namespace {

// Fixture for both table panels. A header arrangement passes from one panel to the next only
// through the option's byte buffer: arrange() fills it and destroys its panel, then
// expectArranged() or expectDefault() builds a new panel and reads back what the header made of
// those bytes. The helpers are templates, so the camera and network panels go through the same
// checks.
class PanelHeaderTest : public BrowserTest {
protected:
    static QHeaderView* header(QWidget* panel) {
        return panel->findChild<QTableView*>("table")->horizontalHeader();
    }
    static QMenu* columns(QWidget* panel) {
        return panel->findChild<QPushButton*>("buttonShowColumns")->menu();
    }
    // Copies the bytes instead of pointing into the buffer, so a result kept by a test stays as it
    // was when the option is later rewritten, cleared or loaded.
    static QByteArray bytes(const buffer_t& state) {
        return QByteArray(reinterpret_cast<const char*>(buffer_ptr(state)),
                          qsizetype(buffer_num_bytes(state)));
    }

    // Hides one column through the Columns menu, moves one and resizes one; the panel goes.
    template <typename Panel> void arrange(buffer_t& state, int hidden, int moved, int resized) {
        auto panel = std::make_unique<Panel>();
        QAction* entry = columns(panel.get())->actions().value(hidden);
        // An ASSERT in a helper returns from the helper only; the test that called it goes on with
        // its next line.
        ASSERT_NE(entry, nullptr);
        // Taken after the panel is built, so that only the toggle, the move, the resize and the
        // destruction count against it.
        const u64 before = stamp();
        entry->setChecked(false);
        EXPECT_TRUE(header(panel.get())->isSectionHidden(hidden));
        EXPECT_FALSE(buffer_is_empty(state)) << "a column toggle stores the header state";
        EXPECT_EQ(stamp(), before) << "the header state is stored without applying";
        // moveSection() takes visual positions, not column numbers, hence the lookup. Moving
        // column 7 from position 7 to 0 shifts columns 0 to 6 one place to the right.
        header(panel.get())->moveSection(header(panel.get())->visualIndex(moved), 0);
        header(panel.get())->resizeSection(resized, 222);
        // Column toggles store the state at once. This copy already holds the hidden column, so a
        // difference after the reset below can come only from what was stored later.
        const QByteArray toggled = bytes(state);
        panel.reset();
        EXPECT_NE(bytes(state), toggled) << "destroying the panel stores the moved and resized header";
        EXPECT_EQ(stamp(), before);
    }

    template <typename Panel> void expectArranged(int columnCount, int hidden, int moved, int resized) {
        // Built with nothing but the option to go by, since the panel that was arranged is gone.
        auto panel = std::make_unique<Panel>();
        QHeaderView* view = header(panel.get());
        ASSERT_EQ(view->count(), columnCount);
        EXPECT_TRUE(view->isSectionHidden(hidden));
        EXPECT_EQ(view->visualIndex(moved), 0);
        EXPECT_EQ(view->sectionSize(resized), 222);
        EXPECT_TRUE(view->sectionsMovable());
        EXPECT_TRUE(view->stretchLastSection());
        const QList<QAction*> entries = columns(panel.get())->actions();
        ASSERT_EQ(entries.size(), columnCount);
        // Menu entries stay in column order even though a section was moved: entry 7 is still
        // column 7 while its section stands at position 0. With column 2 hidden, entry 2 alone is
        // unchecked.
        for (int column = 0; column < columnCount; ++column) {
            EXPECT_EQ(entries[column]->data().toInt(), column);
            EXPECT_EQ(entries[column]->isChecked(), column != hidden)
                << "the menu follows the header: " << column;
        }
    }

    // sortColumn is a column number, which equals the visual position here because no section has
    // moved.
    template <typename Panel> void expectDefault(int columnCount, int sortColumn) {
        auto panel = std::make_unique<Panel>();
        QHeaderView* view = header(panel.get());
        ASSERT_EQ(view->count(), columnCount);
        for (int column = 0; column < columnCount; ++column) {
            EXPECT_FALSE(view->isSectionHidden(column)) << column;
            EXPECT_EQ(view->visualIndex(column), column);
        }
        EXPECT_EQ(view->sortIndicatorSection(), sortColumn);
        EXPECT_EQ(view->sortIndicatorOrder(), Qt::AscendingOrder);
        EXPECT_EQ(checkedTexts(columns(panel.get())).size(), columnCount);
    }
};

TEST_F(PanelHeaderTest, CameraHeaderSurvivesThePanelTheOptionsFileAndARebuild) {
    // Column 2 is hidden, 7 moved and 12 resized: three different columns, so each property is
    // checked on a section the other two steps did not target.
    arrange<CameraDBWidget>(options().cameradbState, 2, 7, 12);
    expectArranged<CameraDBWidget>(31, 2, 7, 12);

    // Through the options file.
    const QByteArray saved = bytes(options().cameradbState);
    options().save();
    // Without clearing first, the comparison below would pass even if load() left the option
    // untouched.
    buffer_clear(options().cameradbState);
    options().load();
    EXPECT_EQ(bytes(options().cameradbState), saved);
    expectArranged<CameraDBWidget>(31, 2, 7, 12);

    // Showing the column again through the menu.
    {
        // The block ends this panel's life before the next one is built, so the last check sees
        // the stored state and not a header still open.
        auto panel = std::make_unique<CameraDBWidget>();
        columns(panel.get())->actions()[2]->setChecked(true);
        EXPECT_FALSE(header(panel.get())->isSectionHidden(2));
    }
    auto panel = std::make_unique<CameraDBWidget>();
    EXPECT_FALSE(header(panel.get())->isSectionHidden(2));
}

TEST_F(PanelHeaderTest, NodeHeaderSurvivesThePanelTheOptionsFileAndARebuild) {
    arrange<NodeDBWidget>(options().nodedbState, 4, 9, 1);
    expectArranged<NodeDBWidget>(16, 4, 9, 1);
    options().save();
    buffer_clear(options().nodedbState);
    options().load();
    expectArranged<NodeDBWidget>(16, 4, 9, 1);
}

TEST_F(PanelHeaderTest, EmptyOrUnreadableStateGivesEveryColumnSortedByTheFirstKey) {
    const QByteArray states[] = {QByteArray(), QByteArray("garbage bytes, not a header"),
                                 QByteArray(64, '\xff'), QByteArray::fromHex("000000ff00000000")};
    // Both options get the same bytes in each round. They must be set again every time, because a
    // panel stores its own header when destroyed and so replaces the bytes under test.
    for (const QByteArray& state : states) {
        // The trace shows the state in hex since some of the bytes are not printable; for the
        // empty state it is blank.
        SCOPED_TRACE(state.toHex().toStdString());
        buffer_set(options().cameradbState, state.constData(), u64(state.size()));
        buffer_set(options().nodedbState, state.constData(), u64(state.size()));
        // Column 6 is Serial in the camera panel, and column 2 below is Address in the network
        // panel.
        expectDefault<CameraDBWidget>(31, 6);
        expectDefault<NodeDBWidget>(16, 2);
    }
}

TEST_F(PanelHeaderTest, EveryColumnTitleFitsItsColumnAtTheFirstStart) {
    {
        // The block limits this trace to the camera panel; otherwise a failure in the network
        // panel would carry both names.
        SCOPED_TRACE("Cameras");
        auto cameras = std::make_unique<CameraDBWidget>();
        expectTitlesFit(header(cameras.get()));
    }
    SCOPED_TRACE("Network");
    auto nodes = std::make_unique<NodeDBWidget>();
    expectTitlesFit(header(nodes.get()));
}

TEST_F(PanelHeaderTest, ColumnsMenusListThePlainHeaderTexts) {
    auto cameras = std::make_unique<CameraDBWidget>();
    EXPECT_EQ(
        menuTexts(columns(cameras.get())),
        QStringList({"Status",      "Name",        "Group",      "Node",    "Make",      "Model",
                     "Serial",      "Power",       "USB Rate",   "Batch",   "Live View", "Aperture",
                     "Shutter",     "ISO",         "Exp +/-",    "Quality", "Program",   "Metering",
                     "WB",          "Colour Temp", "Focus",      "Drive",   "Storage",   "MLU",
                     "Pixel Shift", "Control",     "Power Zoom", "Cards",   "Clock",     "Trigger Index",
                     "Orientation"}));
    auto nodes = std::make_unique<NodeDBWidget>();
    EXPECT_EQ(menuTexts(columns(nodes.get())),
              QStringList({"Status", "Name", "Address", "Mode", "Cameras", "Connected", "Photos", "TX Rate",
                           "Bandwidth", "Latency", "Disk Space", "Memory Usage", "Version", "Platform",
                           "Clock", "Up Time"}));
    // The plain texts are the models' own headers.
    const QAbstractItemModel* model = cameras->findChild<QTableView*>("table")->model();
    // Menu entry and model column share one index, which holds because the entries are listed by
    // column number.
    for (int column = 0; column < 31; ++column)
        EXPECT_EQ(model->headerData(column, Qt::Horizontal).toString(),
                  columns(cameras.get())->actions()[column]->text());
}

// What the header shows on hover over the section, as a tooltip help event from the window system
// would make it show; empty when no tooltip shows.
QString hover_text(QHeaderView* header, int section) {
    QToolTip::hideText();
    // The application has one tooltip at a time and it may linger after hideText(). Reading before
    // it is gone would return the text of an earlier hover.
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 60000)) << "an earlier tooltip stays";
    // The middle of the section in viewport coordinates: a section starting at 200 and 100 wide
    // gives x = 250. The section has to be scrolled into view for this point to hit it.
    const QPoint pos(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                     header->height() / 2);
    QHelpEvent event(QEvent::ToolTip, pos, header->viewport()->mapToGlobal(pos));
    // sendEvent() returns after the event has been handled, so the tooltip can be read right away;
    // the event may live on the stack.
    QApplication::sendEvent(header->viewport(), &event);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(PanelHeaderTest, EachWarningIconExplainsItselfOnHover) {
    tick();
    // Adds a camera with the fixture's default status and returns its id. Cases about differing
    // cameras call it twice with different serials.
    const auto ready = [this](const char* serial) {
        SeedCamera camera;
        camera.serial = serial;
        return seedCamera(camera);
    };
    struct Case {
        const char* text;
        bool network; // the Network panel's header, else the Cameras panel's
        int section;
        std::function<void()> raise;
    };
    // Each case changes the database just enough for one warning. The lambdas refer to locals of
    // this test, so they must run before it ends.
    const Case cases[] = {
        {"A camera is lost", false, CAMERAGRIDCOLUMN_Status,
         [&] {
             SeedCamera lost;
             lost.status = CAMERASTATUS_Lost;
             seedCamera(lost);
         }},
        {"A connected camera runs on battery below 10 %", false, CAMERAGRIDCOLUMN_Power,
         [&] {
             const CameraId id = ready("B1");
             sqlite3Script("UPDATE cameras SET powersource = 'Battery', battery_level = 5 WHERE id = " +
                           std::to_string(id.value) + ";");
         }},
        {"Connected cameras differ in batch number", false, CAMERAGRIDCOLUMN_Batch,
         [&] {
             ready("N1");
             ready("N2");
             // Ids are unique, so two cameras always end up with different batch numbers.
             sqlite3Script("UPDATE cameras SET batch_num = id;");
         }},
        {"Connected cameras differ in live view on/off", false, CAMERAGRIDCOLUMN_Liveview,
         [&] {
             ready("L1");
             ready("L2");
             // Relies on the two ids being one odd and one even, as for rows added in sequence:
             // ids 1 and 2 give live view 1 and 0.
             sqlite3Script("UPDATE cameras SET liveview_is_enabled = (id % 2);");
         }},
        {"Connected cameras differ in Aperture", false, CAMERAGRIDCOLUMN_Aperture,
         [&] {
             seedProperty(ready("A1"), CAMERAPROPERTYTYPE_Aperture, "8", {"8", "11"}, true);
             seedProperty(ready("A2"), CAMERAPROPERTYTYPE_Aperture, "11", {"8", "11"}, true);
         }},
        {"A ready network node runs another program version", true, NODEGRIDCOLUMN_Version,
         [&] {
             sqlite3Script("INSERT INTO nodes (address, name, status, is_network, version) VALUES "
                           "('10.0.0.9', 'Far', 'Ready', 1, '0.0.1');");
         }},
    };
    // Both panels live through all the cases, so each warning has to appear and disappear in a
    // header that is already on screen.
    auto cameras = std::make_unique<CameraDBWidget>();
    auto network = std::make_unique<NodeDBWidget>();
    for (QWidget* panel : {static_cast<QWidget*>(cameras.get()), static_cast<QWidget*>(network.get())}) {
        panel->resize(3200, 400); // every section of the header in view
        panel->show();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QHeaderView* view = header(c.network ? static_cast<QWidget*>(network.get()) : cameras.get());
        tick();
        // Compares with the warning's text instead of expecting no tooltip, as the section may
        // have another one to show.
        EXPECT_NE(hover_text(view, c.section), c.text) << "no warning yet";
        c.raise();
        dispatch();
        tick();
        EXPECT_EQ(hover_text(view, c.section), c.text);
        // The warning over: the header no longer shows it.
        sqlite3Script(
            "DELETE FROM camera_properties; DELETE FROM cameras; DELETE FROM nodes WHERE is_network = 1;");
        // Emptying the tables also prepares the next case, whose first check expects its warning
        // to be absent. Only rows with is_network = 1 leave the nodes table; other nodes stay.
        tick();
        EXPECT_NE(hover_text(view, c.section), c.text) << "after the warning ended";
    }
}

} // namespace
} // namespace qm::test
