// The camera, photo and counter requests another node sends to this grid: each is decoded and
// carried out by the route function the local user's action runs, reaching only this computer's
// camera thread, and answered once.
#include "grid_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace handlers_tests {

namespace {

// The JSON form without the header members that differ from send to send.
std::string payload_of(const std::string& json) {
    return std::regex_replace(
        json, std::regex(R"(,"msg_seq_num":\d+,"msg_user_id":\d+,"msg_result":(true|false))"), "");
}

// Messages that left through the requesting network node's socket.
struct Wire {
    std::vector<std::string> json;
    std::vector<msg_t> headers;
};
Wire g_wire;

bool capture_send(msgsocket_t&, const msg_t* msg, void*) {
    msg_t header;
    std::memcpy(&header, msg, sizeof(header));
    g_wire.headers.push_back(header);
    g_wire.json.push_back(json_text(msg));
    return true;
}

// This computer's camera thread, played by a message node on the test thread: it keeps the JSON
// form of every request and acknowledges it.
struct LocalCamera {
    msgnode_t node{};
    std::vector<std::string> requests;

    LocalCamera() {
        msgnode_init(node);
        msgnode_attach(node, handle, this);
    }
    ~LocalCamera() {
        msgnode_detach(node);
        msgnode_term(node);
    }
    static void handle(msgnode_t& node, const msg_t* msg, void* user) {
        auto* self = static_cast<LocalCamera*>(user);
        if (msg_type(msg) != MSGTYPE_Request) return;
        self->requests.push_back(payload_of(json_text(msg)));
        msgnode_send_ack(node, msg, nullptr);
    }
};

} // namespace

class GridHandlers : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        g_wire = Wire();
    }
    void TearDown() override {
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
        }
        m_camera.reset();
        GridTest::TearDown();
    }

    // The grid with the program's handler table, its local node on the test thread's camera and a
    // Ready network node that sends the requests.
    grid_t& open() {
        grid_t& grid = openGrid();
        grid.handlers = &grid_default_handlers();
        m_camera = std::make_unique<LocalCamera>();
        grid_node_connect(grid, grid.local_node, string_make("thread"), msgnode_id(m_camera->node), nullptr,
                          nullptr, nullptr);
        m_requester = grid_network_node(grid, string_make("10.0.0.2"), true);
        grid_node_connect(grid, m_requester, string_make("tcp://10.0.0.2:54443"), 0, capture_send, nullptr,
                          m_requester);
        sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
        const std::string local = std::to_string(grid.local_node->nodeId.value);
        sqlite3Script(
            "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES "
            "(1, 1, 'Canon|EOS R5|1', '1', " +
            local +
            ", 'Ready');"
            "INSERT INTO photos (id, uuid, node_id, computed_name) VALUES (1, 'p1', " +
            local + ", 'IMG_0001');");
        g_wire = Wire();
        return grid;
    }

    // Sends the request (JSON members after "msg_id"; an empty text sends a bare header) from the
    // network node and waits for its one answer; true when it was an ack. Whatever else the request
    // sets off (a second answer, a request to the camera thread) has arrived once a second request,
    // sent after the answer through the same channel, is answered: that one is taken off the wire.
    bool serve(const std::string& members, u16 id) {
        const size_t before = g_wire.headers.size();
        if (!send(members, id)) return false;
        const u32 seq = m_seq;
        EXPECT_TRUE(pollUntil([&] { return g_wire.headers.size() > before; })) << members;
        if (g_wire.headers.size() > before && send(R"(,"CameraSelection":"All")", CAMMSG_GetCamera)) {
            const u32 settle = m_seq;
            const auto answered = [&] {
                for (const msg_t& header : g_wire.headers)
                    if (msg_seq_num(&header) == settle) return true;
                return false;
            };
            EXPECT_TRUE(pollUntil(answered)) << "the request after " << members << " was not answered";
            if (!g_wire.headers.empty() && msg_seq_num(&g_wire.headers.back()) == settle) {
                g_wire.headers.pop_back();
                g_wire.json.pop_back();
            }
        }
        EXPECT_EQ(g_wire.headers.size(), before + 1) << "exactly one answer: " << members;
        if (g_wire.headers.size() <= before) return false;
        const msg_t& reply = g_wire.headers[before];
        EXPECT_EQ(msg_type(&reply), MSGTYPE_Reply);
        EXPECT_EQ(msg_seq_num(&reply), seq);
        EXPECT_EQ(msg_id(&reply), id);
        return !msg_is_nack(&reply);
    }
    // Sends one request from the network node with the next sequence number; false when it could
    // not be made.
    bool send(const std::string& members, u16 id) {
        std::vector<u8> bytes;
        if (members.empty()) {
            msg_t header = header_request(id);
            bytes.resize(sizeof(header));
            std::memcpy(bytes.data(), &header, sizeof(header));
        } else {
            JsonDocument doc;
            const std::string text =
                "{\"msg_type\":\"Request\",\"msg_id\":\"" + text_of(id) + "\"" + members + "}";
            EXPECT_TRUE(json_parse(doc, string_make(text.c_str()))) << text;
            msgbuilder_t builder;
            msgbuilder_init(builder);
            msgbuilder_lock(builder);
            const msg_t* msg = msg_from_json(builder, doc);
            EXPECT_NE(msg, nullptr) << text;
            if (msg) {
                bytes.resize(msg_num_bytes(msg));
                std::memcpy(bytes.data(), msg, bytes.size());
            }
            msgbuilder_unlock(builder);
            msgbuilder_term(builder);
        }
        if (bytes.empty()) return false;
        msg_t* request = reinterpret_cast<msg_t*>(bytes.data());
        request->src_id = m_requester->socket.id;
        request->seq_num = ++m_seq;
        const bool sent = msgsocket_forward(m_requester->socket, m_grid->msgnode.id, request);
        EXPECT_TRUE(sent) << members;
        return sent;
    }
    static std::string text_of(u16 id) { return text(msg_id_name(id)); }

    std::unique_ptr<LocalCamera> m_camera;
    gridnode_t* m_requester = nullptr;
    u32 m_seq = 0;
};

