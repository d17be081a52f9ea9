// The camera server on its camera thread: requests answered once each, selections, device updates and
// their events, the road of a shot to its saved file, trigger latches and the end of the loop.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/log.h"
#include "server_fixture.h"
#include "testcamera/canonbody.h"
#include "testcamera/nikonbody.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/channel.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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
    // Starts the server with camera 1000 connected, its photos named "1000_<sequence>" in photos/
    // from 1, and shoots once with it.
    void startAndShootOnce() {
        start();
        setOptions("\"AutoConnect\":true,\"FilenameExpression\":\"[X]_[S4]\",\"DownloadPath\":\"" +
                   m_folder.file("photos") + "\"");
        ASSERT_TRUE(waitStatus("1000", "Ready"));
        ASSERT_TRUE(ack("{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":1}"));
        const Received shot = request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
        EXPECT_TRUE(is_plain_ack(shot, CAMMSG_Shoot)) << shot.json;
    }
    // Photo events of one photo key, and the keys of every photo announced.
    std::vector<std::string> photoEvents(const std::string& photo_key) {
        std::vector<std::string> out;
        for (const Received& e : events(CAMMSG_PhotoUpdated))
            if (has(e.json, "\"PhotoKey\":\"" + photo_key + "\"")) out.push_back(e.json);
        return out;
    }
    // The keys of every photo announced, or of those of one camera.
    std::set<std::string> photoKeys(const std::string& camera_key = "") {
        std::set<std::string> keys;
        for (const Received& e : events(CAMMSG_PhotoUpdated)) {
            if (!camera_key.empty() && !has(e.json, "\"CameraKey\":\"" + camera_key + "\"")) continue;
            const std::string photo = field(e.json, "PhotoKey");
            if (!photo.empty()) keys.insert(photo);
        }
        return keys;
    }
    size_t savedPhotos(const std::string& camera_key = "") {
        size_t n = 0;
        for (const std::string& k : photoKeys(camera_key))
            for (const std::string& e : photoEvents(k))
                if (has(e, "\"PhotoLocation\":\"Local Disk\"")) {
                    ++n;
                    break;
                }
        return n;
    }
    // A text field of a message's JSON form; empty when it has none.
    static std::string field(const std::string& json, const std::string& name) {
        const std::string head = "\"" + name + "\":\"";
        const size_t at = json.find(head);
        if (at == std::string::npos) return "";
        const size_t from = at + head.size();
        return json.substr(from, json.find('"', from) - from);
    }
    // The field in the last of the messages that has it.
    static std::string lastField(const std::vector<std::string>& jsons, const std::string& name) {
        std::string value;
        for (const std::string& json : jsons)
            if (const std::string v = field(json, name); !v.empty()) value = v;
        return value;
    }
    // The status the camera announced last.
    std::string lastStatus(const std::string& camera_key) {
        return lastField(camera_events(events(), camera_key), "CameraStatus");
    }
    // A photo on the card with the bytes of capture.jpg under its own name (photos of equal facts
    // would look like one photo announced twice).
    static TestObject cardPhoto(const std::string& name) {
        TestObject photo = test_object_file(test_camera_data("capture.jpg"));
        photo.info.filename = name;
        return photo;
    }
    // The cameras keep their photos on the card after the download (Storage "Both").
    void keepCardPhotos() {
        ASSERT_TRUE(ack("{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":"
                        "\"Storage\",\"CameraPropertyValue\":\"Both\"}"));
    }
    bool ack(const std::string& json) {
        const Received r = request(json);
        return !r.bytes.empty() && !msg_is_nack(r.msg());
    }

    // Nikon bodies, whose driver reads the camera's events in the device's own cycle (GetEvent, when
    // its poll timer has run out), on a fake tick clock (useFakeClock, before start) that the test
    // and the cameras' handlers move on. Clock and bodies outlive the camera thread: the fixture
    // stops it before its members go.
    void useFakeClock() { m_clock = std::make_unique<FakeClock>(); }
    TestCamera& plugNikon(const std::string& path, u32 port, const std::string& serial) {
        return plugBody(path, port, [&](TestCamera& camera) {
            camera.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
            NikonBodyOptions options;
            options.serial = serial;
            // Without RecordingMedia the Storage setting is the driver's own: photos announced on the
            // card with ObjectAdded, downloaded and, with "Both", kept there.
            options.recording_media = false;
            m_bodies.push_back(std::make_unique<NikonBody>(camera, options));
        });
    }
    // The key a camera announced itself with.
    std::string keyOf(const std::string& serial) {
        for (const Received& e : events(CAMMSG_CameraUpdated)) {
            const std::string k = field(e.json, "CameraKey");
            if (k.size() > serial.size() &&
                k.compare(k.size() - serial.size() - 1, std::string::npos, "|" + serial) == 0)
                return k;
        }
        return "";
    }
    // Serves the channel, moving the fake clock on, until the condition holds.
    bool tickUntil(const std::function<bool()>& condition) {
        return waitFor([&] {
            m_clock->advance(100, TimeUnit::Milliseconds);
            return condition();
        });
    }

    std::unique_ptr<FakeClock> m_clock;
    std::vector<std::unique_ptr<NikonBody>> m_bodies;
};

