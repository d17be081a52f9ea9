// The live view relay next to the bare library and transport work it stands on, in the same run,
// the two sides alternating. Counters: "ours_ms", "ref_ms", "ratio" (the median of the per-round
// ratios of our time to the reference's) and "load_1min" beside them.
//  - LiveviewDecode1024x680: grid_decode_liveview_frame of a new 1024 x 680 frame on every call
//    (the frame taken after the grid's change stamp moved), against tjDecompress2 of the same bytes
//    to RGBA into a buffer reused between rounds; goal: ratio at most 1.15.
//  - LiveviewIntake100: one grid update's frames of 100 cameras, each a LiveviewUpdated event from
//    the camera thread handed to the grid's dispatcher, which takes it and publishes it to the
//    external API's relay on another thread; against ZeroMQ inproc sends of the same 100 events
//    (each camera's own bytes, as ours reads them, not one buffer kept warm in the cache) from a
//    PUSH socket to a PULL socket drained on another thread; goal: ratio at most 1.5. The grid keeps
//    every camera's latest frame for the views, which the reference does not: the floor, timed in
//    the same rounds, does the least of that work (one copy of each frame into the camera's own
//    buffer) beside the reference's sends; "floor_ratio" is its time over the reference's, the best
//    ratio a relay that keeps the frames could reach, and "ours_vs_floor" ours over the floor's.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridliveview.h"
#include "qm/grid/gridmsg.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "test_photo.h"

#include <turbojpeg.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 680;
constexpr int CAMERAS = 100;

// A 1024 x 680 camera-like frame as JPEG (quality 85, 4:2:0), made once.
const std::vector<unsigned char>& frame_bytes() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out;
        qm::pixels_t pixels;
        if (!qm::bench::make_test_photo(pixels, WIDTH, HEIGHT, 7)) return out;
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (handle && tjCompress2(handle, qm::pixels_region_ptr(pixels), WIDTH, 0, HEIGHT, TJPF_RGBA, &jpeg,
                                  &size, TJSAMP_420, 85, 0) == 0)
            out.assign(jpeg, jpeg + size);
        tjFree(jpeg);
        if (handle) tjDestroy(handle);
        qm::pixels_term(pixels);
        return out;
    }();
    return bytes;
}

void BM_LiveviewDecode1024x680(benchmark::State& state) {
    const std::vector<unsigned char>& jpeg = frame_bytes();
    if (jpeg.empty()) return state.SkipWithError("cannot make the frame");
    qm::buffer_t frame{};
    qm::buffer_init(frame);
    qm::buffer_set(frame, jpeg.data(), jpeg.size());
    std::vector<unsigned char> reference(size_t(WIDTH) * HEIGHT * 4);
    tjhandle handle = tjInitDecompress();
    {
        qm::grid_t grid;
        const qm::CameraId camera(1);
        auto decode_ours = [&] {
            qm::grid_bump_version(grid);
            qm::grid_set_liveview_frame(grid, camera, frame);
            qm::Version stamp;
            const qm::image_t* image = qm::grid_decode_liveview_frame(grid, camera, stamp);
            return image && qm::image_pixelinfo(*image).width == WIDTH;
        };
        auto decode_reference = [&] {
            return tjDecompress2(handle, jpeg.data(), jpeg.size(), reference.data(), WIDTH, 0, HEIGHT,
                                 TJPF_RGBA, 0) == 0;
        };
        if (!decode_ours() || !decode_reference())
            state.SkipWithError("a side cannot decode the frame");
        else
            qm::bench::measure(state, decode_ours, decode_reference);
    }
    tjDestroy(handle);
    qm::buffer_term(frame);
}

