// Selections of cameras and photos on a node with a thousand cameras, as the camera thread reads them
// from a request before it acts: while it reads, it polls no camera and takes no Shoot.
//  - BM_PhotoSelectAll/P: PhotoList::select with PhotoSelection All over P stored photos spread
//    evenly over 1000 cameras (a Download, Delete or Reshoot of every photo of a long shoot), each
//    photo listed once with its camera. Reference in the same run: the same stored photos listed
//    with the same counted references and nothing else (no look for a photo met twice).
//  - BM_CameraSelectMultiple/N: CameraList::select with CameraSelection Multiple naming N distinct
//    cameras of the node (a Shoot or SetProperty for "several cameras" from the grid). Reference in
//    the same run: the same keys read from the request, looked up in the node's cameras and listed,
//    nothing else (not ordered by trigger index).
// Counters: "ours_ms", "ref_ms", "ratio" (the median of the per-round ratios; the two sides
// alternate which goes first) and the machine load. A selection that grows faster than the photos
// or cameras it lists shows as a ratio that grows with P or N.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameraserver/cameralist.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/mtpobject.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qm;

constexpr int CAMERAS = 1000;

// A node's store: CAMERAS devices under their keys and `photos` stored objects spread over them.
class Store {
public:
    explicit Store(int photos) : m_manager(trmanager_create()) {
        if (!m_manager) return;
        std::vector<trdevice_t> devices(CAMERAS);
        for (int i = 0; i < CAMERAS; ++i) {
            if (!trdevice_create(devices[i])) return;
            char key[32];
            std::snprintf(key, sizeof(key), "camera-%04d", i);
            m_keys.emplace_back(key);
            trmanager_devices(m_manager).emplace(key, devices[i]);
        }
        for (int p = 0; p < photos; ++p) {
            mtpobject_t* object = mtpobject_new();
            if (!object) return;
            m_objects.push_back(object);
            trobject_t stored{};
            if (!trobject_create(stored, devices[p % CAMERAS], object)) return;
            trmanager_objects(m_manager).emplace("photo-" + std::to_string(p), stored);
        }
        m_ok = true;
    }
    ~Store() {
        if (m_manager) {
            // The manager is freed empty, as a closed one is.
            for (auto& [key, object] : trmanager_objects(m_manager))
                trobject_release(object);
            trmanager_objects(m_manager).clear();
            for (auto& [key, device] : trmanager_devices(m_manager))
                trdevice_release(device);
            trmanager_devices(m_manager).clear();
            trmanager_free(m_manager);
        }
        for (mtpobject_t* object : m_objects)
            mtpobject_delete(object);
    }
    bool ok() const { return m_ok; }
    trmanager_t* manager() const { return m_manager; }
    const std::vector<std::string>& keys() const { return m_keys; }

private:
    trmanager_t* m_manager;
    std::vector<std::string> m_keys;
    std::vector<mtpobject_t*> m_objects;
    bool m_ok = false;
};

// A request of the given message with the fields `add` puts in, built in a builder held for the
// scope; msg() is null when it cannot be built.
class Request {
public:
    template <typename Add> Request(u16 id, Add add) {
        msgbuilder_init(m_builder);
        msgbuilder_lock(m_builder);
        if (!msgbuilder_begin(m_builder, id, MSGDATATYPE_Object) || !add(m_builder) ||
            !msgbuilder_end(m_builder, &m_msg))
            m_msg = nullptr;
    }
    ~Request() {
        msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    const msg_t* msg() const { return m_msg; }

private:
    msgbuilder_t m_builder{};
    msg_t* m_msg = nullptr;
};

void BM_PhotoSelectAll(benchmark::State& state) {
    const Store store(int(state.range(0)));
    const Request all(CAMMSG_Delete, [](msgbuilder_t& b) {
        return msgbuilder_add_str(b, CAMFIELD_PhotoSelection, String("All"));
    });
    const msg_t* request = all.msg();
    if (!store.ok() || !request) {
        state.SkipWithError("the store or the request could not be made");
        return;
    }
    qm::bench::measure(
        state,
        [&] {
            PhotoList photos(store.manager());
            const bool ok = photos.select(request, false);
            benchmark::DoNotOptimize(photos.photos().data());
            return ok && photos.photos().size() == size_t(state.range(0));
        },
        [&] {
            std::vector<photoentry_t> photos;
            for (const auto& [key, object] : trmanager_objects(store.manager()))
                photos.push_back(photoentry_t{ObjectRef(object), DeviceRef(trobject_device(object))});
            benchmark::DoNotOptimize(photos.data());
            return photos.size() == size_t(state.range(0));
        });
}
BENCHMARK(BM_PhotoSelectAll)->Arg(1000)->Arg(10000)->Arg(40000)->UseRealTime();
QM_BENCH_HEADLINE(BM_PhotoSelectAll, {.counter = "ratio",
                                      .reference = "the same photos listed with their references",
                                      .goal = "none"});

void BM_CameraSelectMultiple(benchmark::State& state) {
    const Store store(0);
    const size_t count = size_t(state.range(0));
    stringarray_t keys{};
    stringarray_init(keys);
    for (size_t i = 0; i < count; ++i)
        stringarray_append(keys, String(store.keys()[i].c_str()));
    const Request multiple(CAMMSG_Shoot, [&](msgbuilder_t& b) {
        return msgbuilder_add_str(b, CAMFIELD_CameraSelection, String("Multiple")) &&
               msgbuilder_add_astr(b, CAMFIELD_CameraKeys, keys);
    });
    stringarray_term(keys);
    const msg_t* request = multiple.msg();
    if (!store.ok() || !request) {
        state.SkipWithError("the store or the request could not be made");
        return;
    }
    qm::bench::measure(
        state,
        [&] {
            CameraList cameras(store.manager());
            const bool ok = cameras.select(request, false);
            benchmark::DoNotOptimize(cameras.devices().data());
            return ok && cameras.devices().size() == count;
        },
        [&] {
            stringarray_t named{};
            if (!msgdata_find_astr_ref(msg_data(request), nullptr, CAMFIELD_CameraKeys, named)) return false;
            std::vector<DeviceRef> cameras;
            for (u64 i = 0; i < stringarray_size(named); ++i) {
                DeviceRef device;
                if (trmanager_find_device(store.manager(), stringarray_get(named, i), device.get()))
                    cameras.push_back(std::move(device));
            }
            stringarray_term(named);
            benchmark::DoNotOptimize(cameras.data());
            return cameras.size() == count;
        });
}
BENCHMARK(BM_CameraSelectMultiple)->Arg(100)->Arg(1000)->UseRealTime();
QM_BENCH_HEADLINE(BM_CameraSelectMultiple,
                  {.counter = "ratio",
                   .reference = "the same keys read from the request, looked up and listed",
                   .goal = "none"});

} // namespace

// The stores allocate from the tagged allocator, which works only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
