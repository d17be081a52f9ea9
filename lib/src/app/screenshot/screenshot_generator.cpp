// The screenshot generator's engine: demo set-up, the wait for the photos, the timed queue, the
// captures, the drop shadow and the files.

#include "qm/app/screenshot/screenshot_generator.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/app/productinfo.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// The build root: the folder holding the source tree on the machine that built the program.
constexpr const char* BuildRoot = QM_SOURCE_ROOT;
// Appended to BuildRoot, unless the seams supply a data path of their own.
constexpr const char* DemoDataFile = "/lib/src/app/screenshot/screenshot_data.sql";
constexpr const char* DemoPhotoUuid = "screenshot-photo-000";
constexpr const char* DemoCameraKey = "screenshot-cam-007";

// Checked every LoadedTestIntervalMs, so there are about 120 checks before the captures start
// without the missing photos.
constexpr qint64 PrefetchLimitMs = 60000;
constexpr int LoadedTestIntervalMs = 500;
// Gives the event loop time to carry out and paint what a step's action changed before the picture
// is taken.
constexpr int ActionToCaptureMs = 200;
constexpr int CaptureToNextMs = 100;
constexpr int PanelSettleMs = 500;
// Matches the drop shadow in addShadow(): an offset of 16 downwards plus a blur radius of 40 needs
// 56 pixels below the picture. Change these numbers together, or the shadow is cut off.
constexpr int ShadowMargin = 56;

// A step whose name starts with an underscore runs its action and clean-up but yields no picture.
// A null name counts as visible.
bool is_hidden_step(const char* name) {
    return name && name[0] == '_';
}

QString product_identifier() {
    const productinfo_t* info = productinfo_get();
    return info ? QString::fromUtf8(string_cstr(info->identifier)) : QString();
}

} // namespace

ScreenshotGenerator::ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir)
    : ScreenshotGenerator(mainWindow, outputDir, Seams()) {}

// The seams replace the clock, the timers, the data file and the product identifier, so the
// sequence can be driven without real waiting. The main window becomes the QObject parent and so
// deletes the generator with itself.
ScreenshotGenerator::ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir, Seams seams)
    : QObject(mainWindow), m_mainWindow(mainWindow),
      m_outputDir(QString::fromUtf8(outputDir ? outputDir : "")), m_seams(std::move(seams)) {
    QM_ASSERT(mainWindow != nullptr);
    const QString identifier =
        m_seams.productIdentifier.isEmpty() ? product_identifier() : m_seams.productIdentifier;
    // Every identifier without this beginning, an empty one included, gets the second code, which
    // makes a prefix such as "tw6_linux_".
    const QString code = identifier.toLower().startsWith(QLatin1String("orvanta")) ? QStringLiteral("ov6")
                                                                                   : QStringLiteral("tw6");
    m_filePrefix = QStringLiteral("%1_%2_").arg(code, QStringLiteral("linux"));
    addSteps();
}

ScreenshotGenerator::~ScreenshotGenerator() = default;

QString ScreenshotGenerator::fileName(const char* stepName) const {
    // A step "grid" with output folder "out" gives "out/tw6_linux_grid.png". The three texts are
    // filled in by one arg() call, so a "%2" inside the folder name is not replaced in turn.
    return QStringLiteral("%1/%2%3.png").arg(m_outputDir, m_filePrefix, QString::fromUtf8(stepName));
}

qint64 ScreenshotGenerator::now() const {
    return m_seams.clock ? m_seams.clock() : QDateTime::currentMSecsSinceEpoch();
}

// With manual timers the callback is only stored, and fireNextTimer() runs it. Otherwise `this` is
// the timer's context, so a callback still waiting is dropped when the generator is destroyed.
void ScreenshotGenerator::arm(int delayMs, std::function<void()> fire) {
    if (m_seams.manualTimers) {
        m_timers.push_back({delayMs, std::move(fire)});
        return;
    }
    QTimer::singleShot(delayMs, this, std::move(fire));
}

