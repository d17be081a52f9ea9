#pragma once
// Support for the object and download tests: the device fixture with photo folders of its own in
// the camera options, a connected generic device whose settings were read once, a recorder of the
// camera-memory releases, and helpers that build ObjectInfo records and read files back.

#include "device_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/core/array.h"
#include "qm/core/msg.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpobject.h"
#include "testcamera/downloadfaults.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qm::test {

// Applies an options object built by `fill` to the camera options.
inline void apply_camera_options(const std::function<void(msgbuilder_t&)>& fill) {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
    fill(builder);
    msg_t* msg = nullptr;
    EXPECT_TRUE(msgbuilder_end(builder, &msg));
    if (msg) CameraContext().setOptions(msg_data(msg));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
}

// The whole content of a file ("" when it cannot be read).
inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string as_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Bytes that are not an image, of a given length.
inline Bytes pattern_bytes(size_t n, u8 seed = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = u8(seed + i * 7 + (i >> 8));
    return out;
}

// The camera-memory releases (complete_transfer) a device made, as "<handle> <transferred> <ok>".
struct Releases {
    static inline std::vector<std::string> calls;
    static void record(mtpdevice_t&, u32 handle, bool transferred, bool ok) {
        calls.push_back(std::to_string(handle) + " " + std::to_string(transferred) + " " +
                        std::to_string(ok));
    }
};

class ObjectsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        Releases::calls.clear();
        setFolders(m_folder.file("photos"), m_folder.file("fallback"));
        m_count_blocks = false;
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        DeviceTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos)
            << report.substr(report.size() > 2000 ? report.size() - 2000 : 0);
    }
    void setFolders(const std::string& download, const std::string& fallback) {
        apply_camera_options([&](msgbuilder_t& b) {
            msgbuilder_add_str(b, CAMFIELD_DownloadPath, String(download.c_str()));
            msgbuilder_add_str(b, CAMFIELD_FallbackPath, String(fallback.c_str()));
        });
    }
    // Connects, reads the settings once and chooses the storage mode; calls and marks cleared.
    void start(u8 storage_mode = STORAGEMODE_Both) {
        connect();
        mtp_device_update(device);
        device.hooks.complete_transfer = Releases::record;
        device.storage_mode = storage_mode;
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    // An ObjectInfo as a card object reports it.
    static void make_info(mtpobjectinfo_t& info, const char* filename, u16 format, u32 num_bytes,
                          u32 handle = 0, u32 storage_id = 0x00010001) {
        string_copy_cstr(info.filename, filename);
        info.format = format;
        info.num_bytes = num_bytes;
        info.handle = handle;
        info.storage_id = storage_id;
        info.protocol = MTPPROTOCOL_Standard;
    }
    // Adds the object to the camera and reports it to the device as a driver would.
    u32 announce(TestObject object, bool in_ram = false) {
        const u32 handle = camera.addObject(std::move(object));
        mtp_device_object_added(device, handle, in_ram);
        return handle;
    }
    mtpobject_t* object(u64 index) { return array_get(device.objects_list, index); }
    size_t numObjects() const { return size_t(array_size(device.objects_list)); }
    // Every queued download, as "<handle>[ delete]".
    std::vector<std::string> queue() const {
        std::vector<std::string> out;
        for (const mtpdevicedownload_t& d : device.pending_downloads)
            out.push_back(std::to_string(mtpobject_info(*d.object).handle) +
                          (d.delete_after_download ? " delete" : ""));
        return out;
    }
    void downloadAll() {
        for (int guard = 0; guard < 100 && array_not_empty(device.pending_downloads); ++guard)
            mtp_device_download_next(device);
    }
    std::string photos() const { return m_folder.file("photos"); }
    // The fixture as the download-fault table drives it: its camera, device, clock and photo folders,
    // and an update cycle with the poll due.
    DownloadFaultBody faultBody() {
        DownloadFaultBody body;
        body.camera = &camera;
        body.device = &device;
        body.clock = &clock;
        body.download = photos();
        body.fallback = m_folder.file("fallback");
        body.set_folders = [this](const std::string& download, const std::string& fallback) {
            setFolders(download, fallback);
        };
        body.cycle = [this] {
            timer_stop(device.poll_timer);
            mtp_device_update(device);
        };
        return body;
    }
};

} // namespace qm::test
