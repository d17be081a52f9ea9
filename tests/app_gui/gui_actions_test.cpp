// The commands object: its meta-object contract (argument types by name, the order of its signals
// and selection slots, queued delivery), its three statements on the GUI thread's connection, and
// the selection rules with the exact order of the selection signals.

#include "qm/app/gui/gui_actions.h"

#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_metatypes.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "support/gui/gui_session.h"
#include "support/logcapture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QStandardItemModel>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// Sends an orientation through a signal of its own (the commands object has none that carries one).
class OrientationProbe : public QObject {
    Q_OBJECT
public:
    // Starts at the count, which is not an orientation, so "nothing received yet" can be told from
    // every real value.
    Orientation received = ORIENTATION_Count;
signals:
    // The type is written with its namespace because the meta-object records the text as it stands
    // here, and a connection made from signatures looks the type up under that name.
    void sent(qm::Orientation orientation);
public slots:
    void receive(qm::Orientation orientation) { received = orientation; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The order of the four selection signals of one instance.
class SelectionRecorder {
public:
    // Connect it after the preparing calls, so that only the signals under test are noted. The
    // lambdas hold this object's address and have no receiver to end the connection with, so the
    // instance must not emit after the recorder is gone. Declaring it after the instance it
    // listens to keeps to that order.
    explicit SelectionRecorder(Actions& actions) {
        QObject::connect(&actions, &Actions::barcodeSelectionChanged, [this] { order.push_back("barcode"); });
        QObject::connect(&actions, &Actions::cameraSelectionChanged, [this] { order.push_back("camera"); });
        QObject::connect(&actions, &Actions::nodeSelectionChanged, [this] { order.push_back("node"); });
        QObject::connect(&actions, &Actions::photoSelectionChanged, [this] { order.push_back("photo"); });
    }
    std::vector<std::string> order;
};

// Table rows whose user role holds ids of table T (-1 is stored as an unset id, 0 as a row without
// any id at all), as a panel's view hands over its selected rows.
class Rows {
public:
    // Makes one model per call with a row for each id. The id's type is that of the table, which
    // is how a row of another kind can be handed to a slot.
    template <SchemaTable T> QModelIndexList of(std::initializer_list<s64> ids) {
        auto model = std::make_unique<QStandardItemModel>();
        for (const s64 id : ids) {
            auto* item = new QStandardItem(QString::number(id));
            // The two kinds of empty row differ: -1 stores an id whose value is unset, 0 leaves
            // the role without any value at all.
            if (id != 0) item->setData(QVariant::fromValue(RecordId<T>(id)), Qt::UserRole);
            // The model takes over the item and deletes it, so the bare pointer needs no clean-up.
            model->appendRow(item);
        }
        QModelIndexList rows;
        for (int row = 0; row < model->rowCount(); ++row)
            rows.push_back(model->index(row, 0));
        // An index refers to its model, so the model has to outlive the returned list. Moving the
        // pointer does not move the model, and the indexes stay good.
        m_models.push_back(std::move(model));
        return rows;
    }

private:
    std::vector<std::unique_ptr<QStandardItemModel>> m_models;
};

// Plain numbers compare with the tables' lists directly and print readably when they differ.
template <typename Id> std::vector<s64> values(const std::vector<Id>& ids) {
    std::vector<s64> out;
    for (const Id& id : ids)
        out.push_back(id.value);
    return out;
}

// Cameras 7, 12 and 15 on nodes 21, 22 and 23; camera 9 on no node.
class ActionsTest : public GuiTest {
protected:
    // The rows are written after the base set-up, which provides the catalogue and the writer.
    // Nodes come before cameras in the statement because the cameras refer to them.
    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(
            writer().execute("INSERT INTO nodes (id, address) VALUES (21, 'n21'), (22, 'n22'), (23, 'n23');"
                             "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES"
                             " (7, 1, 'c7', 'S7', 21), (12, 1, 'c12', 'S12', 22), (15, 1, 'c15', 'S15', 23),"
                             " (9, 1, 'c9', 'S9', NULL);"));
    }
    // A member, so the models behind the rows last until the test ends, longer than the instances
    // that are handed the rows.
    Rows m_rows;
};

// ---- meta types --------------------------------------------------------------------------------

TEST_F(ActionsTest, ArgumentTypesAreKnownUnderTheirNames) {
    // Made first, so that the names are looked up once an instance exists. A name nobody
    // registered gives an invalid type.
    Actions actions;
    const struct {
        const char* name;
        QMetaType type;
    } cases[] = {
        {"qm::BarcodeId", QMetaType::fromType<BarcodeId>()},
        {"qm::CameraId", QMetaType::fromType<CameraId>()},
        {"qm::NodeId", QMetaType::fromType<NodeId>()},
        {"qm::PhotoId", QMetaType::fromType<PhotoId>()},
        {"qm::string_t", QMetaType::fromType<string_t>()},
        {"qm::Orientation", QMetaType::fromType<Orientation>()},
        {"qm::GridNetworkMode", QMetaType::fromType<GridNetworkMode>()},
        {"QModelIndexList", QMetaType::fromType<QList<QModelIndex>>()},
    };
    for (const auto& c : cases) {
        const QMetaType found = QMetaType::fromName(c.name);
        EXPECT_TRUE(found.isValid()) << c.name;
        // The name has to lead to the same type and not just to some type; otherwise a queued call
        // would copy its argument as the wrong one.
        EXPECT_EQ(found, c.type) << c.name;
    }
    // The id aliases are the very record id types the table models answer with.
    EXPECT_EQ(QMetaType::fromName("qm::PhotoId"),
              QMetaType::fromName("qm::RecordId<qm::SCHEMATABLE_photos>"));

    // An id made by the meta type is unset; ids compare by value, enums order by value.
    const QMetaType photoType = QMetaType::fromName("qm::PhotoId");
    // Builds a default value on the heap, the way Qt does when it needs an empty argument. It must
    // be given back through the same meta type, since a void pointer cannot be deleted.
    void* made = photoType.create();
    EXPECT_EQ(static_cast<PhotoId*>(made)->value, -1);
    photoType.destroy(made);
    EXPECT_EQ(QVariant::fromValue(PhotoId(5)), QVariant::fromValue(PhotoId(5)));
    EXPECT_NE(QVariant::fromValue(PhotoId(5)), QVariant::fromValue(PhotoId(6)));
    // The order is that of the enum's values and not of the angles: Rotate180 comes before
    // Rotate90. Without a comparison known for the type the result would be unordered, and both
    // checks would fail.
    EXPECT_EQ(QVariant::compare(QVariant::fromValue(ORIENTATION_Rotate180),
                                QVariant::fromValue(ORIENTATION_Rotate90)),
              QPartialOrdering::Less);
    EXPECT_EQ(QVariant::compare(QVariant::fromValue(GRIDNETWORKMODE_Slave),
                                QVariant::fromValue(GRIDNETWORKMODE_P2P)),
              QPartialOrdering::Greater);
}

TEST_F(ActionsTest, TheEnumsStreamAsOneSignedByte) {
    // Called directly because this test makes no instance of its own.
    actions_register_metatypes();
    const struct {
        QMetaType type;
        u8 value;
    } cases[] = {
        {QMetaType::fromType<Orientation>(), u8(ORIENTATION_Transpose)},
        {QMetaType::fromType<Orientation>(), u8(ORIENTATION_None)},
        {QMetaType::fromType<GridNetworkMode>(), u8(GRIDNETWORKMODE_Slave)},
        {QMetaType::fromType<GridNetworkMode>(), u8(GRIDNETWORKMODE_Master)},
    };
    for (const auto& c : cases) {
        QByteArray bytes;
        {
            // The stream is closed at the end of the block, before the bytes are read.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // Both enums are one byte wide, so the value's address serves either type.
            ASSERT_TRUE(c.type.save(out, &c.value)) << c.type.name();
            out << qint8(-1); // what follows must start right after one byte
        }
        // One byte for the enum and one for the marker. An enum streamed as a full int would make
        // five.
        ASSERT_EQ(bytes.size(), 2) << c.type.name();
        EXPECT_EQ(u8(bytes[0]), c.value) << c.type.name();
        QDataStream in(bytes);
        // A start value unlike the four in the table, so a load that writes nothing is noticed.
        u8 back = 0xEE;
        ASSERT_TRUE(c.type.load(in, &back)) << c.type.name();
        EXPECT_EQ(back, c.value) << c.type.name();
        qint8 next = 0;
        in >> next;
        // The marker comes out whole only if the load took exactly one byte. With that, data that
        // follows an enum in a stream stays aligned.
        EXPECT_EQ(next, -1) << c.type.name();
    }
}

TEST_F(ActionsTest, AQueuedConnectionCarriesAPhotoIdAndAnOrientation) {
    // Two instances, so that the receiver's selection can only come from the signal.
    Actions sender;
    Actions receiver;
    // By the names of the meta-object, as a queued connection made from signatures resolves them.
    ASSERT_TRUE(QObject::connect(&sender, SIGNAL(viewPhoto(qm::PhotoId)), &receiver,
                                 SLOT(selectPhoto(qm::PhotoId)), Qt::QueuedConnection));
    emit sender.viewPhoto(PhotoId(42));
    EXPECT_EQ(receiver.photoId().value, -1) << "queued: nothing before the event loop runs";
    // The queued call waits in this thread's event queue together with its own copy of the id.
    // Serving the queue runs the slot.
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.photoId().value, 42);
    EXPECT_EQ(receiver.photoSelection().mode, PHOTOSELECTION_Single);