// Every request with a handler: decoded values reach the local camera thread as the route function
// builds them; missing data or values are refused, unknown names acknowledged and dropped.
TEST_F(GridHandlers, EveryRequestIsDecodedAndCarriedOutByItsRouteFunction) {
    grid_t& grid = open();
    struct Case {
        u16 id;
        const char* members; // after "msg_id"; "" is a request without data
        bool ack;
        const char* local;          // the request the camera thread gets (after "msg_id"); null: none
        const char* line = nullptr; // the one log line the request writes (Camera category)
    };
    const Case cases[] = {
        // Requests without fields.
        {CAMMSG_DetectCameras, "", true, ""},
        {CAMMSG_CancelTrigger, "", true, ""},
        {CAMMSG_SyncBatchNum, "", true, nullptr}, // one Ready camera: nothing to align
        // No data, or a selection that does not decode.
        {CAMMSG_Connect, "", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"Bogus")", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"Single","CameraKey":"Nikon|Z 9|7")", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"Single")", false, nullptr},
        // Keys reach SQL only as bound values.
        {CAMMSG_Connect, R"(,"CameraSelection":"Single","CameraKey":"x' OR '1'='1")", false, nullptr},
        {CAMMSG_Download, R"(,"PhotoSelection":"Multiple","PhotoKeys":["p404' OR 1=1 --"])", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"Group","CameraGroup":"")", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"Multiple","CameraKeys":["nobody"])", false, nullptr},
        {CAMMSG_Connect, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_Connect, R"(,"CameraSelection":"Single","CameraKey":"Canon|EOS R5|1")", true,
         R"(,"CameraSelection":"Single","CameraKey":"Canon|EOS R5|1")"},
        {CAMMSG_Connect, R"(,"CameraSelection":"Group","CameraGroup":"left")", true,
         R"(,"CameraSelection":"Group","CameraGroup":"left")"},
        {CAMMSG_Disconnect, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_Autofocus, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_Identify, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_Format, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_CheckClocks, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_ImportPhotos, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_PowerZoomStop, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        {CAMMSG_EngageTrigger, R"(,"CameraSelection":"All")", true, R"(,"CameraSelection":"All")"},
        // Shoot: bulb time and origin are optional.
        {CAMMSG_Shoot, R"(,"CameraSelection":"All")", true,
         R"(,"CameraSelection":"All","BulbTimer":-1,"PhotoOrigin":"")"},
        {CAMMSG_Shoot, R"(,"CameraSelection":"All","BulbTimer":1500,"PhotoOrigin":"script \"a/../b\"")", true,
         R"(,"CameraSelection":"All","BulbTimer":1500,"PhotoOrigin":"script \"a/../b\"")"},
        {CAMMSG_Shoot, "", false, nullptr},
        // Enumeration names: an unknown one is acknowledged and nothing is done.
        // A peer's text reaches the log escaped: it cannot start a line of its own. (The first unknown
        // name this node sends: the line of the later ones in the same minute is held back.)
        {CAMMSG_SetShutterButton,
         R"(,"CameraSelection":"All","CameraShutterButton":"Full\n[00:00:00.000  General    Error:  0] forged")",
         true, nullptr,
         "ignoring GRID request SetShutterButton: unknown name \"Full\\x0a[00:00:00.000  "
         "General    Error:  0] forged\""},
        {CAMMSG_LiveviewFocus, R"(,"CameraSelection":"All","CameraLiveviewFocusStep":"far1")", true,
         R"(,"CameraSelection":"All","CameraLiveviewFocusStep":"Far1")"},
        {CAMMSG_LiveviewFocus, R"(,"CameraSelection":"All","CameraLiveviewFocusStep":"Far9")", true, nullptr},
        {CAMMSG_LiveviewFocus, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_SetShutterButton, R"(,"CameraSelection":"All","CameraShutterButton":"Full")", true,
         R"(,"CameraSelection":"All","CameraShutterButton":"Full")"},
        {CAMMSG_SetShutterButton, R"(,"CameraSelection":"All","CameraShutterButton":"Pressed")", true,
         nullptr},
        {CAMMSG_SetShutterButton, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_PowerZoomDirection, R"(,"CameraSelection":"All","CameraPowerZoomDirection":"Tele2")", true,
         R"(,"CameraSelection":"All","CameraPowerZoomDirection":"Tele2")"},
        {CAMMSG_PowerZoomDirection, R"(,"CameraSelection":"All","CameraPowerZoomDirection":"Closer")", true,
         nullptr},
        {CAMMSG_SetProperty,
         R"(,"CameraSelection":"All","CameraPropertyType":"ISO","CameraPropertyValue":"400'; DROP TABLE cameras; --")",
         true,
         R"(,"CameraSelection":"All","CameraPropertyType":"ISO","CameraPropertyValue":"400'; DROP TABLE cameras; --")"},
        {CAMMSG_SetProperty,
         R"(,"CameraSelection":"All","CameraPropertyType":"Zoom","CameraPropertyValue":"2")", true, nullptr},
        {CAMMSG_SetProperty, R"(,"CameraSelection":"All","CameraPropertyType":"ISO")", false, nullptr},
        {CAMMSG_IncrementProperty,
         R"(,"CameraSelection":"All","CameraPropertyType":"Aperture","CameraPropertyStep":-1)", true,
         R"(,"CameraSelection":"All","CameraPropertyType":"Aperture","CameraPropertyStep":-1)"},
        {CAMMSG_IncrementProperty,
         R"(,"CameraSelection":"All","CameraPropertyType":"Tint","CameraPropertyStep":1)", true, nullptr},
        {CAMMSG_IncrementProperty, R"(,"CameraSelection":"All","CameraPropertyType":"ISO")", false, nullptr},
        // Values.
        {CAMMSG_LiveviewPosition,
         R"(,"CameraSelection":"All","CameraLiveviewPositionX":40,"CameraLiveviewPositionY":-3)", true,
         R"(,"CameraSelection":"All","CameraLiveviewPositionX":40,"CameraLiveviewPositionY":-3)"},
        {CAMMSG_LiveviewPosition, R"(,"CameraSelection":"All","CameraLiveviewPositionX":40)", false, nullptr},
        {CAMMSG_EnableLiveview, R"(,"CameraSelection":"All","Enable":true)", true,
         R"(,"CameraSelection":"All","Enable":true)"},
        {CAMMSG_EnableLiveviewZoom, R"(,"CameraSelection":"All","Enable":false)", true,
         R"(,"CameraSelection":"All","Enable":false)"},
        {CAMMSG_EnableLiveviewDOF, R"(,"CameraSelection":"All","Enable":true)", true,
         R"(,"CameraSelection":"All","Enable":true)"},
        {CAMMSG_EnableVideo, R"(,"CameraSelection":"All","Enable":true)", true,
         R"(,"CameraSelection":"All","Enable":true)"},
        {CAMMSG_EnableVideo, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_SyncClocks, R"(,"CameraSelection":"All","CameraDateTimeOffset":-2500)", true,
         R"(,"CameraSelection":"All","CameraDateTimeOffset":-2500)"},
        {CAMMSG_SyncClocks, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_LiveviewFPS, R"(,"CameraSelection":"All","CameraLiveviewVideoFPS":25)", true,
         R"(,"CameraSelection":"All","CameraLiveviewVideoFPS":25)"},
        {CAMMSG_LiveviewFPS, R"(,"CameraSelection":"All","CameraLiveviewFPS":10,"CameraLiveviewVideoFPS":30)",
         true, R"(,"CameraSelection":"All","CameraLiveviewFPS":10,"CameraLiveviewVideoFPS":30)"},
        {CAMMSG_LiveviewFPS, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_PowerZoomPosition, R"(,"CameraSelection":"All","CameraPowerZoomPosition":70)", true,
         R"(,"CameraSelection":"All","CameraPowerZoomPosition":70)"},
        {CAMMSG_PowerZoomPosition, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_EngageLatch, R"(,"CameraSelection":"All","CameraLatchIndex":3)", true,
         R"(,"CameraSelection":"All","CameraLatchIndex":3)"},
        {CAMMSG_EngageLatch, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_ReleaseLatch, R"(,"CameraLatchIndex":3)", true, R"(,"CameraLatchIndex":3)"},
        {CAMMSG_ReleaseLatch, "", false, nullptr},
        {CAMMSG_CancelLatch, R"(,"CameraLatchIndex":2)", true, R"(,"CameraLatchIndex":2)"},
        {CAMMSG_CancelLatch, R"(,"CameraSelection":"All")", false, nullptr},
        {CAMMSG_ReleaseTrigger, R"(,"CameraTriggerInterval":250)", true, R"(,"CameraTriggerInterval":250)"},
        {CAMMSG_ReleaseTrigger, "", false, nullptr},
        // Photo requests.
        {CAMMSG_Download, R"(,"PhotoSelection":"Single","PhotoKey":"p1")", true,
         R"(,"PhotoSelection":"Single","PhotoKey":"p1")"},
        {CAMMSG_Download, R"(,"PhotoSelection":"Single","PhotoKey":"p404")", false, nullptr},
        {CAMMSG_Download, "", false, nullptr},
        {CAMMSG_Reshoot, R"(,"PhotoSelection":"Multiple","PhotoKeys":["p1"])", true,
         R"(,"PhotoSelection":"Multiple","PhotoKeys":["p1"])"},
        {CAMMSG_Reshoot, R"(,"PhotoSelection":"Group")", false, nullptr},
        // Counters: within the options' range (0 .. INT32_MAX), whoever sends them.
        {CAMMSG_SetSequenceNum, R"(,"PhotoSequenceNum":2147483647)", true,
         R"(,"PhotoSequenceNum":2147483647)"},
        {CAMMSG_SetSequenceNum, R"(,"PhotoSequenceNum":2147483648)", false, nullptr},
        {CAMMSG_SetBatchNum, R"(,"PhotoBatchNum":4294967295)", false, nullptr},
        {CAMMSG_SetSequenceNum, R"(,"PhotoSequenceNum":12)", true, R"(,"PhotoSequenceNum":12)"},
        {CAMMSG_SetSequenceNum, "", false, nullptr},
        {CAMMSG_SetBatchNum, R"(,"PhotoBatchNum":4)", true, R"(,"PhotoBatchNum":4)"},
        {CAMMSG_SetBatchNum, R"(,"PhotoSequenceNum":4)", false, nullptr},
    };
    for (const Case& c : cases) {
        const std::string name = text_of(c.id) + std::string(c.members);
        m_camera->requests.clear();
        if (c.line) {
            LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
            EXPECT_EQ(serve(c.members, c.id), c.ack) << name;
            const std::vector<LogCapture::Line> lines = log.lines();
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].message, c.line) << log.text();
        } else {
            EXPECT_EQ(serve(c.members, c.id), c.ack) << name;
        }
        if (c.local) {
            const std::string want =
                std::string(R"({"msg_type":"Request","msg_id":")") + text_of(c.id) + "\"" + c.local + "}";
            EXPECT_EQ(m_camera->requests, std::vector<std::string>{want}) << name;
        } else {
            EXPECT_TRUE(m_camera->requests.empty()) << name << ": " << m_camera->requests.front();
        }
        EXPECT_EQ(g_wire.json.size(), 1u) << name << ": never passed on to another network node";
        g_wire = Wire();
    }
    EXPECT_EQ(grid.sequence_num, 12u);
    EXPECT_EQ(grid.batch_num, 4u);
    EXPECT_TRUE(array_is_empty(grid.tasks.tasks)) << "every task freed with its answer";
}

