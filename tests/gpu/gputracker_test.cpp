// The photo tracker against a stand-in image node on the test's thread that answers with real
// cached levels: the request on the wire, the levels and their log lines, partial replies and
// nacks, the load limit, the age limit and the arrival stamp, the discard and the replies owed
// after it, objects of a tracker no canvas started, released assets, a photo whose file came late
// and a reply whose request is gone.

#include "gpu/gpu_fixture.h"

#include "qm/app/gui/gpu/gpuview.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/imageresource.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

// Allocation failures of task blocks, for the requests whose task cannot be made. The test program
// is linked with the allocator wrapped (tests/gpu/tests.cmake).
namespace {
std::atomic<bool> g_fail_task_blocks{false};
}
extern "C" void* __real__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags);
extern "C" void* __wrap__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags) {
    if (g_fail_task_blocks && tag == qm::make_tag("tsk")) return nullptr;
    return __real__ZN2qm12memory_allocEmmjj(num_bytes, alignment, tag, flags);
}

namespace qm::test {
namespace {

class GpuTrackerTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        m_node = std::make_unique<StandInImageNode>(folder().file("cache"));
        tracker().hooks.image_node = [](void* ctx) {
            return static_cast<GpuTrackerTest*>(ctx)->m_node->id();
        };
    }
    void TearDown() override {
        // Replies still coming are handled (or found without request) before the node goes.
        msg_poll(0, TimeUnit::Zero);
        m_node.reset();
        GpuTest::TearDown();
    }

    // A photo file of width × height in the catalogue; its object.
    gpuphoto_t* photo(const std::string& name, u32 width, u32 height) {
        const std::string path = folder().file(name);
        EXPECT_TRUE(writeJpeg(path, width, height));
        return gputracker_photo(tracker(), insertPhoto(path, width, height));
    }
    // Asks, sends and waits for the reply.
    bool load(gpuphoto_t* p, u32 bits) {
        const size_t before = m_loaded.size();
        gpuphoto_request(*p, bits);
        gputracker_send(tracker());
        return pollUntil([&] { return m_loaded.size() > before; });
    }
    // The size `identify` reads from a file: "WxH".
    static std::string identify(const std::string& path) {
        const ChildResult result = run_child({"identify", "-format", "%wx%h", path});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    static std::string size_of(const gputexture_t& texture) {
        return std::to_string(texture.info.width) + "x" + std::to_string(texture.info.height);
    }
    // Waits until the wall clock has moved past the time stamp.
    static void passTime(s64 stamp) {
        while (time_now_us() <= stamp) {
        }
    }

    std::unique_ptr<StandInImageNode> m_node;
    std::vector<u64> m_pins;
};

TEST_F(GpuTrackerTest, RequestCarriesItsFieldsInOrderAndEachLevelLoadsWithItsOwnLine) {
    LogCapture log(LOGCATEGORY_Graphics, LOGLEVEL_Verbose);
    gpuphoto_t* p = photo("a.jpg", 600, 400);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(load(p, 1u | 4u | GPUPHOTO_HistogramBit));

    ASSERT_EQ(m_node->requests().size(), 1u);
    const StandInImageNode::Request& request = m_node->requests()[0];
    EXPECT_EQ(request.user_id, 1u) << "the user id is the task id, counted from 1";
    const std::vector<WireField> want = {
        {DECODE_Filename, MSGDATATYPE_Str, folder().file("a.jpg")},
        {DECODE_Uuid, MSGDATATYPE_Str, std::string(string_cstr(p->uuid))},
        {DECODE_MaxTextureSize, MSGDATATYPE_U32, "4096"},
        {DECODE_LoadTexture0, MSGDATATYPE_Bool, "true"},
        {u16(DECODE_LoadTexture0 + 2), MSGDATATYPE_Bool, "true"},
        {DECODE_Histogram, MSGDATATYPE_Bool, "true"},
    };
    ASSERT_EQ(request.fields.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(request.fields[i].id, want[i].id) << "field " << i;
        EXPECT_EQ(request.fields[i].type, want[i].type) << "field " << i;
        EXPECT_EQ(request.fields[i].value, want[i].value) << "field " << i;
    }

    ASSERT_EQ(m_loaded.size(), 1u);
    EXPECT_EQ(m_loaded[0], p);
    EXPECT_EQ(p->loaded, 1u | 4u | GPUPHOTO_HistogramBit);
    EXPECT_EQ(p->inflight, 0u);
    EXPECT_EQ(p->failed, 0u);
    // Level 0 of a photo within the limit is the photo itself; level 2 is its cached file.
    EXPECT_EQ(size_of(p->levels[0]), identify(folder().file("a.jpg")));
    const std::string level2 = folder().file("cache/2/" + std::string(string_cstr(p->uuid)) + "_2.jpeg");
    EXPECT_EQ(size_of(p->levels[2]), identify(level2));
    EXPECT_EQ(p->width, 600u);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "created GPU texture 0 (600x400): a.jpg"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "created GPU texture 2 (" + size_of(p->levels[2]) + "): a.jpg"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "created GPU histogram: a.jpg"), 1u) << log.text();
    EXPECT_EQ(array_size(tracker().photos_loaded), 1u);
    EXPECT_EQ(tracker().stats.num_textures, 2u);

    // The next request has the next task id.
    ASSERT_TRUE(load(p, 8u));
    ASSERT_EQ(m_node->requests().size(), 2u);
    EXPECT_EQ(m_node->requests()[1].user_id, 2u);
    EXPECT_EQ(array_size(tracker().photos_loaded), 1u) << "listed once";
}

