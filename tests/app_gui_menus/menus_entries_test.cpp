// Every plain entry of the four context menus reaches its command, reached as the operator reaches
// it: a right-click on a row of the owning panel, then a click on the entry in the menu that pops
// up. What each entry must reach: a request at the camera thread or at another computer of the grid,
// a prompt or box (by its title, refused), the photo viewed, a change of the catalogue, or the
// desktop's program with its argument.

#include "menus_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_barcodedb.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "support/desktopstandin.h"
#include "support/gui/fake_peers.h"

#include <gmock/gmock.h>

#include <QCheckBox>
#include <QImage>
#include <QSignalSpy>
#include <QTableView>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// One entry and what triggering it must reach (among what else it does), each as one line:
//   "request <name>"   a request the camera thread received
//   "peer <name>"      a request another computer of the grid received
//   "box <title>"      a prompt, dialog or message box that opened (refused)
//   "view <photo id>"  the photo the panel's commands asked the Preview to show
//   "<query> = <answer>" the catalogue's answer to the query afterwards
//   "program <name> <argument>" the desktop program started (a stand-in on PATH) with the argument
struct EntryCase {
    const char* entry;
    s64 record; // the row that is right-clicked
    std::vector<std::string> reaches;
};

template <typename Model> int row_of(QTableView* table, s64 id) {
    for (int row = 0; row < table->model()->rowCount(); ++row)
        if (Model::idFromIndex(table->model()->index(row, 0)).value == id) return row;
    return -1;
}