    OrientationProbe from;
    OrientationProbe to;
    // Needs both names to resolve: the connection is refused if the signatures do not match, and
    // the argument cannot be queued if its type is unknown.
    ASSERT_TRUE(QObject::connect(&from, SIGNAL(sent(qm::Orientation)), &to, SLOT(receive(qm::Orientation)),
                                 Qt::QueuedConnection));
    emit from.sent(ORIENTATION_FlipX);
    EXPECT_EQ(to.received, ORIENTATION_Count);
    QCoreApplication::processEvents();
    EXPECT_EQ(to.received, ORIENTATION_FlipX);

    // A slot invoked by name with a queued call.
    ASSERT_TRUE(QMetaObject::invokeMethod(&receiver, "selectCamera", Qt::QueuedConnection,
                                          Q_ARG(qm::CameraId, CameraId(15))));
    // The call by name was queued as well and takes effect here.
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.cameraId().value, 15);
}

// ---- the meta-object ---------------------------------------------------------------------------

TEST_F(ActionsTest, SignalsAndSelectionSlotsHaveTheirPlacesInTheMetaObject) {
    Actions actions;
    // The expected list below follows the meta-object's own order, signals first and then slots,
    // each as declared. Moving a declaration in the class changes its index, and code that goes by
    // index would reach another method.
    const QMetaObject* meta = actions.metaObject();
    EXPECT_STREQ(meta->className(), "qm::Actions");
    // The cast by class name has to give back the very same object.
    EXPECT_EQ(actions.qt_metacast("qm::Actions"), &actions);

    const char* const noArguments[] = {
        "aboutToShoot",
        "runScript",
        "gotoBarcodeField",
        "toggleFullScreen",
        "showOptions",
        "showWindowPreview",
        "showWindowDashboard",
        "showWindowFilmstrip",
        "showWindowPhotos",
        "showWindowCameras",
        "showWindowBarcodes",
        "showWindowBackup",
        "showWindowNetwork",
        "showWindowCameraControls",
        "showWindowScriptControls",
        "showWindowTriggerControls",
        "showWindowSession",
        "showWindowPresets",
        "showWindowLoupe1",
        "showWindowLoupe2",
        "showWindowLiveView1",
        "showWindowLiveView2",
        "showWindowLiveView3",
        "showWindowLiveView4",
        "showWindowLog",
        "barcodeSelectionChanged",
        "cameraSelectionChanged",
        "nodeSelectionChanged",
        "photoSelectionChanged",
    };
    struct Method {
        std::string signature;
        QMetaMethod::MethodType type;
    };
    // Own index 0, the one signal here that has an argument. The 29 without arguments take 1 to
    // 29, and the slots start at 30.
    std::vector<Method> expected = {{"viewPhoto(qm::PhotoId)", QMetaMethod::Signal}};
    for (const char* name : noArguments)
        expected.push_back({std::string(name) + "()", QMetaMethod::Signal});
    for (const char* slot :
         {"setPrimaryCamera(qm::CameraId)", "selectBarcode(qm::BarcodeId)",
          "selectBarcodeList(QModelIndexList)", "selectCamera(qm::CameraId)",
          "selectAllCameras(qm::CameraId)", "selectCameraGroup(qm::string_t,qm::CameraId)",
          "selectCameraList(QModelIndexList)", "selectNode(qm::NodeId)", "selectNodeList(QModelIndexList)",
          "selectPhoto(qm::PhotoId)", "selectPhotoList(QModelIndexList)"})
        expected.push_back({slot, QMetaMethod::Slot});
    // 1 + 29 + 11. It guards the table itself, so that a name dropped from a list cannot quietly
    // shorten the check.
    ASSERT_EQ(expected.size(), 41U);

    // The class may have more methods behind these. Only the first 41 places are fixed.
    ASSERT_GE(meta->methodCount() - meta->methodOffset(), 41);
    for (size_t own = 0; own < expected.size(); ++own) {
        // The offset skips the methods inherited from QObject, so own index 0 is the first one
        // this class declares.
        const QMetaMethod method = meta->method(meta->methodOffset() + int(own));
        // The signature is in Qt's normalised form, without spaces and without const references: a
        // slot that takes a const QModelIndexList& is listed with plain QModelIndexList.
        EXPECT_EQ(method.methodSignature().toStdString(), expected[own].signature) << "own index " << own;
        EXPECT_EQ(method.methodType(), expected[own].type) << "own index " << own;
        // The string-based connections and the calls by name in this file depend on these methods
        // being reachable from outside the class.
        EXPECT_EQ(method.access(), QMetaMethod::Public) << "own index " << own;
        // Every argument type resolves, so the method can be invoked through the meta-object.
        for (int arg = 0; arg < method.parameterCount(); ++arg)
            EXPECT_TRUE(method.parameterMetaType(arg).isValid())
                << expected[own].signature << " argument " << arg;
    }
}

