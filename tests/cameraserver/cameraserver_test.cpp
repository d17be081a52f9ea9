// The camera server on its camera thread: requests answered once each, selections, device updates and
// their events, the road of a shot to its saved file, trigger latches and the end of the loop.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/log.h"
#include "server_fixture.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace qm::test {
namespace {

using CameraServerTest = ServerTest;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The camera's CameraUpdated events, as JSON.
std::vector<std::string> camera_events(const std::vector<Received>& events, const std::string& key) {
    std::vector<std::string> out;
    for (const Received& e : events)
        if (msg_id(e.msg()) == CAMMSG_CameraUpdated && has(e.json, "\"CameraKey\":\"" + key + "\""))
            out.push_back(e.json);
    return out;
}

class Server : public ServerTest {
protected:
    // Waits until the camera announced the status.
    bool waitStatus(const std::string& serial, const std::string& status) {
        return waitFor([&] {
            for (const std::string& e : camera_events(events(), key(serial)))
                if (has(e, "\"CameraStatus\":\"" + status + "\"")) return true;
            return false;
        });
    }
    // Photo events of one photo key, and the keys of every photo announced.
    std::vector<std::string> photoEvents(const std::string& photo_key) {
        std::vector<std::string> out;
        for (const Received& e : events(CAMMSG_PhotoUpdated))
            if (has(e.json, "\"PhotoKey\":\"" + photo_key + "\"")) out.push_back(e.json);
        return out;
    }
    std::set<std::string> photoKeys() {
        std::set<std::string> keys;
        for (const Received& e : events(CAMMSG_PhotoUpdated)) {
            const size_t at = e.json.find("\"PhotoKey\":\"");
            if (at == std::string::npos) continue;
            const size_t from = at + 12;
            keys.insert(e.json.substr(from, e.json.find('"', from) - from));
        }
        return keys;
    }
    size_t savedPhotos() {
        size_t n = 0;
        for (const std::string& k : photoKeys())
            for (const std::string& e : photoEvents(k))
                if (has(e, "\"PhotoLocation\":\"Local Disk\"")) {
                    ++n;
                    break;
                }
        return n;
    }
    bool ack(const std::string& json) {
        const Received r = request(json);
        return !r.bytes.empty() && !msg_is_nack(r.msg());
    }
};

TEST_F(Server, EveryRequestOfTheTableIsAnsweredOnceWithItsResult) {
    TestCamera& cam = plug("cam0", 1, "1000", [](TestCamera& c) {
        c.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
    });
    start();
    ASSERT_TRUE(waitStatus("1000", "Disconnected"));
    const Received connect = request("{\"msg_id\":\"Connect\",\"CameraSelection\":\"All\"}");
    EXPECT_TRUE(is_plain_ack(connect, CAMMSG_Connect)) << connect.json;
    EXPECT_EQ(msg_user_id(connect.msg()), 7u) << "the reply repeats the request's user id";
    ASSERT_TRUE(waitStatus("1000", "Ready"));

    const std::string k = key("1000");
    struct Case {
        const char* name;
        std::string json;
        bool ack;
        u16 operation; // a PTP operation the action sends (0: none checked)
        size_t calls;  // how many times
    };
    const std::vector<Case> cases = {
        {"sequence number", "{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":5}", true, 0, 0},
        {"sequence number missing", "{\"msg_id\":\"SetSequenceNum\"}", false, 0, 0},
        {"sequence number of the wrong type", "{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":\"five\"}",
         false, 0, 0},
        {"batch number", "{\"msg_id\":\"SetBatchNum\",\"PhotoBatchNum\":3}", true, 0, 0},
        {"format, none selected", "{\"msg_id\":\"Format\",\"CameraSelection\":\"None\"}", true, 0x100F, 0},
        {"format, unknown Single key",
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Single\",\"CameraKey\":\"x\"}", false, 0x100F, 0},
        {"format, Single",
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Single\",\"CameraKey\":\"" + k + "\"}", true, 0x100F,
         1},
        {"format, Multiple with an unknown key",
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"x\",\"" + k + "\"]}",
         true, 0x100F, 1},
        {"format, unknown selection mode", "{\"msg_id\":\"Format\",\"CameraSelection\":\"Some\"}", false,
         0x100F, 0},
        {"format, no selection", "{\"msg_id\":\"Format\"}", false, 0x100F, 0},
        {"format, group without members",
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Group\",\"CameraGroup\":\"g\"}", true, 0x100F, 0},
        {"set property",
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":"
         "\"Aperture\",\"CameraPropertyValue\":\"4\"}",
         true, 0x1016, 1},
        {"set property to a value out of range",
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"Aperture\","
         "\"CameraPropertyValue\":\"22\"}",
         false, 0x1016, 0},
        {"set property of an unknown type",
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"Colour\","
         "\"CameraPropertyValue\":\"4\"}",
         false, 0x1016, 0},
        {"increment property",
         "{\"msg_id\":\"IncrementProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":"
         "\"Aperture\",\"CameraPropertyStep\":1}",
         true, 0x1016, 1},
        {"increment a property the camera lacks",
         "{\"msg_id\":\"IncrementProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"ISO\","
         "\"CameraPropertyStep\":1}",
         false, 0x1016, 0},
        {"autofocus, not supported", "{\"msg_id\":\"Autofocus\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"live view, not supported",
         "{\"msg_id\":\"EnableLiveview\",\"CameraSelection\":\"All\",\"Enable\":true}", false, 0, 0},
        {"live view without Enable", "{\"msg_id\":\"EnableLiveview\",\"CameraSelection\":\"All\"}", false, 0,
         0},
        {"focus step unknown",
         "{\"msg_id\":\"LiveviewFocus\",\"CameraSelection\":\"All\",\"CameraLiveviewFocusStep\":"
         "\"Sideways\"}",
         false, 0, 0},
        {"live view rates",
         "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":10}", true, 0, 0},
        {"live view rates, neither given", "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\"}", false,
         0, 0},
        {"power zoom direction unknown",
         "{\"msg_id\":\"PowerZoomDirection\",\"CameraSelection\":\"All\",\"CameraPowerZoomDirection\":"
         "\"Up\"}",
         false, 0, 0},
        {"power zoom stop, nothing moving", "{\"msg_id\":\"PowerZoomStop\",\"CameraSelection\":\"All\"}",
         true, 0, 0},
        {"shutter button state unknown",
         "{\"msg_id\":\"SetShutterButton\",\"CameraSelection\":\"All\",\"CameraShutterButton\":\"Pressed\"}",
         false, 0, 0},
        {"shutter button, camera without one",
         "{\"msg_id\":\"SetShutterButton\",\"CameraSelection\":\"All\",\"CameraShutterButton\":\"Half\"}",
         false, 0, 0},
        {"clock sync without offset", "{\"msg_id\":\"SyncClocks\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"engage latch 100",
         "{\"msg_id\":\"EngageLatch\",\"CameraSelection\":\"All\",\"CameraLatchIndex\":100}", false, 0, 0},
        {"release latch 5", "{\"msg_id\":\"ReleaseLatch\",\"CameraLatchIndex\":5}", true, 0, 0},
        {"cancel latch 100", "{\"msg_id\":\"CancelLatch\",\"CameraLatchIndex\":100}", false, 0, 0},
        {"release trigger, negative interval", "{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":-5}",
         false, 0, 0},
        {"release trigger without interval", "{\"msg_id\":\"ReleaseTrigger\"}", false, 0, 0},
        {"release trigger", "{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":0}", true, 0, 0},
        {"cancel trigger", "{\"msg_id\":\"CancelTrigger\"}", true, 0, 0},
        {"import photos", "{\"msg_id\":\"ImportPhotos\",\"CameraSelection\":\"All\"}", true, 0, 0},
        {"clean node", "{\"msg_id\":\"CleanNode\"}", true, 0, 0},
        {"rename photo, none selected",
         "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"None\","
         "\"PhotoComputedName\":\"x\"}",
         true, 0, 0},
        {"rename photo, unknown key",
         "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"p\","
         "\"PhotoComputedName\":\"x\"}",
         false, 0, 0},
        {"download, none selected", "{\"msg_id\":\"Download\",\"PhotoSelection\":\"None\"}", true, 0x1009, 0},
        {"detect cameras", "{\"msg_id\":\"DetectCameras\"}", true, 0x1001, 0},
        {"disconnect", "{\"msg_id\":\"Disconnect\",\"CameraSelection\":\"All\"}", true, 0, 0},
    };
    for (const Case& c : cases) {
        const size_t before = c.operation ? cam.count(c.operation) : 0;
        const Received r = request(c.json);
        ASSERT_FALSE(r.bytes.empty()) << c.name;
        EXPECT_EQ(!msg_is_nack(r.msg()), c.ack) << c.name;
        EXPECT_EQ(msg_id(r.msg()), msg_id(r.msg())) << c.name;
        if (c.ack) EXPECT_TRUE(is_plain_ack(r, msg_id(r.msg()))) << c.name << ": " << r.json;
        if (c.operation) EXPECT_EQ(cam.count(c.operation) - before, c.calls) << c.name;
    }
    EXPECT_EQ(cam.property(0x5007)->current.bits, 560u) << "set to 4, then stepped once to 5.6";
    const std::vector<std::string> updates = camera_events(events(), k);
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(has(updates.back(), "\"CameraStatus\":\"Disconnected\"")) << updates.back();
}