TEST_F(GpuTrackerTest, PartialRepliesAndNacksMarkWhatDidNotComeFailedForGood) {
    gpuphoto_t* partial = photo("a.jpg", 600, 400);
    gpuphoto_t* refused = photo("b.jpg", 300, 200);
    ASSERT_TRUE(partial && refused);
    m_node->answer = [this](const StandInImageNode::Request& request) {
        StandInImageNode::Answer answer;
        if (request.fields[0].value == folder().file("b.jpg")) {
            answer.nack = true;
            return answer;
        }
        answer = m_node->cachedLevels(request);
        // Only TextureID3: the histogram made is let go here.
        HistogramresourceScope drop;
        EXPECT_TRUE(histogramresource_acquire(drop, answer.histogram_id));
        answer.histogram_id = 0;
        return answer;
    };
    ASSERT_TRUE(load(partial, 8u | GPUPHOTO_HistogramBit));
    EXPECT_EQ(partial->loaded, 8u);
    EXPECT_EQ(partial->failed, GPUPHOTO_HistogramBit);

    ASSERT_TRUE(load(refused, 1u | 2u));
    EXPECT_EQ(refused->loaded, 0u);
    EXPECT_EQ(refused->failed, 3u);
    ASSERT_EQ(m_loaded.size(), 2u) << "photoLoaded once per reply, the nack's too";
    EXPECT_EQ(m_loaded[1], refused);
    EXPECT_EQ(array_size(tracker().photos_loaded), 1u) << "a photo without anything loaded is not listed";

    // Failed bits are never asked for again.
    const size_t sent = m_node->requests().size();
    gpuphoto_histogram(*partial);
    gpuphoto_request(*refused, 1u);
    gpuphoto_request(*refused, 2u);
    EXPECT_TRUE(array_is_empty(tracker().photos_pending));
    gputracker_send(tracker());
    EXPECT_EQ(m_node->requests().size(), sent);
}

