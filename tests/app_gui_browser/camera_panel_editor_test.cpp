// The camera-setting editor of the camera panel and the node panel's editor: opened only when the
// operator asks, filled once from the catalogue, a pick sent at once, an open editor never
// overwritten by a refresh of its row, and an editor left without a pick or an edit storing nothing.

#include "browser_fixture.h"

#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaProperty>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SettingEditorTest : public BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        SeedCamera camera;
        camera.serial = "E1";
        m_camera = seedCamera(camera);
        seedProperty(m_camera, CAMERAPROPERTYTYPE_Aperture, "8", {"5.6", "8", "11"}, true);
        linkToLocalNode({m_camera});
        tick();
        m_panel = std::make_unique<CameraDBWidget>();
        m_panel->show();
        m_table = m_panel->findChild<QTableView*>("table");
    }
    void TearDown() override {
        m_panel.reset();
        BrowserTest::TearDown();
    }

    QModelIndex cell(int column) const { return m_table->model()->index(0, column); }
    // Opens the cell's editor the way the view does; the open combo box.
    QComboBox* open(int column) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // editors closed before
        m_table->setCurrentIndex(cell(column));
        m_table->edit(cell(column));
        return qobject_cast<QComboBox*>(m_table->indexWidget(cell(column)));
    }
    // The editor the delegate makes and fills for the cell, outside the view (for cells the view
    // does not open).
    std::unique_ptr<QWidget> made(int column) {
        auto* delegate = m_table->itemDelegate();
        std::unique_ptr<QWidget> editor(
            delegate->createEditor(m_table->viewport(), QStyleOptionViewItem(), cell(column)));
        delegate->setEditorData(editor.get(), cell(column));
        return editor;
    }

    CameraId m_camera;
    std::unique_ptr<CameraDBWidget> m_panel;
    QTableView* m_table = nullptr;
};

TEST_F(SettingEditorTest, ReadyCameraOffersItsRangeAndAPickIsSentAtOnce) {
    recordRequests();
    sentRequests();
    QComboBox* editor = open(11);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(items(editor), QStringList({"5.6", "8", "11"}));
    EXPECT_EQ(editor->currentText(), "8");
    EXPECT_TRUE(editor->isEnabled());
    EXPECT_FALSE(editor->view()->isVisible()) << "the list stays closed until the user opens it";

    ASSERT_TRUE(pickInList(editor, "11"));
    const std::vector<RequestRecorder::Request> sent = sentRequests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].name, "SetProperty");
    EXPECT_THAT(sent[0].json, HasSubstr("\"11\""));

    // Re-picking the current value sends it too, once.
    editor = open(11);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(pickInList(editor, "8"));
    const std::vector<RequestRecorder::Request> again = sentRequests();
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].name, "SetProperty");
    EXPECT_THAT(again[0].json, HasSubstr("\"8\""));
}

