// The photo panel's canvas under Xvfb (one windowed test per process): the selected photo's level
// drawn upright and centred, the histogram inside the photo's top-right corner on its plate, only
// the background without a selection, and the frames a finished load brings.

#include "photodb_fixture.h"

#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gui_application.h"
#include "support/childprocess.h"
#include "support/gui/mesa_leaks.h"
#include "support/gui/picture_check.h"

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace qm::test {
namespace {

// The photos' colours.
const Rgb kPhoto = {40, 40, 200};
const Rgb kMark = {220, 30, 30};
// The plate: black at 0.6 over the photo.
const Rgb kPlate = {16, 16, 80};

class PhotoCanvasTest : public PhotoPanelTest {
protected:
    PhotoCanvasTest() { m_windowed = true; }

    void SetUp() override {
        PhotoPanelTest::SetUp();
        options().preview.backgroundColour = colour_t{0.2f, 0.4f, 0.6f, 1.0f};
        options().preview.showHistogram = true;
        options().preview.applyPhotoRotation = true;
    }

    // A JPEG of the stored size in the photo colour with a mark in its stored top-left corner (a
    // tenth of its width), with the EXIF orientation tag when given; its saved row.
    PhotoId seedFile(const std::string& name, int width, int height, int exifOrientation,
                     const char* orientation) {
        const std::string path = dataFolder() + "/" + name;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(kPhoto.r, kPhoto.g, kPhoto.b));
        QPainter(&image).fillRect(0, 0, width / 10, width / 10, QColor(kMark.r, kMark.g, kMark.b));
        EXPECT_TRUE(image.save(QString::fromStdString(path), "JPG", 95)) << path;
        if (exifOrientation) {
            const ChildResult result = run_child({"exiftool", "-q", "-overwrite_original",
                                                  "-Orientation#=" + std::to_string(exifOrientation), path});
            EXPECT_EQ(result.status, 0) << result.err;
        }
        const PhotoId photoId = seedPhoto({.name = name, .filename = path, .width = width, .height = height});
        EXPECT_TRUE(writer().execute("UPDATE photos SET orientation = '" + std::string(orientation) +
                                     "' WHERE id = " + std::to_string(photoId.value) + ";"));
        tick();
        return photoId;
    }

    // The panel with a 400 x 300 canvas, shown.
    std::unique_ptr<PhotoDBWidget> canvasPanel() {
        QCursor::setPos(1279, 1023);
        auto panel = std::make_unique<PhotoDBWidget>();
        panel->canvas()->setFixedSize(400, 300);
        panel->move(0, 0);
        panel->resize(1000, 700);
        panel->show();
        QCoreApplication::processEvents();
        return panel;
    }

    // Paints frames and ticks until the pixel has the colour; the last frame.
    QImage waitForColour(PhotoDBWidget* panel, int x, int y, Rgb colour, const char* what) {
        QImage image;
        const bool ok = tickUntil([&] {
            image = panel->canvas()->grabFramebuffer();
            return has_colour(image, x, y, colour);
        });
        EXPECT_TRUE(ok) << what << ": " << has_colour(image, x, y, colour).message();
        return image;
    }
};

TEST_F(PhotoCanvasTest, ATallPhotoIsCentredWithItsHistogramInsideItsCorner) {
    // 300 x 600 on 400 x 300: drawn over x 125 ... 275, the whole height. The histogram box reaches
    // from x 219.8 to 271 and from y 4 to 24; its plate 2 pixels further on every side.
    const PhotoId photo = seedFile("tall.jpg", 300, 600, 0, "None");
    auto panel = canvasPanel();
    ASSERT_EQ(panel->canvas()->width(), 400);
    ASSERT_EQ(panel->canvas()->height(), 300);

    // Nothing selected: only the background.
    QImage image = panel->canvas()->grabFramebuffer();
    ASSERT_EQ(image.size(), QSize(400, 300));
    int others = 0;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (!has_colour(image, x, y, kBackground, 1)) ++others;
    EXPECT_EQ(others, 0) << "without a selection the canvas shows only its background";

    selectPhotos(panel.get(), {photo});
    image = waitForColour(panel.get(), 272, 12, kPlate, "the plate's right margin");
    EXPECT_TRUE(has_colour(image, 200, 150, kPhoto));
    EXPECT_TRUE(has_colour(image, 120, 150, kBackground)) << "band on the left";
    EXPECT_TRUE(has_colour(image, 280, 150, kBackground)) << "band on the right";
    EXPECT_TRUE(has_colour(image, 126, 150, kPhoto));
    EXPECT_TRUE(has_colour(image, 274, 150, kPhoto));
    EXPECT_TRUE(has_colour(image, 130, 5, kMark)) << "the photo stands as stored";
    EXPECT_TRUE(has_colour(image, 274, 12, kPhoto)) << "the plate ends 2 pixels inside the photo's edge";
    EXPECT_TRUE(has_colour(image, 240, 3, kPlate)) << "the plate's top margin";
    EXPECT_TRUE(has_colour(image, 240, 1, kPhoto)) << "above the plate";
    EXPECT_TRUE(has_colour(image, 216, 12, kPhoto)) << "left of the plate";
    EXPECT_TRUE(has_colour(image, 240, 27, kPhoto)) << "below the plate";
    EXPECT_TRUE(has_colour(image, 390, 10, kBackground)) << "not in the canvas's corner";
    EXPECT_EQ(frame_mismatches(panel.get(), panel->canvas(), image, picture(panel.get(), "photo_panel")), 0)
        << "the panel's picture shows the canvas's frame";

    // Without the histogram option: no plate.
    options().preview.showHistogram = false;
    image = waitForColour(panel.get(), 272, 12, kPhoto, "no plate");
    EXPECT_TRUE(has_colour(image, 240, 3, kPhoto));

    // A cleared selection blanks the canvas again.
    table(panel.get())->clearSelection();
    image = waitForColour(panel.get(), 200, 150, kBackground, "blank after the selection");
}

TEST_F(PhotoCanvasTest, APhotoWhoseOrientationTurnsItIsDrawnUprightWithItsAxesExchanged) {
    // Stored 400 x 200 with EXIF orientation 6 (turned a quarter clockwise): shown 200 x 400, fitted
    // into x 125 ... 275 of the 400 x 300 canvas; the stored top-left mark lands top right.
    const PhotoId photo = seedFile("turned.jpg", 400, 200, 6, "Rotate90");
    auto panel = canvasPanel();
    options().preview.showHistogram = false;
    selectPhotos(panel.get(), {photo});
    QImage image = waitForColour(panel.get(), 200, 150, kPhoto, "the photo");
    image = waitForColour(panel.get(), 265, 10, kMark, "the mark in the top-right corner");
    EXPECT_TRUE(has_colour(image, 120, 150, kBackground)) << "band on the left";
    EXPECT_TRUE(has_colour(image, 280, 150, kBackground)) << "band on the right";
    EXPECT_TRUE(has_colour(image, 135, 10, kPhoto)) << "no mark top left";
    EXPECT_TRUE(has_colour(image, 135, 290, kPhoto));
    EXPECT_TRUE(has_colour(image, 265, 290, kPhoto));
    EXPECT_TRUE(has_colour(image, 126, 5, kPhoto));
    EXPECT_TRUE(has_colour(image, 274, 5, kMark));
}

// Counts the canvas's frames, each drawn by the panel.
class FrameCounter : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        ++frames;
        panel->render(gpu, view, uistate);
    }
    PhotoDBWidget* panel = nullptr;
    int frames = 0;
};