// ---- the statements ----------------------------------------------------------------------------

// The statements prepared on a connection whose text is one of the three, newest first (SQLite lists
// the statements of a connection from the last one prepared).
std::vector<std::string> actions_statements(sqlite3* db) {
    // Compared with the statements' text character for character, line breaks included. A
    // statement that is merely reformatted in the class has to be changed here too, or it will not
    // be found.
    const std::string texts[] = {
        "SELECT info FROM barcodes WHERE id = ?1",
        "SELECT p.id, p.name, p.is_image, p.location, p.is_saved\nFROM barcodes b INNER JOIN photos p ON "
        "b.photo_id = p.id\nWHERE b.id = ?1",
        "SELECT id FROM nodes WHERE is_network = 1 ORDER BY id",
    };
    const char* const names[] = {"barcode info", "barcode photo", "network nodes"};
    std::vector<std::string> found;
    // Starting from null gives the connection's first statement, and each step needs the one
    // before it, so nothing may be prepared or finalised during the walk.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
        for (int i = 0; i < 3; ++i)
            if (texts[i] == sqlite3_sql(stmt)) found.push_back(names[i]);
    return found;
}

TEST_F(ActionsTest, TheThreeStatementsLiveOnTheGuiThreadsConnectionWhileTheInstanceLives) {
    // The connection belongs to the thread that asks, which here is the GUI thread, the same one
    // the instances prepare their statements on.
    sqlite3* db = SchemaContext().connection().sqlDb();
    // The application's own instance holds its three already.
    ASSERT_THAT(actions_statements(db), ElementsAre("network nodes", "barcode photo", "barcode info"));
    // Held by pointer so that its life can be ended in the middle of the test.
    auto actions = std::make_unique<Actions>();
    // Newest first: the new instance's three stand in front of the application's, each group in
    // the reverse of the order in which it was prepared.
    EXPECT_THAT(actions_statements(db), ElementsAre("network nodes", "barcode photo", "barcode info",
                                                    "network nodes", "barcode photo", "barcode info"))
        << "prepared in the order barcode info, barcode photo, network nodes";
    actions.reset();
    // The destructor has to finalise its own three and leave the application's alone. SQLite does
    // not let a connection close fully while statements are open on it.
    EXPECT_THAT(actions_statements(db), ElementsAre("network nodes", "barcode photo", "barcode info"));
}

