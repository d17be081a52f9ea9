/*
 * Gives live view tests a camera that is ready for live view, a panel showing it and a way to push
 * JPEG frames through to the panel's canvas. A test seeds the camera, makes the panel, then feeds
 * frames. Changes to a camera are written to the database and followed by a tick, so the GUI can
 * take them up. The panel's option and the published frames name the camera by its uuid, while the
 * GPU side is asked by camera id. Panels are kept in one list and deleted before the bench goes
 * down.
 */
#include "liveview_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/widget/widget_liveviewoptions.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "support/gui/liveview_feed.h"

namespace qm::test {

void LiveviewTest::SetUp() {
    ViewBench::SetUp();
    recordRequests();
}

void LiveviewTest::TearDown() {
    for (LiveviewWidget* panel : m_panels)
        delete panel;
    m_panels.clear();
    ViewBench::TearDown();
}

CameraId LiveviewTest::seedLiveCamera(const std::string& serial, const std::string& name,
                                      const std::function<void(CameraRecord&)>& change) {
    SeedCamera seed;
    seed.serial = serial;
    seed.name = name;
    const CameraId cameraId = seedCamera(seed);
    // An invalid id is handed back without touching any row, so the caller has to check it.
    if (!cameraId.isValid()) return cameraId;
    updateCamera(cameraId, [&](CameraRecord& camera) {
        camera.node_id = grid_local_node_id(AppContext().grid());
        camera.status = CAMERASTATUS_Ready;
        camera.liveview_is_supported = true;
        camera.liveview_is_zoom_supported = true;
        camera.liveview_is_enabled = true;
        camera.liveview_num_frames = 1;
        // The sensor has the 3:2 shape of the 600 by 400 canvas, so with the whole frame shown one
        // canvas pixel covers ten sensor pixels. The focus region then lies at 200 to 300 across
        // and 150 to 250 down.
        camera.liveview_sensor_width = 6000;
        camera.liveview_sensor_height = 4000;
        camera.liveview_af_region = Rect2::fromEdges(2000.0f, 1500.0f, 3000.0f, 2500.0f);
        camera.autofocus_is_supported = true;
        // Runs last, so a test can override any of the values above.
        if (change) change(camera);
    });
    return cameraId;
}

void LiveviewTest::updateCamera(CameraId cameraId, const std::function<void(CameraRecord&)>& change) {
    {
        // The inner scope closes the transaction and the schema before the tick, so the GUI does
        // not read while they are still open.
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        CameraRecord camera = schema.getCamera(cameraId);
        change(camera);
        schema.upsertCamera(transaction, camera);
        EXPECT_TRUE(transaction.commit()) << "the camera row was not written";
    }
    tick();
}

void LiveviewTest::setCameraOrientation(CameraId cameraId, Orientation orientation) {
    {
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(cameraId);
        metadata.orientation = orientation;
        schema.upsertCameraMetadata(transaction, metadata);
        EXPECT_TRUE(transaction.commit()) << "the camera metadata row was not written";
    }
    tick();
}

std::string LiveviewTest::cameraKey(CameraId cameraId) const {
    // The text is copied into the returned string before the temporary context and record go away
    // at the end of the statement.
    return string_cstr(SchemaContext().getCamera(cameraId).uuid);
}

LiveviewWidget* LiveviewTest::makePanel(s32 index, CameraId cameraId) {
    LiveviewSettings& settings = AppContext().options().liveview[size_t(index)];
    // The option is written before the panel is made. An id of zero or less leaves it empty, for a
    // panel without a camera.
    settings.camera = cameraId.value > 0 ? String(cameraKey(cameraId).c_str()) : String();
    auto* panel = new LiveviewWidget(index);
    m_panels.push_back(panel);
    panel->canvas()->setFixedSize(600, 400);
    panel->adjustSize();
    panel->show();
    // The application's option change refills the drop-down, which announces the camera.
    emit gui().optionsChanged();
    return panel;
}

bool LiveviewTest::feed(LiveviewWidget* panel, CameraId cameraId, const std::string& jpeg) {
    if (!feed_publish_frame(recordRequests(), cameraKey(cameraId), jpeg)) {
        ADD_FAILURE() << "the frame was not published";
        return false;
    }
    // The frame is new when the camera object's frame stamp moves on.
    Version before;
    bool had = false;
    // The tracker is asked only while the GPU is in use. If there is no camera object yet, `had`
    // stays false and any loaded texture counts as the new frame.
    if (gui().gpu().ref_count > 0) {
        if (gpucamera_t* camera = gputracker_camera(gpu_tracker(gui().gpu()), cameraId.value)) {
            before = camera->version;
            had = true;
        }
    }
    return paintUntil(panel->canvas(), [&] {
        gpu_t& gpu = gui().gpu();
        if (gpu.ref_count == 0) return false;
        gpucamera_t* camera = gputracker_camera(gpu_tracker(gpu), cameraId.value);
        // After an earlier frame the texture is already loaded, so only a changed stamp proves
        // that the new one has arrived.
        return camera && gputexture_is_loaded(camera->texture) && (!had || !(camera->version == before));
    });
}

QImage LiveviewTest::frame(LiveviewWidget* panel) const {
    return panel->canvas()->grabFramebuffer();
}

} // namespace qm::test