TEST_F(GpuTrackerTest, LoadLimitBoundsTheQueueAndTheRequestsOutstanding) {
    std::vector<gpuphoto_t*> photos;
    for (int i = 0; i < 8; ++i) {
        const s64 id = insertPhoto(folder().file("p" + std::to_string(i) + ".jpg"), 600, 400);
        photos.push_back(gputracker_photo(tracker(), id));
        ASSERT_NE(photos.back(), nullptr);
    }
    m_node->answer = [](const StandInImageNode::Request&) {
        StandInImageNode::Answer answer;
        answer.hold = true;
        return answer;
    };
    for (gpuphoto_t* p : photos)
        gpuphoto_request(*p, 1u);
    EXPECT_EQ(array_size(tracker().photos_pending), 5u) << "the fifth is accepted while the queue holds four";
    gputracker_send(tracker());
    ASSERT_TRUE(pollUntil([&] { return m_node->requests().size() == 5; }));
    for (int i = 5; i < 8; ++i)
        EXPECT_EQ(photos[i]->pending, 0u) << "photo " << i << " asks again later";

    // Five outstanding: more than the limit, nothing is queued.
    for (gpuphoto_t* p : photos)
        gpuphoto_request(*p, 1u);
    EXPECT_TRUE(array_is_empty(tracker().photos_pending));
    // Nothing is queued either while a photo's own request is in flight.
    gpuphoto_request(*photos[0], 8u);
    EXPECT_EQ(photos[0]->pending, 0u);

    StandInImageNode::Answer nothing;
    m_node->answerHeld(nothing);
    ASSERT_TRUE(pollUntil([&] { return m_loaded.size() == 5; }));
    for (gpuphoto_t* p : photos)
        gpuphoto_request(*p, 2u);
    EXPECT_EQ(array_size(tracker().photos_pending), 5u);
    gputracker_send(tracker());
    ASSERT_TRUE(pollUntil([&] { return m_node->requests().size() == 10; }));
    m_node->answerHeld(nothing);
    ASSERT_TRUE(pollUntil([&] { return m_loaded.size() == 10; }));

    // A new limit is read at the next send.
    Config key;
    key.bind(String("qmtarnwell.texture_loadlimit"), String("4"));
    key.setValue(String("1"));
    gputracker_send(tracker());
    EXPECT_EQ(tracker().load_limit, 1u);
    for (gpuphoto_t* p : photos)
        gpuphoto_request(*p, 4u);
    EXPECT_EQ(array_size(tracker().photos_pending), 2u);
    gputracker_send(tracker());
    ASSERT_TRUE(pollUntil([&] { return m_node->requests().size() == 12; }));
    m_node->answerHeld(nothing);
    ASSERT_TRUE(pollUntil([&] { return m_loaded.size() == 12; }));
}

TEST_F(GpuTrackerTest, AgeLimitZeroUnloadsWhatNoViewHoldsAtTheNextPurge) {
    LogCapture log(LOGCATEGORY_Graphics, LOGLEVEL_Verbose);
    gpuphoto_t* p = photo("a.jpg", 600, 400);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(load(p, 1u | 4u | GPUPHOTO_HistogramBit));
    gputexture_touch(p->levels[0]);
    gputexture_touch(p->levels[2]);
    gpuphoto_histogram(*p);
    gputracker_purge(tracker());
    EXPECT_EQ(p->loaded, 1u | 4u | GPUPHOTO_HistogramBit) << "drawn within the default ten seconds";

    gpuview_t view;
    gpuview_init(view);
    ASSERT_TRUE(gpuview_use_texture(view, &p->levels[0]));
    Config key;
    key.bind(String("qmtarnwell.texture_agelimit"), String("10"));
    key.setValue(String("0"));
    passTime(p->histogram_last_use);
    const std::string level2Line = "purged GPU texture 2 (" + size_of(p->levels[2]) + "): a.jpg";
    gputracker_purge(tracker());
    EXPECT_EQ(tracker().age_limit, 0);
    EXPECT_EQ(p->loaded, 1u) << "only the level a canvas draws stays";
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, level2Line), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "purged GPU histogram: a.jpg"), 1u) << log.text();
    EXPECT_EQ(array_size(tracker().photos_loaded), 1u);

    gpuview_release_textures(view);
    gputracker_purge(tracker());
    EXPECT_EQ(p->loaded, 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "purged GPU texture 0 (600x400): a.jpg"), 1u) << log.text();
    EXPECT_TRUE(array_is_empty(tracker().photos_loaded)) << "a photo with nothing loaded leaves the list";
    EXPECT_EQ(gputracker_photo(tracker(), p->photoId.value), p) << "and stays known";
    EXPECT_EQ(tracker().stats.num_textures, 0u);
    gpuview_term(view);
}