TEST_F(ActionsTest, AStatementThatFailsToPrepareStaysUnpreparedAndTheOthersAreThere) {
    // Dropped on the GUI thread's own connection, so its schema knows at once.
    sqlite3* db = SchemaContext().connection().sqlDb();
    // Two of the three statements read this table, while the one for network nodes does not and
    // can still be prepared.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE barcodes;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The application's statements stay listed although their table is gone: they were prepared
    // earlier, and dropping a table does not finalise them.
    const std::vector<std::string> before = actions_statements(db);
    std::vector<std::string> errors;
    {
        LogCapture log(LOGCATEGORY_DB);
        auto actions = std::make_unique<Actions>();
        std::vector<std::string> now = actions_statements(db);
        // Must stop here if nothing was added, because the next line looks at the newest entry.
        ASSERT_EQ(now.size(), before.size() + 1) << "only the network nodes statement";
        EXPECT_EQ(now.front(), "network nodes");
        // Copied out, since the capture ends with this block and the count is checked after it.
        errors = log.messages(LOGLEVEL_Error);
        // Selections work without them.
        actions->selectBarcode(BarcodeId(3));
        EXPECT_EQ(actions->barcodeId().value, 3);
    }
    // One for the barcode's text and one for its photo.
    ASSERT_EQ(errors.size(), 2U) << "the database layer reports each failed statement";
    for (const std::string& error : errors)
        EXPECT_NE(error.find("failed to prepare sql statement"), std::string::npos) << error;
    // An instance that got only one of its statements gives back exactly that one when it ends.
    EXPECT_EQ(actions_statements(db), before);
}