// GetCamera is answered from this node's catalogue and never passed on.
TEST_F(GridHandlers, GetCameraIsAnsweredFromTheCatalogue) {
    grid_t& grid = open();
    // Before the network is open the local node has no key to give.
    ASSERT_TRUE(serve(R"(,"CameraSelection":"All")", CAMMSG_GetCamera));
    ASSERT_EQ(g_wire.json.size(), 1u);
    EXPECT_NE(g_wire.json[0].find(R"("CameraKey":"Canon|EOS R5|1")"), std::string::npos) << g_wire.json[0];
    EXPECT_EQ(g_wire.json[0].find("NodeKey"), std::string::npos) << g_wire.json[0];
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    gridnode_t* other = grid_network_node(grid, string_make("10.0.0.3"), true);
    sqlite3Script("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES "
                  "(2, 1, 'Canon|EOS R5|2', '2', " +
                  std::to_string(other->nodeId.value) +
                  ", 'Ready');"
                  "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'Left 01', 'left'), "
                  "(2, 'Right 01', 'right');"
                  "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json) "
                  "VALUES (1, 'ISO', 1, '400', '[\"100\",\"400\",\"1600\"]');");
    struct Case {
        const char* members;
        std::vector<std::string> cameras; // the CameraKey of each object, in order
    };
    const Case cases[] = {
        {R"(,"CameraSelection":"All")", {"Canon|EOS R5|1", "Canon|EOS R5|2"}},
        {R"(,"CameraSelection":"Single","CameraKey":"Canon|EOS R5|2")", {"Canon|EOS R5|2"}},
        {R"(,"CameraSelection":"Group","CameraGroup":"nobody's")", {}},
    };
    for (const Case& c : cases) {
        g_wire = Wire();
        ASSERT_TRUE(serve(c.members, CAMMSG_GetCamera)) << c.members;
        ASSERT_EQ(g_wire.json.size(), 1u);
        const std::string& json = g_wire.json[0];
        const size_t list = json.find("\"CameraInfo\":[");
        ASSERT_NE(list, std::string::npos) << "an empty selection still gives the array: " << json;
        // The objects, each opened by its selection fields.
        std::vector<std::string> objects;
        const std::string open = R"({"CameraSelection":"Single")";
        for (size_t at = json.find(open, list); at != std::string::npos;) {
            const size_t next = json.find(open, at + 1);
            objects.push_back(json.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        ASSERT_EQ(objects.size(), c.cameras.size()) << json;
        for (size_t i = 0; i < c.cameras.size(); ++i) {
            const std::string& one = objects[i];
            EXPECT_NE(one.find("\"CameraKey\":\"" + c.cameras[i] + "\""), std::string::npos) << one;
            const bool local = c.cameras[i] == "Canon|EOS R5|1";
            EXPECT_EQ(one.find("\"NodeKey\":\"10.0.0.1\"") != std::string::npos, local) << one;
            // Every field group, every setting with its value and range.
            for (const char* field :
                 {"\"CameraName\":", "\"CameraStatus\":\"Ready\"",
                  "\"CameraBatterylevel\":", "\"CameraNumCards\":", "\"CameraPropertyInfo\":["})
                EXPECT_NE(one.find(field), std::string::npos) << field << " in " << one;
            const std::string iso =
                R"("CameraPropertyType":"ISO","CameraPropertyValue":"400","CameraPropertyIsWriteable":true,)"
                R"("CameraPropertyRange":["100","400","1600"])";
            EXPECT_EQ(one.find(iso) != std::string::npos, local) << one;
            EXPECT_NE(one.find(R"("CameraPropertyType":"ControlMode")"), std::string::npos) << one;
        }
    }
    EXPECT_TRUE(m_camera->requests.empty()) << "GetCamera never reaches the camera thread";
}

// A network node's refused requests (a counter out of range among them) are each answered with a
// nack, but the Warning that tells why is written once a minute per node and kind, then with the
// count of the rest, so a node that repeats them fills no log.
TEST_F(GridHandlers, ANodesRefusedRequestsAreWarnedAboutOnceAMinute) {
    FakeClock clock;
    open();
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    struct Case {
        u16 id;
        const char* members;
        const char* line;
    };
    const Case cases[] = {
        {CAMMSG_Connect, R"(,"CameraSelection":"Single","CameraKey":"Nikon|Z 9|7")",
         "refused GRID request Connect: no usable camera selection"},
        {CAMMSG_EnableVideo, R"(,"CameraSelection":"All")",
         "refused GRID request EnableVideo: missing Enable"},
        {CAMMSG_Download, "", "refused GRID request Download: no data"},
    };
    const std::string outOfRange = "photo sequence number out of range: 2147483648";
    for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases)
            EXPECT_FALSE(serve(c.members, c.id)) << c.line;
        EXPECT_FALSE(serve(R"(,"PhotoSequenceNum":2147483648)", CAMMSG_SetSequenceNum)) << outOfRange;
    }
    EXPECT_EQ(log.count(LOGLEVEL_Warning, cases[0].line), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, outOfRange), 1u) << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 2u) << log.text();

    clock.advance(1, TimeUnit::Minutes);
    EXPECT_FALSE(serve(cases[2].members, cases[2].id));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, cases[2].line), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "refused GRID requests: 59 more from 10.0.0.2 in the last minute"),
              1u)
        << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 4u) << log.text();
}