TEST_F(GpuTrackerTest, WhatAReplyBringsCountsAsUsedFromItsArrivalUntilTheAgeLimit) {
    gpuphoto_t* p = photo("a.jpg", 600, 400);
    ASSERT_NE(p, nullptr);
    const s64 asked = time_now_us();
    // No canvas draws the photo: only the arrival counts.
    ASSERT_TRUE(load(p, 1u | 4u | GPUPHOTO_HistogramBit));
    ASSERT_EQ(p->loaded, 1u | 4u | GPUPHOTO_HistogramBit);
    for (u32 level : {0u, 2u})
        EXPECT_GE(p->levels[level].last_use, asked) << "level " << level;
    EXPECT_GE(p->histogram_last_use, asked);
    gputracker_purge(tracker());
    EXPECT_EQ(p->loaded, 1u | 4u | GPUPHOTO_HistogramBit) << "arrived within the default ten seconds";

    // Older than the age limit, undrawn, it goes.
    Config key;
    key.bind(String("qmtarnwell.texture_agelimit"), String("10"));
    key.setValue(String("0"));
    passTime(std::max({p->levels[0].last_use, p->levels[2].last_use, p->histogram_last_use}));
    gputracker_purge(tracker());
    EXPECT_EQ(p->loaded, 0u);
    key.setValue(String("10"));
}

TEST_F(GpuTrackerTest, DiscardCancelsRequestsFreesObjectsAndLeavesLiveAssetsToTheirOwners) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    gpuphoto_t* a = photo("a.jpg", 600, 400);
    gpuphoto_t* b = photo("b.jpg", 300, 200);
    ASSERT_TRUE(a && b);
    gpuphoto_t* asset = gputracker_new_asset(tracker());
    ASSERT_NE(asset, nullptr);
    gpuphoto_set_file(*asset, String(folder().file("a.jpg").c_str()));
    ASSERT_TRUE(load(asset, 1u));
    ASSERT_TRUE(gputexture_is_loaded(asset->levels[0]));

    m_node->answer = [this](const StandInImageNode::Request& request) {
        StandInImageNode::Answer answer = m_node->cachedLevels(request);
        answer.hold = true;
        m_pins.push_back(answer.level_ids[0]);
        return answer;
    };
    const auto releasePin = [](u64 pin) {
        ImageresourceScope handle;
        imageresource_acquire(handle, pin);
    };
    gpuphoto_request(*a, 1u);
    gpuphoto_request(*b, 1u);
    gputracker_send(tracker());
    ASSERT_TRUE(pollUntil([&] { return m_node->numHeld() == 2; }));
    ASSERT_EQ(m_pins.size(), 2u);
    releasePin(m_pins[1]);

    const size_t announced = m_loaded.size();
    gputracker_discard(tracker());
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "discarding 2 GPU photo requests"), 1u) << log.text();
    EXPECT_TRUE(tracker().photos.empty());
    EXPECT_TRUE(array_is_empty(tracker().assets));
    EXPECT_FALSE(gputexture_is_loaded(asset->levels[0])) << "the live asset is unloaded, not freed";
    EXPECT_EQ(tracker().stats.num_textures, 0u);

    // The node stays attached for the two replies still owed: the late one with a pinned level gets
    // it opened and let go (the fixture's end-of-run report names any pin left), and the last reply
    // lets the node go.
    EXPECT_NE(tracker().node.channel, nullptr);
    StandInImageNode::Answer late;
    late.level_ids[0] = m_pins[0];
    m_node->answerFirstHeld(late);
    ASSERT_TRUE(pollUntil([&] { return msgnode_num_outstanding(tracker().node) == 1; }));
    EXPECT_NE(tracker().node.channel, nullptr) << "one reply is still owed";
    m_node->answerFirstHeld(StandInImageNode::Answer{});
    ASSERT_TRUE(pollUntil([&] { return tracker().node.channel == nullptr; })) << "the node never left";
    EXPECT_EQ(msgnode_num_outstanding(tracker().node), 0u);
    EXPECT_EQ(m_loaded.size(), announced) << "no announcement after the discard";
    EXPECT_TRUE(tracker().photos.empty());

    // The owner releases the asset later: reported, queued and freed.
    expectAssertions();
    AssertCapture capture;
    gputracker_release_asset(tracker(), asset);
    EXPECT_NE(capture.last().find("ASSERT: ok"), std::string::npos) << capture.last();
    gputracker_purge(tracker());
    EXPECT_TRUE(array_is_empty(tracker().deleted_assets));
}