// ---- selections --------------------------------------------------------------------------------

TEST_F(ActionsTest, ANewInstanceHasNoSelectionAndTheApplicationOwnsOne) {
    Actions actions;
    EXPECT_EQ(actions.barcodeSelection().mode, BARCODESELECTION_None);
    EXPECT_EQ(actions.cameraSelection().mode, CAMERASELECTION_None);
    EXPECT_EQ(actions.nodeSelection().mode, NODESELECTION_None);
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_None);
    // The ids read -1 for "nothing selected", the same value a default-made id has.
    EXPECT_EQ(actions.barcodeId().value, -1);
    EXPECT_EQ(actions.cameraId().value, -1);
    EXPECT_EQ(actions.photoId().value, -1);
    EXPECT_EQ(actions.nodeSelection().nodeId.value, -1);
    EXPECT_TRUE(string_is_empty(actions.cameraSelection().group));

    Actions* shared = gui().actions();
    ASSERT_NE(shared, nullptr);
    // Asking again must not make a second instance, as views that share a selection rely on
    // getting the same object.
    EXPECT_EQ(shared, gui().actions());
    // Without a parent no other object deletes it, so its end is in the application's hands.
    EXPECT_EQ(shared->parent(), nullptr);
    EXPECT_EQ(shared->cameraSelection().mode, CAMERASELECTION_None);
}

// The list rule of barcodes, nodes and photos. Each case starts from a selection of several rows
// (3 and 4), so a list left behind shows.
template <SchemaTable T, typename Selection, typename GetId, typename GetList>
void check_list_rule(Rows& rows, void (Actions::*slot)(const QModelIndexList&),
                     const Selection& (Actions::*selection)() const, GetId getId, GetList getList,
                     const char* signal, bool noRowGivesNone) {
    // The mode follows the number of rows and not the number of valid ids: rows 12, -1, 15 are
    // three and give a multiple selection with the list 12, 15. The single id is the first valid
    // one, so -1, 8, 6 gives 8. Two rows without a valid id still make a multiple selection, with
    // an empty list.
    const struct {
        const char* name;
        std::initializer_list<s64> ids;
        // A plain number because the three selections have mode enums of their own: 0 is None, 1
        // is Single and 2 is Multiple.
        int mode;
        s64 id;
        std::vector<s64> list;
    } cases[] = {
        {"no row", {}, noRowGivesNone ? 0 : 1, -1, {}},
        {"one row", {5}, 1, 5, {}},
        {"one row with an unset id", {-1}, 1, -1, {}},
        {"one row without an id", {0}, 1, -1, {}},
        {"rows 12, -1, 15", {12, -1, 15}, 2, 12, {12, 15}},
        {"rows without a valid id", {-1, 0}, 2, -1, {}},
        {"rows starting with an unset id", {-1, 8, 6}, 2, 8, {8, 6}},
    };
    for (const auto& c : cases) {
        // A fresh instance for each case, so that no case inherits the selection of the one
        // before.
        Actions actions;
        (actions.*slot)(rows.of<T>({3, 4}));
        // Made after the first selection, whose signal would otherwise be counted.
        SelectionRecorder recorder(actions);
        (actions.*slot)(rows.of<T>(c.ids));
        const Selection& s = (actions.*selection)();
        EXPECT_EQ(int(s.mode), c.mode) << signal << ": " << c.name;
        EXPECT_EQ(getId(s), c.id) << signal << ": " << c.name;
        EXPECT_EQ(getList(s), c.list) << signal << ": " << c.name;
        // Exactly one signal for a call, even where the new selection is empty.
        EXPECT_THAT(recorder.order, ElementsAre(signal)) << c.name;
    }
}

TEST_F(ActionsTest, BarcodeNodeAndPhotoListsFollowTheListRule) {
    // The table has to be named, while the rest is deduced from the arguments. With the last
    // argument false, an empty list gives mode Single with the id -1.
    check_list_rule<SCHEMATABLE_barcodes>(
        m_rows, &Actions::selectBarcodeList, &Actions::barcodeSelection,
        [](const BarcodeSelection& s) { return s.barcodeId.value; },
        [](const BarcodeSelection& s) { return values(s.barcodeIds); }, "barcode", false);
    check_list_rule<SCHEMATABLE_nodes>(
        m_rows, &Actions::selectNodeList, &Actions::nodeSelection,
        [](const NodeSelection& s) { return s.nodeId.value; },
        [](const NodeSelection& s) { return values(s.nodeIds); }, "node", false);
    // Photos differ in this one point: no row means that no photo is selected, so the mode goes
    // back to None.
    check_list_rule<SCHEMATABLE_photos>(
        m_rows, &Actions::selectPhotoList, &Actions::photoSelection,
        [](const PhotoSelection& s) { return s.photoId.value; },
        [](const PhotoSelection& s) { return values(s.photoIds); }, "photo", true);
}

