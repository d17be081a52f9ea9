// The live view relay: frames taken at most once per camera and grid update, each kept as the
// camera's own copy inside its announcement, passed on whole and in order to the live view consumers
// and the relay (never back to the network when they came from it), and decoded once per frame into
// two alternating images.

#include "grid_consumer_fixture.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridliveview.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

std::vector<u8> bytes_of(const buffer_t& buffer) {
    return std::vector<u8>(buffer.ptr, buffer.ptr + buffer.num_bytes);
}

std::vector<u8> pixels_of(const image_t& image) {
    return bytes_of(image.pixels.buffer);
}

// A complete grey baseline JPEG of the given size in two bits a block: one quantisation table, one
// grey component, a DC and an AC Huffman table of one 1-bit code each (a DC difference of 0, the end
// of block), so every block is the code 0 twice and the scan is all zero bytes. A few kilobytes
// declare (and decode to) millions of pixels.
std::vector<u8> flat_jpeg(u32 width, u32 height) {
    std::vector<u8> out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, u8(1));
    const u8 frame[] = {0xFF,      0xC0, 0, 11,   8, u8(height >> 8), u8(height), u8(width >> 8),
                        u8(width), 1,    1, 0x11, 0};
    out.insert(out.end(), frame, frame + sizeof(frame));
    for (const u8 table : {u8(0x00), u8(0x10)}) {
        const u8 huffman[] = {0xFF, 0xC4, 0, 20, table, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), huffman, huffman + sizeof(huffman));
    }
    const u8 scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0};
    out.insert(out.end(), scan, scan + sizeof(scan));
    const u64 blocks = u64((width + 7) / 8) * ((height + 7) / 8);
    out.insert(out.end(), size_t((blocks * 2 + 7) / 8), u8(0));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

} // namespace

class GridLiveview : public NodeMsgTest {
protected:
    void SetUp() override {
        NodeMsgTest::SetUp();
        sqlite3Script(
            "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'a', '1'), "
            "(2, 1, 'b', '2');");
    }
    std::string key(s64 camera) { return text(SchemaContext().getCameraKeyById(CameraId(camera))); }
    // LiveviewUpdated from `from`, as its camera thread or another node sends it.
    void frameEvent(gridnode_t* from, s64 camera, const std::vector<u8>& frame) {
        const std::string k = key(camera);
        MessageBox box(CAMMSG_LiveviewUpdated, MSGTYPE_Event, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_CameraSelection, "Single");
            add_text(b, CAMFIELD_CameraKey, k.c_str());
            buffer_t bytes{};
            buffer_init_reference(bytes, frame.data(), frame.size());
            EXPECT_TRUE(msgbuilder_add_raw(b, CAMFIELD_CameraLiveviewImage, bytes));
        });
        grid_dispatch(*m_grid, *from, box.msg());
    }
    // The camera thread publishes LiveviewUpdated for each (camera, frame), in order, at one turn.
    void publish(PeerThread& camera, const std::vector<std::pair<s64, const std::vector<u8>*>>& frames) {
        std::vector<std::pair<std::string, std::vector<u8>>> events;
        for (const auto& f : frames)
            events.emplace_back(key(f.first), *f.second);
        camera.post([events](msgnode_t& node) {
            msgbuilder_t builder{};
            msgbuilder_init(builder);
            for (const auto& e : events) {
                msgbuilder_lock(builder);
                msg_t* event = nullptr;
                buffer_t bytes{};
                buffer_init_reference(bytes, e.second.data(), e.second.size());
                EXPECT_TRUE(msgbuilder_begin(builder, CAMMSG_LiveviewUpdated, MSGDATATYPE_Object) &&
                            msgbuilder_add_str(builder, CAMFIELD_CameraSelection, string_make("Single")) &&
                            msgbuilder_add_str(builder, CAMFIELD_CameraKey, string_make(e.first.c_str())) &&
                            msgbuilder_add_raw(builder, CAMFIELD_CameraLiveviewImage, bytes) &&
                            msgbuilder_end(builder, &event) && event);
                if (event) {
                    EXPECT_TRUE(msgnode_send_event(node, event));
                }
                msgbuilder_unlock(builder);
            }
            msgbuilder_term(builder);
        });
    }
    size_t framesOnWire(const gridnode_t* to) const {
        size_t n = 0;
        for (const WireMessage& m : wire().sent)
            n += m.node == to && msg_id(&m.header) == CAMMSG_LiveviewUpdated ? 1 : 0;
        return n;
    }
    gridliveview_t* entry(s64 camera) { return grid_liveview_entry(*m_grid, CameraId(camera)); }
    // The Warning lines that refuse a frame of the camera for its size (`what`: "bytes", "pixels").
    size_t refusals(LogCapture& log, s64 camera, const std::string& what) {
        const std::string start = "live view frame of camera " + key(camera) + " refused: ";
        size_t n = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Warning))
            n += m.rfind(start, 0) == 0 && m.find(" " + what + ",") != std::string::npos ? 1 : 0;
        return n;
    }
    // The external API's relay node, served by `relayThread`.
    void connectRelay(grid_t& grid, const Consumer& relayThread) {
        gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
        grid_node_connect(grid, relay, string_make("api"), relayThread.id(), nullptr, nullptr, nullptr);
        grid_set_relay_node(grid, relay);
    }
    TempDir m_dir;
};