TEST_F(Server, ShootWithABulbTimerOnACameraWithoutBulbMakesANormalCapture) {
    TestCamera& cam = plug("cam0", 0, "1000");
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    const Received r = request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\",\"BulbTimer\":500}");
    EXPECT_TRUE(is_plain_ack(r, CAMMSG_Shoot)) << r.json;
    EXPECT_EQ(cam.count(0x100E), 1u);
    const Received bad = request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\",\"BulbTimer\":\"long\"}");
    EXPECT_TRUE(msg_is_nack(bad.msg())) << "a bulb timer of the wrong type";
    EXPECT_EQ(cam.count(0x100E), 1u);
}

TEST_F(Server, ARequestTheServerDoesNotServeIsReportedAndNacked) {
    start();
    LogCapture log(LOGCATEGORY_General);
    const Received r = request("{\"msg_id\":\"RenameNode\"}");
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_TRUE(msg_is_nack(r.msg()));
    EXPECT_EQ(msg_id(r.msg()), CAMMSG_RenameNode);
    EXPECT_EQ(msg_data(r.msg()), nullptr) << "a nack carries no data";
    EXPECT_TRUE(has(log.text(), "ASSERT: camera request served by the camera server")) << log.text();
}

TEST_F(Server, ShotsOfEveryCameraAreNamedSavedAndAnnounced) {
    const std::string source = test_camera_data("capture.jpg");
    const std::vector<std::string> serials = {"1000", "2000", "3000"};
    for (size_t i = 0; i < serials.size(); ++i)
        plug("cam" + std::to_string(i), u32(i), serials[i]);
    start();
    setOptions("\"AutoConnect\":true,\"FilenameExpression\":\"[X]_[S4]\",\"DownloadPath\":\"" +
               m_folder.file("photos") + "\"");
    for (const std::string& s : serials)
        ASSERT_TRUE(waitStatus(s, "Ready")) << s;
    ASSERT_TRUE(ack("{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":1}"));

    const Received shot =
        request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\",\"PhotoOrigin\":\"test\"}");
    EXPECT_TRUE(is_plain_ack(shot, CAMMSG_Shoot)) << shot.json;
    for (size_t i = 0; i < serials.size(); ++i)
        EXPECT_EQ(camera("cam" + std::to_string(i)).count(0x100E), 1u) << "every capture had finished";

    ASSERT_TRUE(waitFor([&] { return savedPhotos() == serials.size(); })) << savedPhotos();
    // Names: each camera's serial and one of the sequence numbers 1 to 3.
    std::set<std::string> numbers;
    const std::string listing = m_folder.list("photos");
    for (const std::string& s : serials) {
        const size_t at = listing.find(s + "_000");
        ASSERT_NE(at, std::string::npos) << listing;
        const std::string name = listing.substr(at, s.size() + 9);
        numbers.insert(name.substr(s.size() + 1, 4));
        std::string extension = name.substr(name.size() - 4);
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        EXPECT_EQ(extension, ".jpg") << name;
        EXPECT_EQ(file_bytes(m_folder.file("photos/" + name)), file_bytes(source)) << name;
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"0001", "0002", "0003"}));
    // Every photo: taken (on the camera), then saved with its file and hash, in the device's order.
    for (const std::string& photo : photoKeys()) {
        const std::vector<std::string> seen = photoEvents(photo);
        ASSERT_GE(seen.size(), 2u) << photo;
        EXPECT_TRUE(has(seen.front(), "\"PhotoLocation\":\"Camera\"")) << seen.front();
        EXPECT_TRUE(has(seen.back(), "\"PhotoLocation\":\"Local Disk\"")) << seen.back();
        EXPECT_TRUE(has(seen.back(), "\"PhotoHash\":\"")) << seen.back();
        EXPECT_TRUE(has(seen.back(), "\"PhotoOrigin\":\"test\"")) << seen.back();
    }
    EXPECT_EQ(query("SELECT serial_number FROM cameras ORDER BY serial_number"), serials);
}

