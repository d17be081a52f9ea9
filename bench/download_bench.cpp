// One photo download of a 24 MB JPEG from a test camera.
//  - Ours: mtp_device_download_next on the queued object: the GetObject transfer, the photo's facts
//    read from the bytes, the durable save under a free name (file and folder synced) and
//    the photo's hash.
//  - Reference: the same GetObject round trip through the device, then open(O_CREAT|O_EXCL),
//    write, fdatasync and close of a fresh file in the same folder.
// Queueing the object before and removing the file after are untimed on both sides; the two sides
// alternate which runs first. Counters: "download_ms", "reference_ms", "ratio" (median of the
// per-round ratios), "jpeg_mb" and the machine load.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/testcamera.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

constexpr u16 OP_GetObject = 0x1009;

// A JPEG of noise, about 24 MB at the encoder's quality.
test::Bytes make_jpeg() {
    // Every step below is nested in the success of the one before, so a failure falls through to
    // the end and returns an empty result, which the benchmark checks for.
    pixels_t pixels;
    pixels_init(pixels);
    test::Bytes out;
    const u32 width = 6144;
    const u32 height = 4096;
    if (pixels_alloc(pixels, width, height, PIXELFORMAT_RGB_888, ORIENTATION_None)) {
        u64 stride = 0;
        u8* rows = nullptr;
        if (pixels_lock(pixels, nullptr, &stride, &rows)) {
            // The fixed seed gives the same pixels on every run. Noise compresses badly, which
            // keeps the file large: the raw picture is 6144 x 4096 x 3 = 75,497,472 bytes.
            std::mt19937 random(7);
            // The stride is the length of a row in bytes, so this fills the whole pixel block,
            // including padding if rows have any.
            for (u64 i = 0; i < stride * height; ++i)
                rows[i] = u8(random());
            pixels_unlock(pixels);
            BufferScope jpeg;
            ImageContext image(true);
            if (image.encode(IMAGEFORMAT_JPEG, pixels, jpeg)) {
                // The encoded bytes are copied out because the scoped buffer ends with this block.
                out.assign(buffer_ptr(jpeg), buffer_ptr(jpeg) + buffer_num_bytes(jpeg));
            }
        }
    }
    pixels_term(pixels);
    return out;
}

