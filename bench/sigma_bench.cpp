// The Sigma driver against the test camera's Sigma body, with a reference in the same run.
// BM_SigmaDownload48MB: one 48 MB DNG of the camera's image database read whole.
//  - Ours: qm::mtp_sigma_download_object into the thread's transfer buffer (GetBigPartialPictFile
//    in 4 MiB chunks, each reply checked and its bytes appended).
//  - Reference: the same GetBigPartialPictFile round trips through mtp_device_read into a chunk
//    buffer, plus one copy of each chunk's bytes into a buffer of the file's size.
// BM_SigmaLiveViewFrame: one live-view frame of a 1024 x 680 view (a JPEG of that size).
//  - Ours: qm::mtp_sigma_get_liveview_image (GetCamViewFrame, the reply checked, the frame kept).
//  - Reference: the bare GetCamViewFrame round trip plus one copy of the same bytes.
// The sides alternate which runs first. Counters: "ours_ms", "ref_ms", "ratio" (median of the
// per-round ratios) and the machine load.

#include "bench_support.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/sigma/mtpsigma.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/tempdir.h"
#include "testcamera/sigmabody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace qm;

namespace {

// Times two transfers of the Sigma driver, a whole-file download and a live-view frame, against
// hand-written exchanges that send the same operations to the same test camera. Each benchmark
// starts the process context, quiets the logs, builds a rig joining a camera, its body and a
// connected device, and hands bench::measure two lambdas that return whether their side got its
// data. Both lambdas share that device and camera, so neither may leave state behind that changes
// the other's next turn. The rig is torn down before context_term.
constexpr u32 DNG_BYTES = 48u * 1000u * 1000u;

// One connected Sigma test camera with its catalogue.
struct SigmaRig {
    // Members are destroyed in reverse order, so the folder holding the catalogue file goes last
    // and the body goes before the camera it was built on.
    test::TempDir folder;
    test::TestCamera camera;
    std::unique_ptr<test::SigmaBody> body;
    mtpdevice_t device;