// As qm::bench::measure, with a third side, the floor, timed in the same rounds; the order of the
// three sides turns from round to round. Adds "floor_ms", "floor_ratio" (the median per-round ratio
// of the floor's time to the reference's: the best ratio any relay that keeps the frames could
// reach) and "ours_vs_floor". False when a side failed (the benchmark then ends with an error).
template <typename Ours, typename Reference, typename Floor>
bool measure_with_floor(benchmark::State& state, Ours& ours, Reference& reference, Floor& floor) {
    using clock = std::chrono::steady_clock;
    double total[3] = {0, 0, 0};
    std::vector<double> ratios, floorRatios, oursVsFloor;
    int turn = 0;
    for (auto _ : state) {
        double round[3] = {0, 0, 0};
        for (int pass = 0; pass < 3; ++pass) {
            const int side = (turn + pass) % 3;
            const auto start = clock::now();
            const bool ok = side == 0 ? ours() : side == 1 ? reference() : floor();
            round[side] = std::chrono::duration<double, std::milli>(clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(side == 0   ? "our side failed"
                                    : side == 1 ? "the reference failed"
                                                : "the floor failed");
                return false;
            }
        }
        turn = (turn + 1) % 3;
        for (int side = 0; side < 3; ++side)
            total[side] += round[side];
        if (round[1] > 0) ratios.push_back(round[0] / round[1]);
        if (round[1] > 0) floorRatios.push_back(round[2] / round[1]);
        if (round[2] > 0) oursVsFloor.push_back(round[0] / round[2]);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? total[0] / n : 0;
    state.counters["ref_ms"] = n > 0 ? total[1] / n : 0;
    state.counters["floor_ms"] = n > 0 ? total[2] / n : 0;
    state.counters["ratio"] = qm::bench::median(ratios);
    state.counters["floor_ratio"] = qm::bench::median(floorRatios);
    state.counters["ours_vs_floor"] = qm::bench::median(oursVsFloor);
    qm::bench::report_load(state);
    return true;
}

// The catalogue with 100 cameras, opened on the benchmark's thread.
struct Catalogue {
    std::filesystem::path folder;
    Catalogue() {
        folder = qm::bench::make_temp_folder("qm-liveview-bench");
        qm::SchemaContext schema(false);
        schema.open(qm::String((folder / "catalogue.sqlite").string().c_str()));
        schema.connection().execute(qm::sqltext_schema());
        std::string sql = "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');";
        for (int i = 1; i <= CAMERAS; ++i)
            sql += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (" +
                   std::to_string(i) + ", 1, 'c" + std::to_string(i) + "', '" + std::to_string(1000 + i) +
                   "');";
        schema.connection().execute(qm::String(sql.c_str()));
    }
    ~Catalogue() {
        qm::SchemaContext(false).close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// A message node on its own thread that counts the events it receives.
class Receiver {
public:
    explicit Receiver(qm::u32 publisher) : m_publisher(publisher) {
        m_thread = std::thread([this] {
            qm::context_init();
            qm::msgnode_t node{};
            qm::msgnode_init(node);
            qm::msgnode_attach(
                node,
                [](qm::msgnode_t&, const qm::msg_t*, void* self) { static_cast<Receiver*>(self)->m_count++; },
                this);
            qm::msgnode_subscribe(node, m_publisher);
            m_id.store(node.id);
            while (!qm::msg_quit_requested())
                qm::msg_poll(1, qm::TimeUnit::Infinite);
            qm::msgnode_unsubscribe(node, m_publisher);
            qm::msgnode_detach(node);
            qm::msgnode_term(node);
            qm::context_term();
        });
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~Receiver() {
        qm::msg_send_eom(m_id.load());
        m_thread.join();
    }
    qm::u32 id() const { return m_id.load(); }
    qm::u64 count() const { return m_count.load(); }

private:
    qm::u32 m_publisher;
    std::thread m_thread;
    std::atomic<qm::u32> m_id{0};
    std::atomic<qm::u64> m_count{0};
};

void BM_LiveviewIntake100(benchmark::State& state) {
    const std::vector<unsigned char>& jpeg = frame_bytes();
    if (jpeg.empty()) return state.SkipWithError("cannot make the frame");
    Catalogue catalogue;
    // The camera thread's events, one per camera, built once.
    std::vector<std::vector<unsigned char>> events;
    {
        qm::msgbuilder_t builder{};
        qm::msgbuilder_init(builder);
        qm::buffer_t bytes{};
        qm::buffer_init_reference(bytes, jpeg.data(), jpeg.size());
        const qm::SchemaContext schema;
        for (int i = 1; i <= CAMERAS; ++i) {
            qm::msgbuilder_lock(builder);
            qm::msg_t* event = nullptr;
            if (qm::msgbuilder_begin(builder, qm::CAMMSG_LiveviewUpdated, qm::MSGDATATYPE_Object) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_CameraSelection, qm::string_make("Single")) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_CameraKey,
                                       schema.getCameraKeyById(qm::CameraId(i))) &&
                qm::msgbuilder_add_raw(builder, qm::CAMFIELD_CameraLiveviewImage, bytes) &&
                qm::msgbuilder_end(builder, &event) && event) {
                event->msg_type = qm::MSGTYPE_Event;
                const unsigned char* p = reinterpret_cast<const unsigned char*>(event);
                events.emplace_back(p, p + qm::msg_num_bytes(event));
            }
            qm::msgbuilder_unlock(builder);
        }
        qm::msgbuilder_term(builder);
    }
    if (events.size() != size_t(CAMERAS)) return state.SkipWithError("cannot build the events");
    // The floor's work: the least that keeps each camera's latest frame for the views and relays
    // it, one copy of each event's frame into that camera's own buffer, then the reference's send
    // of the event.
    std::vector<std::vector<unsigned char>> kept(events.size());
    std::vector<std::pair<size_t, size_t>> frames; // each event's frame: offset in the event, size
    for (const auto& event : events) {
        qm::buffer_t frame{};
        const qm::msg_t* msg = reinterpret_cast<const qm::msg_t*>(event.data());
        if (!qm::msgdata_find_raw_ref(qm::msg_data(msg), nullptr, qm::CAMFIELD_CameraLiveviewImage, frame))
            return state.SkipWithError("an event has no frame");
        frames.emplace_back(size_t(frame.ptr - event.data()), size_t(frame.num_bytes));
    }
    for (size_t i = 0; i < events.size(); ++i)
        kept[i].resize(frames[i].second);

    void* zmq = zmq_ctx_new();
    void* push = zmq_socket(zmq, ZMQ_PUSH);
    void* pull = zmq_socket(zmq, ZMQ_PULL);
    zmq_bind(pull, "inproc://liveview");
    zmq_connect(push, "inproc://liveview");
    std::atomic<qm::u64> pulled{0};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        int timeout = 20;
        zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        while (!stop.load()) {
            if (zmq_msg_recv(&msg, pull, 0) >= 0) pulled++;
        }
        zmq_msg_close(&msg);
    });
    {
        qm::grid_t grid;
        qm::grid_open(grid);
        Receiver relayThread(grid.relayevent.id);
        qm::gridnode_t* relay =
            qm::grid_add_manual_node(grid, qm::string_make("api"), qm::string_make("API"));
        qm::grid_node_connect(grid, relay, qm::string_make("api"), relayThread.id(), nullptr, nullptr,
                              nullptr);
        qm::grid_set_relay_node(grid, relay);
        qm::u64 published = 0;
        auto intake_ours = [&] {
            qm::grid_bump_version(grid);
            for (const auto& event : events)
                qm::grid_dispatch(grid, *grid.local_node, reinterpret_cast<const qm::msg_t*>(event.data()));
            published += CAMERAS;
            return true;
        };
        qm::u64 pushed = 0;
        auto intake_reference = [&] {
            for (const auto& event : events) {
                if (zmq_send(push, event.data(), event.size(), 0) != int(event.size())) return false;
            }
            pushed += CAMERAS;
            return true;
        };
        auto intake_floor = [&] {
            for (size_t i = 0; i < events.size(); ++i) {
                const std::vector<unsigned char>& event = events[i];
                std::memcpy(kept[i].data(), event.data() + frames[i].first, frames[i].second);
                if (zmq_send(push, event.data(), event.size(), 0) != int(event.size())) return false;
            }
            pushed += CAMERAS;
            return true;
        };
        measure_with_floor(state, intake_ours, intake_reference, intake_floor);
        // Every frame reached the other side.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((relayThread.count() < published || pulled.load() < pushed) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (relayThread.count() != published || pulled.load() != pushed)
            state.SkipWithError("frames were lost on one side");
        state.counters["frame_kb"] = double(jpeg.size()) / 1024.0;
        qm::grid_set_relay_node(grid, nullptr);
        qm::grid_close(grid);
    }
    stop.store(true);
    drain.join();
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(zmq);
}

BENCHMARK(BM_LiveviewDecode1024x680)->Unit(benchmark::kMillisecond)->MinTime(2.0);
QM_BENCH_HEADLINE(BM_LiveviewDecode1024x680, {.counter = "ratio",
                                              .reference = "tjDecompress2 of the same frame to RGBA",
                                              .goal = "<= 1.15"});
BENCHMARK(BM_LiveviewIntake100)->Unit(benchmark::kMillisecond)->MinTime(3.0);
QM_BENCH_HEADLINE(BM_LiveviewIntake100,
                  {.counter = "ratio",
                   .reference = "ZeroMQ inproc PUSH/PULL sends of the same 100 cameras' events",
                   .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int result = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return result;
}
