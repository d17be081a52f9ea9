// The camera server's parts driven on the test thread, which plays the camera thread: camera and
// photo selections, the events of one device update, and the request handler's refusals.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameraserver/cameralist.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/core/json.h"
#include "qm/core/msgjson.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Allocation failures of task blocks, for the request whose task cannot be made. The test binary is
// linked with the allocator wrapped (see tests/CMakeLists.txt).
namespace {
// Atomic because the wrapped allocator serves the whole process, so other threads may read the
// flag while the test changes it.
std::atomic<bool> g_fail_task_blocks{false};
}
// With the linker's wrap option, calls to a symbol go to its __wrap_ form, and __real_ names the
// original. The names here hold the mangled form of qm::memory_alloc with two u64 and two u32
// parameters, so a change of that signature means changing both names and the link option.
extern "C" void* __real__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags);
extern "C" void* __wrap__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags) {
    // Only blocks with the task tag fail. Other allocations go through, so the request can still
    // be delivered and the refusal sent back.
    if (g_fail_task_blocks && tag == qm::make_tag("tsk")) return nullptr;
    return __real__ZN2qm12memory_allocEmmjj(num_bytes, alignment, tag, flags);
}

namespace qm::test {
namespace {

// Joins a camera server to the test's client through a message node of its own, without starting a
// server thread. Requests sent by the client reach the handler through that node, while selections
// are made directly on the server's manager. Tear-down undoes the steps of set-up in reverse
// order.
class LocalServer : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        msgbuilder_init(m_builder);
        ASSERT_TRUE(cameraserver_init(server));
        msgnode_init(node);
        // The handler gets the server by address, so the node must be detached before the server
        // is terminated.
        ASSERT_TRUE(msgnode_attach(node, cameraserver_handle_request, &server));
        ASSERT_TRUE(msgnode_subscribe(client(), msgnode_id(node)));
        m_server_id = msgnode_id(node);
        trmanager_open(server.manager);
    }
    void TearDown() override {
        trmanager_close(server.manager);
        msgnode_unsubscribe(client(), msgnode_id(node));
        msgnode_detach(node);
        msgnode_term(node);
        cameraserver_term(server);
        // message() leaves the builder locked after its last call, so the lock is given up before
        // the builder is terminated.
        if (m_builder.is_locked) msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
        ServerTest::TearDown();
    }
    // Detects the plugged cameras and connects each, with one published cycle.
    void detectAndConnect() {
        ASSERT_TRUE(trmanager_detect(server.manager));
        for (auto& [key, device] : trmanager_devices(server.manager)) {
            ASSERT_TRUE(mtp_device_connect(trdevice_mtp(device)));
            // The first update of a connected camera publishes its initial state. Those events are
            // delivered and thrown away below, so that a test sees just the ones it causes itself.
            cameraserver_update_device(server, node, device);
        }
        msg_poll(0, TimeUnit::Milliseconds);
        clearEvents();
    }
    trdevice_t device(const std::string& serial) {
        trdevice_t out{};
        EXPECT_TRUE(trmanager_find_device(server.manager, String(key(serial).c_str()), out)) << serial;
        // The lookup takes a reference that is given back at once, so the returned handle owns
        // nothing: it must not be released again, and it is good only while the manager keeps the
        // device.
        const trdevice_t alias = out; // the manager keeps the record alive
        trdevice_release(out);
        return alias;
    }
    // A request message from JSON, held in the test's builder until the next call.
    const msg_t* message(const std::string& json) {
        // The message returned last time lives in this builder and is lost here, so two requests
        // from this helper cannot be held at the same time.
        if (m_builder.is_locked) msgbuilder_unlock(m_builder);
        JsonDocument doc;
        EXPECT_TRUE(json_parse(doc, string_make(json.c_str()))) << json;
        msgbuilder_lock(m_builder);
        return msg_from_json(m_builder, doc);
    }
    std::vector<std::string> serials(const CameraList& list) {
        std::vector<std::string> out;
        // Keeps the order of the list, as the order is what the selection tests compare.
        for (const DeviceRef& d : list.devices())
            out.push_back(string_cstr(trdevice_mtp(d.get()).camera.serial));
        return out;
    }
    // The members after the header of a received message's JSON form.
    static std::string fields(const Received& r) {
        // "msg_result" is the last member of the header, so everything after the next comma
        // belongs to the message itself. The closing brace comes along, which is why the expected
        // texts end in one. A message without further members gives an empty string.
        const size_t at = r.json.find("\"msg_result\":");
        const size_t comma = r.json.find(',', at);
        return comma == std::string::npos ? "" : r.json.substr(comma + 1);
    }
    msgnode_t& client() { return m_client; }

