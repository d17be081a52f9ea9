/*
 * Puts the preview into a real main window and drives it frame by frame, so that tests can wait
 * for photos, live view frames and loupes to be drawn. A PreviewWindow registers its MainWindow
 * with the GUI application and rearranges its widgets; PreviewTest owns one, together with the
 * FrameCounter it puts between canvas and preview. The waiting helpers paint through paintUntil
 * and read what the GPU tracker or the loupe knows, while settle and repaintsOnDelivery compare
 * the frame count before and after a delivery of events. makeWindow has to come before anything
 * that touches the preview or a loupe.
 */
#include "preview_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "support/gui/liveview_feed.h"

#include <QCoreApplication>
#include <QTest>

namespace qm::test {

PreviewWindow::PreviewWindow(QSize canvas) {
    m_window = new MainWindow();
    if (GUIApplication* gui = AppContext().gui()) gui->setMainWindowForTests(m_window);
    PreviewWidget* panel = m_window->previewWidget();
    panel->canvas()->setFixedSize(canvas);
    // The preview alone takes the window's middle; the docks (the loupes among them) stay with the
    // window, hidden.
    QWidget* docks = m_window->takeCentralWidget();
    // takeCentralWidget passes ownership to the caller, so the docks get the window as parent
    // again and are deleted with it. Left in place, they would be disposed of by the
    // setCentralWidget call below.
    docks->setParent(m_window);
    docks->hide();
    m_window->setCentralWidget(panel);
    for (s32 index = 0; index < 2; ++index)
        m_window->loupeWidget(index)->hide();
    m_window->show();
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window, 30000)) << "the main window was never shown";
}

PreviewWindow::~PreviewWindow() {
    // Unregistered before the delete, so the application never holds a pointer to a destroyed
    // window.
    if (GUIApplication* gui = AppContext().gui()) gui->setMainWindowForTests(nullptr);
    delete m_window;
}

PreviewWidget* PreviewWindow::preview() const {
    return m_window->previewWidget();
}

LoupeWidget* PreviewWindow::loupe(s32 index) const {
    return m_window->loupeWidget(index);
}

void PreviewWindow::showLoupe(s32 index, QSize canvas) {
    LoupeWidget* panel = loupe(index);
    // Without a parent and with Qt::Window the panel becomes a top-level window. setParent leaves
    // a widget hidden, which is why show comes last, after the size is settled.
    panel->setParent(nullptr, Qt::Window);
    panel->canvas()->setFixedSize(canvas);
    panel->adjustSize();
    panel->show();
}

void PreviewTest::SetUp() {
    LiveviewTest::SetUp();
}

void PreviewTest::TearDown() {
    if (m_window) {
        // Loupes moved into windows of their own still belong to the main window.
        for (s32 index = 0; index < 2; ++index)
            if (LoupeWidget* panel = m_window->loupe(index)) panel->hide();
    }
    // The canvas holds a plain pointer to the counter, so the window, and the canvas with it, has
    // to go first; the other way round a late paint could call a destroyed counter.
    m_window.reset();
    m_counter.reset();
    LiveviewTest::TearDown();
}

void PreviewTest::makeWindow(QSize canvas) {
    m_window = std::make_unique<PreviewWindow>(canvas);
    m_counter = std::make_unique<FrameCounter>(preview());
    preview()->canvas()->setContentProducer(m_counter.get());
}

PreviewWidget* PreviewTest::preview() const {
    return m_window->preview();
}

QImage PreviewTest::frame() const {
    return preview()->canvas()->grabFramebuffer();
}

bool PreviewTest::showLoaded(PhotoId photoId) {
    preview()->viewPhoto(photoId);
    const bool histogram = AppContext().options().preview.showHistogram;
    return paintUntil(preview()->canvas(), [&] {
        gpu_t& gpu = gui().gpu();
        if (gpu.ref_count == 0) return false;
        // The tracker may know the photo before anything has arrived. Done means that nothing is
        // pending or in flight and that a bit other than the histogram's is loaded; a histogram
        // alone does not count as a picture.
        gpuphoto_t* gp = gputracker_photo(gpu_tracker(gpu), photoId.value);
        if (!gp || (gp->pending | gp->inflight) != 0 || (gp->loaded & ~GPUPHOTO_HistogramBit) == 0)
            return false;
        return !histogram || (gp->loaded & GPUPHOTO_HistogramBit) != 0;
    });
}

bool PreviewTest::feedPreview(CameraId cameraId, const std::string& jpeg) {
    if (!feed_publish_frame(recordRequests(), cameraKey(cameraId), jpeg)) {
        ADD_FAILURE() << "the frame was not published";
        return false;
    }
    // The version from before the painting tells a new upload from the texture of an earlier
    // frame, which would otherwise end the wait at once. For a camera not yet tracked, the first
    // loaded texture is enough.
    Version before;
    bool had = false;
    if (gui().gpu().ref_count > 0) {
        if (gpucamera_t* camera = gputracker_camera(gpu_tracker(gui().gpu()), cameraId.value)) {
            before = camera->version;
            had = true;
        }
    }
    return paintUntil(preview()->canvas(), [&] {
        gpu_t& gpu = gui().gpu();
        if (gpu.ref_count == 0) return false;
        gpucamera_t* camera = gputracker_camera(gpu_tracker(gpu), cameraId.value);
        return camera && gputexture_is_loaded(camera->texture) && (!had || !(camera->version == before));
    });
}

bool PreviewTest::showLoupe(s32 index, QSize canvas) {
    m_window->showLoupe(index, canvas);
    LoupeWidget* panel = loupe(index);
    return paintUntil(panel->canvas(),
                      [&] { return panel->region().width() != 0.0f && panel->region().height() != 0.0f; });
}

void PreviewTest::deliverEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

bool PreviewTest::settle() {
    for (int round = 0; round < 100; ++round) {
        // A delivery can post further repaints, so one quiet round, with the count unchanged, is
        // what counts as rest.
        const int before = frames();
        deliverEvents();
        if (frames() == before) return true;
    }
    return false;
}

bool PreviewTest::repaintsOnDelivery() {
    const int before = frames();
    deliverEvents();
    return frames() > before;
}

} // namespace qm::test