// One frame per camera and update goes out: to the consumer of live view and the relay, not to a
// node that consumes none, and a frame from the network reaches the relay only.
TEST_F(GridLiveview, AFrameIsTakenOncePerCameraAndUpdate) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    Consumer relayThread("qm relay", {grid.relayevent.id});
    connectRelay(grid, relayThread);
    // The consumer's row says so before it connects, as its NodeInfo would have stored it.
    gridnode_t* consumer = grid_network_node(grid, string_make("10.0.0.2"), true);
    ASSERT_NE(consumer, nullptr);
    sqlite3("UPDATE nodes SET is_liveview_consumer = 1 WHERE address = '10.0.0.2'");
    grid_node_connect(grid, consumer, string_make("tcp://10.0.0.2:54443"), 0, wire_send, nullptr, consumer);
    sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
    gridnode_t* other = peer(grid, "10.0.0.3");
    grid.num_network_nodes = 2;
    wire().sent.clear();

    const std::vector<u8> f1 = jpeg_frame(m_dir, 32, 24, 1), f2 = jpeg_frame(m_dir, 32, 24, 2),
                          f3 = jpeg_frame(m_dir, 32, 24, 3), f4 = jpeg_frame(m_dir, 32, 24, 4);
    // Two frames of camera 1 within one update, then one of camera 2: the second of camera 1 goes
    // nowhere (had it gone out, it would stand between the other two on the relay's channel).
    publish(camera, {{1, &f1}, {1, &f2}, {2, &f3}});
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == 2; }));
    EXPECT_EQ(bytes_of(entry(1)->frame), f1);
    EXPECT_EQ(bytes_of(entry(2)->frame), f3);
    EXPECT_EQ(framesOnWire(consumer), 2u);
    EXPECT_EQ(framesOnWire(other), 0u) << "a node that consumes no live view";
    std::vector<Consumer::Message> seen = relayThread.received(CAMMSG_LiveviewUpdated, MSGTYPE_Event);
    EXPECT_EQ(seen[0].text(CAMFIELD_CameraSelection), "Single");
    EXPECT_EQ(seen[0].text(CAMFIELD_CameraKey), key(1));
    EXPECT_EQ(seen[0].raw(CAMFIELD_CameraLiveviewImage), f1);
    EXPECT_EQ(seen[1].text(CAMFIELD_CameraKey), key(2));
    const WireMessage* out = wire().last(CAMMSG_LiveviewUpdated, MSGTYPE_Event);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->node, consumer);

    grid_update(grid);
    publish(camera, {{1, &f2}});
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == 3; }));
    EXPECT_EQ(bytes_of(entry(1)->frame), f2) << "the next update takes a frame again";
    EXPECT_EQ(framesOnWire(consumer), 3u);

    // From a network node, for a camera of that node: kept and passed to the relay, never back to
    // the network.
    grid_update(grid);
    sqlite3("UPDATE cameras SET node_id = " + std::to_string(other->nodeId.value) + " WHERE id = 2");
    const size_t onWire = wire().sent.size();
    frameEvent(other, 2, f4);
    EXPECT_EQ(bytes_of(entry(2)->frame), f4);
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == 4; }));
    EXPECT_EQ(
        relayThread.received(CAMMSG_LiveviewUpdated, MSGTYPE_Event)[3].raw(CAMFIELD_CameraLiveviewImage), f4);
    size_t frames = 0;
    for (size_t i = onWire; i < wire().sent.size(); ++i)
        frames += msg_id(&wire().sent[i].header) == CAMMSG_LiveviewUpdated ? 1 : 0;
    EXPECT_EQ(frames, 0u);
    grid_set_relay_node(grid, nullptr);
}

