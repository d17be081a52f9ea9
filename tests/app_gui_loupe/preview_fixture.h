#pragma once
// The preview panel tests' fixture: the live view fixture (cameras with live view columns, the
// request recorder in place of the camera thread, frames fed through its node) with a main window
// handed to the GUI application, holding the preview (its canvas at a fixed size, shown as the
// window's central widget) and the two loupes (hidden until a test shows them). A frame counter
// stands between the canvas and the preview, so a test can tell whether a frame was asked for.

#include "liveview_fixture.h"
#include "qm/app/gui/gpu/nanovgwidget.h"

#include <QImage>
#include <QSize>

#include <string>

namespace qm {
class LoupeWidget;
class MainWindow;
class PreviewWidget;
} // namespace qm

namespace qm::test {

// Counts the frames of a canvas and hands each to the real producer.
class FrameCounter : public NanoVGWidget::ContentProducer {
public:
    explicit FrameCounter(NanoVGWidget::ContentProducer* producer) : m_producer(producer) {}
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        ++m_frames;
        m_producer->render(gpu, view, uistate);
    }
    int frames() const { return m_frames; }

private:
    NanoVGWidget::ContentProducer* m_producer;
    int m_frames = 0;
};

// A main window handed to the GUI application for as long as it lives; the preview's canvas at
// `canvas`, the loupes hidden.
class PreviewWindow {
public:
    explicit PreviewWindow(QSize canvas);
    ~PreviewWindow();
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    MainWindow* window() const { return m_window; }
    PreviewWidget* preview() const;
    LoupeWidget* loupe(s32 index) const;
    // Shows the loupe in a window of its own (so it lies over nothing of the preview) with its
    // canvas at the size.
    void showLoupe(s32 index, QSize canvas);

private:
    MainWindow* m_window = nullptr;
};

class PreviewTest : public LiveviewTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The window with the preview's canvas at the size (once per test).
    void makeWindow(QSize canvas = QSize(600, 400));
    PreviewWidget* preview() const;
    LoupeWidget* loupe(s32 index) const { return m_window->loupe(index); }
    // Shows the loupe and paints it until it has a region on the preview's photo (at most 60 s);
    // whether it has.
    bool showLoupe(s32 index, QSize canvas);
    QImage frame() const;
    // Views the photo and paints until its best level for the canvas (and the histogram while it is
    // shown) is loaded and nothing is asked for any more.
    bool showLoaded(PhotoId photoId);
    // Publishes the JPEG as the camera's newest frame and paints the preview until it is uploaded.
    bool feedPreview(CameraId cameraId, const std::string& jpeg);
    // Frames the preview's canvas drew so far.
    int frames() const { return m_counter ? m_counter->frames() : 0; }
    // Delivers what is posted (repaints included) once.
    static void deliverEvents();
    // Delivers events until a delivery paints nothing more (at most 100 deliveries); whether it
    // came to rest.
    bool settle();
    // Whether delivering the posted events now paints the preview at least once more.
    bool repaintsOnDelivery();

    std::unique_ptr<PreviewWindow> m_window;
    std::unique_ptr<FrameCounter> m_counter;
};

} // namespace qm::test