TEST_F(Server, EveryRequestOfTheTableIsAnsweredOnceWithItsResult) {
    TestCamera& cam = plug("cam0", 1, "1000", [](TestCamera& c) {
        c.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
    });
    start();
    setOptions("\"FilenameExpression\":\"[X]_[S4]\",\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitStatus("1000", "Disconnected"));
    const Received connect = request("{\"msg_id\":\"Connect\",\"CameraSelection\":\"All\"}");
    EXPECT_TRUE(is_plain_ack(connect, CAMMSG_Connect)) << connect.json;
    EXPECT_EQ(msg_user_id(connect.msg()), 7u) << "the reply repeats the request's user id";
    ASSERT_TRUE(waitStatus("1000", "Ready"));

    // Six photos on the card, saved; a seventh whose download failed, so that a Download fetches it.
    const std::string k = key("1000");
    keepCardPhotos();
    for (int i = 0; i < 6; ++i)
        cam.addObject(cardPhoto("IMG_000" + std::to_string(i) + ".JPG"), true);
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 6; })) << savedPhotos();
    const std::set<std::string> saved = photoKeys();
    const std::vector<std::string> p(saved.begin(), saved.end());
    TestFault busy;
    busy.operation = 0x1009;
    busy.times = -1;
    busy.response = 0x2019;
    cam.addFault(busy);
    cam.addObject(cardPhoto("IMG_0006.JPG"), true);
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> updates = camera_events(events(), k);
        return !updates.empty() && has(updates.back(), "\"CameraNumDownloadsFailed\":1");
    })) << "the download of the seventh photo failed";
    cam.clearFaults();
    std::string unsaved;
    for (const std::string& photo : photoKeys())
        if (!saved.count(photo)) unsaved = photo;
    ASSERT_FALSE(unsaved.empty());
    const std::string unsaved_name = lastField(photoEvents(unsaved), "PhotoComputedName");
    ASSERT_FALSE(unsaved_name.empty());

    auto photo_keys = [](const std::vector<std::string>& keys) {
        std::string list;
        for (const std::string& key : keys)
            list += (list.empty() ? "\"" : ",\"") + key + "\"";
        return "\"PhotoSelection\":\"Multiple\",\"PhotoKeys\":[" + list + "]";
    };
    auto rename = [&](const std::string& photo, const std::string& name) {
        return "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo +
               "\",\"PhotoComputedName\":\"" + name + "\"}";
    };
    struct Case {
        const char* name;
        u16 id; // the request's message id, which its reply carries
        std::string json;
        bool ack;
        u16 operation; // a PTP operation the action sends (0: none)
        size_t calls;  // how many times
        bool settle{}; // the camera is Ready again before the next row (its photo work has ended)
    };
    const std::vector<Case> cases = {
        {"delete one photo", CAMMSG_Delete,
         "{\"msg_id\":\"Delete\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + p[0] + "\"}", true, 0x100B,
         1},
        {"delete two photos of the camera", CAMMSG_Delete,
         "{\"msg_id\":\"Delete\"," + photo_keys({p[1], p[2]}) + "}", true, 0x100B, 2},
        {"delete a photo named twice", CAMMSG_Delete,
         "{\"msg_id\":\"Delete\"," + photo_keys({p[3], p[3]}) + "}", true, 0x100B, 1},
        {"rename photo to an empty name", CAMMSG_RenamePhoto, rename(unsaved, ""), false, 0, 0},
        {"rename photo to a separator", CAMMSG_RenamePhoto, rename(unsaved, "/"), false, 0, 0},
        {"rename photo to separators only", CAMMSG_RenamePhoto, rename(unsaved, "///"), false, 0, 0},
        {"rename photo to a name longer than a file name may be", CAMMSG_RenamePhoto,
         rename(unsaved, std::string(300, 'a')), false, 0, 0},
        {"rename photo to a path longer than a path may be", CAMMSG_RenamePhoto,
         rename(unsaved,
                [] {
                    std::string name;
                    for (int i = 0; i < 20; ++i)
                        name += std::string(250, 'a') + "/";
                    return name + "x";
                }()),
         false, 0, 0},
        {"rename photo", CAMMSG_RenamePhoto, rename(p[5], "renamed"), true, 0, 0},
        {"download a photo", CAMMSG_Download,
         "{\"msg_id\":\"Download\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + unsaved + "\"}", true,
         0x1009, 1, true},
        {"set property, the camera named twice", CAMMSG_SetProperty,
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" + k + "\",\"" + k +
             "\"],\"CameraPropertyType\":\"Aperture\",\"CameraPropertyValue\":\"2.8\"}",
         true, 0x1016, 1},
        {"shoot", CAMMSG_Shoot, "{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}", true, 0x100E, 1, true},
        {"reshoot a photo", CAMMSG_Reshoot,
         "{\"msg_id\":\"Reshoot\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + p[4] + "\"}", true, 0x100E,
         1, true},
        {"sequence number", CAMMSG_SetSequenceNum, "{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":5}",
         true, 0, 0},
        {"sequence number missing", CAMMSG_SetSequenceNum, "{\"msg_id\":\"SetSequenceNum\"}", false, 0, 0},
        {"sequence number of the wrong type", CAMMSG_SetSequenceNum,
         "{\"msg_id\":\"SetSequenceNum\",\"PhotoSequenceNum\":\"five\"}", false, 0, 0},
        {"batch number", CAMMSG_SetBatchNum, "{\"msg_id\":\"SetBatchNum\",\"PhotoBatchNum\":3}", true, 0, 0},
        {"format, none selected", CAMMSG_Format, "{\"msg_id\":\"Format\",\"CameraSelection\":\"None\"}", true,
         0x100F, 0},
        {"format, unknown Single key", CAMMSG_Format,
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Single\",\"CameraKey\":\"x\"}", false, 0x100F, 0},
        {"format, Single", CAMMSG_Format,
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Single\",\"CameraKey\":\"" + k + "\"}", true, 0x100F,
         1},
        {"format, Multiple with an unknown key", CAMMSG_Format,
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"x\",\"" + k + "\"]}",
         true, 0x100F, 1},
        {"format, unknown selection mode", CAMMSG_Format,
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Some\"}", false, 0x100F, 0},
        {"format, no selection", CAMMSG_Format, "{\"msg_id\":\"Format\"}", false, 0x100F, 0},
        {"format, group without members", CAMMSG_Format,
         "{\"msg_id\":\"Format\",\"CameraSelection\":\"Group\",\"CameraGroup\":\"g\"}", true, 0x100F, 0},
        {"set property", CAMMSG_SetProperty,
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":"
         "\"Aperture\",\"CameraPropertyValue\":\"4\"}",
         true, 0x1016, 1},
        {"set property to a value out of range", CAMMSG_SetProperty,
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"Aperture\","
         "\"CameraPropertyValue\":\"22\"}",
         false, 0x1016, 0},
        {"set property of an unknown type", CAMMSG_SetProperty,
         "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"Colour\","
         "\"CameraPropertyValue\":\"4\"}",
         false, 0x1016, 0},
        {"increment property", CAMMSG_IncrementProperty,
         "{\"msg_id\":\"IncrementProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":"
         "\"Aperture\",\"CameraPropertyStep\":1}",
         true, 0x1016, 1},
        {"increment a property the camera lacks", CAMMSG_IncrementProperty,
         "{\"msg_id\":\"IncrementProperty\",\"CameraSelection\":\"All\",\"CameraPropertyType\":\"ISO\","
         "\"CameraPropertyStep\":1}",
         false, 0x1016, 0},
        {"autofocus, not supported", CAMMSG_Autofocus,
         "{\"msg_id\":\"Autofocus\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"live view, not supported", CAMMSG_EnableLiveview,
         "{\"msg_id\":\"EnableLiveview\",\"CameraSelection\":\"All\",\"Enable\":true}", false, 0, 0},
        {"live view without Enable", CAMMSG_EnableLiveview,
         "{\"msg_id\":\"EnableLiveview\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"focus step unknown", CAMMSG_LiveviewFocus,
         "{\"msg_id\":\"LiveviewFocus\",\"CameraSelection\":\"All\",\"CameraLiveviewFocusStep\":"
         "\"Sideways\"}",
         false, 0, 0},
        {"live view rates", CAMMSG_LiveviewFPS,
         "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":10}", true, 0, 0},
        {"live view rates, neither given", CAMMSG_LiveviewFPS,
         "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"power zoom direction unknown", CAMMSG_PowerZoomDirection,
         "{\"msg_id\":\"PowerZoomDirection\",\"CameraSelection\":\"All\",\"CameraPowerZoomDirection\":"
         "\"Up\"}",
         false, 0, 0},
        {"power zoom stop, nothing moving", CAMMSG_PowerZoomStop,
         "{\"msg_id\":\"PowerZoomStop\",\"CameraSelection\":\"All\"}", true, 0, 0},
        {"shutter button state unknown", CAMMSG_SetShutterButton,
         "{\"msg_id\":\"SetShutterButton\",\"CameraSelection\":\"All\",\"CameraShutterButton\":\"Pressed\"}",
         false, 0, 0},
        {"shutter button, camera without one", CAMMSG_SetShutterButton,
         "{\"msg_id\":\"SetShutterButton\",\"CameraSelection\":\"All\",\"CameraShutterButton\":\"Half\"}",
         false, 0, 0},
        {"clock sync without offset", CAMMSG_SyncClocks,
         "{\"msg_id\":\"SyncClocks\",\"CameraSelection\":\"All\"}", false, 0, 0},
        {"engage latch 100", CAMMSG_EngageLatch,
         "{\"msg_id\":\"EngageLatch\",\"CameraSelection\":\"All\",\"CameraLatchIndex\":100}", false, 0, 0},
        {"release latch 5", CAMMSG_ReleaseLatch, "{\"msg_id\":\"ReleaseLatch\",\"CameraLatchIndex\":5}", true,
         0, 0},
        {"cancel latch 100", CAMMSG_CancelLatch, "{\"msg_id\":\"CancelLatch\",\"CameraLatchIndex\":100}",
         false, 0, 0},
        {"release trigger, negative interval", CAMMSG_ReleaseTrigger,
         "{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":-5}", false, 0, 0},
        {"release trigger without interval", CAMMSG_ReleaseTrigger, "{\"msg_id\":\"ReleaseTrigger\"}", false,
         0, 0},
        {"release trigger", CAMMSG_ReleaseTrigger,
         "{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":0}", true, 0, 0},
        {"cancel trigger", CAMMSG_CancelTrigger, "{\"msg_id\":\"CancelTrigger\"}", true, 0, 0},
        {"import photos", CAMMSG_ImportPhotos, "{\"msg_id\":\"ImportPhotos\",\"CameraSelection\":\"All\"}",
         true, 0, 0},
        {"clean node", CAMMSG_CleanNode, "{\"msg_id\":\"CleanNode\"}", true, 0, 0},
        {"rename photo, none selected", CAMMSG_RenamePhoto,
         "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"None\","
         "\"PhotoComputedName\":\"x\"}",
         true, 0, 0},
        {"rename photo, unknown key", CAMMSG_RenamePhoto,
         "{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"p\","
         "\"PhotoComputedName\":\"x\"}",
         false, 0, 0},
        {"download, none selected", CAMMSG_Download, "{\"msg_id\":\"Download\",\"PhotoSelection\":\"None\"}",
         true, 0x1009, 0},
        {"detect cameras", CAMMSG_DetectCameras, "{\"msg_id\":\"DetectCameras\"}", true, 0x1001, 0},
        {"disconnect", CAMMSG_Disconnect, "{\"msg_id\":\"Disconnect\",\"CameraSelection\":\"All\"}", true, 0,
         0},
    };
    std::vector<std::pair<const Case*, u32>> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = cam.count(c.operation);
        const u32 seq = send(c.json);
        sent.emplace_back(&c, seq);
        ASSERT_TRUE(waitFor([&] { return hasReply(seq); })) << "no reply";
        const Received& r = reply(seq);
        EXPECT_EQ(!msg_is_nack(r.msg()), c.ack);
        EXPECT_EQ(msg_id(r.msg()), c.id) << "the reply answers the request";
        EXPECT_EQ(msg_seq_num(r.msg()), seq);
        EXPECT_EQ(is_plain_ack(r, c.id), c.ack) << r.json;
        if (c.settle) {
            ASSERT_TRUE(waitFor([&] { return lastStatus(k) == "Ready"; })) << lastStatus(k);
        }
        EXPECT_EQ(cam.count(c.operation) - before, c.calls) << "operation " << c.operation;
    }
    const std::vector<std::string> updates = camera_events(events(), k);
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(has(updates.back(), "\"CameraStatus\":\"Disconnected\"")) << updates.back();
    EXPECT_EQ(cam.property(0x5007)->current.bits, 560u) << "set to 4, then stepped once to 5.6";
    // The refused names changed nothing: the photo was saved under the name it had.
    const std::vector<std::string> downloaded = photoEvents(unsaved);
    ASSERT_FALSE(downloaded.empty());
    EXPECT_TRUE(has(downloaded.back(), "\"PhotoLocation\":\"Local Disk\"")) << downloaded.back();
    EXPECT_EQ(lastField(downloaded, "PhotoComputedName"), unsaved_name);
    EXPECT_TRUE(m_folder.exists("photos/" + unsaved_name)) << m_folder.list("photos");

    // Every reply has come in once the camera thread has ended: exactly one per request.
    stop();
    for (const auto& [c, seq] : sent)
        EXPECT_EQ(replyCount(seq), 1u) << c->name;
    if (!connect.bytes.empty()) {
        EXPECT_EQ(replyCount(msg_seq_num(connect.msg())), 1u) << "Connect";
    }
}

