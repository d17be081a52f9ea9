// Saved docking states and perspectives: what comes back after a save, a rearrangement and a
// restore; perspectives kept in settings; and saved states that are damaged, foreign or of another
// version, which are refused without touching the arrangement.

#include "dock_fixture.h"

#include "support/logcapture.h"
#include "support/tempdir.h"

#include "qm/core/log.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDockWidget>
#include <QIODevice>
#include <QMainWindow>
#include <QSettings>

#include <random>

namespace qm::test {
namespace {

// Drives a DockManager through save and restore, and judges the result by comparing the text of
// describe_arrangement before and after. The common path is defaultLayout, rearrangeA, a save,
// then rearrangeB, so the arrangement on show differs from the saved one when the restore runs.
// Both helpers need the docks that defaultLayout makes, and both end with settle before anything
// is described. Tests that need a manager without the earlier docks or perspectives reset
// m_manager and call defaultLayout again, carrying over only copied strings and bytes.
class DockStateTest : public DockTest {
protected:
    // A first rearrangement: a dock at a new side, one floating, one closed, a front tab and a size.
    void rearrangeA() {
        DockManager& manager = *m_manager;
        manager.addDockWidget(RightDockWidgetArea, dock("Barcodes"), manager.centralArea());
        // Session is opened before it is floated, so the state has to record a dock that is both
        // open and floating.
        dock("Session")->toggleView(true);
        dock("Session")->setFloating();
        dock("Photos")->toggleView(false);
        dock("Cameras")->raise();
        // The two sizes add up to the manager's width: a width of 1200 would give 260 and 940.
        manager.setSplitterSizes(dock("Camera Controls")->dockAreaWidget(), {260, manager.width() - 260});
        settle();
    }
    // A second one that changes everything the first set.
    void rearrangeB() {
        DockManager& manager = *m_manager;
        manager.addDockWidget(BottomDockWidgetArea, dock("Session"), dock("Filmstrip")->dockAreaWidget());
        // Barcodes leaves the area of its own that rearrangeA gave it and becomes a central tab,
        // so a restore has to set up that separate area again.
        manager.addDockWidgetTabToArea(dock("Barcodes"), manager.centralArea(), 1);
        dock("Photos")->toggleView(true);
        dock("Camera Controls")->toggleView(false);
        manager.addDockWidget(LeftDockWidgetArea, dock("Network"), manager.centralArea());
        dock("Log")->toggleView(true);
        dock("Preview")->setFloating();
        settle();
    }
};

TEST_F(DockStateTest, SaveRearrangeRestoreGivesTheSavedArrangementBack) {
    defaultLayout();
    rearrangeA();
    const std::string saved = describe_arrangement(*m_manager);
    // The caller's version, 3 here, is stored in the state, and restoreState must be given the
    // same number to accept it.
    const QByteArray state = m_manager->saveState(3);
    rearrangeB();
    // If both descriptions were equal, the comparison after the restore would pass even with a
    // restoreState that did nothing.
    ASSERT_NE(describe_arrangement(*m_manager), saved) << "the second rearrangement changes the description";

    EXPECT_TRUE(m_manager->restoreState(state, 3));
    settle();
    EXPECT_EQ(describe_arrangement(*m_manager), saved);
    // The inner window keeps no area without docks.
    for (DockAreaWidget* area : m_manager->dockAreas())
        EXPECT_GT(area->dockWidgetsCount(), 0);
}

TEST_F(DockStateTest, PerspectivesAreSavedOpenedReplacedRemovedAndKeptInSettings) {
    defaultLayout();
    const std::string initial = describe_arrangement(*m_manager);
    m_manager->addPerspective(QStringLiteral("Default"));
    rearrangeA();
    const std::string first = describe_arrangement(*m_manager);
    m_manager->addPerspective(QStringLiteral("Work"));
    rearrangeB();
    const std::string second = describe_arrangement(*m_manager);
    m_manager->addPerspective(QStringLiteral("Audit"));
    // The names come back in alphabetical order, not in the order of adding, which was Default,
    // Work, Audit.
    EXPECT_EQ(m_manager->perspectiveNames(), (QStringList{"Audit", "Default", "Work"}));

    struct Open {
        const char* name;
        const std::string* expected;
    };
    // The arrangement of "Audit" is on show when the loop starts, so it is opened last; this way
    // each of the three opens has to change something to pass.
    for (const Open& open : {Open{"Work", &first}, Open{"Default", &initial}, Open{"Audit", &second}}) {
        SCOPED_TRACE(open.name);
        EXPECT_TRUE(m_manager->openPerspective(QString::fromUtf8(open.name)));
        settle();
        EXPECT_EQ(describe_arrangement(*m_manager), *open.expected);
    }

    // Saving under a name that exists replaces that perspective.
    m_manager->openPerspective(QStringLiteral("Work"));
    settle();
    // "Work" is on show now, so "Audit" takes the first arrangement in place of the second.
    // "Default" is opened next so that reopening "Audit" has real work to do.
    m_manager->addPerspective(QStringLiteral("Audit"));
    m_manager->openPerspective(QStringLiteral("Default"));
    settle();
    EXPECT_TRUE(m_manager->openPerspective(QStringLiteral("Audit")));
    settle();
    EXPECT_EQ(describe_arrangement(*m_manager), first);

    {
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
        EXPECT_FALSE(m_manager->openPerspective(QStringLiteral("Missing")));
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "no perspective \"Missing\""), 1u) << log.text();
    }
    m_manager->removePerspective(QStringLiteral("Audit"));
    EXPECT_EQ(m_manager->perspectiveNames(), (QStringList{"Default", "Work"}));