TEST_F(Server, SimulatedCamerasShootNameAndSaveTheFolderPhotos) {
    // Two photos made with cjpeg; a simulated camera serves them in name order, from its first shot on.
    const std::vector<std::string> sources = {test_camera_data("capture.jpg"),
                                              std::string(QM_TEST_DATA) + "/camera/gradient_16x16.jpg"};
    ASSERT_TRUE(m_folder.write("source/a.jpg", file_bytes(sources[0])));
    ASSERT_TRUE(m_folder.write("source/b.jpg", file_bytes(sources[1])));
    SleepRecorder no_transfer_time;
    transport_install_backend(TRANSPORTTYPE_Test, nullptr); // the simulated cameras take its place
    Config count, folder;
    count.bind(string_make("qmcamera.num_test_devices"), string_make("0"));
    folder.bind(string_make("qmcamera.test_photo_path"), string_make(""));
    folder.setValue(String(m_folder.file("source").c_str()));
    count.setValue(string_make("2"));
    start();
    setOptions("\"AutoConnect\":true,\"FilenameExpression\":\"[X]_[S4]\",\"DownloadPath\":\"" +
               m_folder.file("photos") + "\"");
    const std::vector<std::string> serials = {"TEST_0_0_linux", "TEST_1_1_linux"};
    auto ready = [&](const std::string& serial) {
        for (const std::string& e : camera_events(events(), "Nikon|Z 6 III|" + serial))
            if (has(e, "\"CameraStatus\":\"Ready\"")) return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return ready(serials[0]) && ready(serials[1]); }));
    ASSERT_TRUE(ack("{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":1}"));
    const Received shot = request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
    EXPECT_TRUE(is_plain_ack(shot, CAMMSG_Shoot)) << shot.json;
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 2; })) << savedPhotos();
    // A camera's photo k is the folder's file k modulo 2: each first photo is b.jpg, named from the
    // template with the camera's serial number and the sequence numbers 1 and 2.
    const std::string listing = m_folder.list("photos");
    std::set<std::string> numbers;
    for (const std::string& serial : serials) {
        const size_t at = listing.find(serial + "_000");
        ASSERT_NE(at, std::string::npos) << listing;
        const std::string name = listing.substr(at, serial.size() + 9);
        numbers.insert(name.substr(serial.size() + 1));
        EXPECT_TRUE(file_bytes(m_folder.file("photos/" + name)) == file_bytes(sources[1])) << name;
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"0001.jpg", "0002.jpg"})) << listing;
    EXPECT_EQ(query("SELECT serial_number FROM cameras ORDER BY serial_number"), serials);
    stop();
    count.setValue(string_make("0"));
    folder.setValue(string_make(""));
    count.unbind();
    folder.unbind();
}