// One thread drives a camera at a time. A request that acts twice on one camera (two of its photos,
// every photo, a photo or the camera named twice) runs all its actions before the camera's cycle,
// which may hand the camera to its download thread. Here a shot arrives with the first action, and
// the Nikon body's event poll is due: its download starts only after the last action, and the camera
// thread never meets the download thread (a delay holds that download open, so that the two would
// overlap).
TEST_F(Server, ADeleteOfTwoPhotosOfOneCameraNeverMeetsItsDownloadThread) {
    useFakeClock();
    // What one camera saw, in order: its actions ("action") and the start of the new photo's
    // GetObject ("GetObject"), the one that the delay holds.
    struct Witness {
        std::mutex mutex;
        std::vector<std::string> order;
        bool shot_arrived = false;
    };
    using Make =
        std::function<std::string(const std::string& camera, const std::vector<std::string>& photos)>;
    struct Case {
        const char* name;
        u16 id;        // the request's message id
        u16 operation; // the action's PTP operation
        size_t calls;
        Make request;
    };
    auto photo_keys = [](const std::string& a, const std::string& b) {
        return "\"PhotoSelection\":\"Multiple\",\"PhotoKeys\":[\"" + a + "\",\"" + b + "\"]";
    };
    const std::vector<Case> cases = {
        {"two photos of the camera", CAMMSG_Delete, 0x100B, 2,
         [&](const std::string&, const std::vector<std::string>& p) {
             return "{\"msg_id\":\"Delete\"," + photo_keys(p[0], p[1]) + "}";
         }},
        {"one photo named twice", CAMMSG_Delete, 0x100B, 1,
         [&](const std::string&, const std::vector<std::string>& p) {
             return "{\"msg_id\":\"Delete\"," + photo_keys(p[0], p[0]) + "}";
         }},
        {"the camera named twice", CAMMSG_SetProperty, 0x1016, 1,
         [](const std::string& camera, const std::vector<std::string>&) {
             return "{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" +
                    camera + "\",\"" + camera +
                    "\"],\"CameraPropertyType\":\"Aperture\",\"CameraPropertyValue\":\"4\"}";
         }},
        // Last: every photo of every camera is selected, the other cameras' too.
        {"every photo", CAMMSG_Delete, 0x100B, 2,
         [](const std::string&, const std::vector<std::string>&) {
             return std::string("{\"msg_id\":\"Delete\",\"PhotoSelection\":\"All\"}");
         }},
    };
    std::vector<std::string> serials;
    for (size_t i = 0; i < cases.size(); ++i) {
        serials.push_back(std::to_string(3001000 + i));
        plugNikon("cam" + std::to_string(i), u32(i), serials[i]);
    }
    start();
    setOptions("\"AutoConnect\":true,\"FilenameExpression\":\"[X]_[S4]\",\"DownloadPath\":\"" +
               m_folder.file("photos") + "\"");
    std::vector<std::string> keys;
    for (const std::string& serial : serials) {
        ASSERT_TRUE(tickUntil([&] { return lastStatus(keyOf(serial)) == "Ready"; })) << serial;
        keys.push_back(keyOf(serial));
    }
    // Two photos announced earlier by every camera, saved and kept on its card.
    keepCardPhotos();
    for (size_t i = 0; i < cases.size(); ++i)
        for (int n = 0; n < 2; ++n)
            camera("cam" + std::to_string(i))
                .addObject(cardPhoto("DSC_000" + std::to_string(n) + ".JPG"), true);
    ASSERT_TRUE(tickUntil([&] { return savedPhotos() == 2 * cases.size(); })) << savedPhotos();

    const TestObject shot = cardPhoto("DSC_0002.JPG");
    std::vector<std::unique_ptr<Witness>> witnesses;
    for (size_t i = 0; i < cases.size(); ++i) {
        witnesses.push_back(std::make_unique<Witness>());
        Witness& w = *witnesses.back();
        TestCamera& cam = camera("cam" + std::to_string(i));
        // The action is carried out as the camera would; the first one comes with a new shot, and
        // the camera's poll is due right after it.
        auto act = [this, &w, shot](TestCamera& c) {
            w.order.push_back("action");
            if (w.shot_arrived) return;
            w.shot_arrived = true;
            c.addObject(shot, true);
            m_clock->advance(2, TimeUnit::Seconds);
        };
        if (cases[i].operation == 0x100B) {
            cam.addOperation(0x100B, TestDirection::None, [&w, act](TestCamera& c, TestCall& call) -> u16 {
                std::lock_guard lock(w.mutex);
                if (call.params.empty() || !c.removeObject(call.params[0])) return 0x2009;
                act(c);
                return 0x2001;
            });
        } else {
            cam.addOperation(0x1016, TestDirection::DataOut, [&w, act](TestCamera& c, TestCall& call) -> u16 {
                std::lock_guard lock(w.mutex);
                if (call.params.empty() || call.data_out.size() != 2) return 0x2002;
                const s64 value = call.data_out[0] | (call.data_out[1] << 8);
                c.setPropertyValue(u16(call.params[0]), test_int(MTPDATATYPE_UINT16, value), true);
                act(c);
                return 0x2001;
            });
        }
        // The new photo's GetObject is held on the download thread by the real sleeper.
        cam.setSleeper([&w](s64 ms) {
            {
                std::lock_guard lock(w.mutex);
                w.order.push_back("GetObject");
            }
            time_sleep(ms, TimeUnit::Milliseconds);
        });
        TestFault hold;
        hold.operation = 0x1009;
        hold.delay_ms = 300;
        cam.addFault(hold);
    }

    LogCapture log(LOGCATEGORY_General);
    std::vector<u32> sent;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::set<std::string> photos = photoKeys(keys[i]);
        const size_t before = camera("cam" + std::to_string(i)).count(c.operation);
        const u32 seq = send(c.request(keys[i], std::vector<std::string>(photos.begin(), photos.end())));
        sent.push_back(seq);
        ASSERT_TRUE(waitFor([&] { return hasReply(seq); })) << "no reply";
        EXPECT_TRUE(is_plain_ack(reply(seq), c.id)) << reply(seq).json;
        ASSERT_TRUE(tickUntil([&] { return savedPhotos(keys[i]) == 3; }))
            << "the new photo is saved afterwards";
        EXPECT_EQ(camera("cam" + std::to_string(i)).count(c.operation) - before, c.calls);
        std::lock_guard lock(witnesses[i]->mutex);
        std::vector<std::string> expected(c.calls, "action");
        expected.push_back("GetObject");
        EXPECT_EQ(witnesses[i]->order, expected) << "every action before the new photo's download";
    }
    stop();
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(replyCount(sent[i]), 1u) << cases[i].name;
    for (const std::string& line : log.messages(LOGLEVEL_Error))
        EXPECT_FALSE(has(line, "ASSERT: trdevice_is_available(obj)")) << line;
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