// A peer's frame is taken only for a camera of that peer: never for a camera connected here, whose
// own frames keep coming, nor for one of another node or of none.
TEST_F(GridLiveview, APeersFrameIsTakenOnlyForACameraOfThatPeer) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* sender = peer(grid, "10.0.0.2");
    gridnode_t* third = peer(grid, "10.0.0.3");
    sqlite3Script("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (3, 1, 'c', '3'), "
                  "(4, 1, 'd', '4');");
    sqlite3("UPDATE cameras SET status = 'Ready', node_id = " + localId() + " WHERE id = 1");
    sqlite3("UPDATE cameras SET status = 'Ready', node_id = " + std::to_string(sender->nodeId.value) +
            " WHERE id = 2");
    sqlite3("UPDATE cameras SET status = 'Ready', node_id = " + std::to_string(third->nodeId.value) +
            " WHERE id = 3");
    const std::vector<u8> forged = jpeg_frame(m_dir, 16, 16, 1), own = jpeg_frame(m_dir, 16, 16, 2);
    struct Case {
        const char* name;
        s64 camera;
        bool taken;
    };
    const Case cases[] = {
        {"a camera connected here", 1, false},
        {"a camera of the sender", 2, true},
        {"a camera of another node", 3, false},
        {"a camera of no node", 4, false},
    };
    for (const Case& c : cases) {
        grid_update(grid);
        frameEvent(sender, c.camera, forged);
        const gridliveview_t* e = entry(c.camera);
        EXPECT_EQ(e != nullptr && bytes_of(e->frame) == forged, c.taken) << c.name;
    }
    // The camera's own frame is taken in the same update the peer's was dropped in.
    grid_update(grid);
    frameEvent(sender, 1, forged);
    frameEvent(grid.local_node, 1, own);
    EXPECT_EQ(bytes_of(entry(1)->frame), own);
}

