// The GPU photo tracker's throughput: 100 cached 6000 × 4000 photos, every one asked for at level 1
// (2048 × 1365 with the 4096 texture limit), then at level 4 (256 × 170); canvas frames (ask, send,
// poll the replies) are driven in a loop until every photo's level is uploaded, the levels decoded
// by the real image thread from their cache files. Reference in the same run: the same design with
// nothing but the work (a decode thread reading the same level files and decoding them with
// tjDecompress2 to RGBA, the benchmark's thread asking at the tracker's pace and uploading each with
// glTexImage2D), so both sides pay the hand-offs between two threads. The two alternate which runs
// first; the shared resource caches are off, so every round decodes.
// Counters: "photos_per_s" and "ref_photos_per_s", "speed_vs_ref" (ours over the reference's
// photos per second; goal at least 0.8 at both levels) and the machine load. Needs an X display:
// make bench runs it under xvfb-run.

#include "bench_support.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/thread/thread_image.h"
#include "qm/app/thread/worker.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/msgnode.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/image/cachedimage.h"
#include "qm/image/image.h"
#include "qm/image/imagecontext.h"
#include "qm/image/jpeg.h"
#include "qm/vg/gl/vggl.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <turbojpeg.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qm;
using bench_clock = std::chrono::steady_clock;

constexpr int PHOTOS = 100;
constexpr u32 WIDTH = 6000;
constexpr u32 HEIGHT = 4000;
constexpr u32 LIMIT = 4096;

QOpenGLContext* g_context = nullptr;
std::string g_folder; // the photo, the data folder and its image cache
std::string g_photo;  // the 6000 × 4000 photo file
std::string g_cache;  // the image cache folder
bool g_ready = false;

std::string key_of(int i) {
    return "photo" + std::to_string(i);
}

std::string level_file(int i, u32 level) {
    return g_cache + "/" + std::to_string(level) + "/" + key_of(i) + "_" + std::to_string(level) + ".jpeg";
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return bool(in) && bool(out);
}

// One photo written and cached once; the other 99 keys get copies of its cache files, newer than
// the photo, so the image thread takes them as built.
bool prepare() {
    g_folder = bench::make_temp_folder("qm-gpu-bench");
    if (g_folder.empty()) return false;
    g_photo = g_folder + "/photo.jpg";
    {
        ImageContext images(true);
        pixels_t pixels;
        pixels_init(pixels);
        u64 stride = 0;
        u8* ptr = nullptr;
        if (!pixels_alloc(pixels, WIDTH, HEIGHT, PIXELFORMAT_RGB_888, ORIENTATION_None) ||
            !pixels_lock(pixels, nullptr, &stride, &ptr))
            return false;
        for (u32 y = 0; y < HEIGHT; ++y) {
            for (u32 x = 0; x < WIDTH; ++x) {
                u8* px = ptr + y * stride + x * 3;
                px[0] = u8(x * 255 / WIDTH);
                px[1] = u8(y * 255 / HEIGHT);
                px[2] = u8((x ^ y) & 255);
            }
        }
        pixels_unlock(pixels);
        image_t image;
        image_init(image);
        buffer_t bytes{};
        bool ok = image_set(image, IMAGEFORMAT_JPEG, pixels) && image_encode(image, bytes);
        if (ok) {
            std::ofstream out(g_photo, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.ptr), std::streamsize(bytes.num_bytes));
            ok = bool(out);
        }
        buffer_term(bytes);
        image_term(image);
        pixels_term(pixels);
        if (!ok) return false;

        CachedimageScope cached;
        FolderScope folder;
        folder_set(folder, g_cache.c_str());
        if (!cachedimage_load(cached, folder, String(g_photo.c_str()), String(key_of(0).c_str()), LIMIT))
            return false;
    }
    for (int i = 1; i < PHOTOS; ++i) {
        for (u32 level = 0; level < CACHEDIMAGE_NumLevels; ++level) {
            std::ifstream probe(level_file(0, level));
            if (probe && !copy_file(level_file(0, level), level_file(i, level))) return false;
        }
        const std::string histogram = "/histogram/" + key_of(0) + "_h.json";
        copy_file(g_cache + histogram, g_cache + "/histogram/" + key_of(i) + "_h.json");
    }
    return true;
}

// The tracker side: a GPU context with the renderer on the benchmark's OpenGL context and the
// image thread as the tracker's image node.
struct Ours {
    gpu_t gpu;
    NVGcontext* vg = nullptr;
    thread_t thread{};
    msgnode_t node{};
    std::vector<gpuphoto_t*> photos;