    cameraserver_t server;
    msgnode_t node{};
    msgbuilder_t m_builder{};
};

TEST_F(LocalServer, CamerasAreSelectedByModeKeyAndGroupInTriggerIndexOrder) {
    for (const char* serial : {"1000", "2000", "3000", "4000"})
        plug(std::string("p") + serial, 0, serial);
    detectAndConnect();
    setMetadata("1000", "g", 2);
    setMetadata("2000", "g", 1);
    setMetadata("3000", "h", 2);
    setMetadata("4000", "", -1);
    const std::string k1 = key("1000"), k2 = key("2000"), k3 = key("3000"), k4 = key("4000");
    struct Case {
        const char* name;
        std::string selection;
        bool ok;
        std::vector<std::string> order;
    };
    // Single refuses an unknown key, while Multiple skips "x" and still succeeds. The order
    // follows the trigger index: -1 for 4000, 1 for 2000, then 2 for both others. On a tie the
    // camera added to the selection later comes first, so naming k3 before k1 puts 1000 ahead of
    // 3000, and the repeated k3 adds nothing. Group names are compared exactly: "G" finds nobody
    // in "g", yet an empty result is no failure.
    const std::vector<Case> cases = {
        {"none", "\"CameraSelection\":\"None\"", true, {}},
        {"no mode", "\"CameraKey\":\"" + k1 + "\"", false, {}},
        {"unknown mode", "\"CameraSelection\":\"Every\"", false, {}},
        {"single", "\"CameraSelection\":\"Single\",\"CameraKey\":\"" + k3 + "\"", true, {"3000"}},
        {"single, unknown key",
         "\"CameraSelection\":\"Single\",\"CameraKey\":\"Generic|PTP Camera|9\"",
         false,
         {}},
        // Among equal trigger indexes the device added later comes first: 3000 after 1000 here.
        {"multiple, in trigger index order",
         "\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" + k1 + "\",\"x\",\"" + k3 + "\",\"" + k2 +
             "\",\"" + k4 + "\"]",
         true,
         {"4000", "2000", "3000", "1000"}},
        {"multiple, a key named twice selects its camera once",
         "\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" + k3 + "\",\"" + k1 + "\",\"" + k3 + "\"]",
         true,
         {"1000", "3000"}},
        {"group", "\"CameraSelection\":\"Group\",\"CameraGroup\":\"g\"", true, {"2000", "1000"}},
        {"group of nobody", "\"CameraSelection\":\"Group\",\"CameraGroup\":\"G\"", true, {}},
        {"group without name", "\"CameraSelection\":\"Group\"", false, {}},
    };
    for (const Case& c : cases) {
        CameraList list(server.manager);
        EXPECT_EQ(list.select(message("{\"msg_id\":\"Shoot\"," + c.selection + "}"), true), c.ok) << c.name;
        EXPECT_EQ(serials(list), c.order) << c.name;
    }
    // A device in a pool thread: left out of a selection of available devices, which then fails,
    // but still selected for actions that reach every device.
    trdevice_t busy = device("2000");
    trdevice_set_available(busy, false);
    CameraList available(server.manager);
    // The selection reports failure but still holds the three cameras that were available, so the
    // return value and the list have to be looked at separately.
    EXPECT_FALSE(available.select(message("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}"), true));
    EXPECT_EQ(available.devices().size(), 3u);
    CameraList every(server.manager);
    EXPECT_TRUE(every.select(message("{\"msg_id\":\"Disconnect\",\"CameraSelection\":\"All\"}"), false));
    EXPECT_EQ(every.devices().size(), 4u);
    trdevice_set_available(busy, true);
}