TEST_F(ActionsTest, ListRowsAreReadAsIdsOfTheirOwnKind) {
    // A camera id under the user role is no photo id: a row of another kind gives no id.
    Actions actions;
    // The rows hold camera ids, and asking such a value for a photo id gives none. The two rows
    // still count, so the mode is Multiple with nothing in the list.
    actions.selectPhotoList(m_rows.of<SCHEMATABLE_cameras>({12, 15}));
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_Multiple);
    EXPECT_EQ(actions.photoId().value, -1);
    EXPECT_THAT(actions.photoSelection().photoIds, IsEmpty());
    // The same the other way round: one row of the wrong kind is a single selection with an unset
    // camera, and 12 must not be taken over as a number.
    actions.selectCameraList(m_rows.of<SCHEMATABLE_photos>({12}));
    EXPECT_EQ(actions.cameraId().value, -1);
}

// The camera list rule; each case starts from Group "A" with primary 15 (node 23).
TEST_F(ActionsTest, CameraListsFollowTheCameraListRuleAndTheNodeFollowsThePrimary) {
    // The primary is the first row's id as it stands, unlike the rule for barcodes, nodes and
    // photos: rows -1, 12 give the primary -1 and the list 12. The node changes only when the
    // primary is valid. A camera without a node, or one the catalogue does not know, sets the node
    // to -1 and still sends the node signal.
    const struct {
        const char* name;
        std::initializer_list<s64> rows;
        CameraSelectionMode mode;
        s64 primary;
        std::vector<s64> list;
        s64 node; // the node selection's id afterwards (23: untouched)
        std::vector<std::string> order;
    } cases[] = {
        {"no row", {}, CAMERASELECTION_Single, -1, {}, 23, {"camera"}},
        {"one row", {7}, CAMERASELECTION_Single, 7, {}, 21, {"node", "camera"}},
        {"one row with an unset id", {-1}, CAMERASELECTION_Single, -1, {}, 23, {"camera"}},
        {"one camera without a node", {9}, CAMERASELECTION_Single, 9, {}, -1, {"node", "camera"}},
        {"rows 12, -1, 15", {12, -1, 15}, CAMERASELECTION_Multiple, 12, {12, 15}, 22, {"node", "camera"}},
        {"rows starting with an unset id", {-1, 12}, CAMERASELECTION_Multiple, -1, {12}, 23, {"camera"}},
        {"rows of cameras unknown to the catalogue",
         {40, 41},
         CAMERASELECTION_Multiple,
         40,
         {40, 41},
         -1,
         {"node", "camera"}},
    };
    for (const auto& c : cases) {
        Actions actions;
        // Starts with a group name and a node, so that a name left behind or a node that was not
        // followed becomes visible.
        actions.selectCameraGroup(string_make("A"), CameraId(15));
        // Confirms the starting node, because 23 in the table means "untouched" and would say
        // nothing if the start had gone wrong.
        ASSERT_EQ(actions.nodeSelection().nodeId.value, 23);
        SelectionRecorder recorder(actions);
        actions.selectCameraList(m_rows.of<SCHEMATABLE_cameras>(c.rows));
        const CameraSelection& s = actions.cameraSelection();
        EXPECT_EQ(s.mode, c.mode) << c.name;
        EXPECT_EQ(actions.cameraId().value, c.primary) << c.name;
        EXPECT_EQ(values(s.cameraIds), c.list) << c.name;
        EXPECT_TRUE(string_is_empty(s.group)) << c.name;
        EXPECT_EQ(actions.nodeSelection().nodeId.value, c.node) << c.name;
        // Single in every case, including those that leave the node alone, since the start
        // selected a single node too.
        EXPECT_EQ(actions.nodeSelection().mode, NODESELECTION_Single) << c.name;
        // The node signal comes before the camera signal, so a listener to the camera signal
        // already finds the matching node selected.
        EXPECT_EQ(recorder.order, c.order) << c.name;
    }
}