// Moving through the tables and typing open no editor, so nothing reaches a camera or a node; a
// setting is sent when the operator opens its editor and picks.
TEST_F(SettingEditorTest, ArrowKeysOverTheTablesSendNothingAndADoubleClickPickSendsOnce) {
    std::vector<CameraId> cameras = {m_camera};
    for (const char* serial : {"E2", "E3"}) {
        SeedCamera camera;
        camera.serial = serial;
        camera.name = serial;
        cameras.push_back(seedCamera(camera));
        seedProperty(cameras.back(), CAMERAPROPERTYTYPE_Aperture, "8", {"5.6", "8", "11"}, true);
    }
    linkToLocalNode(cameras);
    ASSERT_TRUE(
        writer().execute("INSERT INTO nodes (address, name, is_network) VALUES ('10.77.0.9', 'Far', 1);"));
    tick();
    ASSERT_EQ(m_table->model()->rowCount(), 3);
    auto nodes = std::make_unique<NodeDBWidget>();
    nodes->show();
    auto* nodeTable = nodes->findChild<QTableView*>("table");
    int farRow = -1;
    for (int row = 0; row < nodeTable->model()->rowCount(); ++row)
        if (nodeTable->model()->index(row, NODEGRIDCOLUMN_Name).data().toString() == "Far") farRow = row;
    ASSERT_GE(farRow, 0);
    sentRequests();

    // Keys go where the operator's keys go: to the widget that has the focus in the panel.
    const auto press = [](QWidget* panel, QWidget* table, int key) {
        QWidget* target = panel->focusWidget() != nullptr ? panel->focusWidget() : table;
        QTest::keyClick(target, Qt::Key(key));
    };
    const auto click = [](QTableView* table, int row, int column) {
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cellPoint(table, row, column));
    };
    const auto openEditors = [](QTableView* table) {
        QStringList open;
        for (QWidget* editor : table->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (editor->isVisible()) open << editor->metaObject()->className();
        return open;
    };

    click(m_table, 0, CAMERAGRIDCOLUMN_Aperture);
    for (const int key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up})
        press(m_panel.get(), m_table, key);
    press(m_panel.get(), m_table, Qt::Key_X);
    press(m_panel.get(), m_table, Qt::Key_Tab);
    click(m_table, 1, CAMERAGRIDCOLUMN_Name);
    press(m_panel.get(), m_table, Qt::Key_Down);
    press(m_panel.get(), m_table, Qt::Key_Down);
    click(m_table, 0, CAMERAGRIDCOLUMN_TriggerIndex);
    press(m_panel.get(), m_table, Qt::Key_Up);
    press(m_panel.get(), m_table, Qt::Key_Up);
    click(m_table, 2, CAMERAGRIDCOLUMN_Serial);
    click(nodeTable, farRow, NODEGRIDCOLUMN_Name);
    press(nodes.get(), nodeTable, Qt::Key_Down);
    tick();
    for (const RequestRecorder::Request& request : sentRequests())
        ADD_FAILURE() << "moving through the tables sent " << request.name << ": " << request.json;
    EXPECT_EQ(openEditors(m_table), QStringList()) << "an editor is open in the camera table";
    EXPECT_EQ(openEditors(nodeTable), QStringList()) << "an editor is open in the network table";
    EXPECT_EQ(sqlite3Query("SELECT group_concat(value) FROM camera_properties ORDER BY camera_id;"), "8,8,8\n");

    // A double click opens the setting's editor; the pick is sent once, for that row's camera.
    const QPoint point = cellPoint(m_table, 1, CAMERAGRIDCOLUMN_Aperture);
    QTest::mouseClick(m_table->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(m_table->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(m_table->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    auto* editor = qobject_cast<QComboBox*>(m_table->indexWidget(m_table->model()->index(1, CAMERAGRIDCOLUMN_Aperture)));
    ASSERT_NE(editor, nullptr) << "the double click opened no editor";
    ASSERT_TRUE(pickInList(editor, "11"));
    const std::vector<RequestRecorder::Request> sent = sentRequests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].name, "SetProperty");
    EXPECT_THAT(sent[0].json, HasSubstr("\"11\""));
    EXPECT_EQ(CameraGridModel::idFromIndex(m_table->model()->index(1, 0)), cameras[1]);
    EXPECT_THAT(sent[0].json, HasSubstr("\"CameraKey\":\"Nikon|D7000|E2\""));
}

TEST_F(SettingEditorTest, EachSettingColumnEditsItsOwnProperty) {
    const struct {
        int column;
        CameraPropertyType property;
    } columns[] = {
        {11, CAMERAPROPERTYTYPE_Aperture},
        {12, CAMERAPROPERTYTYPE_ShutterSpeed},
        {13, CAMERAPROPERTYTYPE_ISO},
        {14, CAMERAPROPERTYTYPE_Exposure},
        {15, CAMERAPROPERTYTYPE_Quality},
        {16, CAMERAPROPERTYTYPE_ProgramMode},
        {17, CAMERAPROPERTYTYPE_MeteringMode},
        {18, CAMERAPROPERTYTYPE_WhiteBalance},
        {19, CAMERAPROPERTYTYPE_ColourTemperature},
        {20, CAMERAPROPERTYTYPE_FocusMode},
        {21, CAMERAPROPERTYTYPE_DriveMode},
        {22, CAMERAPROPERTYTYPE_Storage},
        {23, CAMERAPROPERTYTYPE_MirrorLockup},
        {24, CAMERAPROPERTYTYPE_PixelShiftMode},
        {25, CAMERAPROPERTYTYPE_ControlMode},
    };
    for (const auto& entry : columns) {
        const std::string value = "value" + std::to_string(int(entry.property));
        seedProperty(m_camera, entry.property, value, {"other", value}, true);
    }
    tick();
    for (const auto& entry : columns) {
        SCOPED_TRACE(entry.column);
        std::unique_ptr<QWidget> editor = made(entry.column);
        auto* combo = qobject_cast<QComboBox*>(editor.get());
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->currentText(), QString("value%1").arg(int(entry.property)));
    }
    // Other columns get the inherited editor.
    std::unique_ptr<QWidget> name = made(1);
    EXPECT_EQ(qobject_cast<QComboBox*>(name.get()), nullptr);
}