TEST_F(PhotoCanvasTest, ALoadOfTheShownPhotoBringsOneMoreFrameAndOthersNone) {
    const PhotoId shown = seedFile("shown.jpg", 300, 200, 0, "None");
    const PhotoId other = seedFile("other.jpg", 300, 200, 0, "None");
    auto panel = canvasPanel();
    selectPhotos(panel.get(), {shown});
    waitForColour(panel.get(), 200, 150, kPhoto, "the shown photo");

    FrameCounter counter;
    counter.panel = panel.get();
    panel->canvas()->setContentProducer(&counter);
    // The frames that happen after the events so far, and after one more asked for them.
    auto framesAfter = [&](const std::function<void()>& cause) {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        counter.frames = 0;
        cause();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (counter.frames == 0 && std::chrono::steady_clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        return counter.frames;
    };
    const int asked = framesAfter([&] { panel->canvas()->requestUpdate(); });
    ASSERT_GE(asked, 1);

    gpuphoto_t otherPhoto{};
    otherPhoto.photoId = other;
    EXPECT_EQ(framesAfter([&] { emit gui().photoLoaded(&otherPhoto); }), 0)
        << "another photo's load paints nothing";
    gpuphoto_t shownPhoto{};
    shownPhoto.photoId = shown;
    EXPECT_EQ(framesAfter([&] { emit gui().photoLoaded(&shownPhoto); }), asked)
        << "the shown photo's load asks for one frame, as the canvas's own request does";
    panel->canvas()->setContentProducer(panel.get());
}

} // namespace
} // namespace qm::test