int ScreenshotGenerator::fireNextTimer() {
    if (m_timers.empty()) return -1;
    // Taken out of the list before it fires: the callback usually arms the next timer, and that
    // push_back could move the list's storage under a running callback. Timers fire in the order
    // they were armed, whatever their delays.
    Timer timer = std::move(m_timers.front());
    m_timers.erase(m_timers.begin());
    timer.fire();
    return timer.delayMs;
}

// Keeps handling events while it waits, so windows get laid out and painted, but widgets can also
// be closed or destroyed before it returns.
void ScreenshotGenerator::settle(int delayMs) {
    if (m_seams.manualTimers) {
        QCoreApplication::processEvents();
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(delayMs, &loop, &QEventLoop::quit);
    loop.exec();
}

void ScreenshotGenerator::applyOptions() {
    AppContext().options().apply();
}

void ScreenshotGenerator::start() {
    const QByteArray outputDir = m_outputDir.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: starting, output dir: %s",
               outputDir.constData());
    // The data comes first because prefetchPhotos() reads the photo ids from the database. The
    // clock starts after both calls, so their duration does not count towards the time limit.
    loadDemoData();
    prefetchPhotos();
    m_index = 0;
    m_startTime = now();
    waitForPhotosLoaded();
}

void ScreenshotGenerator::loadDemoData() {
    const QString path = m_seams.dataPath.isEmpty()
                             ? QString::fromUtf8(BuildRoot) + QLatin1String(DemoDataFile)
                             : m_seams.dataPath;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: failed to open %s",
                   path.toUtf8().constData());
        // Without the file the options and selections below are left alone too, yet start()
        // carries on with the photo wait.
        return;
    }
    QString sql = QString::fromUtf8(file.readAll());
    file.close();
    // Lets the SQL refer to files in the source tree without a fixed folder; it must happen before
    // the batch is executed.
    sql.replace(QLatin1String("${BUILDROOT}"), QString::fromUtf8(BuildRoot));

    SchemaContext schema;
    const QByteArray batch = sql.toUtf8();
    if (schema.connection().execute(string_make(batch.constData()))) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: populated test data");
        schema.radio().dispatch();
    } else {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: failed to execute test data SQL");
    }

    AppContext app;
    Options& options = app.options();
    options.sessionNum = 8;
    // The numbers the next shot takes: the demo photos are numbered 375 to 400 in batch 42.
    options.sequenceNum = 401;
    options.batchNum = 43;
    options.showMismatchWarning = false;
    options.dashboard.highlightWarnings = false;
    options.filmstrip.gridColumns = 4;
    options.networkMode = GRIDNETWORKMODE_Master;
    for (LiveviewOptions& liveview : options.liveview)
        liveview.showStatistics = true;
    string_copy(options.sessionName, string_make("student L26"));

    // The same numbers as in the options above, given to the grid as well so that the two agree;
    // numberingChanged is emitted once both are set.
    grid_set_sequence_num(app.grid(), 401);
    grid_set_batch_num(app.grid(), 43);
    options.apply();
    GUIApplication* gui = app.gui();
    if (gui) emit gui->numberingChanged();

    if (gui) {
        const PhotoRecord photo = schema.findPhotoByUuid(string_make(DemoPhotoUuid));
        // An id of 0 or less is taken as not found, so after a failed SQL batch the selection is
        // simply skipped.
        if (photo.id.value > 0) {
            gui->actions()->selectPhoto(photo.id);
            gui->actions()->photoView();
        }
        const CameraRecord camera = schema.findCameraByKey(string_make(DemoCameraKey));
        if (camera.id.value > 0) gui->actions()->selectCamera(camera.id);
    }

    if (!m_mainWindow) return;
    for (s32 index = 0; index < 2; ++index) {
        LoupeWidget* loupe = m_mainWindow->loupeWidget(index);
        if (!loupe) continue;
        loupe->setFocusPoint(Vec2(0.56f, 0.568f));
        if (loupe->canvas()) loupe->canvas()->requestUpdate();
        // Found by its object name: if the slider is renamed in the widget, the zoom silently
        // stays as it was.
        if (auto* slider = loupe->findChild<QSlider*>(QStringLiteral("sliderZoom"))) slider->setValue(40);
    }
}

