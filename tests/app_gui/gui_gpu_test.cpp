// The GUI application's GPU context: made with the application, its tracker wired to the image
// thread, the photoLoaded signal and the photo signals that make a photo's GPU object read its
// record again.

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/string.h"
#include "qm/core/filedata.h"
#include "qm/grid/gridliveview.h"
#include "qm/image/image.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/gui/gui_session.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using GuiGpuTest = GuiTest;

// Writes a photo record with a fresh uuid through a schema transaction and returns the plain id,
// the form gputracker_photo takes. The file itself is not looked at, so the name may point to
// nothing yet.
s64 insert_photo(const std::string& filename) {
    PhotoRecord record;
    string_set_uuid(record.uuid);
    record.filename = String(filename.c_str());
    record.name = String("photo");
    record.width = 600;
    record.height = 400;
    record.location = PHOTOLOCATION_Camera;
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const PhotoId id = schema.insertPhoto(transaction, record);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(transaction.commit());
    return id.value;
}

TEST_F(GuiGpuTest, TheApplicationOwnsTheOneGpuContext) {
    gpu_t& gpu = gui().gpu();
    EXPECT_EQ(gpu_current(), &gpu);
    // No references, no drawing context and font handles of -1 describe the state before any
    // drawing has been set up, although the context object itself already exists.
    EXPECT_EQ(gpu.ref_count, 0);
    EXPECT_EQ(gpu.nanovg_ctx, nullptr);
    EXPECT_EQ(gpu.font_sans, -1);
    EXPECT_EQ(gpu.font_mono, -1);
    EXPECT_EQ(&gpu_tracker(gpu), &gpu.tracker);
    EXPECT_EQ(gpu.tracker.load_limit, 4u);
}

TEST_F(GuiGpuTest, TrackerHooksReachTheImageThreadAndAnnounceReplies) {
    gputracker_t& tracker = gui().gpu().tracker;
    ASSERT_NE(tracker.hooks.image_node, nullptr);
    // Each hook is a plain function pointer that gets the tracker's ctx back as its first
    // argument. Asking for the node is what brings up the image thread, and a second call must
    // return the same node.
    const u32 node = tracker.hooks.image_node(tracker.hooks.ctx);
    EXPECT_NE(node, 0u);
    EXPECT_EQ(node, msgnode_id(AppContext().logic().imageNode())) << "the image thread started";
    EXPECT_EQ(tracker.hooks.image_node(tracker.hooks.ctx), node) << "started once";

    std::vector<gpuphoto_t*> loaded;
    const QMetaObject::Connection connection = QObject::connect(
        &gui(), &GUIApplication::photoLoaded, [&](gpuphoto_t* photo) { loaded.push_back(photo); });
    // This photo is created outside the tracker, so the test owns it and frees it itself once the
    // signal has been checked.
    gpuphoto_t* photo = gpuphoto_new();
    ASSERT_NE(photo, nullptr);
    tracker.hooks.photo_loaded(tracker.hooks.ctx, photo);
    // The lambda refers to the local vector, while the application outlives this test, so the
    // connection must end before the vector does.
    QObject::disconnect(connection);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], photo);
    gpuphoto_free(photo);

    Version stamp;
    EXPECT_EQ(tracker.hooks.liveview_frame(tracker.hooks.ctx, 5, &stamp), nullptr)
        << "no frame for the camera";
}

TEST_F(GuiGpuTest, LiveViewFramesComeFromTheGridWithTheirStamps) {
    gputracker_t& tracker = gui().gpu().tracker;
    grid_t& grid = AppContext().grid();
    // Two frames written by cjpeg, as a camera thread would publish them.
    const auto frame = [&](const std::string& name, int width) {
        const std::string ppm = m_home.dir().file(name + ".ppm");
        const std::string jpeg = m_home.dir().file(name + ".jpg");
        // A binary PPM is a short text header followed by three bytes per pixel: at width 32 that
        // is 32 * 16 * 3 = 1536 bytes, all of one value. The widths 32 and 48 later tell the two
        // frames apart.
        std::string bytes =
            "P6\n" + std::to_string(width) + " 16\n255\n" + std::string(size_t(width) * 16 * 3, '\x50');
        FILE* file = std::fopen(ppm.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        // cjpeg is run as a child process, so the program has to be installed where the tests run.
        EXPECT_EQ(run_child({"cjpeg", "-outfile", jpeg, ppm}).status, 0);
        // The caller takes over the returned buffer and releases it with buffer_term, here after
        // the last frame has been read.
        buffer_t buffer{};
        EXPECT_TRUE(file_load_buffer(jpeg.c_str(), buffer, nullptr));
        return buffer;
    };
    buffer_t first = frame("first", 32);
    buffer_t second = frame("second", 48);

    grid_set_liveview_frame(grid, CameraId(3), first);
    Version stamp;
    const image_t* image = tracker.hooks.liveview_frame(tracker.hooks.ctx, 3, &stamp);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image_pixelinfo(*image).width, 32u);
    Version again;
    ASSERT_NE(tracker.hooks.liveview_frame(tracker.hooks.ctx, 3, &again), nullptr);
    EXPECT_TRUE(again == stamp) << "the same frame keeps its stamp";

    grid_update(grid);
    grid_set_liveview_frame(grid, CameraId(3), second);
    Version next;
    // The image pointer is fetched again after the new frame is set; the one from the first frame
    // is not used any more.
    image = tracker.hooks.liveview_frame(tracker.hooks.ctx, 3, &next);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image_pixelinfo(*image).width, 48u);
    EXPECT_FALSE(next == stamp) << "a new frame has a new stamp";
    buffer_term(first);
    buffer_term(second);
}

// A set bit in failed marks a request that got no result. The test sets such bits by hand and
// checks which signals clear them: first a direct photoSaved, then a database update, last a
// signal for another photo.
TEST_F(GuiGpuTest, APhotoSavedOrUpdatedIsReadAgainAndMayBeAskedForAnew) {
    gputracker_t& tracker = gui().gpu().tracker;
    const std::string path = m_home.dir().file("late.jpg");
    const s64 id = insert_photo(path);
    gpuphoto_t* photo = gputracker_photo(tracker, id);
    ASSERT_NE(photo, nullptr);
    // A reply found no file for it yet.
    photo->failed = 1u | GPUPHOTO_HistogramBit;

    // The result is checked right after the emit with no dispatch between, so the tracker's photo
    // must be refreshed during the emit itself.
    emit gui().photoSaved(PhotoId(id));
    EXPECT_EQ(photo->failed, 0u) << "the file is there now: it may be asked for again";

    photo->failed = 1u;
    // The raw UPDATE changes only the database. The photo object sees the new filename and
    // is_image value after dispatch() has turned the change into a signal.
    SchemaContext().connection().execute(String(
        ("UPDATE photos SET filename = 'renamed.jpg', is_image = 0 WHERE id = " + std::to_string(id) + ";")
            .c_str()));
    dispatch();
    EXPECT_EQ(photo->failed, 0u);
    EXPECT_STREQ(filepath_cstr(photo->path), "renamed.jpg");
    EXPECT_FALSE(photo->is_image);

    // Another photo's signal leaves this one alone.
    photo->failed = 1u;
    // No row was inserted for id + 1; the point is that the refresh goes by id and does not reset
    // every tracked photo.
    emit gui().photoSaved(PhotoId(id + 1));
    EXPECT_EQ(photo->failed, 1u);
    // The tracker handed out this photo, so it is let go through the tracker and not with
    // gpuphoto_free.
    gputracker_discard(tracker);
}

} // namespace
} // namespace qm::test