    bool start() {
        gpu_init(gpu);
        vg = nvgCreateGL3(0);
        if (!vg) return false;
        gpu.nanovg_ctx = vg;
        gpu.max_texture_size = LIMIT;
        gpu.ref_count = 1;
        thread_init(thread);
        msgnode_init(node);
        worker_start(thread, node, "qm image", &imagethread_main, "starting image thread");
        gpu.tracker.hooks.ctx = this;
        gpu.tracker.hooks.image_node = [](void* ctx) { return msgnode_id(static_cast<Ours*>(ctx)->node); };
        gputracker_start(gpu.tracker);
        return true;
    }
    void stop() {
        discard();
        msg_send_eom(msgnode_id(node));
        thread_join(thread, 0, TimeUnit::Infinite);
        msgnode_term(node);
        thread_term(thread);
        gpu.ref_count = 0;
        gpu.max_texture_size = 0;
        gpu.nanovg_ctx = nullptr;
        if (vg) nvgDeleteGL3(vg);
        gpu_term(gpu);
    }
    void discard() {
        for (gpuphoto_t* photo : photos)
            gputracker_release_asset(gpu.tracker, photo);
        photos.clear();
        gputracker_discard(gpu.tracker);
        gputracker_start(gpu.tracker);
    }
    // Every photo at the level, frames driven until all are uploaded.
    bool run(u32 level, double& seconds) {
        discard();
        for (int i = 0; i < PHOTOS; ++i) {
            gpuphoto_t* photo = gputracker_new_asset(gpu.tracker);
            if (!photo) return false;
            gpuphoto_set_file(*photo, String(g_photo.c_str()));
            string_copy_cstr(photo->uuid, key_of(i).c_str());
            photos.push_back(photo);
        }
        const auto start = bench_clock::now();
        int loaded = 0;
        while (loaded < PHOTOS) {
            loaded = 0;
            for (gpuphoto_t* photo : photos) {
                if (photo->failed) return false;
                if (gputexture_is_loaded(photo->levels[level])) {
                    gputexture_touch(photo->levels[level]); // drawn, as a canvas would
                    ++loaded;
                } else {
                    gpuphoto_request(*photo, 1u << level);
                }
            }
            gputracker_send(gpu.tracker);
            gputracker_purge(gpu.tracker);
            if (loaded < PHOTOS) msg_poll(1, TimeUnit::Milliseconds);
        }
        g_context->functions()->glFinish();
        seconds = bench::seconds_since(start);
        return true;
    }
};

// Reads and decodes one level file with TurboJPEG to RGBA into new `pixels` (left uninitialised
// before the decode, as the image thread's are); false when it cannot.
bool decode_level(tjhandle handle, int i, u32 level, int& width, int& height,
                  std::unique_ptr<unsigned char[]>& pixels) {
    std::ifstream in(level_file(i, level), std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    int subsampling = 0, colourspace = 0;
    if (bytes.empty() || tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height,
                                             &subsampling, &colourspace) != 0)
        return false;
    pixels.reset(new unsigned char[size_t(width) * size_t(height) * 4]);
    return tjDecompress2(handle, bytes.data(), bytes.size(), pixels.get(), width, 0, height, TJPF_RGBA, 0) ==
           0;
}

constexpr int LOAD_LIMIT = 4; // the tracker's default load limit

// One texture made of RGBA pixels as the renderer makes it: packed rows, linear filters, edges
// clamped, flushed so that the other contexts of the share group see it.
void upload(QOpenGLFunctions* gl, GLuint texture, int width, int height, const unsigned char* pixels) {
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glFlush();
    gl->glBindTexture(GL_TEXTURE_2D, 0);
}

// The reference: the tracker's design with nothing but the work itself. A decode thread of its own
// takes photo numbers from a queue, decodes their level files and hands the pixels back; the
// benchmark's thread asks at the tracker's pace (while at most LOAD_LIMIT are out, up to
// LOAD_LIMIT + 1 more, as the tracker's queue takes them), waits for decoded levels and uploads each
// with glTexImage2D. So both sides pay the same hand-offs between two threads.
struct Reference {
    struct decoded_t {
        int index = 0;
        int width = 0;
        int height = 0;
        std::unique_ptr<unsigned char[]> pixels;
        bool ok = false;
    };
    std::mutex lock;
    std::condition_variable wake_decoder;
    std::condition_variable wake_uploader;
    std::deque<int> asked;
    std::deque<decoded_t> decoded;
    u32 level = 0;
    bool stop = false;
    std::thread decoder;