// Called at the start and again after each unfinished check in waitForPhotosLoaded(), so requests
// queued before the tracker ran are sent once it has started.
void ScreenshotGenerator::prefetchPhotos() {
    GUIApplication* gui = AppContext().gui();
    if (!gui) return;
    gpu_t& gpu = gui->gpu();
    for (const auto& [photoId, location] : SchemaContext().findPhotoIdsWithLocation()) {
        (void)location;
        gpuphoto_t* photo = gputracker_photo(gpu.tracker, photoId.value);
        // The wait may outlast the textures' age limit: at every check each level counts as used
        // now, so the tracker's purge does not unload what loaded first before the steps show it.
        if (photo) gputexture_touch(gpuphoto_level0(*photo));
    }
    // Until the first canvas has started the tracker the requests stay queued; that canvas's first
    // frame sends them.
    if (gpu.tracker.is_started) gpu_update(gpu);
}

// Looks at level 0 only. A photo whose lowest failure bit is set counts as done, so one unreadable
// file does not hold up the wait: 25 loaded and 1 failed out of 26 gives 26/26. With no tracked
// photos the answer is false, and the wait runs until its limit.
bool ScreenshotGenerator::photosLoaded() {
    GUIApplication* gui = AppContext().gui();
    int n = 0;
    int done = 0;
    if (gui) {
        for (const auto& [id, photo] : gui->gpu().tracker.photos) {
            (void)id;
            ++n;
            if (photo && (gputexture_is_loaded(photo->levels[0]) || (photo->failed & 1u) != 0)) ++done;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: photo prefetch progress %d/%d", done,
               n);
    return n > 0 && done == n;
}

void ScreenshotGenerator::waitForPhotosLoaded() {
    const qint64 elapsed = now() - m_startTime;
    if (photosLoaded()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: all photos loaded after %lld ms",
                   (long long)elapsed);
        executeNext();
    } else if (elapsed < PrefetchLimitMs) {
        prefetchPhotos();
        arm(LoadedTestIntervalMs, [this] { waitForPhotosLoaded(); });
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "screenshot generator: photo prefetch timed out after %lld ms; starting captures anyway",
                   (long long)elapsed);
        executeNext();
    }
}

// One half of a loop with captureStep(): this method runs a step's action and arms the capture,
// which then moves m_index on and arms this method again. Going through timers returns to the
// event loop between steps, and after the last step the application is asked to quit.
void ScreenshotGenerator::executeNext() {
    if (m_index >= m_steps.size()) {
        const size_t saved = size_t(std::count_if(
            m_steps.begin(), m_steps.end(), [](const Step& step) { return !is_hidden_step(step.name); }));
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: done, %zu screenshots saved",
                   saved);
        if (GUIApplication* gui = AppContext().gui()) gui->requestQuit();
        return;
    }
    const size_t index = m_index;
    const Step& step = m_steps[index];
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: capturing '%s'",
               step.name ? step.name : "");
    {
        // Each step starts from the same demo photo, whatever the one before selected. This
        // precedes step.action so that an action can still choose something else.
        const PhotoRecord photo = SchemaContext().findPhotoByUuid(string_make(DemoPhotoUuid));
        GUIApplication* gui = AppContext().gui();
        if (photo.id.value > 0 && gui) {
            gui->actions()->selectPhoto(photo.id);
            if (PreviewWidget* preview = m_mainWindow ? m_mainWindow->findChild<PreviewWidget*>() : nullptr)
                preview->viewPhoto(photo.id);
        }
    }
    if (step.action) step.action();
    arm(ActionToCaptureMs, [this, index] { captureStep(index); });
}