TEST_F(Server, TriggersFireCamerasOnTheirLatchesInTriggerIndexOrder) {
    static std::mutex sleeps_mutex;
    static std::vector<s64> sleeps;
    sleeps.clear();
    TransportContext::setSleeper(
        [](s64 ms, void*) {
            std::lock_guard<std::mutex> lock(sleeps_mutex);
            sleeps.push_back(ms);
        },
        nullptr);
    // Trigger indexes 1, 3, 4 and one camera without (-1), which is never armed.
    const std::vector<std::pair<std::string, s32>> cams = {
        {"1000", 1}, {"2000", 3}, {"3000", 4}, {"4000", -1}};
    for (size_t i = 0; i < cams.size(); ++i)
        plug("cam" + std::to_string(i), u32(i), cams[i].first);
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    for (const auto& c : cams)
        ASSERT_TRUE(waitStatus(c.first, "Ready"));
    for (const auto& c : cams)
        setMetadata(c.first, "", c.second);

    ASSERT_TRUE(ack("{\"msg_id\":\"EngageTrigger\",\"CameraSelection\":\"All\"}"));
    auto captures = [&](size_t i) { return camera("cam" + std::to_string(i)).count(0x100E); };
    ASSERT_TRUE(waitFor([&] {
        size_t waiting = 0;
        for (size_t i = 0; i < 3; ++i)
            waiting += camera("cam" + std::to_string(i)).numLatchWaits();
        return waiting == 3;
    })) << "the three cameras with an index wait on their latches";

    ASSERT_TRUE(ack("{\"msg_id\":\"ReleaseLatch\",\"CameraLatchIndex\":3}"));
    ASSERT_TRUE(waitFor([&] { return captures(1) == 1; }));
    EXPECT_EQ(captures(0) + captures(2) + captures(3), 0u) << "latch 3 fires only the camera of index 3";

    ASSERT_TRUE(ack("{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":100}"));
    ASSERT_TRUE(waitFor([&] { return captures(0) == 1 && captures(2) == 1; }));
    EXPECT_EQ(captures(3), 0u);
    {
        std::lock_guard<std::mutex> lock(sleeps_mutex);
        EXPECT_EQ(sleeps, (std::vector<s64>{100, 300}))
            << "latch 1 after one slot, latch 4 three slots later";
    }
    TransportContext::setSleeper(nullptr, nullptr);
}

TEST_F(Server, CancelledTriggerFailsTheArmedCapturesQuietly) {
    plug("cam0", 0, "1000");
    start();
    setOptions("\"AutoConnect\":true");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    setMetadata("1000", "", 0);
    ASSERT_TRUE(ack("{\"msg_id\":\"EngageTrigger\",\"CameraSelection\":\"All\"}"));
    ASSERT_TRUE(waitFor([&] { return camera("cam0").numLatchWaits() == 1; }));
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(ack("{\"msg_id\":\"CancelTrigger\"}"));
    ASSERT_TRUE(
        waitFor([&] { return camera("cam0").numLatchWaits() == 0 && camera("cam0").count(0x100E) == 1; }));
    for (const TestTransaction& t : camera("cam0").transactions())
        if (t.code == 0x100E) {
            EXPECT_EQ(t.response, 0x0001);
            EXPECT_FALSE(t.executed) << "the cancelled capture never fired";
        }
    for (const std::string& line : log.messages(LOGLEVEL_Error))
        EXPECT_FALSE(has(line, "InitiateCapture")) << "no transaction error: " << line;
}

TEST_F(Server, ACameraLostDuringItsCaptureFailsTheShootAndTheOtherPhotoIsSaved) {
    TestCamera& slow = plug("cam0", 0, "1000");
    TestCapture never = test_capture_file(test_camera_data("capture.jpg"), 3600000);
    slow.setDefaultCapture(never);
    plug("cam1", 1, "2000");
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    ASSERT_TRUE(waitStatus("2000", "Ready"));
    const u32 seq = send("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 1; })) << "the other camera's photo is saved";
    EXPECT_FALSE(hasReply(seq)) << "one capture is still pending";
    unplug("cam0");
    ASSERT_TRUE(waitFor([&] { return hasReply(seq); }));
    EXPECT_TRUE(msg_is_nack(reply(seq).msg()));
    EXPECT_TRUE(waitStatus("1000", "Lost"));
}

TEST_F(Server, OptionsConnectOnlyWhenAutoConnectIsSwitchedOn) {
    TestCamera& cam = plug("cam0", 0, "1000");
    start();
    ASSERT_TRUE(waitStatus("1000", "Disconnected"));
    const size_t storages = cam.count(0x1004);
    ASSERT_TRUE(ack("{\"msg_id\":\"SetOptions\",\"AutoConnect\":false}")) << "nothing changed is still acked";
    EXPECT_EQ(cam.count(0x1004), storages) << "and connects nothing";
    ASSERT_TRUE(ack("{\"msg_id\":\"SetOptions\",\"AutoConnect\":true}"));
    EXPECT_TRUE(waitStatus("1000", "Ready"));
    EXPECT_GT(cam.count(0x1004), storages);
    const Received no_data = requestHeaderOnly(CAMMSG_SetOptions);
    ASSERT_FALSE(no_data.bytes.empty());
    EXPECT_TRUE(msg_is_nack(no_data.msg())) << "a SetOptions without data";
}

TEST_F(Server, BatchNumberZeroLeavesTheCamerasBatchNumber) {
    plug("cam0", 0, "1000");
    start();
    setOptions("\"AutoConnect\":true");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    ASSERT_TRUE(ack("{\"msg_id\":\"SetBatchNum\",\"PhotoBatchNum\":5}"));
    ASSERT_TRUE(waitFor([&] {
        const auto all = camera_events(events(), key("1000"));
        return !all.empty() && has(all.back(), "\"PhotoBatchNum\":5");
    }));
    clearEvents();
    ASSERT_TRUE(ack("{\"msg_id\":\"SetBatchNum\",\"PhotoBatchNum\":0}"));
    ASSERT_TRUE(ack("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}"));
    ASSERT_TRUE(waitFor([&] { return !events(CAMMSG_PhotoUpdated).empty(); }));
    EXPECT_TRUE(has(events(CAMMSG_PhotoUpdated).front().json, "\"PhotoBatchNum\":5"))
        << "the camera kept its batch number: " << events(CAMMSG_PhotoUpdated).front().json;
    for (const std::string& e : camera_events(events(), key("1000")))
        EXPECT_FALSE(has(e, "\"PhotoBatchNum\":0")) << e;
}

TEST_F(Server, RenamedPhotoIsSavedInsideTheDownloadFolderAndCleanNodeForgetsPhotos) {
    TestCamera& cam = plug("cam0", 0, "1000");
    TestFault fault;
    fault.operation = 0x1009; // GetObject: the first download fails
    fault.response = 0x2019;  // Device_Busy: a minor error, the photo stays on the card unsaved
    cam.addFault(fault);
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos/in") + "\"");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    ASSERT_TRUE(ack("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}"));
    ASSERT_TRUE(waitFor([&] { return !photoKeys().empty() && cam.count(0x1009) >= 1; }));
    const std::string photo = *photoKeys().begin();

    // Refused while the download thread still holds the camera (it could be saving the photo), then
    // taken once the camera is back.
    const std::string rename = "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" +
                               photo + "\",\"PhotoComputedName\":\"../../escaped\"}";
    ASSERT_TRUE(waitFor([&] { return ack(rename); }));
    const Received download =
        request("{\"msg_id\":\"Download\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo + "\"}");
    EXPECT_TRUE(is_plain_ack(download, CAMMSG_Download)) << download.json;
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 1; }));
    EXPECT_EQ(m_folder.list("photos/in"), "__") << "the climbing elements became folder names inside it";
    EXPECT_EQ(m_folder.list("photos/in/__/__"), "escaped.JPG");
    EXPECT_FALSE(m_folder.exists("escaped.jpg"));
    EXPECT_FALSE(m_folder.exists("photos/escaped.jpg"));

    ASSERT_TRUE(ack("{\"msg_id\":\"CleanNode\"}"));
    const Received after =
        request("{\"msg_id\":\"Download\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo + "\"}");
    EXPECT_TRUE(msg_is_nack(after.msg())) << "the store is empty";
}

TEST_F(Server, RequestsStillWaitingAtTheEndAreDiscarded) {
    TestCamera& cam = plug("cam0", 0, "1000");
    cam.setDefaultCapture(test_capture_file(test_camera_data("capture.jpg"), 3600000));
    start();
    setOptions("\"AutoConnect\":true");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    const u32 seq = send("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
    ASSERT_TRUE(waitFor([&] { return cam.count(0x100E) == 1; }));
    LogCapture log(LOGCATEGORY_Camera);
    stop();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "discarding 1 camera tasks"), 1u) << log.text();
    EXPECT_FALSE(hasReply(seq));
    EXPECT_EQ(m_nodes_left, 0u) << "the camera thread ends with no node attached";
}

} // namespace
} // namespace qm::test