TEST_F(ActionsTest, SelectingCamerasSetsModePrimaryAndGroupAndTheNodeFollowsAValidPrimary) {
    enum Slot { Camera, All, Group };
    // An id of 0 is stored as the primary just as given, but like -1 it is not valid for finding a
    // node. A valid camera on no node is different: it replaces 99 with -1 and sends the node
    // signal.
    const struct {
        const char* name;
        Slot slot;
        s64 camera;
        CameraSelectionMode mode;
        const char* group;
        s64 node; // 99: the node selection was left alone
        std::vector<std::string> order;
    } cases[] = {
        {"one camera", Camera, 12, CAMERASELECTION_Single, "", 22, {"node", "camera"}},
        {"one camera, unset", Camera, -1, CAMERASELECTION_Single, "", 99, {"camera"}},
        {"one camera, id 0", Camera, 0, CAMERASELECTION_Single, "", 99, {"camera"}},
        {"one camera on no node", Camera, 9, CAMERASELECTION_Single, "", -1, {"node", "camera"}},
        {"all cameras", All, 15, CAMERASELECTION_All, "", 23, {"node", "camera"}},
        {"all cameras, no primary", All, -1, CAMERASELECTION_All, "", 99, {"camera"}},
        {"a group", Group, 7, CAMERASELECTION_Group, "Left rig", 21, {"node", "camera"}},
        {"a group, no primary", Group, -1, CAMERASELECTION_Group, "Left rig", 99, {"camera"}},
    };
    for (const auto& c : cases) {
        Actions actions;
        // Leaves a list of 12 and 15 behind, which the call under test has to empty.
        actions.selectCameraList(m_rows.of<SCHEMATABLE_cameras>({-1, 12, 15}));
        // A node that no camera belongs to, so 99 afterwards can only mean that the call did not
        // touch the node.
        actions.selectNode(NodeId(99));
        SelectionRecorder recorder(actions);
        switch (c.slot) {
        case Camera:
            actions.selectCamera(CameraId(c.camera));
            break;
        case All:
            actions.selectAllCameras(CameraId(c.camera));
            break;
        case Group: {
            // The group name is copied: the caller's text may go away at once.
            auto name = std::make_unique<String>(c.group);
            actions.selectCameraGroup(*name, CameraId(c.camera));
            // Changed and then freed: an instance that kept a reference instead of a copy would
            // not show the group's name below.
            string_set_cstr(*name, "overwritten");
            name.reset();
            break;
        }
        }
        const CameraSelection& s = actions.cameraSelection();
        EXPECT_EQ(s.mode, c.mode) << c.name;
        EXPECT_EQ(actions.cameraId().value, c.camera) << c.name;
        // The list belongs to the mode Multiple alone. In the other modes the primary, together
        // with the group's name where there is one, describes the selection.
        EXPECT_THAT(s.cameraIds, IsEmpty()) << c.name;
        EXPECT_STREQ(string_cstr(s.group), c.group) << c.name;
        EXPECT_EQ(actions.nodeSelection().nodeId.value, c.node) << c.name;
        EXPECT_EQ(actions.nodeSelection().mode, NODESELECTION_Single) << c.name;
        EXPECT_EQ(recorder.order, c.order) << c.name;
    }
}

TEST_F(ActionsTest, SetPrimaryCameraKeepsSingleGroupAndAllAndSelectsInNoneAndMultiple) {
    enum Start { None, Single, Group, Multiple, All };
    // From Single, Group and All the call swaps the primary and keeps the mode, and the node stays
    // at 22 although camera 7 is on node 21, so only the camera signal is sent. From None and
    // Multiple it acts like selecting camera 7 alone: mode Single, empty list, node 21, and both
    // signals.
    const struct {
        const char* name;
        Start start;
        CameraSelectionMode mode;
        const char* group;
        std::vector<s64> list;
        s64 node;
        std::vector<std::string> order;
    } cases[] = {
        // Primary 7 is on node 21; the starting selections leave node 22 (camera 12) selected.
        {"from None", None, CAMERASELECTION_Single, "", {}, 21, {"node", "camera"}},
        {"from Single 12", Single, CAMERASELECTION_Single, "", {}, 22, {"camera"}},
        {"from Group A + 12", Group, CAMERASELECTION_Group, "A", {}, 22, {"camera"}},
        {"from Multiple 12, 15", Multiple, CAMERASELECTION_Single, "", {}, 21, {"node", "camera"}},
        {"from All + 12", All, CAMERASELECTION_All, "", {}, 22, {"camera"}},
    };
    for (const auto& c : cases) {
        Actions actions;
        switch (c.start) {
        case None:
            // No camera is selected here, so the node is set by hand to give all five cases the
            // same starting point.
            actions.selectNode(NodeId(22));
            break;
        case Single:
            actions.selectCamera(CameraId(12));
            break;
        case Group:
            actions.selectCameraGroup(string_make("A"), CameraId(12));
            break;
        case Multiple:
            actions.selectCameraList(m_rows.of<SCHEMATABLE_cameras>({12, 15}));
            break;
        case All:
            actions.selectAllCameras(CameraId(12));
            break;
        }
        // The table's 22 means "not followed", which is worth something only if each start really
        // left 22 there.
        ASSERT_EQ(actions.nodeSelection().nodeId.value, 22) << c.name;
        SelectionRecorder recorder(actions);
        actions.setPrimaryCamera(CameraId(7));
        EXPECT_EQ(actions.cameraSelection().mode, c.mode) << c.name;
        EXPECT_EQ(actions.cameraId().value, 7) << c.name;
        EXPECT_STREQ(string_cstr(actions.cameraSelection().group), c.group) << c.name;
        EXPECT_EQ(values(actions.cameraSelection().cameraIds), c.list) << c.name;
        EXPECT_EQ(actions.nodeSelection().nodeId.value, c.node) << c.name;
        EXPECT_EQ(recorder.order, c.order) << c.name;
    }
}