TEST_F(GpuTrackerTest, ObjectsMadeWhileNoCanvasWasAttachedGoAtTheEnd) {
    // A tracker no canvas ever started (an offscreen run): a live view's camera object and a photo
    // asked for are made on first use and go at its end without a report (the fixture fails on any
    // assertion, and its end-of-run report on any block left).
    const std::string path = folder().file("a.jpg");
    ASSERT_TRUE(writeJpeg(path, 60, 40));
    const s64 photoId = insertPhoto(path, 60, 40);
    gputracker_t undrawn;
    gputracker_init(undrawn);
    ASSERT_NE(gputracker_camera(undrawn, 7), nullptr);
    gpuphoto_t* p = gputracker_photo(undrawn, photoId);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(gputracker_enqueue(undrawn, p));
    gputracker_term(undrawn);
    EXPECT_TRUE(undrawn.cameras.empty());
    EXPECT_TRUE(undrawn.photos.empty());
}

TEST_F(GpuTrackerTest, ReplyToARequestNoLongerKnownReleasesTheLevelsItNames) {
    gpuphoto_t* p = photo("a.jpg", 600, 400);
    ASSERT_NE(p, nullptr);
    u64 pins[2] = {};
    m_node->answer = [&](const StandInImageNode::Request& request) {
        StandInImageNode::Answer answer = m_node->cachedLevels(request);
        pins[0] = answer.level_ids[0];
        pins[1] = answer.histogram_id;
        answer.hold = true;
        return answer;
    };
    gpuphoto_request(*p, 1u | GPUPHOTO_HistogramBit);
    gputracker_send(tracker());
    ASSERT_TRUE(pollUntil([&] { return m_node->numHeld() == 1; }));
    ASSERT_TRUE(pins[0] != 0 && pins[1] != 0);
    // The tracker forgets the request while its node stays attached.
    ASSERT_EQ(array_size(tracker().requests.tasks), 1u);
    auto* task = array_get(tracker().requests.tasks, 0);
    task_cancel(task);
    tasktracker_discard(tracker().requests, task);
    p->inflight = 0;

    StandInImageNode::Answer answer;
    answer.level_ids[0] = pins[0];
    answer.histogram_id = pins[1];
    m_node->answerHeld(answer);
    ASSERT_TRUE(pollUntil([&] { return msgnode_num_outstanding(tracker().node) == 0; }));
    // Both pins were opened and let go: the fixture's end-of-run report names any pin left.
    EXPECT_TRUE(m_loaded.empty()) << "no announcement for a reply without request";
    EXPECT_EQ(p->loaded, 0u);
}

TEST_F(GpuTrackerTest, ReleasedAssetIsFreedAtTheFirstPurgeWhereNoViewHoldsIt) {
    gpuphoto_t* asset = gputracker_new_asset(tracker());
    ASSERT_NE(asset, nullptr);
    ASSERT_TRUE(writeJpeg(folder().file("overlay.jpg"), 200, 100));
    gpuphoto_set_file(*asset, String(folder().file("overlay.jpg").c_str()));
    ASSERT_TRUE(load(asset, 1u));
    gputexture_touch(asset->levels[0]);
    gpuview_t view;
    gpuview_init(view);
    ASSERT_TRUE(gpuview_use_texture(view, &asset->levels[0]));
    gputracker_release_asset(tracker(), asset);
    gputracker_purge(tracker());
    EXPECT_EQ(array_size(tracker().deleted_assets), 1u) << "a canvas still draws it";
    EXPECT_EQ(tracker().stats.num_textures, 1u);
    gpuview_release_textures(view);
    gputracker_purge(tracker());
    EXPECT_TRUE(array_is_empty(tracker().deleted_assets));
    EXPECT_TRUE(array_is_empty(tracker().photos_loaded));
    EXPECT_EQ(tracker().stats.num_textures, 0u);
    gpuview_term(view);
}

