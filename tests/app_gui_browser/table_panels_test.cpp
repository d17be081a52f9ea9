// The table panels after a Refresh under Xvfb (one windowed test per process): the reload leaves
// nothing selected, and the selection label, the information box, the canvas and every "selected"
// command of the panel follow it, so no command acts on rows the operator no longer sees selected.

#include "barcodedb_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/grid/grid.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>

namespace qm::test {
namespace {

class TablePanelsTest : public BarcodePanelTest {
protected:
    // Set in the constructor because GoogleTest builds the fixture before it calls SetUp(), so the
    // base class already finds the flag there.
    TablePanelsTest() { m_windowed = true; }

    void SetUp() override {
        BarcodePanelTest::SetUp();
        // These fractions are 51, 102 and 153 in 8-bit channels, the values onlyBackground()
        // compares with; change both together. The seeded photos' 200, 40, 40 is far from them in
        // each channel.
        options().preview.backgroundColour = colour_t{0.2f, 0.4f, 0.6f, 1.0f};
    }

    // A saved photo row of a 400 x 300 JPEG in a strong colour; its id.
    s64 seedPhotoFile(const std::string& name) {
        const std::string file = dataFolder() + "/" + name;
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(QColor(200, 40, 40));
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(image.save(QString::fromStdString(file), "JPG", 95)) << file;
        // Remembered so that the test can check at the end of each case that the file is still on
        // disk.
        m_files.push_back(file);
        // The name goes into the SQL text as it is and doubles as the uuid used to find the id
        // again, so it must be unique within the test and hold no single quote.
        sqlite3Script("INSERT INTO photos (uuid, name, computed_name, location, format, filename, width, height, "
                      "is_image, is_saved, node_id) VALUES ('" +
                      name + "', '" + name + "', '" + name + "', 'Local Disk', 'JPEG', '" + file +
                      "', 400, 300, 1, 1, " + std::to_string(grid_local_node_id(AppContext().grid()).value) +
                      ");\n");
        return std::stoll(sqlite3Query("SELECT id FROM photos WHERE uuid = '" + name + "';"));
    }

    // Whether every third pixel of the canvas's frame is the background.
    static bool onlyBackground(NanoVGWidget* canvas) {
        const QImage image = canvas->grabFramebuffer();
        // Sampling each third pixel both ways reads 134 x 100 points of a 400 x 300 frame, enough
        // to notice a photo of that size at a ninth of the work.
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3) {
                const QRgb seen = image.pixel(x, y);
                // One step of rounding is allowed per channel: a red of 52 still counts as
                // background, 53 does not.
                if (std::abs(qRed(seen) - 51) > 1 || std::abs(qGreen(seen) - 102) > 1 ||
                    std::abs(qBlue(seen) - 153) > 1)
                    return false;
            }
        // A null image has no pixels, so the loops find nothing wrong with it; without this test a
        // failed grab would pass as an empty canvas.
        return !image.isNull();
    }

    // The text of the information box's field (a label or a read-only line edit).
    static QString infoText(QWidget* panel, const char* name) {
        if (auto* edit = child<QLineEdit>(panel, name)) return edit->text();
        auto* label = child<QLabel>(panel, name);
        // The failure is recorded without leaving the function, so the null label still has to be
        // handled in the return below.
        EXPECT_NE(label, nullptr) << "no field " << name;
        return label ? label->text() : QString();
    }