// Shoot All starts every camera's capture before it writes any camera's "sent PTP command" line: the
// lines follow, one per camera, in the order of the captures, which
// is the trigger index order.
TEST_F(Server, ShootAllStartsEveryCaptureBeforeAnyLineOrUpdate) {
    constexpr int k_cameras = 8;
    std::vector<std::string> serials;
    for (int i = 0; i < k_cameras; ++i)
        serials.push_back(std::to_string(1000 + i));
    for (int i = 0; i < k_cameras; ++i)
        plug("cam" + std::to_string(i), u32(i % 3), serials[size_t(i)]);
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    for (const std::string& s : serials)
        ASSERT_TRUE(waitStatus(s, "Ready")) << s;
    // Trigger indexes in the reverse of the serials.
    for (int i = 0; i < k_cameras; ++i)
        setMetadata(serials[size_t(i)], "", k_cameras - i);

    LogCapture log(LOGCATEGORY_Camera);
    std::mutex mutex;
    std::vector<std::string> captured;  // serials, in the order their capture reached them
    std::vector<size_t> linesAtCapture; // capture lines logged when each capture came
    const std::string line = "sent PTP command to device: InitiateCapture";
    for (int i = 0; i < k_cameras; ++i) {
        const std::string serial = serials[size_t(i)];
        camera("cam" + std::to_string(i)).watchCalls([&, serial](TestCamera&, const TestCall& call) {
            if (call.code != 0x100E) return;
            const std::string text = log.text();
            size_t lines = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++lines;
            std::lock_guard lock(mutex);
            captured.push_back(serial);
            linesAtCapture.push_back(lines);
        });
    }
    clearEvents();
    const Received shot = request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
    EXPECT_TRUE(is_plain_ack(shot, CAMMSG_Shoot)) << shot.json;
    for (int i = 0; i < k_cameras; ++i)
        camera("cam" + std::to_string(i)).watchCalls({});

    std::vector<std::string> reversed(serials.rbegin(), serials.rend());
    EXPECT_EQ(captured, reversed) << "captures in trigger index order";
    EXPECT_EQ(linesAtCapture, std::vector<size_t>(k_cameras, 0)) << "no capture line before the last capture";
    // Then one line per camera, in the order of the captures.
    const std::string text = log.text();
    size_t at = 0;
    for (const std::string& serial : reversed) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << "the line of " << serial << " in:\n" << text;
        const size_t start = text.rfind('\n', at);
        EXPECT_NE(text.substr(start == std::string::npos ? 0 : start, at - start).find(serial),
                  std::string::npos)
            << text.substr(start == std::string::npos ? 0 : start, at - start + line.size());
        at += line.size();
    }
    EXPECT_EQ(text.find(line, at), std::string::npos) << "one line per camera";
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