TEST_F(ActionsTest, SingleSelectionsTakeTheIdUncheckedAndEmptyTheList) {
    Actions actions;
    // Several rows in each selection first, so that the single selections have a list to empty.
    actions.selectBarcodeList(m_rows.of<SCHEMATABLE_barcodes>({3, 4}));
    actions.selectNodeList(m_rows.of<SCHEMATABLE_nodes>({3, 4}));
    actions.selectPhotoList(m_rows.of<SCHEMATABLE_photos>({3, 4}));
    SelectionRecorder recorder(actions);

    actions.selectBarcode(BarcodeId(0));
    EXPECT_EQ(actions.barcodeSelection().mode, BARCODESELECTION_Single);
    EXPECT_EQ(actions.barcodeId().value, 0) << "kept as given, not made -1";
    EXPECT_THAT(actions.barcodeSelection().barcodeIds, IsEmpty());

    actions.selectBarcode(BarcodeId(777)); // no such barcode
    // The id is not looked up in the catalogue. Whoever uses the selection has to cope with an id
    // that has no row.
    EXPECT_EQ(actions.barcodeId().value, 777);

    actions.selectNode(NodeId(-1));
    EXPECT_EQ(actions.nodeSelection().mode, NODESELECTION_Single);
    EXPECT_EQ(actions.nodeSelection().nodeId.value, -1);
    EXPECT_THAT(actions.nodeSelection().nodeIds, IsEmpty());

    actions.selectPhoto(PhotoId(31));
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_Single);
    EXPECT_EQ(actions.photoId().value, 31);
    EXPECT_THAT(actions.photoSelection().photoIds, IsEmpty());

    // One signal for each call, in the order of the calls. Selecting a node or a photo by itself
    // does not touch the cameras, so no camera signal appears.
    EXPECT_THAT(recorder.order, ElementsAre("barcode", "barcode", "node", "photo"));
}

TEST_F(ActionsTest, TwoInstancesHoldTheirOwnSelections) {
    Actions cameras;
    Actions preview;
    // Listens to the second instance only, so a selection that leaked over from the first would
    // show as an extra signal.
    SelectionRecorder previewSignals(preview);
    cameras.selectCameraGroup(string_make("Front"), CameraId(12));
    cameras.selectPhoto(PhotoId(4));
    preview.selectCamera(CameraId(7));
    EXPECT_EQ(cameras.cameraSelection().mode, CAMERASELECTION_Group);
    EXPECT_EQ(cameras.cameraId().value, 12);
    // Camera 12 is on node 22 and camera 7 on node 21, so each instance has followed its own
    // primary.
    EXPECT_EQ(cameras.nodeSelection().nodeId.value, 22);
    EXPECT_EQ(preview.cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(preview.cameraId().value, 7);
    EXPECT_EQ(preview.nodeSelection().nodeId.value, 21);
    EXPECT_EQ(preview.photoSelection().mode, PHOTOSELECTION_None);
    // The application's shared instance is a third one, and neither of the two may reach it.
    EXPECT_EQ(gui().actions()->cameraSelection().mode, CAMERASELECTION_None);
    EXPECT_THAT(previewSignals.order, ElementsAre("node", "camera"));
}

} // namespace
} // namespace qm::test

#include "gui_actions_test.moc"