// A network node's requests that name a setting or mode this program does not know are each
// acknowledged, but the line that tells of them is written once a minute per node, then with the
// count of the rest, so a node that repeats them fills no log; this computer's own programs are
// told of every time.
TEST_F(GridHandlers, ANodesUnknownNamesAreToldOfOnceAMinute) {
    FakeClock clock;
    grid_t& grid = open();
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info | LOGLEVEL_Warning);
    struct Case {
        u16 id;
        const char* members;
        const char* line;
    };
    const Case cases[] = {
        {CAMMSG_SetShutterButton, R"(,"CameraSelection":"All","CameraShutterButton":"Pressed")",
         "ignoring GRID request SetShutterButton: unknown name \"Pressed\""},
        {CAMMSG_SetProperty,
         R"(,"CameraSelection":"All","CameraPropertyType":"Zoom","CameraPropertyValue":"2")",
         "ignoring GRID request SetProperty: unknown name \"Zoom\""},
    };
    for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases)
            EXPECT_TRUE(serve(c.members, c.id)) << c.line;
    }
    EXPECT_EQ(log.count(LOGLEVEL_Info, cases[0].line), 1u) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();

    clock.advance(1, TimeUnit::Minutes);
    EXPECT_TRUE(serve(cases[1].members, cases[1].id));
    EXPECT_EQ(log.count(LOGLEVEL_Warning,
                        "GRID requests with unknown names: 39 more from 10.0.0.2 in the last minute"),
              1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, cases[1].line), 1u) << log.text();
    EXPECT_EQ(log.lines().size(), 3u) << log.text();

    // A program of this computer (a script, the API) sends through a message node of its own.
    log.clear();
    struct Program {
        msgnode_t node{};
        u32 replies = 0;
        Program() {
            msgnode_init(node);
            msgnode_attach(node, handle, this);
        }
        ~Program() {
            msgnode_detach(node);
            msgnode_term(node);
        }
        static void handle(msgnode_t&, const msg_t* msg, void* user) {
            if (msg_type(msg) == MSGTYPE_Reply && !msg_is_nack(msg)) ++static_cast<Program*>(user)->replies;
        }
    } program;
    gridnode_t* own = grid_add_manual_node(grid, string_make("script"), string_make("Script"));
    ASSERT_NE(own, nullptr);
    grid_node_connect(grid, own, string_make("script"), msgnode_id(program.node), nullptr, nullptr, nullptr);
    JsonDocument doc;
    const std::string text =
        std::string(R"({"msg_type":"Request","msg_id":"SetShutterButton")") + cases[0].members + "}";
    ASSERT_TRUE(json_parse(doc, string_make(text.c_str())));
    msgbuilder_t builder;
    msgbuilder_init(builder);
    for (u32 i = 1; i <= 3; ++i) {
        msgbuilder_lock(builder);
        msg_t* request = msg_from_json(builder, doc);
        EXPECT_TRUE(request && msgnode_send_request(program.node, grid.msgnode.id, 0, request));
        msgbuilder_unlock(builder);
        EXPECT_TRUE(pollUntil([&] { return program.replies == i; })) << "request " << i << " not answered";
    }
    msgbuilder_term(builder);
    grid_node_disconnect(grid, own);
    EXPECT_EQ(log.count(LOGLEVEL_Info, cases[0].line), 3u) << log.text();
    EXPECT_EQ(log.lines().size(), 3u) << log.text();
}

} // namespace handlers_tests