// A thousand simulated cameras found at once: their updates fill the channel of a reader that reads
// nothing meanwhile (the logic thread busy with what it read before), so the camera thread waits for
// room and grows the ring. That is a full queue, not a deadlock: no warning, and every camera arrives
// Ready.
TEST_F(Server, AThousandCamerasFoundAtOnceFillABusyReadersChannelWithoutADeadlockWarning) {
    constexpr int cameras = 1000;
    transport_install_backend(TRANSPORTTYPE_Test, nullptr); // the simulated cameras take its place
    Config count;
    count.bind(string_make("qmcamera.num_test_devices"), string_make("0"));
    LogCapture log(LOGCATEGORY_General);
    start();
    setOptions("\"AutoConnect\":true");
    ASSERT_NE(m_client.channel, nullptr);
    const u64 ring = channel_ring_size(*m_client.channel);
    count.setValue(String(std::to_string(cameras).c_str()));
    send("{\"msg_id\":\"DetectCameras\"}");
    // The test thread reads nothing until the camera thread has found the ring full and grown it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (channel_ring_size(*m_client.channel) == ring) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cameras' updates never filled the ring";
        std::this_thread::yield();
    }
    std::set<std::string> ready;
    size_t seen = 0;
    EXPECT_TRUE(waitFor([&] {
        for (; seen < events().size(); ++seen) {
            const std::string& json = events()[seen].json;
            const size_t at = json.find("\"CameraKey\":\"");
            if (msg_id(events()[seen].msg()) != CAMMSG_CameraUpdated || at == std::string::npos ||
                !has(json, "\"CameraStatus\":\"Ready\""))
                continue;
            const size_t from = at + 13;
            ready.insert(json.substr(from, json.find('"', from) - from));
        }
        return ready.size() == size_t(cameras);
    })) << ready.size()
        << " cameras Ready";
    stop();
    for (const std::string& line : log.messages(LOGLEVEL_Warning))
        EXPECT_FALSE(has(line, "possible deadlock")) << line;
    count.setValue(string_make("0"));
    count.unbind();
}