void ScreenshotGenerator::captureStep(size_t index) {
    if (index >= m_steps.size()) return;
    // A copy, so name, prepare and cleanup stay valid while events are handled during the grab.
    const Step step = m_steps[index];
    if (!is_hidden_step(step.name)) {
        QPixmap pixmap = grabStep(step);
        // Does nothing if grabStep() has already painted the popup over a panel, because
        // paintPopup() forgets the popup once it is used.
        paintPopup(pixmap);
        // A popup that was not showing is not kept for a later picture.
        m_popup = nullptr;
        // Released only after the grab, so the picture shows the button pressed. The step's window
        // is likewise closed only now.
        if (m_pressedButton) m_pressedButton->setDown(false);
        m_pressedButton = nullptr;
        if (m_window) m_window->close();
        m_window = nullptr;
        const QImage image = addShadow(pixmap);
        const QString file = fileName(step.name);
        if (image.save(file)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: saved '%s' (%dx%d)",
                       file.toUtf8().constData(), image.width(), image.height());
        }
    }
    // Runs for hidden steps too, so a hidden step can set something up and take it back.
    if (step.cleanup) step.cleanup();
    m_index = index + 1;
    arm(CaptureToNextMs, [this] { executeNext(); });
}

void ScreenshotGenerator::paintPopup(QPixmap& pixmap) {
    if (!m_popup || !m_popup->isVisible()) return;
    QPixmap picture = m_popup->grab();
    // m_frameOrigin is the screen position of the picture's top-left corner, set by the last
    // grabWindow(). A popup at (340, 260) over a window at (100, 100) lies at (240, 160) in the
    // picture.
    const QPoint global = m_popup->mapToGlobal(QPoint(0, 0)) - m_frameOrigin;
    const qreal ratio = m_popup->devicePixelRatioF();
    const QPoint offset(int(std::lround(global.x() * ratio)), int(std::lround(global.y() * ratio)));
    picture.setDevicePixelRatio(1.0);
    if (!pixmap.isNull()) {
        QPainter painter(&pixmap);
        painter.drawPixmap(offset, picture);
    }
    m_popup->close();
    m_popup = nullptr;
}

// Chooses the source in a fixed order: a window the step opened in m_window, then the content of
// the named dock in a temporary window of its own, and otherwise the main window. A dock title
// that is not found therefore gives a picture of the main window.
QPixmap ScreenshotGenerator::grabStep(const Step& step) {
    if (m_window) {
        m_frameOrigin = m_window->frameGeometry().topLeft();
        return grabWindow(m_window);
    }
    DockManager* manager = m_mainWindow ? m_mainWindow->findChild<DockManager*>() : nullptr;
    DockWidget* dock = step.target == TargetDock && step.dockTitle && manager
                           ? manager->findDockWidget(QString::fromUtf8(step.dockTitle))
                           : nullptr;
    QWidget* content = dock ? dock->widget() : nullptr;
    if (content) {
        // Read while the content is still in its dock; moving it into the panel's layout resizes
        // it.
        const int w = content->width();
        const int h = content->height();
        // Guarded because settle() handles events, during which the panel may be destroyed; the
        // picture then stays null.
        QPointer<QWidget> panel = new QWidget(nullptr);
        panel->setWindowTitle(QString::fromUtf8(step.dockTitle));
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        // Qt hides a widget when it gets a new parent, so it has to be shown again.
        content->show();
        // A step without a size, where QSize holds -1 by default, keeps the docked size but at
        // least 400 x 300: content of 320 x 500 gets a panel of 400 x 500.
        if (step.size.width() >= 0 && step.size.height() >= 0)
            panel->resize(step.size);
        else
            panel->resize(std::max(w, 400), std::max(h, 300));
        panel->move(100, 100);
        // Makes Qt create the native window before it is shown and raised.
        panel->winId();
        panel->show();
        panel->raise();
        panel->activateWindow();
        settle(PanelSettleMs);

        QPixmap pixmap;
        if (panel) {
            // Runs once the panel is visible and laid out, so it can rely on final sizes; the
            // events handled next apply its changes before the grab.
            if (step.prepare) {
                step.prepare(content);
                QCoreApplication::processEvents();
            }
            m_frameOrigin = panel->frameGeometry().topLeft();
            pixmap = grabWindow(panel);
            // Painted here and not left to captureStep(), because a popup belonging to the panel
            // may not outlive it.
            paintPopup(pixmap);
        }
        // The content goes back into its dock even when its window went meanwhile.
        QPointer<QWidget> kept = content;
        if (dock && kept) dock->setWidget(kept);
        QCoreApplication::processEvents();
        // Comes after setWidget(): content still parented to the panel would be deleted with it.
        // If the panel is already gone, the pointer is null and delete does nothing.
        delete panel.data();
        return pixmap;
    }
    if (!m_mainWindow) return QPixmap();
    m_frameOrigin = m_mainWindow->frameGeometry().topLeft();
    return grabWindow(m_mainWindow);
}

