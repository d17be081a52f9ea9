// Building and validating a message of 80 fields (the size of a camera update) next to a memcpy of
// the same bytes, in the same loop. Counter "cost_vs_memcpy": the time of build + validate divided
// by the time of the copy. The run fails when a built message does not validate.

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;
using namespace qm;

constexpr int REPEAT = 256; // messages per timed batch, so the clock's own cost does not count

// The texts and byte runs of the fields, made once.
struct Inputs {
    std::vector<String> texts;
    std::vector<buffer_t> raws;
    std::vector<std::vector<u8>> raw_bytes;

    Inputs() {
        for (int i = 0; i < 80; ++i) {
            texts.emplace_back(("value " + std::to_string(i)).c_str());
            raw_bytes.emplace_back(size_t(i % 5 + 8), u8(i));
        }
        for (auto& bytes : raw_bytes) {
            buffer_t ref{};
            buffer_init_reference(ref, bytes.data(), bytes.size());
            raws.push_back(ref);
        }
    }
};

// A camera update: one Object of 80 fields of every scalar kind, texts and bytes.
bool build_camera_update(msgbuilder_t& b, const Inputs& in, msg_t** out) {
    bool ok = msgbuilder_begin(b, 2027, MSGDATATYPE_Object) && msgbuilder_begin(b, 1000, MSGDATATYPE_Object);
    for (int i = 0; i < 80 && ok; ++i) {
        const u16 field = u16(1004 + i);
        switch (i % 8) {
        case 0:
            ok = msgbuilder_add_bool(b, field, i % 16 == 0);
            break;
        case 1:
            ok = msgbuilder_add_s32(b, field, -1000 * i);
            break;
        case 2:
            ok = msgbuilder_add_u32(b, field, 77777u * u32(i));
            break;
        case 3:
            ok = msgbuilder_add_s64(b, field, -(s64(i) << 40));
            break;
        case 4:
            ok = msgbuilder_add_u64(b, field, u64(i) << 50);
            break;
        case 5:
            ok = msgbuilder_add_f32(b, field, f32(i) * 0.25f);
            break;
        case 6:
            ok = msgbuilder_add_str(b, field, in.texts[size_t(i)]);
            break;
        default:
            ok = msgbuilder_add_raw(b, field, in.raws[size_t(i)]);
            break;
        }
    }
    return ok && msgbuilder_end(b, nullptr) && msgbuilder_end(b, out);
}

void BM_BuildAndValidateCameraUpdate(benchmark::State& state) {
    const Inputs inputs;
    msgbuilder_t builder{};
    msgbuilder_init(builder);

    // The reference copies the bytes of the same message.
    msg_t* sample = nullptr;
    msgbuilder_lock(builder);
    if (!build_camera_update(builder, inputs, &sample)) {
        state.SkipWithError("the camera update could not be built");
        return;
    }
    const u8* sample_bytes = reinterpret_cast<const u8*>(sample);
    const std::vector<u8> source(sample_bytes, sample_bytes + msg_num_bytes(sample));
    msgbuilder_unlock(builder);
    std::vector<u8> target(source.size());

    double ours_ns = 0;
    double copy_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        bool valid = true;
        for (int pass = 0; pass < 2; pass++) {
            const bool run_ours = (pass == 0) == ours_first;
            const auto start = bench_clock::now();
            if (run_ours) {
                for (int r = 0; r < REPEAT; ++r) {
                    msg_t* msg = nullptr;
                    msgbuilder_lock(builder);
                    valid =
                        build_camera_update(builder, inputs, &msg) && msg_validate(msg, true, false) && valid;
                    benchmark::DoNotOptimize(msg);
                    msgbuilder_unlock(builder);
                }
            } else {
                for (int r = 0; r < REPEAT; ++r) {
                    std::memcpy(target.data(), source.data(), source.size());
                    benchmark::DoNotOptimize(target.data());
                    benchmark::ClobberMemory();
                }
            }
            const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
            (run_ours ? ours_ns : copy_ns) += ns;
        }
        ours_first = !ours_first;
        if (!valid) {
            state.SkipWithError("a built camera update failed validation");
            break;
        }
    }
    msgbuilder_term(builder);
    const double messages = double(state.iterations()) * REPEAT;
    state.counters["message_bytes"] = double(source.size());
    state.counters["ours_ns_per_message"] = messages > 0 ? ours_ns / messages : 0;
    state.counters["memcpy_ns_per_message"] = messages > 0 ? copy_ns / messages : 0;
    state.counters["cost_vs_memcpy"] = copy_ns > 0 ? ours_ns / copy_ns : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_BuildAndValidateCameraUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
QM_BENCH_HEADLINE(BM_BuildAndValidateCameraUpdate,
                  {.counter = "cost_vs_memcpy", .reference = "a memcpy of the same bytes", .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