// A taken frame stands alone: it is the camera's own copy, kept inside the camera's announcement,
// whatever the caller's bytes become; ids not above 0 and frames without a camera or without bytes
// make nothing.
TEST_F(GridLiveview, TakenFramesStandAloneAndOnlyRealCamerasGetAnEntry) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    const std::vector<u8> f1 = jpeg_frame(m_dir, 16, 16, 9);
    buffer_t frame{};
    buffer_init(frame);
    ASSERT_TRUE(buffer_set(frame, f1.data(), f1.size()));
    grid_set_liveview_frame(grid, CameraId(1), frame);
    gridliveview_t* one = entry(1);
    ASSERT_NE(one, nullptr);
    EXPECT_NE(one->frame.ptr, frame.ptr) << "the caller's block was kept";
    EXPECT_EQ(memory_refcount(frame.mem), 1u) << "the caller's block was kept";
    ASSERT_NE(one->event, nullptr);
    const u8* announcement = reinterpret_cast<const u8*>(one->event);
    EXPECT_TRUE(one->frame.ptr > announcement &&
                one->frame.ptr + one->frame.num_bytes <= announcement + msg_num_bytes(one->event))
        << "the frame lies in the camera's announcement";
    // Bytes that only refer into a message (which is released after its handler) are copied too.
    std::vector<u8> message = jpeg_frame(m_dir, 16, 16, 10);
    const std::vector<u8> f2 = message;
    buffer_t reference{};
    buffer_init_reference(reference, message.data(), message.size());
    grid_update(grid);
    grid_set_liveview_frame(grid, CameraId(1), reference);
    std::fill(message.begin(), message.end(), u8(0xEE));
    EXPECT_EQ(bytes_of(one->frame), f2);
    Version stamp;
    const image_t* image = grid_decode_liveview_frame(grid, CameraId(1), stamp);
    ASSERT_NE(image, nullptr) << "the kept frame no longer decodes";
    EXPECT_EQ(image_pixelinfo(*image).width, 16u);

    for (s64 id : {0LL, -1LL, -7LL}) {
        grid_set_liveview_frame(grid, CameraId(id), frame);
        EXPECT_EQ(grid_liveview_entry(grid, CameraId(id)), nullptr) << id;
        Version stamp;
        EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(id), stamp), nullptr) << id;
    }
    EXPECT_EQ(grid.liveviews.size(), 1u);
    buffer_t empty{};
    grid_update(grid);
    grid_set_liveview_frame(grid, CameraId(2), empty);
    EXPECT_EQ(grid.liveviews.size(), 1u) << "an empty frame makes no entry";

    // Events that lack the Single selection, a known key or the frame take nothing.
    const std::vector<std::function<void(msgbuilder_t&)>> broken = {
        [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_CameraSelection, "All");
            buffer_t bytes{};
            buffer_init_reference(bytes, f1.data(), f1.size());
            msgbuilder_add_raw(b, CAMFIELD_CameraLiveviewImage, bytes);
        },
        [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_CameraSelection, "Single");
            add_text(b, CAMFIELD_CameraKey, "Nobody|Nothing|0");
            buffer_t bytes{};
            buffer_init_reference(bytes, f1.data(), f1.size());
            msgbuilder_add_raw(b, CAMFIELD_CameraLiveviewImage, bytes);
        },
        [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_CameraSelection, "Single");
            add_text(b, CAMFIELD_CameraKey, key(2).c_str());
        },
    };
    for (const auto& fields : broken) {
        MessageBox box(CAMMSG_LiveviewUpdated, MSGTYPE_Event, fields);
        grid_dispatch(grid, *grid.local_node, box.msg());
    }
    EXPECT_EQ(grid.liveviews.size(), 1u);
    buffer_term(frame);
}

// One camera's frames over updates that follow each other faster than the relay reads them: the
// camera's announcement is rebuilt for every frame (and its block grows and moves for larger ones),
// yet the relay receives every frame whole and in order. A frame given from the camera's own
// announcement is taken whole; a camera without a key keeps its frame and announces nothing.
TEST_F(GridLiveview, EachFrameReachesTheRelayWholeAndInOrder) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    Consumer relayThread("qm relay", {grid.relayevent.id});
    connectRelay(grid, relayThread);

    std::vector<std::vector<u8>> frames;
    for (const size_t size : {size_t(3000), size_t(150000), size_t(700), size_t(1200000), size_t(90000)}) {
        std::vector<u8> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = u8((i * 131 + size) >> 3);
        frames.push_back(std::move(bytes));
    }
    for (const std::vector<u8>& f : frames) {
        grid_update(grid);
        buffer_t bytes{};
        buffer_init_reference(bytes, f.data(), f.size());
        grid_set_liveview_frame(grid, CameraId(1), bytes);
        EXPECT_EQ(bytes_of(entry(1)->frame), f);
    }
    // The tail of the frame just taken, given back from inside the camera's own announcement.
    const std::vector<u8> tail(frames.back().begin() + 100, frames.back().end());
    grid_update(grid);
    buffer_t own{};
    buffer_init_reference(own, entry(1)->frame.ptr + 100, entry(1)->frame.num_bytes - 100);
    grid_set_liveview_frame(grid, CameraId(1), own);
    EXPECT_EQ(bytes_of(entry(1)->frame), tail);
    frames.push_back(tail);

    ASSERT_TRUE(
        pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == frames.size(); }));
    const std::vector<Consumer::Message> seen = relayThread.received(CAMMSG_LiveviewUpdated, MSGTYPE_Event);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(seen[i].text(CAMFIELD_CameraKey), key(1)) << "frame " << i;
        EXPECT_TRUE(seen[i].raw(CAMFIELD_CameraLiveviewImage) == frames[i]) << "frame " << i << " not whole";
    }

    // Camera 5 has no row, so no key: its frame is kept, nothing is announced.
    grid_update(grid);
    buffer_t bytes{};
    buffer_init_reference(bytes, frames[0].data(), frames[0].size());
    grid_set_liveview_frame(grid, CameraId(5), bytes);
    ASSERT_NE(entry(5), nullptr);
    EXPECT_EQ(bytes_of(entry(5)->frame), frames[0]);
    grid_update(grid);
    grid_set_liveview_frame(grid, CameraId(2), bytes);
    ASSERT_TRUE(pollUntil(
        [&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == frames.size() + 1; }));
    EXPECT_EQ(relayThread.received(CAMMSG_LiveviewUpdated, MSGTYPE_Event).back().text(CAMFIELD_CameraKey),
              key(2))
        << "camera 5's frame was announced";
    grid_set_relay_node(grid, nullptr);
}