// Every selection reads the trigger indexes the catalogue holds now, and changes them only for the
// cameras it selects that the camera thread holds: not for a camera left out, nor for one in a pool
// thread.
TEST_F(LocalServer, SelectionsRefreshTheTriggerIndexesOfTheirAvailableCamerasOnly) {
    for (const char* serial : {"1000", "2000", "3000", "4000"})
        plug(std::string("p") + serial, 0, serial);
    detectAndConnect();
    setMetadata("1000", "", 3);
    setMetadata("2000", "", 1);
    setMetadata("3000", "", 2);
    setMetadata("4000", "", -1);
    const std::string all = "{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}";
    CameraList first(server.manager);
    EXPECT_TRUE(first.select(message(all), true));
    EXPECT_EQ(serials(first), (std::vector<std::string>{"4000", "2000", "3000", "1000"}));

    // Dropping from 3 to 0 moves this camera from last place to second, behind the -1 of 4000.
    setMetadata("1000", "", 0);
    CameraList changed(server.manager);
    EXPECT_TRUE(changed.select(message(all), true));
    EXPECT_EQ(serials(changed), (std::vector<std::string>{"4000", "1000", "2000", "3000"}))
        << "the index changed in the catalogue since the last selection";

    // 42 differs from the 2 in the catalogue, so a refresh of this camera would be visible. It is
    // set on the device alone, and the selection below names another camera.
    trdevice_set_trigger_index(device("3000"), 42);
    CameraList one(server.manager);
    EXPECT_TRUE(
        one.select(message("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" +
                           key("2000") + "\"]}"),
                   true));
    EXPECT_EQ(serials(one), std::vector<std::string>{"2000"});
    EXPECT_EQ(trdevice_trigger_index(device("2000")), 1);
    EXPECT_EQ(trdevice_trigger_index(device("3000")), 42) << "a camera left out keeps its index";

    trdevice_t busy = device("4000");
    // Again a value that differs from the catalogue's, here -1, so that an unwanted refresh would
    // show.
    trdevice_set_trigger_index(busy, 9);
    trdevice_set_available(busy, false);
    CameraList every(server.manager);
    // Passing false lets the busy camera into the selection, which is what separates being
    // selected from being refreshed.
    EXPECT_TRUE(every.select(message("{\"msg_id\":\"Disconnect\",\"CameraSelection\":\"All\"}"), false));
    EXPECT_EQ(every.devices().size(), 4u);
    EXPECT_EQ(trdevice_trigger_index(busy), 9) << "a camera in a pool thread is not touched";
    trdevice_set_available(busy, true);
}

// A selection with no available camera to order leaves the catalogue alone: a request to a server
// without cameras is answered without a query. Each case runs on a thread of its own, whose
// catalogue connection opens only when something reads the catalogue.
TEST_F(LocalServer, ASelectionWithoutAvailableCamerasReadsNoCatalogue) {
    // Whether selecting on a fresh thread opened that thread's catalogue; the selection's result
    // and size come back too.
    struct Outcome {
        bool ok = false;
        size_t size = 0;
        bool opened = false;
    };
    auto select_on_fresh_thread = [&](const msg_t* request, bool available_only) {
        Outcome out;
        // The result is filled in by reference and read after the join, so it needs no lock.
        std::thread thread([&] {
            CameraList list(server.manager);
            out.ok = list.select(request, available_only);
            out.size = list.devices().size();
            // Asked on the same thread, because the catalogue connection belongs to the thread.
            // Passing false looks at the connection without opening one; otherwise the question
            // itself would make the answer true.
            out.opened = SchemaContext(false).isOpen();
        });
        thread.join();
        return out;
    };
    const std::string all = "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\"}";
    const std::string unknown =
        "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"" + key("9") + "\"]}";

    // Nothing is plugged in yet, so the first two cases have to stay ahead of the plug() call
    // below.
    Outcome none = select_on_fresh_thread(message(all), true);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.size, 0u);
    EXPECT_FALSE(none.opened) << "all of no camera";
    none = select_on_fresh_thread(message(unknown), true);
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.opened) << "a key naming no camera";

    plug("p0", 0, "1000");
    detectAndConnect();
    trdevice_t busy = device("1000");
    trdevice_set_available(busy, false);
    // Selects the busy camera by not insisting on availability: the list has one entry, but none
    // whose index this thread may refresh.
    const Outcome pooled = select_on_fresh_thread(message(all), false);
    EXPECT_EQ(pooled.size, 1u);
    EXPECT_FALSE(pooled.opened) << "a camera in a pool thread is not ordered by this thread";
    trdevice_set_available(busy, true);

    // The counterpart of the cases above: it shows that the probe does report an opened catalogue,
    // so their false results mean something.
    const Outcome one = select_on_fresh_thread(message(all), true);
    EXPECT_TRUE(one.ok);
    EXPECT_EQ(one.size, 1u);
    EXPECT_TRUE(one.opened) << "an available camera's trigger index is read from the catalogue";
}

