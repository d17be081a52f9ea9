/*
 * Runs GPU tests against a GL context and a schema database in the test's folder, while a message
 * node in the same process plays the image thread. Its handler records each request, asks the
 * replaceable answer function for resource ids, then acks, nacks or holds the message until a test
 * releases it. Setup starts a tracker whose hook collects loaded photos; tests then insert photos,
 * write JPEGs, send and poll until a condition holds. Teardown releases the GPU state before the
 * core ends, then reads the core's report for leaks and unopened pins.
 */
#include "gpu/gpu_fixture.h"

#include "qm/core/config.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/cachedimage.h"
#include "qm/image/imagecontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"

#include <cstring>

namespace qm::test {

// ---- the stand-in image node ----

StandInImageNode::StandInImageNode(const std::string& cache_folder) : m_cacheFolder(cache_folder) {
    msgnode_init(m_node);
    msgbuilder_init(m_builder);
    // The node keeps this object's address as its user pointer, so the object must not move or die
    // while attached.
    msgnode_attach(m_node, &StandInImageNode::handle, this);
    answer = [this](const Request& request) { return cachedLevels(request); };
}

StandInImageNode::~StandInImageNode() {
    // Detaching comes first, so that no message reaches the handler while the node and builder are
    // being torn down.
    msgnode_detach(m_node);
    msgnode_term(m_node);
    msgbuilder_term(m_builder);
}

// Turns bool, u32 and string fields into text and gives "?" for other types. The spelling "true"
// matters, because cachedLevels compares flags with it.
static std::string field_text(const msgdata_t* node) {
    switch (msgdata_type(node)) {
    case MSGDATATYPE_Bool: {
        bool value = false;
        msgdata_get_bool(node, value);
        return value ? "true" : "false";
    }
    case MSGDATATYPE_U32: {
        u32 value = 0;
        msgdata_get_u32(node, value);
        return std::to_string(value);
    }
    case MSGDATATYPE_Str: {
        string_t value{};
        msgdata_get_str(node, value);
        return std::string(string_cstr(value), string_length(value));
    }
    default:
        return "?";
    }
}

// Returns the first field with this id, or an empty string when there is none, so an absent flag
// reads as not set.
static std::string find_text(const StandInImageNode::Request& request, u16 id) {
    for (const WireField& field : request.fields)
        if (field.id == id) return field.value;
    return std::string();
}

StandInImageNode::Answer StandInImageNode::cachedLevels(const Request& request) {
    Answer result;
    ImageContext images(true);
    CachedimageScope cached;
    FolderScope folder;
    folder_set(folder, m_cacheFolder.c_str());
    // std::stoul throws on text without a number, so a request that reaches this default answer
    // must carry the size limit.
    const u32 limit = u32(std::stoul(find_text(request, DECODE_MaxTextureSize)));
    if (!cachedimage_load(cached, folder, String(find_text(request, DECODE_Filename).c_str()),
                          String(find_text(request, DECODE_Uuid).c_str()), limit)) {
        result.nack = false; // the image thread acks a photo it cannot decode, with no ids
        return result;
    }
    // Levels map by offset: a true flag at DECODE_LoadTexture0 + 3 fills level_ids[3], which
    // reply() sends as DECODE_TextureID0 + 3.
    for (u32 level = 0; level < 9; ++level)
        if (find_text(request, u16(DECODE_LoadTexture0 + level)) == "true")
            result.level_ids[level] = cachedimage_level(cached, level);
    if (find_text(request, DECODE_Histogram) == "true") result.histogram_id = cachedimage_histogram(cached);
    return result;
}

void StandInImageNode::handle(msgnode_t& node, const msg_t* msg, void* user) {
    (void)node;
    auto* self = static_cast<StandInImageNode*>(user);
    if (msg_type(msg) != MSGTYPE_Request) return;
    Request request;
    request.user_id = msg_user_id(msg);
    const msgdata_t* root = msg_data(msg);
    for (const msgdata_t* child = msgdata_next_child(root, nullptr); child;
         child = msgdata_next_child(root, child))
        request.fields.push_back({msgdata_field(child), u8(msgdata_type(child)), field_text(child)});
    // Recorded before the answer is chosen, so held and nacked requests can be inspected too.
    self->m_requests.push_back(request);
    const Answer answer = self->answer(request);
    if (answer.hold) {
        // The whole message is copied by its byte count, so a later reply does not depend on msg
        // outliving this call.
        const u8* bytes = reinterpret_cast<const u8*>(msg);
        self->m_held.emplace_back(bytes, bytes + msg_num_bytes(msg));
        return;
    }
    self->reply(msg, answer);
}

// A nack carries no data. An ack carries an object with the nonzero ids only, and nothing is sent
// if building that object fails.
void StandInImageNode::reply(const msg_t* request, const Answer& answer) {
    if (answer.nack) {
        msgnode_send_nack(m_node, request, nullptr);
        return;
    }
    msgbuilder_lock(m_builder);
    msg_t* reply = nullptr;
    bool ok = msgbuilder_begin(m_builder, DECODE_Msg, MSGDATATYPE_Object);
    for (u32 level = 0; ok && level < 9; ++level)
        if (answer.level_ids[level])
            ok = msgbuilder_add_u64(m_builder, u16(DECODE_TextureID0 + level), answer.level_ids[level]);
    if (ok && answer.histogram_id)
        ok = msgbuilder_add_u64(m_builder, DECODE_HistogramID, answer.histogram_id);
    ok = ok && msgbuilder_end(m_builder, &reply);
    // The reply comes from the builder, so it is sent before the builder is unlocked.
    if (ok) msgnode_send_ack(m_node, request, reply);
    msgbuilder_unlock(m_builder);
}

void StandInImageNode::answerHeld(const Answer& answer) {
    std::vector<std::vector<u8>> held;
    // Taking the list out first keeps the loop valid if a reply leads to another held request;
    // that one waits for the next call.
    held.swap(m_held);
    for (const auto& bytes : held)
        reply(reinterpret_cast<const msg_t*>(bytes.data()), answer);
}

// Answers in order of arrival, one request per call, and does nothing when none is held.
void StandInImageNode::answerFirstHeld(const Answer& answer) {
    if (m_held.empty()) return;
    const std::vector<u8> bytes = std::move(m_held.front());
    m_held.erase(m_held.begin());
    reply(reinterpret_cast<const msg_t*>(bytes.data()), answer);
}

// ---- the fixture ----

void GpuTest::SetUp() {
    CoreTest::SetUp();
    allowLiveBlocks();

    GlHarness& harness = GlHarness::instance();
    ASSERT_TRUE(harness.ok()) << harness.error();
    ASSERT_TRUE(harness.makeCurrentA());
    ASSERT_FALSE(harness.paths().empty());
    m_path = harness.paths().front();
    SchemaContext schema(false);
    ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
    ASSERT_TRUE(schema.connection().execute(sqltext_schema()));

    gpu_init(m_gpu);
    m_vg = gl_create(m_path, NVG_ANTIALIAS);
    ASSERT_NE(m_vg, nullptr);
    // These three fields are set by hand and cleared again in TearDown before gpu_term.
    m_gpu.nanovg_ctx = m_vg;
    m_gpu.max_texture_size = 4096;
    m_gpu.ref_count = 1;
    gputracker_start(m_gpu.tracker);
    m_gpu.tracker.hooks.ctx = this;
    m_gpu.tracker.hooks.photo_loaded = [](void* ctx, gpuphoto_t* photo) {
        static_cast<GpuTest*>(ctx)->m_loaded.push_back(photo);
    };
}

void GpuTest::TearDown() {
    // Deleting GL objects needs their context current, and a test may have switched it.
    GlHarness::instance().makeCurrentA();
    gputracker_discard(m_gpu.tracker);
    m_gpu.ref_count = 0;
    m_gpu.max_texture_size = 0;
    m_gpu.nanovg_ctx = nullptr;
    if (m_vg) gl_delete(m_path, m_vg);
    gpu_term(m_gpu);
    SchemaContext(false).close();
    // Closed image slots stay in the resource caches until the core context ends: the end-of-run
    // report counts the blocks, and a pin nobody opened is a failure.
    testing::internal::CaptureStdout();
    CoreTest::TearDown();
    const std::string report = testing::internal::GetCapturedStdout();
    // The leading comma and space matter: ", 10 leaks" contains "0 leaks" but not ", 0 leaks".
    EXPECT_NE(report.find(", 0 leaks"), std::string::npos) << report;
    EXPECT_EQ(report.find("pinned resources"), std::string::npos) << "a pin was never opened: " << report;
}

// Each call draws a new uuid and commits its own transaction. A failed commit marks the test as
// failed but still returns the id.
s64 GpuTest::insertPhoto(const std::string& filename, u32 width, u32 height, bool is_image) {
    PhotoRecord record;
    string_set_uuid(record.uuid);
    record.filename = String(filename.c_str());
    record.name = String("photo");
    record.width = width;
    record.height = height;
    record.is_image = is_image;
    record.location = PHOTOLOCATION_LocalDisk;
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const PhotoId id = schema.insertPhoto(transaction, record);
    EXPECT_TRUE(transaction.commit());
    return id.value;
}

// Writes a binary PGM or PPM beside the target and has cjpeg, which must be installed, convert it.
bool GpuTest::writeJpeg(const std::string& path, u32 width, u32 height, bool grey) {
    std::string ppm =
        (grey ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t header = ppm.size();
    const u32 channels = grey ? 1 : 3;
    ppm.resize(header + size_t(width) * height * channels);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            char* px = &ppm[header + (size_t(y) * width + x) * channels];
            // Integer division keeps the ramp below 255: a width of 4 gives 0, 63, 127 and 191.
            px[0] = char(x * 255 / (width ? width : 1));
            if (!grey) {
                px[1] = char(y * 255 / (height ? height : 1));
                px[2] = char(96);
            }
        }
    }
    const std::string source = path + ".ppm";
    FILE* file = std::fopen(source.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(ppm.data(), 1, ppm.size(), file) == ppm.size();
    // Closing flushes the data, which must be on disk before cjpeg reads it.
    std::fclose(file);
    if (!written) return false;
    const ChildResult result = run_child({"cjpeg", "-quality", "90", "-outfile", path, source});
    std::remove(source.c_str());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0;
}

// Tests the condition before polling, so one that already holds returns at once; otherwise gives
// up after 30 seconds.
bool GpuTest::pollUntil(const std::function<bool()>& condition) {
    const u64 start = time_ticks();
    while (!condition()) {
        if (time_from_ticks(time_ticks() - start, TimeUnit::Seconds) >= 30) return false;
        msg_poll(10, TimeUnit::Milliseconds);
    }
    return true;
}

bool GpuTest::makeImage(image_t& image, u32 width, u32 height, PixelFormat format,
                        const std::function<void(u32, u32, u8*)>& rgba) {
    pixels_t pixels;
    pixels_init(pixels);
    u64 stride = 0;
    u8* ptr = nullptr;
    if (!pixels_alloc(pixels, width, height, format, ORIENTATION_None) ||
        !pixels_lock(pixels, nullptr, &stride, &ptr)) {
        pixels_term(pixels);
        return false;
    }
    const u32 bpp = pixelformat_bytes_per_pixel(format);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // The callback starts from opaque black and may leave channels alone. Only the first
            // bpp bytes are copied, so the format must use at most four bytes per pixel.
            u8 px[4] = {0, 0, 0, 255};
            rgba(x, y, px);
            // Rows are addressed by stride, which may be larger than width times bpp.
            std::memcpy(ptr + y * stride + x * bpp, px, bpp);
        }
    }
    pixels_unlock(pixels);
    const bool ok = image_set(image, IMAGEFORMAT_JPEG, pixels);
    pixels_term(pixels);
    return ok;
}

// The purge comes second, so it works on the tracker as the send left it.
void GpuTest::sendAndPurge() {
    gputracker_send(m_gpu.tracker);
    gputracker_purge(m_gpu.tracker);
}

} // namespace qm::test