QPixmap ScreenshotGenerator::grabWindow(QWidget* widget) {
    if (!widget) return QPixmap();
    // No window-server capture here: the toolkit's own grab of the whole widget, without the frame,
    // whose top-left corner is the widget's own.
    m_frameOrigin = widget->mapToGlobal(QPoint(0, 0));
    QPixmap pixmap = widget->grab();
    // The toolkit's grab leaves the OpenGL canvases empty: each visible canvas's own frame is drawn
    // over its place (in logical pixels, scaled to the grab's pixel ratio).
    QPainter painter(&pixmap);
    for (NanoVGWidget* canvas : widget->findChildren<NanoVGWidget*>()) {
        // findChildren() also reaches into separate child windows, whose canvases are not part of
        // this picture, so the window has to match too.
        if (!canvas->isVisible() || canvas->window() != widget->window()) continue;
        const QImage frame = canvas->grabFramebuffer();
        if (frame.isNull()) continue;
        const QRect place(canvas->mapTo(widget, QPoint(0, 0)), canvas->size());
        painter.drawImage(QRectF(place), frame);
    }
    // Painting must end before the pixmap is handed on. The popup is drawn later by paintPopup(),
    // which puts it above the canvases.
    painter.end();
    return pixmap;
}

QImage ScreenshotGenerator::addShadow(const QPixmap& pixmap) {
    const int w = pixmap.width();
    const int h = pixmap.height();
    // A margin on each side: 800 x 600 becomes 912 x 712.
    QImage image(w + 2 * ShadowMargin, h + 2 * ShadowMargin, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so without this the margin would show random pixels
    // instead of transparency.
    image.fill(Qt::transparent);
    QGraphicsScene scene;
    QGraphicsPixmapItem* item = scene.addPixmap(pixmap);
    item->setPos(0, 0);
    auto* shadow = new QGraphicsDropShadowEffect();
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 16);
    shadow->setColor(QColor(0, 0, 0, 220));
    // The item takes ownership of the effect and the scene owns the item, so both are freed when
    // the scene goes out of scope.
    item->setGraphicsEffect(shadow);
    // Starts at -56 in both directions, which places the picture's corner, scene point (0, 0), at
    // pixel (56, 56). It has the size of the image, so render() does not scale.
    const QRectF rect(-ShadowMargin, -ShadowMargin, w + 2 * ShadowMargin, h + 2 * ShadowMargin);
    scene.setSceneRect(rect);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, QRectF(image.rect()), rect, Qt::KeepAspectRatio);
    painter.end();
    return image;
}

} // namespace qm