// One camera holding one photo, and the device connected to it. Both timed sides fetch that photo
// by its handle and check the result against its size.
struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    test::TestCamera camera;
    mtpdevice_t device{};
    // Tells tearDown whether the device was initialized, since it also runs when setUp failed
    // early or was never called.
    bool device_ready = false;
    u32 handle = 0;
    u64 size = 0;

    bool setUp(const test::Bytes& jpeg) {
        CameraContext options(true);
        const std::string photos = folder.file("photos");
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
        msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(photos.c_str()));
        msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(folder.file("fallback").c_str()));
        msg_t* msg = nullptr;
        const bool built = msgbuilder_end(builder, &msg);
        // The options are handed over while the builder is still locked; it is unlocked and
        // terminated only after the message has been used.
        if (built && msg) options.setOptions(msg_data(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        SchemaContext schema(false);
        // A failed build is tested here and not earlier, so that the builder has been terminated
        // on that path too.
        if (!built || !schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        camera.addStorage(test::TestStorageInfo{});
        handle = camera.addObject(test::test_object_bytes(jpeg, "IMG_0001.JPG"));
        size = jpeg.size();
        mtp_device_init(device);
        // Set before the open, so that a device which then fails to open or connect is still
        // terminated by tearDown.
        device_ready = true;
        const test::TestCallbacks cb = camera.callbacks();
        if (!mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                             cb.engage_latch, cb.user) ||
            !mtp_device_connect(device)) {
            return false;
        }
        mtp_device_update(device);
        device.storage_mode = STORAGEMODE_Both;
        mtp_device_reset_counters(device);
        // The reference opens its files straight in this folder, so it has to exist before the
        // first round; a folder that is already there counts as success.
        return filesys_mkdir(photos.c_str()) || filesys_exists(photos.c_str());
    }

    void tearDown() {
        if (device_ready) {
            mtp_device_close(device);
            mtp_device_reset_counters(device);
            mtp_device_term(device);
        }
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
};

// Queues the camera's photo (untimed), downloads it (timed), then removes its file and forgets it.
bool ours(Rig& rig, double& seconds) {
    // Exactly one download may be waiting. A leftover from an earlier round would make the timed
    // call work on something else, so that counts as a failure, and the seconds stay as the caller
    // set them.
    if (!mtp_device_object_added(rig.device, rig.handle, false) ||
        array_size(rig.device.pending_downloads) != 1) {
        return false;
    }
    // The pointer is taken before the download, while the queue entry is there to read, and is
    // used until the device's objects are cleared at the end.
    mtpobject_t* object = array_get(rig.device.pending_downloads, 0).object;
    const auto start = std::chrono::steady_clock::now();
    mtp_device_download_next(rig.device);
    seconds = bench::seconds_since(start);
    // Success means the object is marked as saved and the recorded size equals that of the JPEG
    // put on the camera.
    const bool saved = object->is_saved && mtpobject_photo(*object).filesize == rig.size;
    // With the file gone, the next round finds the folder as this one did, and files do not pile
    // up.
    filesys_delete(mtpobject_photo(*object).filename.path);
    mtp_device_reset_counters(rig.device);
    rig.camera.clearTransactions();
    // Clearing stands on the left of the && so that it runs even after a failed save; the next
    // round needs the object forgotten to queue the same handle again.
    return mtp_device_clear_objects(rig.device) && saved;
}

// The same transfer, written to a fresh file and synced.
bool reference(Rig& rig, int round, double& seconds) {
    MtpContext context;
    // The round number makes the name unique, as in photos/reference_3.JPG, so O_EXCL does not
    // meet an older file.
    const std::string path = rig.folder.file("photos/reference_" + std::to_string(round) + ".JPG");
    mtpparams_t params{};
    params.count = 1;
    params.values[0] = rig.handle;
    const auto start = std::chrono::steady_clock::now();
    // Goes through the device's own read, so the transfer costs the same kind of work as on our
    // side and the ratio shows what the rest of a download adds.
    bool ok = mtp_device_read(rig.device, context.buffer(), OP_GetObject, params);
    const u64 size = mtpbuffer_payload_size(context.buffer());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The photo has to go out in a single write: a short count is treated as a failure, not
    // continued. The && chain skips the write when the transfer or the open failed.
    ok = ok && fd >= 0 && ::write(fd, mtpbuffer_ptr(context.buffer()), size) == ssize_t(size) &&
         ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // The clock stops after the close, so removing the file is not timed.
    seconds = bench::seconds_since(start);
    ::unlink(path.c_str());
    rig.camera.clearTransactions();
    return ok && size == rig.size;
}

void BM_Download24MBJpeg(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    const test::Bytes jpeg = make_jpeg();
    Rig rig;
    if (jpeg.empty() || !rig.setUp(jpeg)) {
        state.SkipWithError("the test camera could not be set up");
        rig.tearDown();
        context_term();
        return;
    }
    double ours_total = 0;
    double reference_total = 0;
    std::vector<double> ratios;
    bool all_ok = true;
    int round = 0;
    for (auto _ : state) {
        double mine = 0;
        double theirs = 0;
        if (round % 2 == 0) {
            // all_ok stands last, so an earlier failure does not keep later rounds from running.
            // Within a round, the second side is skipped when the first one fails.
            all_ok = ours(rig, mine) && reference(rig, round, theirs) && all_ok;
        } else {
            all_ok = reference(rig, round, theirs) && ours(rig, mine) && all_ok;
        }
        ++round;
        ours_total += mine;
        reference_total += theirs;
        // Sides measured moments apart share the state of the disk, so they are compared round by
        // round. The median then resists single slow syncs: ratios of 1.2, 1.3 and 4.0 give 1.3,
        // where the mean would be about 2.2.
        if (theirs > 0) ratios.push_back(mine / theirs);
        state.SetIterationTime(mine);
    }
    if (!all_ok) state.SkipWithError("a download failed");
    const double n = double(state.iterations());
    if (n > 0) {
        state.counters["download_ms"] = ours_total / n * 1e3;
        state.counters["reference_ms"] = reference_total / n * 1e3;
        state.counters["ratio"] = bench::median(ratios);
        state.counters["jpeg_mb"] = double(jpeg.size()) / 1e6;
    }
    bench::report_load(state);
    // Devices and contexts are closed while the core runtime is still up.
    rig.tearDown();
    context_term();
}

} // namespace

// Twenty fixed rounds, ten with each side going first; the time reported is that of our side.
BENCHMARK(BM_Download24MBJpeg)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_Download24MBJpeg,
                  {.counter = "ratio",
                   .reference = "the same GetObject round trip plus write + fdatasync of a fresh file",
                   .goal = "<= 1.5"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