TEST_F(MenusTest, EveryPlainEntryReachesItsCommand) {
    DesktopStandIn desktop;
    recordRequests();
    // Two other computers of the grid, their requests recorded.
    grid_set_local_address(AppContext().grid(), String("10.77.0.1"), String("tcp://10.77.0.1:54443"));
    FakePeers peers(
        AppContext().grid(), [this](const std::string& sql) { return writer().execute(sql); },
        &PanelBench::isMarkerRequest);
    const s64 first = peers.connect("10.77.0.51").value;
    const s64 second = peers.connect("10.77.0.52").value;
    ASSERT_TRUE(first > 0 && second > 0);
    tick();
    peers.take();
    // Right-clicks each case's row, clicks its entry and compares what it reached.
    const auto runEntries = [&](QWidget* panel, Actions* actions, int (*rowOf)(QTableView*, s64),
                                const std::vector<EntryCase>& cases) {
        auto* table = panel->findChild<QTableView*>("table");
        ASSERT_NE(table, nullptr);
        for (const EntryCase& c : cases) {
            SCOPED_TRACE(c.entry);
            ASSERT_TRUE(tickUntil([&] { return rowOf(table, c.record) >= 0; }))
                << "record " << c.record << " is not in the table";
            sentRequests();
            std::unique_ptr<QSignalSpy> views;
            if (actions) views = std::make_unique<QSignalSpy>(actions, &Actions::viewPhoto);
            std::vector<std::string> reached;
            {
                ConfirmAnswerer refuse(false);
                ASSERT_TRUE(pickInContextMenu(table, rowOf(table, c.record), c.entry))
                    << "no enabled entry in the menu of record " << c.record;
                tick();
                for (const QString& title : refuse.titles())
                    reached.push_back("box " + title.toStdString());
            }
            for (const RequestRecorder::Request& request : sentRequests())
                reached.push_back("request " + request.name);
            for (const FakePeers::Sent& sent : peers.take())
                reached.push_back("peer " + sent.name);
            for (int i = 0; views && i < views->count(); ++i)
                reached.push_back("view " + std::to_string(views->at(i).at(0).value<PhotoId>().value));
            for (const std::string& line : c.reaches) {
                const size_t equals = line.rfind(" = ");
                if (equals != std::string::npos) {
                    const std::string query = line.substr(0, equals);
                    const std::string answer = line.substr(equals + 3) + "\n";
                    if (tickUntil([&] { return sqlite3Query(query) == answer; }, 30)) reached.push_back(line);
                } else if (line.rfind("program ", 0) == 0) {
                    std::optional<std::vector<std::string>> arguments;
                    if (tickUntil([&] { return (arguments = desktop.take("xdg-open")).has_value(); }, 30))
                        for (const std::string& argument : *arguments)
                            reached.push_back("program xdg-open " + argument);
                }
            }
            EXPECT_THAT(reached, ::testing::IsSupersetOf(c.reaches))
                << "reached: " << ::testing::PrintToString(reached);
        }
    };

    const s64 local = localNode();
    const std::string photoFile = dataFolder() + "/shown.jpg";
    // A photo that holds a QR code, for the scan.
    const QImage code(QStringLiteral(QM_TEST_DATA "/barcode/qr_top_left.png"));
    ASSERT_FALSE(code.isNull());
    ASSERT_TRUE(code.save(QString::fromStdString(photoFile), "JPG", 100));
    ASSERT_TRUE(writer().execute(
        cameraRow(21, "Ready", false, local) + cameraRow(22, "Disconnected", false, local) +
        photoRow(41, 21, "Local Disk", true, true, false, "None", local, photoFile.c_str()) +
        photoRow(42, 21, "Camera", false, true, false, "None", local) +
        photoRow(43, 21, "Local Disk", false, true, false, "None", 99) +
        photoRow(44, 21, "Local Disk", true, true, true, "None", local, photoFile.c_str()) +
        "INSERT INTO barcodes (id, uuid, is_hidden, info, photo_id) VALUES (61, 'b61', 0, 'CODE-61', 41), "
        "(62, 'b62', 1, 'CODE-62', 41), (63, 'b63', 0, 'CODE-63', 41);"));
    ASSERT_TRUE(writer().execute("UPDATE photos SET node_id = " + std::to_string(first) + " WHERE id = 43;"));
    tick();

    {
        SCOPED_TRACE("camera menu");
        auto panel = std::make_unique<CameraDBWidget>();
        panel->resize(900, 500);
        panel->show();
        runEntries(panel.get(), nullptr, row_of<CameraGridModel>,
                   {
                       {"Shoot", 21, {"request Shoot"}},
                       {"Auto Focus", 21, {"request Autofocus"}},
                       {"Connect", 22, {"request Connect"}},
                       {"Disconnect", 21, {"request Disconnect"}},
                       {"Identify", 21, {"request Identify"}},
                       {"Rename", 21, {"box Rename Camera"}},
                       {"Rename Node", 21, {"box Rename Node"}},
                       {"Set Group", 21, {"box Set Camera Group"}},
                       {"Set Trigger Index", 21, {"box Set Camera Trigger Index"}},
                       {"Import Photos", 21, {"request ImportPhotos"}},
                   });
    }
    {
        SCOPED_TRACE("photo menu");
        AppContext().options().confirmDeleteOperations = true;
        auto panel = std::make_unique<PhotoDBWidget>();
        panel->canvas()->setParent(nullptr); // no OpenGL offscreen
        panel->resize(900, 600);
        panel->show();
        panel->findChild<QCheckBox*>("checkShowHidden")->click();
        runEntries(panel.get(), panel->actions(), row_of<PhotoGridModel>,
                   {
                       {"Download", 42, {"request Download"}},
                       {"Transfer", 43, {"peer TransferPhoto"}},
                       {"Reshoot with same name", 41, {"request Reshoot"}},
                       {"View", 41, {"view 41"}},
                       // Before the name is recomputed, which moves the file.
                       {"Open in editor", 41, {"program xdg-open " + photoFile}},
                       {"Browse to folder", 41, {"program xdg-open " + dataFolder()}},
                       {"Rename", 41, {"box Rename Photo"}},
                       {"Recompute name", 41, {"request RenamePhoto"}},
                       {"Scan for barcode",
                        41,
                        {"SELECT is_scanned || barcode_info FROM photos WHERE id = 41; = 1ORV-SUBJECT-0042"}},
                       {"Hide", 41, {"SELECT is_hidden FROM photos WHERE id = 41; = 1"}},
                       {"Unhide", 44, {"SELECT is_hidden FROM photos WHERE id = 44; = 0"}},
                       {"Delete", 41, {"box Delete Photos"}},
                       {"Delete and Rollback", 41, {"box Orvanta 6 Warning"}},
                       {"Backup", 41, {"SELECT backup_status != 'None' FROM photos WHERE id = 41; = 1"}},
                   });
    }
    {
        SCOPED_TRACE("node menu");
        auto panel = std::make_unique<NodeDBWidget>();
        panel->resize(900, 500);
        panel->show();
        runEntries(
            panel.get(), nullptr, row_of<NodeGridModel>,
            {
                {"Rename", first, {"box Rename Node"}},
                {"Transfer Log", first, {"peer TransferLog"}},
                {"Clean", first, {"box Clean Photo Downloads"}},
                {"Reconnect",
                 second,
                 {"SELECT status FROM nodes WHERE id = " + std::to_string(second) + "; = Disconnected"}},
                {"Remove Node",
                 first,
                 {"SELECT count(*) FROM nodes WHERE id = " + std::to_string(first) + "; = 0"}},
            });
    }
    {
        SCOPED_TRACE("barcode menu");
        auto panel = std::make_unique<BarcodeDBWidget>();
        panel->canvas()->setParent(nullptr);
        panel->resize(900, 600);
        panel->show();
        panel->findChild<QCheckBox*>("checkShowHidden")->click();
        runEntries(panel.get(), panel->actions(), row_of<BarcodeGridModel>,
                   {
                       {"Activate", 61, {"request SetOptions"}},
                       {"View photo", 61, {"view 41"}},
                       {"Hide", 61, {"SELECT is_hidden FROM barcodes WHERE id = 61; = 1"}},
                       {"Unhide", 62, {"SELECT is_hidden FROM barcodes WHERE id = 62; = 0"}},
                       {"Delete", 63, {"SELECT count(*) FROM barcodes WHERE id = 63; = 0"}},
                   });
    }
}

} // namespace
} // namespace qm::test