    bool setUp() {
        // These handles end with setUp, yet the options and the open catalogue must last for the
        // whole benchmark; tearDown closes them through fresh handles.
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        camera.addStorage(test::TestStorageInfo{});
        body = std::make_unique<test::SigmaBody>(camera);
        mtp_device_init(device);
        // The device reaches the camera only through these callbacks and the user pointer, so the
        // camera must stay alive until the device is closed.
        const test::TestCallbacks cb = camera.callbacks();
        if (!mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                             cb.engage_latch, cb.user) ||
            !mtp_device_connect(device)) {
            return false;
        }
        mtp_device_update(device);
        mtp_device_reset_counters(device);
        return true;
    }
    // Works from the device outwards: downloads are cancelled while it is still open, it is closed
    // and terminated while the body still exists, and the catalogue and contexts close last.
    void tearDown() {
        mtp_device_cancel_downloads(device);
        mtp_device_close(device);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        body.reset();
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
    // Runs the device's poll once.
    void poll() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
};

void quiet_logs() {
    // Camera errors are silenced too, so a driver failure shows here only as a false result; for
    // the database just the info level is turned off.
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
}

void BM_SigmaDownload48MB(benchmark::State& state) {
    context_init();
    quiet_logs();
    {
        SigmaRig rig;
        test::Bytes dng(DNG_BYTES);
        // The low byte of i * 31 repeats every 256 bytes; i >> 12 shifts the pattern by one every
        // 4096 bytes, so neighbouring 4 KiB blocks differ.
        for (size_t i = 0; i < dng.size(); ++i)
            dng[i] = u8(i * 31 + (i >> 12));
        bool ok = rig.setUp();
        u8 image = 0;
        if (ok) {
            image = rig.body->addImage({test::sigma_file("SDIM0001.DNG", std::move(dng), "DNG")}, {{0, 5}});
            rig.poll();
            // Exactly one object must be listed, because the code below takes object 0 and file
            // slot 0 as the same image.
            ok = array_size(rig.device.objects_list) == 1;
        }
        if (!ok) {
            state.SkipWithError("the camera or its image could not be set up");
            rig.tearDown();
            context_term();
            return;
        }
        (void)image;
        mtpobject_t& object = *array_get(rig.device.objects_list, 0);
        const sigmaslot_t slot = rig.device.sigma.file_slots[0];
        MtpContext context;
        mtpbuffer_t& ours_buffer = context.buffer();
        mtpbuffer_t chunk{};
        mtpbuffer_init(chunk);
        // Sized once, outside the measurement, so the reference pays for copying but not for
        // allocating.
        std::vector<u8> copy(slot.size);
        bench::measure(
            state,
            [&] {
                // A true result is not enough: the payload must also have the slot's full size, so
                // a short download counts as a failed round.
                const bool done = mtp_sigma_download_object(rig.device, object, ours_buffer) &&
                                  mtpbuffer_payload_size(ours_buffer) == slot.size;
                rig.camera.clearTransactions();
                return done;
            },
            [&] {
                u64 received = 0;
                // The offset advances by what each reply delivered, while the request always names
                // a full chunk. With 4 MiB chunks, 48,000,000 bytes take 12 round trips: 11 full
                // ones and a last one of 1,862,656 bytes.
                while (received < slot.size) {
                    mtpparams_t params{};
                    params.count = 3;
                    params.values[0] = slot.address;
                    params.values[1] = u32(received);
                    params.values[2] = SIGMA_CHUNK_SIZE;
                    if (!mtp_device_read(rig.device, chunk, SIGMAOP_GetBigPartialPictFile, params))
                        return false;
                    const u8* p = mtpbuffer_ptr(chunk);
                    u32 n = 0;
                    // The reply starts with a 32-bit byte count, and the file's bytes follow at
                    // offset 4.
                    std::memcpy(&n, p, 4);
                    std::memcpy(copy.data() + received, p + 4, n);
                    received += n;
                    // An empty reply would repeat the same offset forever; leaving the loop makes
                    // the size check below fail the round.
                    if (n == 0) break;
                }
                rig.camera.clearTransactions();
                return received == slot.size;
            });
        mtpbuffer_free(chunk);
        rig.tearDown();
    }
    context_term();
}
BENCHMARK(BM_SigmaDownload48MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
QM_BENCH_HEADLINE(BM_SigmaDownload48MB,
                  {.counter = "ratio",
                   .reference = "the same GetBigPartialPictFile round trips plus one copy of the bytes",
                   .goal = "<= 1.2"});

void BM_SigmaLiveViewFrame(benchmark::State& state) {
    context_init();
    quiet_logs();
    {
        SigmaRig rig;
        bool ok = rig.setUp();
        // A 1024 x 680 JPEG of a smooth pattern.
        std::vector<u8> rgb(1024 * 680 * 3);
        // Per pixel this is column + 3 * row + 40 * channel, cut to 8 bits, as one row is 3072
        // bytes. For i = 3073 that is column 0, row 1, channel 1: 0 + 3 + 40 = 43.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = u8((i / 3) % 1024 + (i / 3072) * 3 + i % 3 * 40);
        test::Bytes jpeg;
        if (tjhandle handle = tjInitCompress()) {
            unsigned char* out = nullptr;
            unsigned long size = 0;
            // A null output pointer lets TurboJPEG allocate the buffer, so the bytes are copied
            // into jpeg before tjFree releases it. Pitch 0 means tightly packed rows.
            ok = ok &&
                 tjCompress2(handle, rgb.data(), 1024, 0, 680, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) == 0;
            if (ok) jpeg.assign(out, out + size);
            tjFree(out);
            tjDestroy(handle);
        } else {
            ok = false;
        }
        test::Bytes reply;
        // The length leaves out its own 4 bytes: it counts the next 4, the 2 after them and the
        // JPEG, hence size + 6. The image therefore starts at byte 10.
        test::put_u32(reply, u32(jpeg.size() + 6));
        test::put_u32(reply, 0);
        test::put_u16(reply, 2);
        reply.insert(reply.end(), jpeg.begin(), jpeg.end());
        ok = ok && mtp_device_enable_liveview(rig.device, true);
        if (!ok) {
            state.SkipWithError("the camera or its live view could not be set up");
            rig.tearDown();
            context_term();
            return;
        }
        rig.body->setViewFrame(reply);
        mtpbuffer_t view{};
        mtpbuffer_init(view);
        std::vector<u8> copy(jpeg.size());
        bench::measure(
            state,
            [&] {
                // The call's outcome is read from the frame counter: exactly one more frame means
                // the reply was accepted. The same picture is served every time, so comparing
                // images would prove nothing.
                const u64 frames = rig.device.camera.liveview.num_frames;
                mtp_sigma_get_liveview_image(rig.device);
                rig.camera.clearTransactions();
                return rig.device.camera.liveview.num_frames == frames + 1;
            },
            [&] {
                if (!mtp_device_read(rig.device, view, SIGMAOP_GetCamViewFrame, mtpparams_t{})) return false;
                // Skips the 4 + 4 + 2 bytes put before the JPEG above; the rest matches copy,
                // which was sized to the JPEG. Changing that header means changing both 10s.
                std::memcpy(copy.data(), mtpbuffer_ptr(view) + 10, mtpbuffer_payload_size(view) - 10);
                rig.camera.clearTransactions();
                return true;
            });
        mtpbuffer_free(view);
        rig.tearDown();
    }
    context_term();
}
BENCHMARK(BM_SigmaLiveViewFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
QM_BENCH_HEADLINE(BM_SigmaLiveViewFrame,
                  {.counter = "ratio",
                   .reference = "the bare GetCamViewFrame round trip plus one copy of the frame",
                   .goal = "<= 1.1"});

} // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv);
}