TEST_F(GpuTrackerTest, PhotoAskedForBeforeItsFileIsSavedLoadsOnceTheFileIsThere) {
    const std::string path = folder().file("late.jpg");
    gpuphoto_t* p = gputracker_photo(tracker(), insertPhoto(path, 600, 400));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(load(p, 1u));
    EXPECT_EQ(p->loaded, 0u);
    EXPECT_EQ(p->failed, 1u) << "no file yet: the level failed";
    gpuphoto_request(*p, 1u);
    EXPECT_EQ(p->pending, 0u);

    ASSERT_TRUE(writeJpeg(path, 600, 400));
    gputracker_photo_changed(tracker(), p->photoId.value); // the application's photoSaved
    EXPECT_EQ(p->failed, 0u);
    ASSERT_TRUE(load(p, 1u));
    EXPECT_EQ(p->loaded, 1u);
    EXPECT_EQ(size_of(p->levels[0]), "600x400");
}

TEST_F(GpuTrackerTest, AFailureOfARequestSentBeforeThePhotoWasSavedIsNotKept) {
    const std::string path = folder().file("racing.jpg");
    gpuphoto_t* p = gputracker_photo(tracker(), insertPhoto(path, 600, 400));
    ASSERT_NE(p, nullptr);
    // The image thread looks for the file before it is written and answers after the photo is saved.
    m_node->answer = [](const StandInImageNode::Request&) {
        StandInImageNode::Answer none;
        none.nack = true;
        return none;
    };
    gpuphoto_request(*p, 1u);
    gputracker_send(tracker());
    ASSERT_EQ(p->inflight, 1u);
    ASSERT_TRUE(writeJpeg(path, 600, 400));
    gputracker_photo_changed(tracker(), p->photoId.value); // the application's photoSaved
    const size_t before = m_loaded.size();
    ASSERT_TRUE(pollUntil([&] { return m_loaded.size() > before; }));
    EXPECT_EQ(p->failed, 0u) << "the answer is older than the saved file";

    m_node->answer = [this](const StandInImageNode::Request& request) { return m_node->cachedLevels(request); };
    ASSERT_TRUE(load(p, 1u)) << "asked again";
    EXPECT_EQ(p->loaded, 1u);
    EXPECT_EQ(size_of(p->levels[0]), "600x400");
}

TEST_F(GpuTrackerTest, PhotosLeftUnsentWhenNoTaskCanBeMadeLoseTheirPendingBits) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Error);
    gpuphoto_t* a = photo("a.jpg", 600, 400);
    gpuphoto_t* b = photo("b.jpg", 300, 200);
    ASSERT_TRUE(a && b);
    gpuphoto_request(*a, 1u);
    gpuphoto_request(*b, 2u);
    g_fail_task_blocks = true;
    gputracker_send(tracker());
    g_fail_task_blocks = false;
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to create GPU photo request"), 1u) << log.text();
    EXPECT_TRUE(array_is_empty(tracker().photos_pending));
    EXPECT_EQ(a->pending | b->pending | a->inflight | b->inflight, 0u);
    msg_poll(0, TimeUnit::Zero);
    EXPECT_TRUE(m_node->requests().empty());
    // A later frame asks again and is served.
    ASSERT_TRUE(load(b, 2u));
    EXPECT_EQ(b->loaded, 2u);
}

TEST_F(GpuTrackerTest, SendFailuresDropThePendingBitsSoALaterFrameAsksAgain) {
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Error);
    gpuphoto_t* p = photo("a.jpg", 600, 400);
    ASSERT_NE(p, nullptr);
    tracker().hooks.image_node = nullptr; // no image thread
    gpuphoto_request(*p, 1u);
    gputracker_send(tracker());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to send GPU photo request"), 1u) << log.text();
    EXPECT_EQ(p->pending | p->inflight | p->failed, 0u);
    EXPECT_TRUE(array_is_empty(tracker().requests.tasks));
    EXPECT_TRUE(array_is_empty(tracker().photos_pending));
    gpuphoto_request(*p, 1u);
    EXPECT_EQ(p->pending, 1u) << "asked again";
}

} // namespace
} // namespace qm::test