TEST_F(SettingEditorTest, UnwritableAndUnconnectedCamerasGetDisabledEditors) {
    struct Case {
        const char* what;
        const char* status;
        bool writeable;
        QStringList items;
    };
    const Case cases[] = {
        {"Ready, not writeable", "Ready", false, {"5.6", "8", "11"}},
        {"Busy", "Busy", false, {"5.6", "8", "11"}},
        {"Disconnected", "Disconnected", true, {}},
        {"Lost", "Lost", true, {}},
        {"Absent", "Absent", true, {}},
    };
    // Every status passes the panel's filter here.
    m_panel.reset();
    options().cameradbFilterStatus = "Ready,Busy,Disconnected,Lost,Error,Absent";
    m_panel = std::make_unique<CameraDBWidget>();
    m_table = m_panel->findChild<QTableView*>("table");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seedProperty(m_camera, CAMERAPROPERTYTYPE_Aperture, "8", {"5.6", "8", "11"}, c.writeable);
        ASSERT_TRUE(writer().execute(std::string("UPDATE cameras SET status = '") + c.status + "';"));
        tick();
        std::unique_ptr<QWidget> editor = made(11);
        auto* combo = qobject_cast<QComboBox*>(editor.get());
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(items(combo), c.items);
        EXPECT_FALSE(combo->isEnabled());
    }
    // A setting the camera never reported: no values, nothing current, disabled.
    ASSERT_TRUE(writer().execute("UPDATE cameras SET status = 'Ready';"));
    tick();
    std::unique_ptr<QWidget> editor = made(12);
    auto* combo = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 0);
    EXPECT_FALSE(combo->isEnabled());
}

TEST_F(SettingEditorTest, AnOpenEditorKeepsItsEntriesThroughARefreshOfItsRow) {
    QComboBox* editor = open(11);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(writer().execute("UPDATE camera_properties SET value = '11', range_json = '[\"11\", \"16\"]';"
                                 "UPDATE cameras SET batch_num = 4;"));
    tick();
    EXPECT_EQ(m_table->model()->index(0, 9).data().toString(), "4") << "the row was refreshed";
    editor = qobject_cast<QComboBox*>(m_table->indexWidget(cell(11)));
    ASSERT_NE(editor, nullptr) << "the editor stays open";
    EXPECT_EQ(items(editor), QStringList({"5.6", "8", "11"}));
    EXPECT_EQ(editor->currentText(), "8");
}

// The camera's setting or name changes while its editor is open (the camera's own dial, another node,
// a script). An editor the operator leaves without a pick or an edit (a click on another cell, Return)
// sends nothing: the value it showed when it opened must not be put back over the new one.
TEST_F(SettingEditorTest, AnEditorLeftUntouchedSendsNothingWhenItCloses) {
    struct Case {
        const char* what;
        int column;
        const char* before; // the value shown when the editor opens
        const char* change; // the other writer's change while the editor is open
        const char* query;  // reads the changed value back
        const char* after;  // its value after the editor closed
        bool byReturn;      // closed by Return, else by a click on another cell
    };
    const Case cases[] = {
        {"setting, click elsewhere", CAMERAGRIDCOLUMN_Aperture, "UPDATE camera_properties SET value = '8';",
         "UPDATE camera_properties SET value = '11';", "SELECT value FROM camera_properties;", "11\n", false},
        {"setting, Return", CAMERAGRIDCOLUMN_Aperture, "UPDATE camera_properties SET value = '8';",
         "UPDATE camera_properties SET value = '5.6';", "SELECT value FROM camera_properties;", "5.6\n",
         true},
        {"name, click elsewhere", CAMERAGRIDCOLUMN_Name, "UPDATE camera_metadata SET name = 'Left';",
         "UPDATE camera_metadata SET name = 'Front';", "SELECT name FROM camera_metadata;", "Front\n", false},
        {"name, Return", CAMERAGRIDCOLUMN_Name, "UPDATE camera_metadata SET name = 'Left';",
         "UPDATE camera_metadata SET name = 'Back';", "SELECT name FROM camera_metadata;", "Back\n", true},
    };
    recordRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writer().execute(c.before));
        tick();
        sentRequests();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_table->setCurrentIndex(cell(c.column));
        m_table->edit(cell(c.column));
        QWidget* editor = m_table->indexWidget(cell(c.column));
        ASSERT_NE(editor, nullptr);
        const QByteArray property = editor->metaObject()->userProperty().name();
        const QString shown = editor->property(property.constData()).toString();
        ASSERT_TRUE(shown == "8" || shown == "Left") << "the editor opened on " << shown.toStdString();
        editor->setFocus();
        ASSERT_TRUE(writer().execute(c.change));
        tick();
        if (c.byReturn)
            QTest::keyClick(editor, Qt::Key_Return); // the delegate commits and closes from a queued call
        else
            QTest::mouseClick(m_table->viewport(), Qt::LeftButton, Qt::NoModifier,
                              cellPoint(m_table, 0, CAMERAGRIDCOLUMN_Serial));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(m_table->indexWidget(cell(c.column)), nullptr) << "the editor did not close";
        for (const RequestRecorder::Request& request : sentRequests())
            ADD_FAILURE() << "the untouched editor sent " << request.name << ": " << request.json;
        EXPECT_EQ(sqlite3Query(c.query), c.after);
    }

    // A name typed over the one shown is stored.
    m_table->setCurrentIndex(cell(CAMERAGRIDCOLUMN_Name));
    m_table->edit(cell(CAMERAGRIDCOLUMN_Name));
    auto* name = qobject_cast<QLineEdit*>(m_table->indexWidget(cell(CAMERAGRIDCOLUMN_Name)));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "Right");
    QTest::keyClick(name, Qt::Key_Return);
    QCoreApplication::sendPostedEvents();
    tick();
    EXPECT_EQ(sqlite3Query("SELECT name FROM camera_metadata;"), "Right\n");
}