    // Into an INI file and back into another manager; a damaged entry there is skipped.
    TempDir dir;
    const QString ini = QString::fromStdString(dir.path() + "/orvanta6_uistate.ini");
    {
        // The inner scope matters: the QSettings destructor writes pending changes to the file
        // before the second QSettings reads it.
        QSettings settings(ini, QSettings::IniFormat);
        m_manager->savePerspectives(settings);
        settings.beginGroup(QStringLiteral("DockPerspectives"));
        // Two perspectives are left after the removal, so the damaged one is entry 3. The keys
        // follow the QSettings array form, which numbers entries from 1 and keeps their count in
        // "size"; the count must rise to 3 for a reader to reach this entry.
        settings.setValue(QStringLiteral("3/Name"), QStringLiteral("Broken"));
        settings.setValue(QStringLiteral("3/State"), QByteArray("not a state"));
        settings.setValue(QStringLiteral("size"), 3);
        settings.endGroup();
    }
    // The new manager starts without the perspectives added above, so the names checked below can
    // only come from the file.
    m_manager.reset();
    defaultLayout();
    {
        QSettings settings(ini, QSettings::IniFormat);
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
        m_manager->loadPerspectives(settings);
        // The message counts from 0, so entry 3 of the file is reported as perspective 2.
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "saved perspective 2 (\"Broken\") skipped"), 1u) << log.text();
    }
    EXPECT_EQ(m_manager->perspectiveNames(), (QStringList{"Default", "Work"}));
    EXPECT_TRUE(m_manager->openPerspective(QStringLiteral("Work")));
    settle();
    EXPECT_EQ(describe_arrangement(*m_manager), first);
}