TEST_F(GridLiveview, EachFrameIsDecodedOnceIntoTheOtherImage) {
    LogCapture log(LOGCATEGORY_App);
    grid_t& grid = openGrid();
    log.clear();
    Version stamp;
    // No frame yet (a view asks before the camera's first frame): none, and not a word at any
    // level, however often it is asked.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), stamp), nullptr);
    for (const u32 level : {LOGLEVEL_Error, LOGLEVEL_Warning, LOGLEVEL_Info, LOGLEVEL_Debug})
        EXPECT_TRUE(log.messages(level).empty()) << log.text();

    const std::vector<u8> a = jpeg_frame(m_dir, 64, 48, 10), b = jpeg_frame(m_dir, 80, 40, 90);
    buffer_t frame{};
    buffer_init_reference(frame, a.data(), a.size());
    grid_set_liveview_frame(grid, CameraId(1), frame);
    Version first;
    const image_t* shown = grid_decode_liveview_frame(grid, CameraId(1), first);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(image_pixelinfo(*shown).width, 64u);
    EXPECT_EQ(image_pixelinfo(*shown).height, 48u);
    EXPECT_TRUE(first == entry(1)->frame_stamp);
    const std::vector<u8> shownPixels = pixels_of(*shown);
    ASSERT_FALSE(shownPixels.empty());
    // More views ask for the same frame: the same image and stamp, no decode (a decode would have
    // gone into the other image).
    for (int view = 0; view < 3; ++view) {
        Version again;
        EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), again), shown);
        EXPECT_TRUE(again == first);
    }

    grid_update(grid);
    buffer_init_reference(frame, b.data(), b.size());
    grid_set_liveview_frame(grid, CameraId(1), frame);
    Version second;
    const image_t* next = grid_decode_liveview_frame(grid, CameraId(1), second);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, shown) << "decoded into the other image";
    EXPECT_EQ(image_pixelinfo(*next).width, 80u);
    EXPECT_FALSE(second == first);
    EXPECT_EQ(pixels_of(*shown), shownPixels) << "the image handed out before keeps its pixels";
    EXPECT_EQ(image_pixelinfo(*shown).width, 64u);
    const std::vector<u8> nextPixels = pixels_of(*next);

    // A corrupt frame: none and one line; then the last good image again, without a new line.
    const std::vector<u8> corrupt(b.begin(), b.begin() + std::min<size_t>(b.size(), 40));
    grid_update(grid);
    buffer_init_reference(frame, corrupt.data(), corrupt.size());
    grid_set_liveview_frame(grid, CameraId(1), frame);
    Version third;
    EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), third), nullptr);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to decode live view frame"), 1u) << log.text();
    EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), third), next);
    EXPECT_EQ(pixels_of(*next), nextPixels);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to decode live view frame"), 1u);
}