// The devices' updates of one cycle stop after their budget of the tick clock, and the channel is
// served before the others: a request that arrives while forty cameras' event polls are due waits
// for the polls of the budget, not for all of them. The round then goes on where it stopped, and
// every camera is polled once. Each poll moves the fake clock on by 1 ms, as a camera's transaction
// takes time.
TEST_F(Server, ARequestWaitsForTheDeviceWorkOfOneBudgetNotForEveryCamerasPoll) {
    useFakeClock();
    constexpr int cameras = 40;
    std::vector<std::string> serials;
    for (int i = 0; i < cameras; ++i) {
        serials.push_back(std::to_string(3100000 + i));
        plugNikon("cam" + std::to_string(i), u32(i), serials.back());
    }
    start();
    setOptions("\"AutoConnect\":true");
    for (const std::string& serial : serials)
        ASSERT_TRUE(tickUntil([&] { return lastStatus(keyOf(serial)) == "Ready"; })) << serial;

    struct Round {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false, polling = false, sent = false;
        std::vector<std::string> calls; // "poll <camera>" and "set", in the order the cameras saw them
    };
    // Shared with the watchers, which the cameras keep until the fixture ends.
    const auto shared = std::make_shared<Round>();
    Round& round = *shared;
    for (int i = 0; i < cameras; ++i) {
        const std::string name = "cam" + std::to_string(i);
        camera(name).watchCalls([this, shared, name](TestCamera&, const TestCall& call) {
            Round& round = *shared;
            std::unique_lock lock(round.mutex);
            if (!round.armed) return;
            if (call.code == 0x1016) round.calls.push_back("set");
            if (call.code != 0x90C7) return; // GetEvent
            round.calls.push_back("poll " + name);
            if (!round.polling) {
                // The request arrives while the first camera is polled.
                round.polling = true;
                round.changed.notify_all();
                round.changed.wait(lock, [&] { return round.sent; });
            }
            m_clock->advance(1, TimeUnit::Milliseconds);
        });
    }
    auto polls = [&] {
        std::lock_guard lock(round.mutex);
        return size_t(std::count_if(round.calls.begin(), round.calls.end(),
                                    [](const std::string& c) { return c.rfind("poll ", 0) == 0; }));
    };
    // The clock stands still from here: the round after the first answer polls every camera still
    // due, and after the second one no poll is under way when the clock moves on.
    for (int i = 0; i < 2; ++i)
        setOptions("\"AutoConnect\":true");
    {
        std::lock_guard lock(round.mutex);
        round.armed = true;
    }
    m_clock->advance(1, TimeUnit::Seconds); // every camera's poll is due
    {
        std::unique_lock lock(round.mutex);
        round.changed.wait(lock, [&] { return round.polling; });
    }
    const u32 seq = send("{\"msg_id\":\"SetProperty\",\"CameraSelection\":\"Single\",\"CameraKey\":\"" +
                         keyOf(serials[cameras - 1]) +
                         "\",\"CameraPropertyType\":\"Aperture\",\"CameraPropertyValue\":\"4\"}");
    {
        std::lock_guard lock(round.mutex);
        round.sent = true;
    }
    round.changed.notify_all();
    ASSERT_TRUE(waitFor([&] { return hasReply(seq); })) << "no reply";
    EXPECT_TRUE(is_plain_ack(reply(seq), CAMMSG_SetProperty)) << reply(seq).json;
    ASSERT_TRUE(waitFor([&] { return polls() == size_t(cameras); })) << [&] {
        std::lock_guard lock(round.mutex);
        std::string text;
        for (const std::string& c : round.calls)
            text += c + "; ";
        return text;
    }();
    std::lock_guard lock(round.mutex);
    round.armed = false; // the cameras' own calls at the end are not the round's
    const auto set = std::find(round.calls.begin(), round.calls.end(), "set");
    ASSERT_NE(set, round.calls.end());
    const size_t before = size_t(set - round.calls.begin());
    // The budget's 16 ms of polls, and the one that found it spent.
    EXPECT_LE(before, size_t(CAMERASERVER_DEVICE_BUDGET_MS) + 1);
    std::set<std::string> polled(round.calls.begin(), round.calls.end());
    polled.erase("set");
    EXPECT_EQ(polled.size(), size_t(cameras)) << "every camera polled once in the round";
    EXPECT_EQ(round.calls.size(), size_t(cameras) + 1);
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
    fault.operation = 0x1009; // GetObject: the first download fails, all three of its attempts
    fault.times = 3;
    fault.response = 0x2019; // Device_Busy: a minor error, the photo stays on the card unsaved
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

// The grid moves a saved photo's file when it renames the photo, and tells the camera thread the new
// name and path. A reshoot then replaces the file where it lies now: a file another photo later saved
// under the old name stays, and no stray copy is left beside the new shot.
TEST_F(Server, AReshootAfterARenameReplacesTheMovedFileAndLeavesTheOldPathAlone) {
    plug("cam0", 0, "1000");
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitStatus("1000", "Ready"));
    ASSERT_TRUE(ack("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}"));
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 1; }));
    const std::string photo = *photoKeys().begin();
    const std::string old_name = lastField(photoEvents(photo), "PhotoName");
    ASSERT_FALSE(old_name.empty());
    ASSERT_TRUE(m_folder.exists("photos/" + old_name));
    ASSERT_EQ(old_name.substr(old_name.size() - 4), ".JPG") << old_name;

    // What the grid does: the file moves to the new name, then every node hears of it.
    std::filesystem::rename(m_folder.file("photos/" + old_name), m_folder.file("photos/renamed.JPG"));
    ASSERT_TRUE(
        ack("{\"msg_id\":\"RenamePhoto\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo +
            "\",\"PhotoComputedName\":\"renamed\",\"PhotoName\":\"renamed.JPG\",\"PhotoFilename\":\"" +
            m_folder.file("photos/renamed.JPG") + "\"}"));
    // Another photo takes the old name.
    ASSERT_TRUE(m_folder.write("photos/" + old_name, "other photo"));

    const size_t before = photoEvents(photo).size();
    ASSERT_TRUE(ack("{\"msg_id\":\"Reshoot\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo + "\"}"));
    // The new shot is announced on the camera, then saved.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> updates = photoEvents(photo);
        bool shot = false;
        for (size_t i = before; i < updates.size(); ++i) {
            shot = shot || has(updates[i], "\"PhotoLocation\":\"Camera\"");
            if (shot && has(updates[i], "\"PhotoLocation\":\"Local Disk\"")) return true;
        }
        return false;
    })) << "the new shot is saved";
    EXPECT_EQ(m_folder.read("photos/" + old_name).value_or(""), "other photo") << "the other photo's file";
    EXPECT_EQ(lastField(photoEvents(photo), "PhotoName"), "renamed.JPG");
    EXPECT_TRUE(m_folder.exists("photos/renamed.JPG"));
    EXPECT_FALSE(m_folder.exists("photos/renamed_1.JPG")) << m_folder.list("photos");
    std::set<std::string> names;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(m_folder.file("photos")))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{old_name, "renamed.JPG"}));
}

// The captured lines of a level whose message holds the text.
size_t lines_with(LogCapture& log, u32 level, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log.messages(level))
        n += m.find(text) != std::string::npos;
    return n;
}