    // Grows over the whole test, so later cases also check the files seeded by earlier ones.
    std::vector<std::string> m_files;
};

// One panel's run through the shared steps. `canvas` and `info` may be null for a panel without
// them, and the checks that use them are then skipped.
struct PanelCase {
    const char* what;
    std::function<std::unique_ptr<QWidget>()> make; // the panel, its rows seeded
    const char* button;                              // the button whose menu holds the command
    const char* entry;
    const char* rows; // a query of what the command must leave as it is
    // A plain function pointer, which a lambda without captures converts to; `make` needs
    // std::function because its lambdas capture.
    NanoVGWidget* (*canvas)(QWidget*);
    const char* info; // the information box's field that names the selected row
};

TEST_F(TablePanelsTest, RefreshLeavesNothingSelectedForTheCommands) {
    // With no confirmation and with files deleted along with their rows, a command that wrongly
    // acts leaves the clearest trace: missing rows and missing files.
    options().confirmDeleteOperations = false;
    options().deleteFilesFromDisk = true;
    const auto shown = [](std::unique_ptr<QWidget> panel, NanoVGWidget* canvas) {
        // Parks the pointer outside the panel, which covers 1000 x 700 from the origin, so that
        // hovering cannot affect what is drawn.
        QCursor::setPos(1279, 1023);
        if (canvas) canvas->setFixedSize(400, 300);
        panel->move(0, 0);
        panel->resize(1000, 700);
        panel->show();
        QCoreApplication::processEvents();
        return panel;
    };
    // The lambdas run when the loop reaches their case, not here, so each panel's rows are seeded
    // just before it is built. Nothing removes them between cases, so later panels can also list
    // earlier photos.
    const std::vector<PanelCase> cases = {
        {"Cameras",
         [&] {
             std::vector<CameraId> cameras;
             for (const char* serial : {"R1", "R2", "R3"}) {
                 SeedCamera camera;
                 camera.serial = serial;
                 cameras.push_back(seedCamera(camera));
             }
             linkToLocalNode(cameras);
             tick();
             return shown(std::make_unique<CameraDBWidget>(), nullptr);
         },
         "buttonFormat", "Format selected cameras", "SELECT count(*) FROM cameras;", nullptr, nullptr},
        {"Network",
         [&] {
             EXPECT_TRUE(writer().execute("INSERT INTO nodes (address, name, is_network, status) VALUES "
                                          "('10.77.0.9', 'Far', 1, 'Ready');"));
             // Gives the clean command a photo it could remove, without which the unchanged count
             // would prove nothing.
             seedPhotoFile("on_this_node.jpg");
             tick();
             return shown(std::make_unique<NodeDBWidget>(), nullptr);
         },
         "buttonCleanNode", "Clean selected nodes", "SELECT count(*) FROM photos;", nullptr, nullptr},
        {"Photos",
         [&] {
             seedPhotoFile("first.jpg");
             seedPhotoFile("second.jpg");
             auto panel = std::make_unique<PhotoDBWidget>();
             // Fetched before the panel is moved: within a single call, the move into the
             // parameter could happen first and leave `panel` null.
             NanoVGWidget* canvas = panel->canvas();
             return shown(std::move(panel), canvas);
         },
         "buttonDelete", "Delete selected photos", "SELECT count(*) FROM photos WHERE is_saved = 1;",
         [](QWidget* panel) { return static_cast<PhotoDBWidget*>(panel)->canvas(); }, "label_photoName"},
        {"Barcodes",
         [&] {
             const s64 photo = seedPhotoFile("coded.jpg");
             // Both barcodes point at the same photo, so a selected row has a picture to draw.
             seedBarcodes({{"ONE", "QRCode", "PHOTO", "2026-01-01 10:00:01", photo},
                           {"TWO", "QRCode", "PHOTO", "2026-01-01 10:00:02", photo}});
             auto panel = std::make_unique<BarcodeDBWidget>();
             NanoVGWidget* canvas = panel->canvas();
             return shown(std::move(panel), canvas);
         },
         "buttonDelete", "Delete selected barcodes", "SELECT count(*) FROM barcodes;",
         [](QWidget* panel) { return static_cast<BarcodeDBWidget*>(panel)->canvas(); }, "label_barcodeInfo"},
    };
    for (const PanelCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QWidget> panel = c.make();
        refresh(panel.get());
        QTableView* view = table(panel.get());
        ASSERT_GE(view->model()->rowCount(), 2);
        auto* label = child<QLabel>(panel.get(), "labelSelection");
        // A Ctrl-click toggles its own row and keeps the rest, so the second click makes it two
        // rows rather than replacing the first.
        for (const int row : {0, 1})
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, cellPoint(view, row));
        // The text before the comma depends on the panel and its number of rows, so the ending
        // alone is compared.
        ASSERT_TRUE(label->text().endsWith(", 2 selected")) << label->text().toStdString();
        NanoVGWidget* canvas = c.canvas ? c.canvas(panel.get()) : nullptr;
        if (canvas) {
            // Proves that the canvas does draw a selected row; otherwise a canvas that stays blank
            // would pass the check after the refresh.
            ASSERT_TRUE(tickUntil([&] { return !onlyBackground(canvas); })) << "the selected row is not drawn";
        }
        if (c.info) {
            ASSERT_FALSE(infoText(panel.get(), c.info).isEmpty()) << "the information box names no row";
        }

        // The reload being tested; the selection model and the label are then checked separately,
        // as one could be right while the other is stale.
        refresh(panel.get());
        EXPECT_EQ(view->selectionModel()->selectedRows().size(), 0);
        EXPECT_TRUE(label->text().endsWith(", 0 selected")) << label->text().toStdString();
        if (c.info) {
            const QString info = infoText(panel.get(), c.info);
            EXPECT_TRUE(info.isEmpty()) << "the information box still names " << info.toStdString();
        }
        if (canvas) {
            // The repaint may come some ticks after the reload, so the empty canvas is waited for
            // rather than read once.
            EXPECT_TRUE(tickUntil([&] { return onlyBackground(canvas); })) << "the canvas still draws a row";
        }

        // The panel's "selected" command acts on nothing.
        const std::string rows = sqlite3Query(c.rows);
        // Drops the requests recorded so far, so that those listed below can be blamed on the
        // command.
        sentRequests();
        {
            // Stands ready to agree to a question during the menu pick, so a command is not held
            // back by an unanswered dialog; the block ends its life before the tick.
            ConfirmAnswerer agree(true, true);
            ASSERT_TRUE(pickInButtonMenu(child<QAbstractButton>(panel.get(), c.button), c.entry));
        }
        tick();
        // One failure per request, naming it and its content, since with nothing selected not even
        // one should go out.
        for (const RequestRecorder::Request& request : sentRequests())
            ADD_FAILURE() << c.entry << " sent " << request.name << ": " << request.json;
        EXPECT_EQ(sqlite3Query(c.rows), rows) << c.entry << " acted on rows shown unselected";
        for (const std::string& file : m_files)
            EXPECT_TRUE(QFile::exists(QString::fromStdString(file))) << file << " was deleted";
    }
}

} // namespace
} // namespace qm::test