// Saved states that must be refused: each leaves the arrangement exactly as it was.
TEST_F(DockStateTest, DamagedForeignAndOtherVersionStatesAreRefusedAndChangeNothing) {
    defaultLayout();
    rearrangeA();
    const QByteArray good = m_manager->saveState(0);
    // Moves away from the saved arrangement, so a state accepted by mistake would show up in the
    // description.
    rearrangeB();
    const std::string before = describe_arrangement(*m_manager);

    struct Case {
        std::string name;
        QByteArray bytes;
        int version;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", QByteArray(), 0});
    // Cuts at each length from 1 to 64, which covers the 22-byte header and the start of the
    // payload, then in steps of 97: 161, 258 and so on.
    for (qsizetype length = 1; length < good.size(); length += (length < 64 ? 1 : 97)) {
        cases.push_back({"truncated to " + std::to_string(length), good.left(length), 0});
    }
    // The steps of 97 may miss this length, so it is added by itself.
    cases.push_back({"one byte short", good.left(good.size() - 1), 0});
    cases.push_back({"one byte more", good + QByteArray(1, '\0'), 0});
    cases.push_back({"saved with version 0, asked for 1", good, 1});
    cases.push_back({"saved with version 0, asked for -1", good, -1});
    // A fixed seed gives the same garbage on each run, so a failing case can be repeated.
    std::mt19937 random(1234);
    for (int i = 0; i < 8; ++i) {
        // The size is between 8 and 607 bytes; the loop below fills all of them.
        QByteArray garbage(qsizetype(8 + random() % 600), Qt::Uninitialized);
        for (char& byte : garbage)
            byte = char(random());
        cases.push_back({"garbage " + std::to_string(i), garbage, 0});
    }
    // By the header layout, offset 4 lies in the format, 12 in the length, 20 in the checksum and
    // 30 in the payload, as do the middle and the last byte.
    for (qsizetype at :
         {qsizetype(4), qsizetype(12), qsizetype(20), qsizetype(30), good.size() / 2, good.size() - 1}) {
        QByteArray flipped = good;
        // XOR with a nonzero value changes the byte whatever it held, so no case is the good state
        // by chance.
        flipped[at] = char(flipped[at] ^ 0x41);
        cases.push_back({"byte " + std::to_string(at) + " changed", flipped, 0});
    }
    {
        QMainWindow window;
        cases.push_back({"a QMainWindow state", window.saveState(0), 0});
    }
    cases.push_back({"an XML layout",
                     QByteArray("<?xml version=\"1.0\"?><layout version=\"1\"><window floating=\"0\">"
                                "<panel name=\"Photos\"/></window></layout>"),
                     0});
    {
        // A well-formed header whose length field claims far more than there is.
        QByteArray huge = good.left(10);
        // The first 10 bytes are marker, format and version. The stream appends a 4-byte length,
        // and the rest of the good state follows from offset 14, so only the length field differs.
        QDataStream out(&huge, QIODevice::Append);
        out << quint32(0x7fffffff);
        huge += good.mid(14);
        cases.push_back({"length field too large", huge, 0});
    }

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing here makes sure the warning found below belongs to this case and not to an
        // earlier one.
        log.clear();
        EXPECT_FALSE(m_manager->restoreState(c.bytes, c.version));
        settle();
        EXPECT_EQ(describe_arrangement(*m_manager), before);
        EXPECT_FALSE(log.messages(LOGLEVEL_Warning).empty()) << "a refusal is logged";
    }
    log.clear();
    EXPECT_FALSE(m_manager->restoreState(good, 5));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "docking state refused: saved with version 0, expected 5"), 1u)
        << log.text();
    // The good state itself still restores.
    EXPECT_TRUE(m_manager->restoreState(good, 0));
}

// A state this layer wrote whose inner-window part is damaged, its checksum made to match (the
// state's header: marker 4, format 2, version 4, length 4 and checksum 8 bytes; the payload starts
// with the window part as a byte array, its 4-byte length first): the window refuses it after the
// docks were already moved, and everything goes back.
TEST_F(DockStateTest, AStateTheInnerWindowRefusesIsUndoneWhole) {
    defaultLayout();
    rearrangeA();
    QByteArray state = m_manager->saveState(0);
    rearrangeB();
    const std::string before = describe_arrangement(*m_manager);

    // 4 + 2 + 4 + 4 + 8 = 22 bytes of header before the payload.
    const int header = 22;
    QByteArray payload = state.mid(header);
    // Bytes 0 to 3 hold the length of the window part and stay intact, so the part is still read
    // whole and only its content is wrong.
    for (int i = 4; i < 12; ++i)
        payload[i] = char(0x5a);
    // The first 14 header bytes can stay because the payload keeps its size. The checksum is the
    // first 8 bytes of the payload's SHA-256; with the old one the state would be refused before
    // it reached the window.
    state = state.left(header - 8) + QCryptographicHash::hash(payload, QCryptographicHash::Sha256).left(8) +
            payload;

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    EXPECT_FALSE(m_manager->restoreState(state, 0));
    settle();
    // The exact message shows that the window itself refused, not one of the earlier checks.
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "docking state refused: the window could not take its layout"), 1u)
        << log.text();
    EXPECT_EQ(describe_arrangement(*m_manager), before);
}