// A photo in camera memory whose save failed stays held through "Clean this computer": the clean
// forgets every other photo at once, warns once, and the held photo is saved once its folder
// takes it.
TEST_F(Server, CleanNodeForgetsEveryPhotoButOneHeldInCameraMemoryAndWarnsOnce) {
    useFakeClock();
    const std::string serial = "3002000";
    TestCamera& cam = plugNikon("cam0", 0, serial);
    start();
    const std::string photos = m_folder.file("photos");
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + photos + "\",\"FallbackPath\":\"" +
               m_folder.file("fallback") + "\"");
    ASSERT_TRUE(tickUntil([&] { return lastStatus(keyOf(serial)) == "Ready"; }));
    keepCardPhotos();
    cam.addObject(cardPhoto("DSC_0001.JPG"), true);
    ASSERT_TRUE(tickUntil([&] { return savedPhotos() == 1; }));
    const std::string card_photo = *photoKeys().begin();

    // The folders refuse the next shot, which arrives in camera memory: it is held there.
    LogCapture log(LOGCATEGORY_Camera);
    auto lines = [&](u32 level, const std::string& text) { return lines_with(log, level, text); };
    setOptions("\"DownloadPath\":\"/proc/orvanta-photos\",\"FallbackPath\":\"/proc/orvanta-fallback\"");
    Bytes bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = u8(i * 7 + (i >> 8));
    TestObject shot = test_object_bytes(bytes, "DSC_0002.JPG");
    shot.handle = 0xFFFF0001;
    cam.addObject(shot);
    cam.queueEvent(0xC101, {0xFFFF0001});
    ASSERT_TRUE(tickUntil([&] { return lines(LOGLEVEL_Error, "] failed to download: ") == 1; }))
        << log.text();

    ASSERT_TRUE(ack("{\"msg_id\":\"CleanNode\"}"));
    const size_t polls = cam.count(0x90C7);
    ASSERT_TRUE(tickUntil([&] { return cam.count(0x90C7) >= polls + 10; })) << "ten cycles of the camera";
    EXPECT_EQ(lines(LOGLEVEL_Warning, "not cleared"), 1u) << log.text();
    const Received forgotten = request(
        "{\"msg_id\":\"Download\",\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + card_photo + "\"}");
    EXPECT_TRUE(msg_is_nack(forgotten.msg())) << "the saved photo is forgotten";
    EXPECT_TRUE(cam.object(0xFFFF0001).has_value()) << "the held photo is still on the camera";

    // The folder takes it again: the retry saves it whole.
    setOptions("\"DownloadPath\":\"" + photos + "\",\"FallbackPath\":\"" + m_folder.file("fallback") + "\"");
    ASSERT_TRUE(tickUntil([&] {
        m_clock->advance(10, TimeUnit::Seconds);
        return savedPhotos() == 2;
    })) << log.text();
    size_t whole = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(photos)) {
        std::ifstream in(entry.path(), std::ios::binary);
        whole +=
            std::string(std::istreambuf_iterator<char>(in), {}) == std::string(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(whole, 1u) << "saved whole";
    EXPECT_EQ(lines(LOGLEVEL_Warning, "not cleared"), 1u) << "once per clean";
}

// A download under way when the camera thread is asked to end finishes before the thread ends; its
// photo, saved whole (and gone from the camera's memory or card), is announced before the thread
// ends, so that the catalogue records it.
TEST_F(Server, APhotoDownloadingWhenTheThreadEndsIsSavedAndAnnouncedBeforeItEnds) {
    const std::string source = test_camera_data("capture.jpg");
    TestCamera& cam = plug("cam0", 0, "1000");
    // The shot's GetObject is delayed; the camera's sleeper, which serves the delay, holds it on the
    // download thread until the test lets it go on.
    constexpr s64 HOLD_MS = 1;
    std::mutex gate_mutex;
    std::condition_variable gate_cond;
    bool downloading = false, go_on = false;
    s64 held_ms = 0;
    cam.setSleeper([&](s64 milliseconds) {
        std::unique_lock lock(gate_mutex);
        downloading = true;
        held_ms = milliseconds;
        gate_cond.notify_all();
        gate_cond.wait(lock, [&] { return go_on; });
    });
    TestFault hold;
    hold.operation = 0x1009; // GetObject
    hold.delay_ms = HOLD_MS;
    cam.addFault(hold);
    ASSERT_NO_FATAL_FAILURE(startAndShootOnce());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(gate_mutex);
        return downloading;
    }));
    {
        std::lock_guard lock(gate_mutex);
        EXPECT_EQ(held_ms, HOLD_MS) << "the GetObject's delay is what waits";
    }
    EXPECT_EQ(savedPhotos(), 0u);

    // The thread is asked to end and waits for the download; then the download goes on.
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(msg_send_eom(m_server_id));
    ASSERT_TRUE(waitFor([&] {
        return log.count(LOGLEVEL_Info, "waiting for pending downloads to complete: 1") == 1;
    })) << log.text();
    {
        std::lock_guard lock(gate_mutex);
        go_on = true;
    }
    gate_cond.notify_all();
    stop();
    ASSERT_TRUE(threadEnded());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "waiting for pending downloads to complete: 1"), 1u)
        << "the manager's close does not wait again\n"
        << log.text();

    EXPECT_EQ(file_bytes(m_folder.file("photos/1000_0001.JPG")), file_bytes(source))
        << m_folder.list("photos");
    ASSERT_EQ(savedPhotos(), 1u) << "the saved photo is announced before the thread ends";
    const std::set<std::string> photos = photoKeys();
    ASSERT_EQ(photos.size(), 1u);
    const std::vector<std::string> seen = photoEvents(*photos.begin());
    EXPECT_TRUE(has(seen.back(), "\"PhotoLocation\":\"Local Disk\"")) << seen.back();
    EXPECT_TRUE(has(seen.back(), "\"PhotoFilename\":\"" + m_folder.file("photos/1000_0001.JPG") + "\""))
        << seen.back();
    EXPECT_EQ(m_nodes_left, 0u) << "the camera thread ends with no node attached";
}