// Every camera's live view is JPEG: a frame of another format, such as another node could send,
// reaches no decoder.
TEST_F(GridLiveview, APeersFrameIsDecodedOnlyWhenItIsAJpeg) {
    LogCapture log(LOGCATEGORY_App);
    grid_t& grid = openGrid();
    const std::vector<u8> jpeg = jpeg_frame(m_dir, 64, 48, 10); // leaves its picture in frame.ppm
    const ChildResult converted = run_child({"convert", m_dir.file("frame.ppm"), m_dir.file("frame.png")});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const std::string png_text = m_dir.read("frame.png").value_or("");
    ASSERT_FALSE(png_text.empty());
    const std::vector<u8> png(png_text.begin(), png_text.end());
    log.clear();

    buffer_t frame{};
    buffer_init_reference(frame, png.data(), png.size());
    grid_set_liveview_frame(grid, CameraId(1), frame);
    Version stamp;
    EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), stamp), nullptr) << "the PNG frame was decoded";
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to decode live view frame"), 1u) << log.text();

    grid_update(grid);
    buffer_init_reference(frame, jpeg.data(), jpeg.size());
    grid_set_liveview_frame(grid, CameraId(1), frame);
    const image_t* shown = grid_decode_liveview_frame(grid, CameraId(1), stamp);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(image_pixelinfo(*shown).width, 64u);
    EXPECT_EQ(image_pixelinfo(*shown).height, 48u);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to decode live view frame"), 1u) << log.text();
}

// A JPEG declares its size in its header, and a few kilobytes can declare a huge one (the frames here
// are 2 bits a block). A frame of more pixels than any live view is refused from its header, before
// memory is reserved for its pixels or time spent on them, with one line for the camera however
// many such frames come; the last good image stays, and the next frame within the bound shows.
TEST_F(GridLiveview, AFrameOfMorePixelsThanAnyLiveViewIsNotDecoded) {
    LogCapture log(LOGCATEGORY_App);
    grid_t& grid = openGrid();
    log.clear();
    struct Case {
        const char* name;
        u32 width, height;
        bool shown;
    };
    const Case cases[] = {
        {"a live view frame", 1024, 680, true},
        {"a frame of the most pixels taken", 4096, 4096, true},
        {"a frame a little wider", 4104, 4096, false},
        {"a long thin frame", 65000, 264, false},
        {"a frame of 2 GiB of pixels", 23168, 23168, false},
        {"the next live view frame", 640, 424, true},
    };
    const image_t* last = nullptr;
    for (const Case& c : cases) {
        const std::vector<u8> bytes = flat_jpeg(c.width, c.height);
        buffer_t frame{};
        buffer_init_reference(frame, bytes.data(), bytes.size());
        grid_update(grid);
        grid_set_liveview_frame(grid, CameraId(1), frame);
        Version stamp;
        const image_t* image = grid_decode_liveview_frame(grid, CameraId(1), stamp);
        if (!c.shown) {
            EXPECT_EQ(image, nullptr) << c.name << " (" << bytes.size() << " bytes) was decoded to "
                                      << (image ? image_pixelinfo(*image).width : 0) << "x"
                                      << (image ? image_pixelinfo(*image).height : 0) << " pixels";
            Version again;
            EXPECT_EQ(grid_decode_liveview_frame(grid, CameraId(1), again), last)
                << c.name << ": the last good image is gone";
            continue;
        }
        ASSERT_NE(image, nullptr) << c.name << " was not decoded: " << log.text();
        EXPECT_EQ(image_pixelinfo(*image).width, c.width) << c.name;
        EXPECT_EQ(image_pixelinfo(*image).height, c.height) << c.name;
        last = image;
    }
    EXPECT_EQ(refusals(log, 1, "pixels"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to decode live view frame"), 0u) << log.text();
}

// A frame of more bytes than any live view frame is neither kept nor passed on: every camera that a
// peer announces would otherwise hold the largest message the peer can send (tens of megabytes and
// more) until the program ends. One line for the camera however many come; a frame within the
// bound in the same update is still taken.
TEST_F(GridLiveview, AFrameOfMoreBytesThanAnyLiveViewIsNotTaken) {
    LogCapture log(LOGCATEGORY_App);
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    Consumer relayThread("qm relay", {grid.relayevent.id});
    connectRelay(grid, relayThread);
    gridnode_t* sender = peer(grid, "10.0.0.2");
    sqlite3("UPDATE cameras SET status = 'Ready', node_id = " + std::to_string(sender->nodeId.value) +
            " WHERE id = 2");
    log.clear();
    const std::vector<u8> small = jpeg_frame(m_dir, 16, 16, 1);
    const std::vector<u8> largest(GRID_LIVEVIEW_MAX_BYTES, u8(0x5A));
    const std::vector<u8> larger(GRID_LIVEVIEW_MAX_BYTES + 1, u8(0xA5));

    grid_update(grid);
    frameEvent(sender, 2, largest);
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == 1; }));
    EXPECT_TRUE(bytes_of(entry(2)->frame) == largest) << "the largest frame taken was not kept";

    const std::vector<u8>* kept = &largest;
    for (int update = 0; update < 2; ++update) {
        grid_update(grid);
        frameEvent(sender, 2, larger);
        EXPECT_TRUE(bytes_of(entry(2)->frame) == *kept)
            << "a frame of " << larger.size() << " bytes was kept (the camera holds "
            << entry(2)->builder.capacity << " bytes)";
        frameEvent(sender, 2, small);
        EXPECT_EQ(bytes_of(entry(2)->frame), small) << "the frame after the refused one was not taken";
        kept = &small;
    }
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(CAMMSG_LiveviewUpdated, MSGTYPE_Event) == 3; }));
    for (const Consumer::Message& m : relayThread.received(CAMMSG_LiveviewUpdated, MSGTYPE_Event))
        EXPECT_NE(m.raw(CAMFIELD_CameraLiveviewImage).size(), larger.size())
            << "the larger frame was passed on";
    EXPECT_EQ(refusals(log, 2, "bytes"), 1u) << log.text();
    grid_set_relay_node(grid, nullptr);
}