TEST_F(LocalServer, AShutterButtonChangeAloneIsAnnouncedWithItsTwoFields) {
    plug("p0", 0, "1000");
    detectAndConnect();
    mtpdevice_t& mtp = trdevice_mtp(device("1000"));
    // Stands in for the command to the device and records the new state as supported. That gives
    // the update cycle a change of this one group to announce.
    mtp.hooks.set_shutter_button = [](mtpdevice_t& d, u8 state) {
        camera_set_shutter_button(d, true, ShutterButton(state));
        return true;
    };
    trdevice_t dev = device("1000");
    // Uses up whatever was still waiting to be announced, so the event counted later can come only
    // from the button request.
    cameraserver_update_device(server, node, dev); // nothing pending
    msg_poll(0, TimeUnit::Milliseconds);
    clearEvents();
    // send() returns the request's sequence number, by which the reply is told apart from other
    // messages.
    const u32 seq =
        send("{\"msg_id\":\"SetShutterButton\",\"CameraSelection\":\"All\",\"CameraShutterButton\":"
             "\"Half\"}");
    ASSERT_TRUE(waitFor([&] { return hasReply(seq); }));
    EXPECT_TRUE(is_plain_ack(reply(seq), CAMMSG_SetShutterButton)) << reply(seq).json;
    const std::vector<Received> updates = events(CAMMSG_CameraUpdated);
    ASSERT_EQ(updates.size(), 1u);
    // Comparing the whole text after the header also shows what is absent: no battery, clock or
    // other group travels with the button.
    EXPECT_EQ(fields(updates[0]),
              "\"CameraSelection\":\"Single\",\"CameraKey\":\"" + key("1000") +
                  "\",\"CameraShutterButtonIsSupported\":true,\"CameraShutterButton\":\"Half\"}");
}

TEST_F(LocalServer, CameraUpdatedCarriesExactlyTheGroupsAskedForAndNeverMetadata) {
    plug("p0", 0, "1000");
    detectAndConnect();
    trdevice_t dev = device("1000");
    AssertCapture asserts;
    // Metadata is asked for together with Battery to show what becomes of the rest: the battery
    // fields still go out, the metadata is left out, and one assertion is raised.
    cameraserver_send_camera(server, node, dev, CAMERAUPDATEFLAG_Battery | CAMERAUPDATEFLAG_Metadata, 0, 0);
    EXPECT_EQ(asserts.count(), 1u) << "the Metadata group is reported";
    cameraserver_send_camera(server, node, dev, CAMERAUPDATEFLAG_Clock, 0, 0);
    msg_poll(0, TimeUnit::Milliseconds);
    const std::vector<Received> updates = events(CAMMSG_CameraUpdated);
    // One message for each of the two calls; they are not merged, although both wait for the same
    // poll.
    ASSERT_EQ(updates.size(), 2u);
    const std::string head = "\"CameraSelection\":\"Single\",\"CameraKey\":\"" + key("1000") + "\",";
    // A camera that never reported its power source reads as unknown.
    EXPECT_EQ(fields(updates[0]), head + "\"CameraPowersource\":\"Unknown\",\"CameraBatterylevel\":0}");
    EXPECT_EQ(fields(updates[1]), head + "\"CameraDateTimeOffset\":0}");
    expectAssertions();
}

TEST_F(LocalServer, ARequestWithoutATaskAndAMessageThatIsNoRequestAreRefused) {
    plug("p0", 0, "1000");
    detectAndConnect();
    // The flag covers the sending and the poll, during which the handler tries to make its task,
    // and is cleared before the wait for the reply.
    g_fail_task_blocks = true;
    const u32 seq = send("{\"msg_id\":\"Format\",\"CameraSelection\":\"All\"}");
    msg_poll(0, TimeUnit::Milliseconds);
    g_fail_task_blocks = false;
    ASSERT_TRUE(waitFor([&] { return hasReply(seq); })) << "the sender does not wait for ever";
    EXPECT_TRUE(msg_is_nack(reply(seq).msg()));
    EXPECT_EQ(camera("p0").count(0x100F), 0u) << "nothing was started";

    AssertCapture asserts;
    // Filled in by hand because send() makes requests. The marker and size are those of a proper
    // message and the id is one the server knows, so the type is what makes it unacceptable.
    msg_t event{};
    event.marker = MSG_MARKER;
    event.num_bytes = sizeof(msg_t);
    event.msg_id = CAMMSG_Shoot;
    event.msg_type = MSGTYPE_Event;
    event.src_id = msgnode_id(m_client);
    // Called directly, past the delivery by the node, so the handler's own check is what refuses
    // the message.
    cameraserver_handle_request(node, &event, &server);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(camera("p0").count(0x100E), 0u);
    msg_poll(0, TimeUnit::Milliseconds);
    expectAssertions();
}

} // namespace
} // namespace qm::test