// The network panel with node "Far" (10.77.0.9) and its name editor open.
class NodeNameEditorTest : public BrowserTest {
protected:
    void openEditor() {
        ASSERT_TRUE(writer().execute(
            "INSERT INTO nodes (address, name, is_network) VALUES ('10.77.0.9', 'Far', 1);"));
        tick();
        m_panel = std::make_unique<NodeDBWidget>();
        m_panel->show();
        m_table = m_panel->findChild<QTableView*>("table");
        for (int r = 0; r < m_table->model()->rowCount(); ++r)
            if (m_table->model()->index(r, NODEGRIDCOLUMN_Name).data().toString() == "Far") m_row = r;
        ASSERT_GE(m_row, 0);
        const QModelIndex name = m_table->model()->index(m_row, NODEGRIDCOLUMN_Name);
        m_table->setCurrentIndex(name);
        m_table->edit(name);
        m_editor = qobject_cast<QLineEdit*>(m_table->indexWidget(name));
        ASSERT_NE(m_editor, nullptr);
    }

    // The panel goes before the application the bench tears down.
    void TearDown() override {
        m_panel.reset();
        BrowserTest::TearDown();
    }

    std::unique_ptr<NodeDBWidget> m_panel;
    QTableView* m_table = nullptr;
    int m_row = -1;
    QLineEdit* m_editor = nullptr;
};

TEST_F(NodeNameEditorTest, NodeNameBeingTypedSurvivesARefreshOfItsRow) {
    ASSERT_NO_FATAL_FAILURE(openEditor());
    EXPECT_EQ(m_editor->text(), "Far");
    m_editor->setText("Far Studio");
    ASSERT_TRUE(
        writer().execute("UPDATE nodes SET name = 'Elsewhere', ping = 12 WHERE address = '10.77.0.9';"));
    tick();
    EXPECT_EQ(m_table->model()->index(m_row, NODEGRIDCOLUMN_Name).data().toString(), "Elsewhere")
        << "the row was refreshed";
    EXPECT_EQ(m_editor->text(), "Far Studio");
}

// Another node renames a node while its name editor is open here; the operator leaves the editor
// without typing: the old name shown is not put back.
TEST_F(NodeNameEditorTest, NodeNameEditorLeftUntouchedKeepsARenameMadeMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(openEditor());
    m_editor->setFocus();
    ASSERT_EQ(m_editor->text(), "Far");
    ASSERT_TRUE(writer().execute("UPDATE nodes SET name = 'Elsewhere' WHERE address = '10.77.0.9';"));
    tick();
    QTest::keyClick(m_editor, Qt::Key_Return); // the delegate commits and closes from a queued call
    QCoreApplication::sendPostedEvents();
    tick();
    EXPECT_EQ(sqlite3Query("SELECT name FROM nodes WHERE address = '10.77.0.9';"), "Elsewhere\n");
}

} // namespace
} // namespace qm::test