// Each camera's entry keeps its latest frame in a block that grows to the largest frame it took, so
// the frames other computers send are held within the grid's limit altogether (a small one here):
// past it a peer's frame that would grow its camera's block is refused (one Warning until there is
// room), while a frame that fits the block its camera holds already, and the frames of this
// computer's own cameras, are taken.
TEST_F(GridLiveview, FramesOfOtherComputersAreHeldWithinOneBoundAltogether) {
    LogCapture log(LOGCATEGORY_App);
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* sender = peer(grid, "10.0.0.2");
    const u64 frame_bytes = u64(1) << 20;
    grid.liveview_network_limit = 8 * frame_bytes;
    const s64 cameras = s64(grid.liveview_network_limit / frame_bytes) + 2;
    sqlite3Script("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(cameras + 2) +
                  ") INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) "
                  "SELECT i, 1, 'k' || i, i, 'Ready', " +
                  std::to_string(sender->nodeId.value) + " FROM n;");
    sqlite3("UPDATE cameras SET status = 'Ready', node_id = " + localId() + " WHERE id = 1");
    log.clear();
    const std::vector<u8> largest(frame_bytes, u8(0x5A));
    const std::vector<u8> small = jpeg_frame(m_dir, 16, 16, 1);

    grid_update(grid);
    s64 taken = 0;
    for (s64 id = 3; id < 3 + cameras; ++id) {
        frameEvent(sender, id, largest);
        taken += entry(id)->frame.num_bytes == largest.size() ? 1 : 0;
    }
    u64 held = 0;
    for (s64 id = 3; id < 3 + cameras; ++id)
        held += entry(id)->builder.capacity;
    EXPECT_LT(taken, cameras) << "every frame was taken";
    EXPECT_GT(taken, 0);
    EXPECT_LE(held, grid.liveview_network_limit) << "the peer's frames hold " << held << " bytes";
    const std::string refused =
        "live view frame of camera k" + std::to_string(3 + taken) + " refused: other computers' frames hold ";
    size_t warnings = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Warning))
        warnings += m.rfind(refused, 0) == 0 ? 1 : 0;
    EXPECT_EQ(warnings, 1u) << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << "warned once\n" << log.text();

    grid_update(grid);
    frameEvent(sender, 3, small);
    EXPECT_EQ(bytes_of(entry(3)->frame), small) << "a frame that fits its camera's block was refused";
    frameEvent(grid.local_node, 1, largest);
    EXPECT_EQ(entry(1)->frame.num_bytes, largest.size()) << "this computer's camera's frame was refused";
}