TEST_F(DockStateTest, DocksTheStateDoesNotNameKeepTheirPlace) {
    defaultLayout();
    const QByteArray state = m_manager->saveState(0);
    // A dock the state never knew, beside the left area, and one as a tab of the bottom area.
    DockWidget* extra = labelDock(*m_manager, "Extra");
    DockAreaWidget* extraArea =
        m_manager->addDockWidget(BottomDockWidgetArea, extra, dock("Camera Controls")->dockAreaWidget());
    DockWidget* more = labelDock(*m_manager, "More");
    m_manager->addDockWidgetTabToArea(more, dock("Filmstrip")->dockAreaWidget(), 0);
    // Moves the named docks as well, so the restore has to put them back around the two it does
    // not know.
    rearrangeA();

    EXPECT_TRUE(m_manager->restoreState(state, 0));
    settle();
    // Compares pointers: the area must be the same object, not a new one in the same place.
    EXPECT_EQ(extra->dockAreaWidget(), extraArea);
    EXPECT_FALSE(extra->isClosed());
    EXPECT_EQ(area_side(*m_manager, extraArea), "left");
    EXPECT_EQ(more->dockAreaWidget(), dock("Filmstrip")->dockAreaWidget());
    EXPECT_FALSE(more->isClosed());
    // The docks the state names are back where it put them.
    EXPECT_EQ(dock("Barcodes")->dockAreaWidget(), m_manager->centralArea());
    EXPECT_TRUE(dock("Barcodes")->isClosed());
    EXPECT_FALSE(dock("Session")->isFloating());
    EXPECT_FALSE(dock("Photos")->isClosed());
    EXPECT_EQ(m_manager->centralArea()->currentDockWidget(), dock("Dashboard"));
}

TEST_F(DockStateTest, AStateNamingDocksThisWindowLacksRestoresTheOthers) {
    defaultLayout();
    labelDock(*m_manager, "Gone");
    m_manager->addDockWidget(RightDockWidgetArea, dock("Gone"), m_manager->centralArea());
    rearrangeA();
    const QByteArray state = m_manager->saveState(0);
    const std::string saved = describe_arrangement(*m_manager);

    m_manager.reset();
    defaultLayout();
    EXPECT_TRUE(m_manager->restoreState(state, 0));
    settle();
    // The full texts cannot be compared, since the saved one also describes "Gone"; chosen lines
    // are looked up instead.
    std::string restored = describe_arrangement(*m_manager);
    for (const char* line :
         {"Session: area=Session tab=0 front=1 open=1 floating=1",
          "Photos: area=CentralWidget tab=3 front=0 open=0",
          "Cameras: area=CentralWidget tab=4 front=1 open=1", "area Barcodes: side=right"}) {
        EXPECT_NE(restored.find(line), std::string::npos) << line << "\n" << restored;
        // Checks the expected line against the saved text too, so a wrong expectation is told
        // apart from a wrong restore.
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
    EXPECT_EQ(restored.find("Gone"), std::string::npos);
}

TEST_F(DockStateTest, AStateWhoseAreaHoldsOnlyUnknownDocksLeavesNoEmptyArea) {
    defaultLayout();
    labelDock(*m_manager, "Gone");
    DockAreaWidget* alone =
        m_manager->addDockWidget(RightDockWidgetArea, dock("Gone"), m_manager->centralArea());
    // The name is copied now because the area does not outlive the reset of its manager.
    const QString holder = alone->holder()->objectName();
    settle();
    const QByteArray state = m_manager->saveState(0);
    // Without this the later checks would prove nothing, as there would be no unknown area to
    // drop.
    ASSERT_TRUE(state.contains(saved_text(holder))) << "the state names the area of \"Gone\"";

    m_manager.reset();
    defaultLayout();
    const int areas = int(m_manager->dockAreas().size());
    EXPECT_TRUE(m_manager->restoreState(state, 0));
    settle();
    for (DockAreaWidget* area : m_manager->dockAreas())
        EXPECT_GT(area->dockWidgetsCount(), 0) << "no area without docks";
    EXPECT_EQ(m_manager->dockAreas().size(), areas);
    EXPECT_EQ(m_manager->innerWindow()->findChild<QDockWidget*>(holder), nullptr);
    // Saving again shows whether the window still remembers the dropped area, which the list of
    // areas alone would not reveal.
    const QByteArray next = m_manager->saveState(0);
    EXPECT_FALSE(next.contains(saved_text(holder))) << "the next saved state names no area for it";
    EXPECT_TRUE(m_manager->restoreState(next, 0));
}

} // namespace
} // namespace qm::test
