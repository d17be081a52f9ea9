// Three simulated cameras end to end in the real main window (on the virtual display, xvfb-run):
// "Shoot" in the camera controls with "Multiple" chosen saves one photo per camera, and each one
// reaches the photo table, the filmstrip and the preview. Pictures of the whole window (the window's
// own, and the X screen's through ImageMagick's import when it is installed) are kept for viewing in
// the grabs folder ($QM_GRAB_DIR, else "grabs" in the working folder).

#include "dock_layout.h"
#include "mainwindow_fixture.h"

#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_cameracontrols.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/log.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using MainWindowShootTest = MainWindowTest;

// Whether the picture shows more than a few flat colours.
bool drawn(const QImage& picture) {
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 7)
        for (int x = 0; x < picture.width(); x += 7)
            colours.insert(picture.pixel(x, y));
    return colours.size() > 8;
}

TEST_F(MainWindowShootTest, ShootInMultipleSavesAPhotoPerCameraShownInTableFilmstripAndPreview) {
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000)) << "the main window was never shown";
    std::vector<PhotoId> savedSignals;
    QObject::connect(&gui(), &GUIApplication::photoSaved, w,
                     [&savedSignals](PhotoId photoId) { savedSignals.push_back(photoId); });

    const std::vector<CameraId> cameras = startRig(3);
    ASSERT_EQ(cameras.size(), 3u);

    auto* controls = w->findChild<CameraControls*>();
    ASSERT_NE(controls, nullptr) << "no camera controls in the window";
    auto* multiple = controls->findChild<QRadioButton*>("radioMultipleCameras");
    auto* shoot = controls->findChild<QPushButton*>("buttonShoot");
    ASSERT_TRUE(multiple && shoot);
    ASSERT_TRUE(tickUntil([&] { return shoot->isEnabled() && shoot->isVisible(); }))
        << "the Shoot button never became usable";
    QTest::mouseClick(multiple, Qt::LeftButton);
    ASSERT_TRUE(multiple->isChecked());
    QTest::mouseClick(shoot, Qt::LeftButton);

    // One saved photo per camera; nothing more arrives on a few more ticks.
    std::set<s64> savedCameras;
    std::vector<PhotoId> saved;
    const auto collect = [&] {
        saved.clear();
        savedCameras.clear();
        SchemaContext schema;
        for (const auto& [photoId, location] : schema.findPhotoIdsWithLocation()) {
            (void)location;
            const PhotoRecord photo = schema.getPhoto(photoId);
            if (!photo.is_saved) continue;
            saved.push_back(photoId);
            savedCameras.insert(photo.camera_id.value);
            EXPECT_GT(QFileInfo(QString::fromUtf8(string_cstr(photo.filename))).size(), 0)
                << string_cstr(photo.filename);
        }
        return saved.size() >= 3 && savedSignals.size() >= 3;
    };
    ASSERT_TRUE(tickUntil(collect, 60))
        << saved.size() << " photos saved, " << savedSignals.size() << " photoSaved signals";
    for (int round = 0; round < 5; ++round)
        tick();
    collect();
    EXPECT_EQ(saved.size(), 3u) << "one photo per camera";
    EXPECT_EQ(savedCameras.size(), 3u) << "every camera shot";

    // The photo table, the filmstrip and the preview follow.
    auto* photos = w->findChild<PhotoDBWidget*>();
    ASSERT_NE(photos, nullptr);
    auto* table = photos->findChild<QTableView*>("table");
    ASSERT_TRUE(table && table->model());
    FilmstripWidget* filmstrip = w->filmstripWidget();
    PreviewWidget* preview = w->previewWidget();
    ASSERT_TRUE(filmstrip && preview);
    const bool shown = tickUntil([&] {
        return table->model()->rowCount() == 3 && filmstrip->filterModel()->rowCount() == 3 &&
               preview->photoId() == savedSignals.back();
    });
    EXPECT_TRUE(shown) << "table rows " << table->model()->rowCount() << ", filmstrip items "
                       << filmstrip->filterModel()->rowCount() << ", preview photo "
                       << preview->photoId().value << ", last saved " << savedSignals.back().value;
    // The same three photos everywhere, each announced once.
    const auto ids = [](const QAbstractItemModel& model) {
        std::vector<s64> out;
        for (int row = 0; row < model.rowCount(); ++row)
            out.push_back(PhotoGridModel::idFromIndex(model.index(row, 0)).value);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<s64> savedIds, announced;
    for (PhotoId photoId : saved)
        savedIds.push_back(photoId.value);
    for (PhotoId photoId : savedSignals)
        announced.push_back(photoId.value);
    std::sort(savedIds.begin(), savedIds.end());
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, savedIds);
    EXPECT_EQ(ids(*table->model()), savedIds);
    EXPECT_EQ(ids(*filmstrip->filterModel()), savedIds);

    // Pictures for viewing: the centre with the Dashboard in front, then the Photos table, then the
    // Preview.
    for (int round = 0; round < 5; ++round)
        tick();
    settle();
    std::vector<std::string> pictures;
    pictures.push_back(grab(w, "shoot_three_cameras_dashboard"));
    ASSERT_NE(dock("Photos"), nullptr);
    dock("Photos")->raise();
    settle();
    tick();
    settle();
    pictures.push_back(grab(w, "shoot_three_cameras_photos"));
    ASSERT_NE(dock("Preview"), nullptr);
    dock("Preview")->raise();
    settle();
    tick();
    settle();
    pictures.push_back(grab(w, "shoot_three_cameras_preview"));
    for (const std::string& path : pictures) {
        ASSERT_FALSE(path.empty());
        const QImage picture(QString::fromStdString(path));
        EXPECT_TRUE(drawn(picture)) << path << " is nearly blank";
        console_printf("window picture: %s\n", path.c_str());
    }
    const std::string screen = QFileInfo(QString::fromStdString(pictures.front()))
                                   .dir()
                                   .filePath("shoot_three_cameras_screen.png")
                                   .toStdString();
    const ChildResult import = run_child({"import", "-window", "root", screen});
    if (import.status == 0) {
        EXPECT_FALSE(QImage(QString::fromStdString(screen)).isNull()) << screen;
        console_printf("screen picture: %s\n", screen.c_str());
    } else {
        console_printf("no screen picture (ImageMagick's import: %s)\n", import.err.c_str());
    }
}

} // namespace
} // namespace qm::test