// Holds the camera's DeleteObject (the delete from the card after a save) on the download thread
// until the test lets it go on: the fault delays the answer, and the camera's sleeper, which serves
// the delay, waits for the gate. The gate opens at the latest when it goes, so that no thread is
// left waiting on it.
class DeleteGate {
public:
    explicit DeleteGate(TestCamera& cam) {
        cam.setSleeper([this](s64) {
            std::unique_lock lock(m_mutex);
            m_reached = true;
            m_cond.notify_all();
            m_cond.wait(lock, [this] { return m_open; });
        });
        TestFault hold;
        hold.operation = 0x100B; // DeleteObject
        hold.delay_ms = 1;
        cam.addFault(hold);
    }
    ~DeleteGate() { open(); }
    bool reached() {
        std::lock_guard lock(m_mutex);
        return m_reached;
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_reached = false;
    bool m_open = false;
};

// A camera pulled out while its download thread holds it, after the photo was saved and before its
// delete from the card: the device leaves the manager's list at once, but is closed only when the
// download has ended, here at the thread's end. Its saved photo is announced once, before the thread
// ends, so that the catalogue records the file on disk.
TEST_F(Server, APhotoSavedByACameraPulledOutDuringItsDownloadIsAnnouncedOnceAtTheEnd) {
    TestCamera& cam = plug("cam0", 0, "1000");
    DeleteGate gate(cam);
    ASSERT_NO_FATAL_FAILURE(startAndShootOnce());
    const bool held = waitFor([&] { return gate.reached(); });
    if (!held) gate.open();
    ASSERT_TRUE(held) << "the download reached the delete";
    const std::string file = m_folder.file("photos/1000_0001.JPG");
    EXPECT_EQ(file_bytes(file), file_bytes(test_camera_data("capture.jpg"))) << "saved before the delete";
    EXPECT_EQ(savedPhotos(), 0u);

    // Pulled out: the detection finds its path gone while the download thread still holds it.
    LogCapture log(LOGCATEGORY_Camera);
    unplug("cam0");
    const bool stale =
        waitFor([&] { return log.count(LOGLEVEL_Info, "detected devices: 0 new, 1 stale") == 1; });
    if (!stale) gate.open();
    ASSERT_TRUE(stale) << log.text();
    ASSERT_TRUE(msg_send_eom(m_server_id));
    gate.open();
    stop();
    ASSERT_TRUE(threadEnded());

    ASSERT_EQ(savedPhotos(), 1u) << "the saved photo is announced before the thread ends\n" << log.text();
    const std::set<std::string> photos = photoKeys();
    ASSERT_EQ(photos.size(), 1u);
    size_t announced_saved = 0;
    for (const std::string& e : photoEvents(*photos.begin()))
        if (has(e, "\"PhotoLocation\":\"Local Disk\"")) ++announced_saved;
    EXPECT_EQ(announced_saved, 1u) << "announced once";
    EXPECT_EQ(lastField(photoEvents(*photos.begin()), "PhotoFilename"), file);
    EXPECT_EQ(m_nodes_left, 0u) << "the camera thread ends with no node attached";
}

// The same pull, but the download ends while the camera thread runs on: the camera is closed in the
// next cycle, and its saved photo is announced once then. A camera that has left is no longer the
// node's: a request naming its photo is refused as one naming an unknown photo, and a request for
// every photo is not failed by it.
TEST_F(Server, APhotoOfACameraPulledOutDuringItsDownloadIsAnnouncedOnceAndThenUnknown) {
    TestCamera& cam = plug("cam0", 0, "1000");
    DeleteGate gate(cam);
    ASSERT_NO_FATAL_FAILURE(startAndShootOnce());
    ASSERT_TRUE(waitFor([&] { return gate.reached(); })) << "the download reached the delete";

    LogCapture log(LOGCATEGORY_Camera);
    unplug("cam0");
    ASSERT_TRUE(waitFor([&] { return log.count(LOGLEVEL_Info, "detected devices: 0 new, 1 stale") == 1; }))
        << log.text();
    gate.open();
    // The delete reaches a camera that is gone; the download ends and the camera comes back to the
    // camera thread, which closes it and announces what its download saved.
    ASSERT_TRUE(waitFor([&] { return savedPhotos() == 1; })) << log.text();
    ASSERT_TRUE(waitStatus("1000", "Lost"));
    const std::string photo = *photoKeys().begin();
    const std::string file = m_folder.file("photos/1000_0001.JPG");
    EXPECT_EQ(lastField(photoEvents(photo), "PhotoFilename"), file);

    const std::string single = "\"PhotoSelection\":\"Single\",\"PhotoKey\":\"" + photo + "\"";
    struct Case {
        const char* name;
        std::string json;
        bool ack;
    };
    const std::vector<Case> cases = {
        {"download the photo", "{\"msg_id\":\"Download\"," + single + "}", false},
        {"rename the photo", "{\"msg_id\":\"RenamePhoto\"," + single + ",\"PhotoComputedName\":\"x\"}",
         false},
        {"reshoot the photo", "{\"msg_id\":\"Reshoot\"," + single + "}", false},
        {"delete the photo", "{\"msg_id\":\"Delete\"," + single + "}", false},
        {"delete every photo", "{\"msg_id\":\"Delete\",\"PhotoSelection\":\"All\"}", true},
        {"download every photo", "{\"msg_id\":\"Download\",\"PhotoSelection\":\"All\"}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received r = request(c.json);
        ASSERT_FALSE(r.bytes.empty()) << "no reply";
        EXPECT_EQ(!msg_is_nack(r.msg()), c.ack) << r.json;
    }

    stop();
    size_t announced_saved = 0;
    for (const std::string& e : photoEvents(photo))
        if (has(e, "\"PhotoLocation\":\"Local Disk\"")) ++announced_saved;
    EXPECT_EQ(announced_saved, 1u) << "announced once";
    EXPECT_EQ(file_bytes(file), file_bytes(test_camera_data("capture.jpg")));
}

// A photo in camera memory whose save failed is held, and the camera thread is asked to end before
// the photo's retry is due (the clock stands still); its last try comes when its camera closes.
class HeldAtTheEnd : public Server {
protected:
    static constexpr u32 HANDLE = 0xFFFF0001;

    // Holds the shot, lets the folders take files again when `folders_take`, then ends the thread.
    void holdThenEnd(bool folders_take) {
        useFakeClock();
        const std::string serial = "3003000";
        TestCamera& cam = plugBody("cam0", 0, [&](TestCamera& camera) {
            m_body = std::make_unique<CanonBody>(
                camera, CanonBodyOptions{.serial = serial, .partial_object_ex = false});
        });
        m_cam = &cam;
        start();
        setOptions("\"AutoConnect\":true,\"DownloadPath\":\"/proc/orvanta-photos\",\"FallbackPath\":\"/proc/"
                   "orvanta-fallback\"");
        ASSERT_TRUE(tickUntil([&] { return lastStatus(keyOf(serial)) == "Ready"; }));

        LogCapture log(LOGCATEGORY_Camera);
        auto lines = [&](u32 level, const std::string& text) { return lines_with(log, level, text); };
        m_bytes.resize(5000);
        for (size_t i = 0; i < m_bytes.size(); ++i)
            m_bytes[i] = u8(i * 7 + (i >> 8));
        TestObject shot = test_object_bytes(m_bytes, "IMG_0001.JPG");
        shot.handle = HANDLE;
        cam.addObject(shot);
        m_body->queueRecord(canon_transfer(CANON_RequestObjectTransfer, HANDLE, 0x3801, u32(m_bytes.size())));
        ASSERT_TRUE(tickUntil([&] { return lines(LOGLEVEL_Error, "] failed to download: ") == 1; }))
            << log.text();
        ASSERT_TRUE(cam.object(HANDLE).has_value()) << "the held photo is still on the camera";
        ASSERT_EQ(savedPhotos(), 0u);

        if (folders_take)
            setOptions("\"DownloadPath\":\"" + m_folder.file("photos") + "\",\"FallbackPath\":\"" +
                       m_folder.file("fallback") + "\"");
        ASSERT_TRUE(msg_send_eom(m_server_id));
        stop();
        ASSERT_TRUE(threadEnded());
        EXPECT_EQ(lines(LOGLEVEL_Info, "trying again to download"), 0u) << "no retry ran\n" << log.text();
        m_log = log.text();
    }

    // The body outlives the camera thread: the fixture stops the thread before its members go.
    std::unique_ptr<CanonBody> m_body;
    TestCamera* m_cam = nullptr;
    Bytes m_bytes;
    std::string m_log;
};

// The folders take files again: the last try saves the photo and releases it on the camera, and it
// is announced as saved before the thread ends, so that the catalogue records the file.
TEST_F(HeldAtTheEnd, APhotoSavedByItsLastTryIsAnnouncedBeforeTheThreadEnds) {
    ASSERT_NO_FATAL_FAILURE(holdThenEnd(true));
    EXPECT_EQ(m_body->transferCompletes(), std::vector<u32>{HANDLE}) << "released once saved";
    EXPECT_FALSE(m_cam->object(HANDLE).has_value()) << "gone from the camera's memory";

    ASSERT_EQ(savedPhotos(), 1u) << "the saved photo is announced before the thread ends\n" << m_log;
    const std::set<std::string> keys = photoKeys();
    ASSERT_EQ(keys.size(), 1u);
    const std::string filename = lastField(photoEvents(*keys.begin()), "PhotoFilename");
    EXPECT_EQ(filename.rfind(m_folder.file("photos") + "/", 0), 0u) << filename;
    EXPECT_EQ(file_bytes(filename), std::string(m_bytes.begin(), m_bytes.end()))
        << "saved whole: " << filename;
    EXPECT_EQ(m_nodes_left, 0u) << "the camera thread ends with no node attached";
}

// The folders still refuse files: the last try fails and the photo stays on the camera, unreleased.
TEST_F(HeldAtTheEnd, APhotoItsLastTryCannotSaveStaysOnTheCamera) {
    ASSERT_NO_FATAL_FAILURE(holdThenEnd(false));
    EXPECT_TRUE(m_body->transferCompletes().empty()) << m_log;
    EXPECT_TRUE(m_body->transferCancels().empty()) << m_log;
    EXPECT_TRUE(m_cam->object(HANDLE).has_value()) << "still in the camera's memory";
    EXPECT_EQ(savedPhotos(), 0u);
    EXPECT_EQ(m_nodes_left, 0u) << "the camera thread ends with no node attached";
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
