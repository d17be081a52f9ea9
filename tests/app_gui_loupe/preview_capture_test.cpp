// From a shot to the preview: a simulated camera's photo saved through the application's commands is
// viewed by the preview at the level its canvas needs and passed on to both loupes, unless automatic
// viewing is off.

#include "preview_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/config.h"
#include "support/gui/liveview_feed.h"

#include <QDir>

namespace qm::test {
namespace {

void set_key(const char* key, const std::string& value) {
    Config config;
    ASSERT_TRUE(config.bind(String(key), String("")));
    config.setValue(String(value.c_str()));
}

// The bench with the real camera thread (no request recorder) and the main window.
class PreviewCaptureTest : public ViewBench {
protected:
    void TearDown() override {
        m_window.reset();
        ViewBench::TearDown();
    }
    // The photos saved so far, by id.
    std::vector<PhotoId> savedPhotos() const {
        std::vector<PhotoId> ids;
        const std::string rows = sqlite3Query("SELECT id FROM photos WHERE is_saved = 1 ORDER BY id;");
        size_t start = 0;
        while (start < rows.size()) {
            const size_t end = rows.find('\n', start);
            ids.push_back(PhotoId(std::stoll(rows.substr(start, end - start))));
            start = end == std::string::npos ? rows.size() : end + 1;
        }
        return ids;
    }
    PhotoId shoot(CameraId cameraId) {
        const size_t before = savedPhotos().size();
        gui().actions()->selectCamera(cameraId);
        gui().actions()->cameraShoot();
        std::vector<PhotoId> saved;
        EXPECT_TRUE(tickUntil([&] {
            saved = savedPhotos();
            return saved.size() > before;
        })) << "no photo was saved";
        return saved.size() > before ? saved.back() : PhotoId();
    }
    std::unique_ptr<PreviewWindow> m_window;
};

TEST_F(PreviewCaptureTest, ShotPhotoIsViewedAtTheCanvasLevelAndReachesBothLoupes) {
    PreviewOptions& opts = AppContext().options().preview;
    opts.setDefaults();
    opts.showInfo = false;
    const QColor fill(30, 90, 200);
    const std::string folder = dataFolder() + "/shots";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    ASSERT_TRUE(feed_write_file(
        folder + "/a.jpg", feed_make_jpeg(6000, 4000, FeedColour{30, 90, 200}, FeedColour{255, 0, 0}, 400)));
    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    set_key("qmcamera.test_photo_path", folder);
    m_window = std::make_unique<PreviewWindow>(QSize(1600, 1000));
    PreviewWidget* preview = m_window->preview();

    const PhotoId first = shoot(cameras[0]);
    ASSERT_TRUE(first.isValid());
    // The logic's announcement of the saved photo, inside its tick.
    emit gui().photoSaved(first);
    emit gui().tickEnd();
    EXPECT_EQ(preview->photoId(), first);
    EXPECT_EQ(m_window->loupe(0)->photoId(), first);
    EXPECT_EQ(m_window->loupe(1)->photoId(), first);

    // A 6000 × 4000 photo fitted into 1600 × 1000 wants level 2 (1500 × 1000).
    gpuphoto_t* gp = nullptr;
    ASSERT_TRUE(paintUntil(preview->canvas(), [&] {
        gpu_t& gpu = gui().gpu();
        if (gpu.ref_count == 0) return false;
        gp = gputracker_photo(gpu_tracker(gpu), first.value);
        return gp && gputexture_is_loaded(gp->levels[2]);
    })) << "level 2 never arrived";
    // Level 0 may be there too: the first look at a photo and the loupes ask for the full size,
    // and what arrives stays until the age limit. Of the smaller levels only level 2 was asked for.
    EXPECT_EQ(gpuphoto_loadedbits(*gp) & 0x1feu, 1u << 2) << "only level 2 of the smaller levels was loaded";
    const QImage image = preview->canvas()->grabFramebuffer();
    ASSERT_EQ(image.size(), QSize(1600, 1000));
    // The photo at (57.5, 5, 1542.5, 995); its 400-pixel mark is 99 pixels there.
    EXPECT_TRUE(near_colour(image, 800, 500, fill, 12));
    EXPECT_TRUE(near_colour(image, 1530, 980, fill, 12));
    EXPECT_TRUE(near_colour(image, 100, 60, QColor(255, 0, 0), 30)) << "the corner mark";
    EXPECT_TRUE(near_colour(image, 30, 500, QColor(0, 0, 0), 0)) << "beside the photo";

    // With automatic viewing off the next shot leaves all three on the first photo.
    opts.autoViewPhoto = false;
    const PhotoId second = shoot(cameras[0]);
    ASSERT_TRUE(second.isValid());
    ASSERT_NE(second, first);
    emit gui().photoSaved(second);
    emit gui().tickEnd();
    EXPECT_EQ(preview->photoId(), first);
    EXPECT_EQ(m_window->loupe(0)->photoId(), first);
    EXPECT_EQ(m_window->loupe(1)->photoId(), first);
}

} // namespace
} // namespace qm::test