    void start(u32 which) {
        level = which;
        decoder = std::thread([this] { decode_loop(); });
    }
    void finish() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        wake_decoder.notify_one();
        decoder.join();
    }
    void decode_loop() {
        pthread_setname_np(pthread_self(), "ref decode");
        tjhandle handle = tjInitDecompress();
        for (;;) {
            int index = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                wake_decoder.wait(hold, [this] { return stop || !asked.empty(); });
                if (stop) break;
                index = asked.front();
                asked.pop_front();
            }
            decoded_t out;
            out.index = index;
            out.ok = handle && decode_level(handle, index, level, out.width, out.height, out.pixels);
            {
                std::lock_guard<std::mutex> hold(lock);
                decoded.push_back(std::move(out));
            }
            wake_uploader.notify_one();
        }
        if (handle) tjDestroy(handle);
    }
    bool run(double& seconds) {
        QOpenGLFunctions* gl = g_context->functions();
        std::vector<GLuint> textures(PHOTOS, 0);
        gl->glGenTextures(PHOTOS, textures.data());
        bool ok = true;
        int next = 0;
        int out = 0;
        int uploaded = 0;
        std::deque<decoded_t> arrived;
        const auto start = bench_clock::now();
        while (ok && uploaded < PHOTOS) {
            if (out <= LOAD_LIMIT && next < PHOTOS) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    for (int n = 0; n <= LOAD_LIMIT && next < PHOTOS; ++n, ++out)
                        asked.push_back(next++);
                }
                wake_decoder.notify_one();
            }
            {
                std::unique_lock<std::mutex> hold(lock);
                wake_uploader.wait(hold, [this] { return !decoded.empty(); });
                arrived.swap(decoded);
            }
            for (decoded_t& level : arrived) {
                ok = ok && level.ok;
                if (!level.ok) continue;
                upload(gl, textures[size_t(level.index)], level.width, level.height, level.pixels.get());
                ++uploaded;
            }
            out -= int(arrived.size());
            arrived.clear();
        }
        // A failed round still collects what it asked for, so the next round starts with empty queues.
        while (out > 0) {
            std::unique_lock<std::mutex> hold(lock);
            wake_uploader.wait(hold, [this] { return !decoded.empty(); });
            out -= int(decoded.size());
            decoded.clear();
        }
        gl->glFinish();
        seconds = bench::seconds_since(start);
        gl->glDeleteTextures(PHOTOS, textures.data());
        return ok;
    }
};

void BM_TrackerUploads(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("no OpenGL context or no cached photos");
    const u32 level = u32(state.range(0));
    Ours ours;
    if (!ours.start()) return state.SkipWithError("no renderer context");
    Reference reference;
    reference.start(level);
    auto run_ours = [&](double& seconds) { return ours.run(level, seconds); };
    auto run_reference = [&](double& seconds) { return reference.run(seconds); };
    const bench::Rounds rounds = bench::run_rounds(state, run_ours, run_reference);
    reference.finish();
    ours.stop();
    if (!rounds.all_ok) return state.SkipWithError("a round failed");
    const double n = double(state.iterations()) * PHOTOS;
    state.counters["photos_per_s"] = rounds.ours_total > 0 ? n / rounds.ours_total : 0;
    state.counters["ref_photos_per_s"] = rounds.reference_total > 0 ? n / rounds.reference_total : 0;
    state.counters["speed_vs_ref"] = rounds.ratio > 0 ? 1.0 / rounds.ratio : 0;
    bench::report_load(state);
}
BENCHMARK(BM_TrackerUploads)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
QM_BENCH_HEADLINE(
    BM_TrackerUploads,
    {.counter = "speed_vs_ref",
     .reference = "a decode thread (tjDecompress2) handing the same level files to glTexImage2D, "
                  "asked at the tracker's pace",
     .goal = ">= 0.8"});

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    context_init();
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<QOpenGLContext> context;
    std::unique_ptr<QOffscreenSurface> surface;
    if (std::getenv("DISPLAY")) {
        static int app_argc = 1;
        static char arg0[] = "qm_bench_gpu_tracker";
        static char* app_argv[] = {arg0, nullptr};
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app = std::make_unique<QGuiApplication>(app_argc, app_argv);
        context = std::make_unique<QOpenGLContext>();
        context->setShareContext(QOpenGLContext::globalShareContext());
        if (context->create()) {
            surface = std::make_unique<QOffscreenSurface>();
            surface->setFormat(context->format());
            surface->create();
            if (context->makeCurrent(surface.get()) && nvgLoadFunctionsGL3()) g_context = context.get();
        }
    }
    // The image thread keeps its cache in the data folder; every round decodes from the files.
    setenv("XDG_DATA_HOME", (bench::make_temp_folder("qm-gpu-bench-home")).c_str(), 1);
    context_setup(string_make("Orvanta 6"), string_make("v6"), 0);
    g_cache = std::string(string_cstr(context_folder())) + "/cache";
    resource_cache_flush();
    g_ready = g_context && prepare();
    const int status = bench::run_benchmarks(argc, argv);
    context_term();
    // The contexts stay until the process ends: Mesa tears its driver down at exit.
    (void)context.release();
    (void)surface.release();
    (void)app.release();
    return status;
}
