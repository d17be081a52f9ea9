// The image thread: DecodeImage replies with the ids of the levels and histogram asked for (each
// acquirable once), newest request first, nacks for missing fields and at the end, pins released
// when a reply cannot be sent; and the cleaning of the image cache at the start, which keeps the
// files of the catalogue's photos, yields to requests and stops at end-of-messages.

#include "qm/app/thread/thread_image.h"

#include "app/thread/thread_fixture.h"
#include "core/msgnode_fixtures.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/imageresource.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

namespace qm::test {
namespace {

// A gate a hook on the image thread waits at until the test opens it.
struct Gate {
    // Guards both arrivals and open; the two waiting methods and release() touch them only with
    // this lock held.
    std::mutex mutex;
    // Serves both directions: the hook waits on it for open, the test for arrivals. That is why
    // both sides wake it with notify_all.
    std::condition_variable changed;
    // Counts up and is never reset, so waitForArrival(1) also succeeds when the hook got here
    // before the test began to wait.
    int arrivals = 0;
    // Stays true once released: a later arrival still counts but passes straight through. A second
    // stop therefore needs a second gate.
    bool open = false;

    // Runs on the image thread, inside a hook. It announces itself first and then blocks, so a
    // test that has seen the arrival knows that the thread does nothing else until release().
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        arrivals++;
        changed.notify_all();
        // The limit keeps a failed test from blocking the image thread for good: if the test
        // returns without opening the gate, the thread goes on after k_replyLimit and can still be
        // joined. The result is ignored on purpose of that.
        changed.wait_for(lock, k_replyLimit, [this] { return open; });
    }
    // Returns false when the limit passes with fewer than count arrivals in total; callers assert
    // on it before they rely on the thread standing still.
    bool waitForArrival(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, k_replyLimit, [&] { return arrivals >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

Gate* g_decodeGate = nullptr; // the first decode waits here
// Atomic because the hook raises it on the image thread while the tests read it from another.
std::atomic<int> g_decodes{0};
// The old value of the counter is compared, so just the first decode since SetUp can wait. Later
// decodes are counted and go on, even with the gate still closed.
void gated_decode(const imagetask_t&) {
    if (g_decodes++ == 0 && g_decodeGate) g_decodeGate->arriveAndWait();
}

// The cleaning waits at file g_cleanStop (1-based) and, when set, at file g_cleanSecondStop.
Gate* g_cleanGate = nullptr;
Gate* g_cleanSecondGate = nullptr;
// 0 means no stop: the counter is raised before it is compared, so it is at least 1 by then and
// cannot equal 0.
int g_cleanStop = 0;
int g_cleanSecondStop = 0;
std::atomic<int> g_cleaned{0};
// Called for a file before that file is deleted: a worker held at file 3 has deleted two. The
// tests that count leftover files depend on this order.
void gated_clean(const string_t&) {
    ++g_cleaned;
    if (g_cleaned == g_cleanStop && g_cleanGate) g_cleanGate->arriveAndWait();
    if (g_cleaned == g_cleanSecondStop && g_cleanSecondGate) g_cleanSecondGate->arriveAndWait();
}

// Gives each test a fresh context, database and set of counters, and checks afterwards that no
// memory block was left behind. The photos are shared by the suite because making them runs an
// outside tool. Tests set their gates and cache files before they start a worker, as the cleaning
// begins with the thread.
class ImageThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_photos = std::make_unique<TempDir>();
        // The result is kept so that a missing tool fails every test in SetUp with a clear cause.
        // At 800x600 the picture is larger than the texture sizes asked for below, so level widths
        // follow from the requested size and not from the photo.
        s_ready = make_fixture({"convert", "-size", "800x600", "gradient:#204080-#f0c060", "-quality", "90",
                                s_photos->file("photo.jpg")});
        // Begins like a JPEG but holds no picture data, so the file can be opened and its decoding
        // fails.
        s_photos->write("broken.jpg", "\xff\xd8 not a whole picture");
    }
    static void TearDownTestSuite() { s_photos.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_ready);
        context_init();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
        // Nothing kept in the resource caches: a resource lives exactly while something holds it.
        m_cacheKey.bind(string_make("qm.resource_cache"), string_make("5"));
        // The key must be bound before it can be set. TearDown puts "5" back before it unbinds.
        m_cacheKey.setValue(string_make("0"));
        {
            // Closing a handle trims the caches to their new length; a pin taken back makes the
            // pin table, which lives as long as the runtime.
            ResourceScope handle;
            // The name is arbitrary; the handle is needed only to go through one full cycle of
            // open, pin, open by pin and close before the block count is taken.
            resource_open_named(handle, string_make("warm-up"));
            const u64 pin = resource_pin(handle);
            ResourceScope pinned;
            resource_open_pinned(pinned, pin);
        }
        // The object is local, but the connection stays open after SetUp returns; it ends when
        // close() is called through another SchemaContext, as TearDown does.
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(string_make(databaseFile().c_str())));
        // Creates the tables, among them photos, which addPhotoRows fills and the cleaning
        // compares the cache files with.
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        // The counters and stops are globals shared by all tests in the process, so values from
        // the previous test must go before the hooks are installed.
        g_decodes = 0;
        g_cleaned = 0;
        g_cleanStop = 0;
        g_cleanSecondStop = 0;
        // Installed while no image thread is running; the workers are started later, in the test
        // bodies.
        imagethread_set_decode_hook(&gated_decode);
        imagethread_set_clean_hook(&gated_clean);
        // Taken last, so that the blocks of the context, the warm-up and the open database belong
        // to the baseline. Taken earlier, they would look like leaks in TearDown.
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
    }
    // Runs after the test body, whose workers have been joined by then, so no hook can still be
    // running while the globals are cleared.
    void TearDown() override {
        imagethread_set_decode_hook(nullptr);
        imagethread_set_clean_hook(nullptr);
        // The gates are locals of the test body and are gone by now; the pointers must not reach
        // the next test.
        g_decodeGate = nullptr;
        g_cleanGate = nullptr;
        g_cleanSecondGate = nullptr;
        // Must come before the close and context_term, which free blocks that belong to the
        // baseline. The comparison is for equality, so freeing too much fails as well.
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "a pinned resource or task was left behind";
        SchemaContext(false).close();
        m_cacheKey.setValue(string_make("5"));
        m_cacheKey.unbind();
        context_term();
    }

    std::string dataFolder() const { return string_cstr(context_folder()); }
    std::string cacheFolder() const { return dataFolder() + "/cache"; }
    std::string databaseFile() const { return dataFolder() + "/orvanta6_db.sqlite"; }
    static std::string photo(const char* name) { return s_photos->file(name); }
    // Writes through the sqlite3 tool and not through the open connection. Call it before the
    // worker starts, or the cleaning may read the catalogue without these rows. The uuids go into
    // the SQL text unescaped and must not contain a single quote.
    void addPhotoRows(const std::vector<std::string>& uuids) {
        std::string sql;
        for (const std::string& uuid : uuids)
            sql += "INSERT INTO photos(uuid) VALUES('" + uuid + "');";
        const ChildResult result = run_sqlite3(databaseFile(), sql);
        EXPECT_EQ(result.status, 0) << result.err;
    }

    // Declared first and so destroyed last, after the config key and whatever the test kept in the
    // folder.
    TempHome m_home;
    Config m_cacheKey;
    // The live block count at the end of SetUp. A test that frees part of that baseline itself has
    // to take it again.
    u64 m_blocks = 0;
    static std::unique_ptr<TempDir> s_photos;
    static bool s_ready;
};
std::unique_ptr<TempDir> ImageThreadTest::s_photos;
bool ImageThreadTest::s_ready = false;

// Uses EXPECT and returns 0 for a missing field, because a fatal assertion is allowed only in a
// function returning void. The caller then fails on its own when it tries to open id 0.
u64 u64_field(const Reply& reply, u16 field) {
    u64 value = 0;
    const msgdata_t* node = reply.root() ? msgdata_find(reply.root(), nullptr, field) : nullptr;
    EXPECT_NE(node, nullptr) << "field " << field;
    if (!node) return 0;
    EXPECT_EQ(msgdata_type(node), MSGDATATYPE_U64) << "field " << field;
    msgdata_to_u64(node, value);
    return value;
}

// Takes every id of a reply back (as a requester does), checking each level's width.
void acquire_all(const Reply& reply, const std::vector<std::pair<u16, u32>>& widths) {
    for (const auto& [field, width] : widths) {
        const u64 id = u64_field(reply, field);
        // A histogram has no width; the second number of its pair is ignored and the tables give
        // 0.
        if (field == IMAGEFIELD_HistogramID) {
            // The handle closes at the end of this pass. With nothing kept in the caches and the
            // pin taken back, the resource is then freed, which the block count in TearDown
            // confirms.
            HistogramresourceScope handle;
            EXPECT_TRUE(histogramresource_acquire(handle, id)) << "the histogram id opens";
            continue;
        }
        ImageresourceScope handle;
        // Fatal, because the next line reads the image through the handle. It leaves this function
        // only, so the caller goes on with its remaining checks.
        ASSERT_TRUE(imageresource_acquire(handle, id)) << "the id of field " << field << " opens";
        EXPECT_EQ(image_pixelinfo(*imageresource_get(handle)).width, width) << "field " << field;
    }
}

// Runs a table of requests through one worker, one at a time, so it also shows that a nack or a
// failed decode leaves the thread able to answer the next request. The uuids differ from case to
// case, so no case can be served from what was cached for another.
TEST_F(ImageThreadTest, RepliesCarryTheIdsOfWhatWasAskedFor) {
    struct Case {
        const char* what;
        std::function<void(Request&)> fill;
        bool ack;
        std::vector<std::pair<u16, u32>> fields; // in order, with the level's width (0: histogram)
    };
    const std::string file = photo("photo.jpg");
    // Fills in the two text fields and leaves out the size, which the cases add in different types
    // or omit. It holds its own copy of the file name.
    auto base = [file](Request& r, const char* uuid) {
        r.str(IMAGEFIELD_ImageFilename, file).str(IMAGEFIELD_ImageUUID, uuid);
    };
    const Case cases[] = {
        {"nothing asked for",
         [&](Request& r) {
             // Asking for no level and no histogram is valid: the reply is an ack without fields.
             base(r, "u1");
             r.u32v(IMAGEFIELD_MaxTextureSize, 256);
         },
         true,
         {}},
        {"levels 0 and 2 and the histogram",
         [&](Request& r) {
             // Level 2 is asked for before level 0, yet the reply lists level 0, level 2 and then
             // the histogram. Each level halves the width: 256, 128, 64, so level 2 is 64 wide.
             // Level 1 was not asked for and must be absent.
             base(r, "u2");
             r.u32v(IMAGEFIELD_MaxTextureSize, 256)
                 .boolean(IMAGEFIELD_GenerateHistogram, true)
                 .boolean(IMAGEFIELD_LoadTexture0 + 2, true)
                 .boolean(IMAGEFIELD_LoadTexture0, true);
         },
         true,
         {{IMAGEFIELD_TextureID0, 256}, {IMAGEFIELD_TextureID0 + 2, 64}, {IMAGEFIELD_HistogramID, 0}}},
        {"size as S32",
         [&](Request& r) {
             // The size need not be a U32: a signed 32-bit value works too, and level 0 then has
             // exactly that width.
             base(r, "u3");
             r.s32v(IMAGEFIELD_MaxTextureSize, 128).boolean(IMAGEFIELD_LoadTexture0, true);
         },
         true,
         {{IMAGEFIELD_TextureID0, 128}}},
        {"size as S64",
         [&](Request& r) {
             // Level 1 of 512 is 512 / 2 = 256 wide, which also shows that the 64-bit size was
             // read in full.
             base(r, "u4");
             r.s64v(IMAGEFIELD_MaxTextureSize, 512).boolean(IMAGEFIELD_LoadTexture0 + 1, true);
         },
         true,
         {{IMAGEFIELD_TextureID0 + 1, 256}}},
        {"undecodable file: what was produced",
         [&](Request& r) {
             // A decode that yields nothing is no reason for a nack: the reply is an ack that
             // leaves out the ids it could not produce.
             r.str(IMAGEFIELD_ImageFilename, photo("broken.jpg")).str(IMAGEFIELD_ImageUUID, "u5");
             r.u32v(IMAGEFIELD_MaxTextureSize, 256)
                 .boolean(IMAGEFIELD_LoadTexture0, true)
                 .boolean(IMAGEFIELD_GenerateHistogram, true);
         },
         true,
         {}},
        {"no file name",
         [](Request& r) { r.str(IMAGEFIELD_ImageUUID, "u6").u32v(IMAGEFIELD_MaxTextureSize, 256); },
         false,
         {}},
        {"no uuid",
         [&](Request& r) { r.str(IMAGEFIELD_ImageFilename, file).u32v(IMAGEFIELD_MaxTextureSize, 256); },
         false,
         {}},
        {"no size", [&](Request& r) { base(r, "u7"); }, false, {}},
        {"mistyped size",
         [&](Request& r) {
             // A size given as text is not converted; it counts as missing and brings a nack.
             base(r, "u8");
             r.str(IMAGEFIELD_MaxTextureSize, "256");
         },
         false,
         {}},
    };
    run_on_thread([&] {
        WorkerThread worker("qm image", &imagethread_main);
        // Declared after the worker, so at the end of the scope the client leaves first and the
        // worker is stopped and joined after it.
        Client client;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Request request(IMAGEMSG_DecodeImage);
            c.fill(request);
            // Without this, wait(1) would be satisfied by the reply to the previous case.
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), 3, request.get()));
            ASSERT_TRUE(client.wait(1));
            const Reply& reply = client.replies[0];
            EXPECT_EQ(reply.nack(), !c.ack);
            std::vector<u16> expected;
            for (const auto& field : c.fields)
                expected.push_back(field.first);
            // Compares the whole list, so an extra field or a different order fails as well as a
            // missing one.
            EXPECT_EQ(reply.fields(), expected);
            // The ids must be opened even where their content is of no interest: a pin not taken
            // back keeps its resource alive and fails the block count in TearDown.
            acquire_all(reply, c.fields);
        }
    });
}

// Request 1 is held in its decode while 2 and 3 queue up; after the release the replies come in
// the order 1, 3, 2.
TEST_F(ImageThreadTest, LaterRequestIsDecodedFirst) {
    Gate gate;
    g_decodeGate = &gate;
    run_on_thread([&] {
        WorkerThread worker("qm image", &imagethread_main);
        Client client;
        for (u32 userId = 1; userId <= 3; ++userId) {
            Request request(IMAGEMSG_DecodeImage);
            // No level is asked for, so these replies carry no ids and nothing has to be taken
            // back.
            request.str(IMAGEFIELD_ImageFilename, photo("photo.jpg"))
                .str(IMAGEFIELD_ImageUUID, "u" + std::to_string(userId))
                .u32v(IMAGEFIELD_MaxTextureSize, 128);
            ASSERT_TRUE(client.send(worker.id(), userId, request.get()));
            // The first decode holds the thread until the other two wait in its channel.
            if (userId == 1) {
                // Otherwise the thread could find several requests waiting at its first look and
                // start with a later one, and request 1 would not be answered first.
                ASSERT_TRUE(gate.waitForArrival(1));
            }
        }
        gate.release();
        ASSERT_TRUE(client.wait(3));
        EXPECT_EQ(client.replies[0].userId(), 1u);
        EXPECT_EQ(client.replies[1].userId(), 3u) << "the later request is answered first";
        EXPECT_EQ(client.replies[2].userId(), 2u);
        for (const Reply& reply : client.replies)
            EXPECT_FALSE(reply.nack());
    });
}

// One request is being decoded and three are queued when the end-of-messages arrives. The first
// must get its real reply, the other three a nack, so that no requester is left waiting.
TEST_F(ImageThreadTest, EndOfMessagesAnswersEveryQueuedRequestWithANack) {
    Gate gate;
    g_decodeGate = &gate;
    run_on_thread([&] {
        WorkerThread worker("qm image", &imagethread_main);
        Client client;
        for (u32 userId = 1; userId <= 4; ++userId) {
            Request request(IMAGEMSG_DecodeImage);
            request.str(IMAGEFIELD_ImageFilename, photo("photo.jpg"))
                .str(IMAGEFIELD_ImageUUID, "u" + std::to_string(userId))
                .u32v(IMAGEFIELD_MaxTextureSize, 128)
                .boolean(IMAGEFIELD_LoadTexture0, true);
            ASSERT_TRUE(client.send(worker.id(), userId, request.get()));
            if (userId == 1) {
                ASSERT_TRUE(gate.waitForArrival(1));
            }
        }
        // Sent while the decode is still held. After the release the thread could otherwise decode
        // another request before the end-of-messages reached it.
        ASSERT_TRUE(msg_send_eom(worker.id()));
        gate.release();
        // The replies are delivered to this thread while it polls, so they are collected before
        // the join, which does not poll.
        ASSERT_TRUE(client.wait(4));
        // The join makes the decode counter final before it is read below.
        worker.stop();
        EXPECT_EQ(client.replies[0].userId(), 1u);
        EXPECT_FALSE(client.replies[0].nack()) << "the decode under way is finished";
        // The finished decode pinned level 0 for the requester; the nacks carry no ids, so this is
        // the one pin to take back.
        acquire_all(client.replies[0], {{IMAGEFIELD_TextureID0, 128}});
        // The nacks may come in any order; only their number and their lack of fields are checked.
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_TRUE(client.replies[i].nack()) << "queued request " << client.replies[i].userId();
            EXPECT_TRUE(client.replies[i].fields().empty());
        }
        EXPECT_EQ(g_decodes.load(), 1) << "nothing is decoded after end-of-messages";
    });
}

// The handler on the test's thread keeps the header of the request it receives.
struct Captured {
    // A copy of the header alone, without any fields. That is enough here: the request sent has
    // none, and the header says where the reply goes.
    msg_t request{};
    bool received = false;
};
void capture_request(msgnode_t&, const msg_t* msg, void* ctx) {
    auto* captured = static_cast<Captured*>(ctx);
    // Copied because the task needs the header after this handler has returned.
    captured->request = *msg;
    captured->received = true;
}

// Calls imagethread_finish directly, with no worker: this thread plays both requester and image
// thread, so the requester can be removed at the exact point between the decode and the reply.
TEST_F(ImageThreadTest, ReplyThatCannotBeSentReleasesItsPins) {
    for (const bool requesterGone : {false, true}) {
        SCOPED_TRACE(requesterGone ? "requester gone" : "requester waiting");
        run_on_thread(
            [&] {
                // Put together by hand from the parts used below; each one initialised here is
                // terminated at the end of this body.
                imagethread_t state;
                msgbuilder_init(state.builder);
                folder_init(state.cache_folder);
                folder_set(state.cache_folder, cacheFolder().c_str());
                msgnode_t node;
                msgnode_init(node);
                Captured captured;
                ASSERT_TRUE(msgnode_attach(node, &capture_request, &captured));
                // On the heap so that the requester can be destroyed, and its node detached, in
                // the middle of the test.
                auto requester = std::make_unique<Client>();
                msg_t request = header_msg(IMAGEMSG_DecodeImage);
                ASSERT_TRUE(requester->send(msgnode_id(node), 9, &request));
                // Both nodes belong to this thread, so the request is already waiting; a poll
                // without waiting time delivers it to capture_request.
                msg_poll(0, TimeUnit::Zero);
                ASSERT_TRUE(captured.received);

                // A task holding a level and the histogram of the photo, pinned for the requester.
                imagetask_ptr task = tasktracker_new(state.tasks);
                ASSERT_NE(task, nullptr);
                imagetask_t& payload = *task_obj(task);
                // Gives the task the address its reply is sent to.
                payload.request = captured.request;
                {
                    // Closes at the end of the block. With the resource caches at length 0, the
                    // pins in the two ids are then what keeps the level and the histogram alive.
                    CachedimageScope cached;
                    ASSERT_TRUE(cachedimage_load(cached, state.cache_folder,
                                                 string_make(photo("photo.jpg").c_str()),
                                                 string_make("pinned"), 256));
                    payload.level_ids[1] = cachedimage_level(cached, 1);
                    payload.histogram_id = cachedimage_histogram(cached);
                }
                // Kept aside because the task is discarded before the ids are tried.
                const u64 level = payload.level_ids[1];
                const u64 histogram = payload.histogram_id;
                // An id of 0 could not be opened in either case and would make the "requester
                // gone" case pass without proving anything.
                ASSERT_NE(level, 0u);
                ASSERT_NE(histogram, 0u);
                // Must happen after the pins are made and before the finish, so that the send is
                // what fails.
                if (requesterGone) requester.reset();

                task_decr(task, false);
                imagethread_finish(state, node, task);
                tasktracker_discard(state.tasks, task);

                ImageresourceScope levelHandle;
                HistogramresourceScope histogramHandle;
                // With the requester still there, the pins wait for it and both ids open. With it
                // gone, both have been released, both calls return false, and these are the 2
                // reports that run_on_thread is told to expect.
                EXPECT_EQ(imageresource_acquire(levelHandle, level), !requesterGone)
                    << "a reply that was not sent has taken its pins back";
                EXPECT_EQ(histogramresource_acquire(histogramHandle, histogram), !requesterGone);
                // (An id opened already is reported by the resource layer: two assertions.)
                if (!requesterGone) {
                    // The reply is delivered during this wait; it has to be collected before the
                    // requester is destroyed.
                    ASSERT_TRUE(requester->wait(1));
                    EXPECT_FALSE(requester->replies[0].nack());
                }
                requester.reset();
                msgnode_detach(node);
                msgnode_term(node);
                tasktracker_term(state.tasks);
                folder_term(state.cache_folder);
                msgbuilder_term(state.builder);
            },
            requesterGone ? 2 : 0);
    }
}

// ---- cleaning ----

// Waits for a log line of the capture's category that matches the expression.
bool wait_for_line(LogCapture& log, u32 level, const std::string& pattern) {
    // The whole message has to match, so a pattern must cover the full line and escape its
    // brackets.
    const std::regex expression(pattern);
    const auto deadline = std::chrono::steady_clock::now() + k_replyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Repeated in each round, since the line may have been logged after the previous flush.
        log_flush();
        for (const std::string& message : log.messages(level))
            if (std::regex_match(message, expression)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The limit has passed; callers print the captured log to show what came instead.
    return false;
}

// Fills the cache with files of known and unknown photos, lets one cleaning run to its end, and
// checks the totals, the log line of each deleted file and what is left on disk.
TEST_F(ImageThreadTest, CleaningKeepsExactlyTheFilesOfTheCataloguesPhotos) {
    const std::string photoUuid = "5b1f0d2e-0000-4000-8000-00000000aaaa";
    // Differs from the kept uuid in its last characters only, so a comparison of just the
    // beginning would wrongly keep its files.
    const std::string staleUuid = "5b1f0d2e-0000-4000-8000-00000000bbbb";
    // Uuids from peers that name their cache files only once made file-name safe.
    const std::vector<std::string> outsideUuids = {"node1/photo", "c\\d", "x..y", "tab\tuuid"};
    std::vector<std::string> uuids = {photoUuid, "a_b_c"};
    uuids.insert(uuids.end(), outsideUuids.begin(), outsideUuids.end());
    addPhotoRows(uuids);
    struct Case {
        std::string file; // relative to the cache folder
        bool kept;
        const char* line; // the Verbose line of a deleted file
    };
    // The uuid is what stands before the last "_". "a_b_c_2" gives "a_b_c", which is in the
    // catalogue; "a_b_3" gives "a_b", which is not, so it is stale. "plain" has no "_" and "_1"
    // has nothing before it, so both are unrecognised.
    std::vector<Case> cases = {
        {"1/" + photoUuid + "_1.jpeg", true, nullptr},
        {"histogram/" + photoUuid + "_h.json", true, nullptr},
        {"2/a_b_c_2.jpeg", true, nullptr}, // only the text after the last "_" is cut off
        {"1/" + staleUuid + "_1.jpeg", false, "deleting stale image cache: "},
        {"histogram/" + staleUuid + "_h.json", false, "deleting stale image cache: "},
        {"3/a_b_3.jpeg", false, "deleting stale image cache: "},
        {"plain.jpeg", false, "deleting unrecognised cache file: "},
        {"0/_1.jpeg", false, "deleting unrecognised cache file: "},
    };
    for (const std::string& uuid : outsideUuids) {
        String name(uuid.c_str());
        filename_sanitize(name); // as the cached image names its files
        // Makes sure the uuid really is one that sanitizing changes; otherwise the case would be
        // no different from a plain uuid.
        ASSERT_NE(string_cstr(name), uuid);
        cases.push_back({"2/" + std::string(string_cstr(name)) + "_2.jpeg", true, nullptr});
        cases.push_back({"histogram/" + std::string(string_cstr(name)) + "_h.json", true, nullptr});
    }
    for (const Case& c : cases) {
        const std::string path = cacheFolder() + "/" + c.file;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr) << path;
        std::fputs("cached", out);
        std::fclose(out);
    }
    run_on_thread([&] {
        // Started before the worker, so that lines from the very start of the cleaning are
        // captured.
        LogCapture log(LOGCATEGORY_Image, LOGLEVEL_Info | LOGLEVEL_Verbose | LOGLEVEL_Warning);
        WorkerThread worker("qm image", &imagethread_main);
        // Kept: 3 files from the table and 2 for each of the 4 outside uuids, 11 in all; the other
        // 5 are deleted. The wait comes before the stop because an end-of-messages would cut the
        // cleaning short.
        ASSERT_TRUE(wait_for_line(log, LOGLEVEL_Info,
                                  R"(image cache cleaned in [0-9]+\.[0-9]{2} secs \(kept 11, deleted 5\))"))
            << log.text();
        worker.stop();
        EXPECT_TRUE(
            wait_for_line(log, LOGLEVEL_Info,
                          R"(image cache checked in [0-9]+\.[0-9]{2} secs \(16 cached, 6 photos in db\))"))
            << log.text();
        log_flush();
        const std::vector<std::string> verbose = log.messages(LOGLEVEL_Verbose);
        for (const Case& c : cases) {
            const std::string path = cacheFolder() + "/" + c.file;
            EXPECT_EQ(std::filesystem::exists(path), c.kept) << c.file;
            // A deleted file must be named exactly once, with its full path and the right reason;
            // a kept file has no prefix and counts as 0.
            const size_t lines = c.line ? std::count(verbose.begin(), verbose.end(), c.line + path) : 0;
            EXPECT_EQ(lines, c.line ? 1u : 0u) << c.file << "\n" << log.text();
        }
    });
}

// The cache folder is not created before the worker starts. The thread must still answer requests
// and must log nothing about a cleaning.
TEST_F(ImageThreadTest, WithoutCacheFolderNothingIsCleaned) {
    run_on_thread([&] {
        LogCapture log(LOGCATEGORY_Image, LOGLEVEL_Info | LOGLEVEL_Verbose | LOGLEVEL_Warning);
        WorkerThread worker("qm image", &imagethread_main);
        Client client;
        Request request(IMAGEMSG_DecodeImage);
        request.str(IMAGEFIELD_ImageFilename, photo("photo.jpg"))
            .str(IMAGEFIELD_ImageUUID, "u")
            .u32v(IMAGEFIELD_MaxTextureSize, 64);
        ASSERT_TRUE(client.send(worker.id(), 1, request.get()));
        ASSERT_TRUE(client.wait(1));
        worker.stop();
        log_flush();
        // The text searched for stops after the "c" so that it catches both the "cleaned" and the
        // "checked" line.
        for (const std::string& message : log.messages(LOGLEVEL_Info))
            EXPECT_EQ(message.find("image cache c"), std::string::npos) << message;
        for (const std::string& message : log.messages(LOGLEVEL_Verbose))
            EXPECT_EQ(message.find("deleting"), std::string::npos) << message;
    });
}

// Stale files only, so that each file examined is deleted.
void write_stale_files(const std::string& folder, int count) {
    std::filesystem::create_directories(folder + "/1");
    for (int i = 0; i < count; ++i) {
        char name[64];
        // Gives names such as stale000_1.jpeg. The uuid part, stale000, is not in the catalogue,
        // as the tests using these files add no photo rows.
        std::snprintf(name, sizeof(name), "/1/stale%03d_1.jpeg", i);
        FILE* out = std::fopen((folder + name).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
    }
}

// Looks at names beginning with "stale" only, so files cached for a photo decoded meanwhile do not
// disturb the count. The folder must exist, or the iterator throws.
int count_stale_files(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        count += entry.path().filename().string().rfind("stale", 0) == 0 ? 1 : 0;
    return count;
}

// The cleaning is held at file 2 while the request is sent, then runs on to file 5, where it is
// held again. The reply must arrive between the two stops; a cleaning that did not yield would
// reach file 5 with the request unanswered.
TEST_F(ImageThreadTest, RequestDuringTheCleaningIsAnsweredBeforeItEnds) {
    write_stale_files(cacheFolder(), 6);
    Gate started;
    Gate answered;
    g_cleanGate = &started;
    g_cleanStop = 2;
    g_cleanSecondGate = &answered;
    g_cleanSecondStop = 5;
    run_on_thread([&] {
        LogCapture log(LOGCATEGORY_Image, LOGLEVEL_Info);
        WorkerThread worker("qm image", &imagethread_main);
        Client client;
        // Proves that the cleaning is under way. A request sent earlier might be answered before
        // it starts, which would show nothing.
        ASSERT_TRUE(started.waitForArrival(1));
        Request request(IMAGEMSG_DecodeImage);
        request.str(IMAGEFIELD_ImageFilename, photo("photo.jpg"))
            .str(IMAGEFIELD_ImageUUID, "u")
            .u32v(IMAGEFIELD_MaxTextureSize, 64);
        ASSERT_TRUE(client.send(worker.id(), 1, request.get()));
        started.release();
        // The cleaning cannot end before this reply: it waits at its fifth file until the test has it.
        ASSERT_TRUE(client.wait(1));
        log_flush();
        for (const std::string& message : log.messages(LOGLEVEL_Info))
            EXPECT_EQ(message.find("image cache cleaned"), std::string::npos) << "the reply comes first";
        // Opened only after the log has been checked, because from here on the "cleaned" line may
        // appear at any moment.
        answered.release();
        // All six files are still dealt with: the interruption neither ends the cleaning nor skips
        // a file.
        EXPECT_TRUE(wait_for_line(log, LOGLEVEL_Info, R"(image cache cleaned in .* \(kept 0, deleted 6\))"))
            << log.text();
        worker.stop();
    });
    EXPECT_EQ(count_stale_files(cacheFolder()), 0);
}

// The worker is held at the third of five files, before that file is deleted, and the
// end-of-messages is sent there. It must be noticed as soon as the hook returns, so files 3, 4 and
// 5 stay.
TEST_F(ImageThreadTest, EndOfMessagesStopsTheCleaningAndLeavesTheRest) {
    write_stale_files(cacheFolder(), 5);
    Gate gate;
    g_cleanGate = &gate;
    g_cleanStop = 3;
    run_on_thread([&] {
        WorkerThread worker("qm image", &imagethread_main);
        ASSERT_TRUE(gate.waitForArrival(1));
        // Has to be in the channel before the gate opens, or the thread could go on to further
        // files first.
        ASSERT_TRUE(msg_send_eom(worker.id()));
        gate.release();
        // Waits for the thread to end, so the counter and the folder no longer change when they
        // are checked.
        worker.stop();
    });
    EXPECT_EQ(g_cleaned.load(), 3) << "no file after the end-of-messages is examined";
    EXPECT_EQ(count_stale_files(cacheFolder()), 3) << "two files were examined and deleted, three stay";
}

TEST_F(ImageThreadTest, CacheIsKeptWhenTheCatalogueCannotBeRead) {
    write_stale_files(cacheFolder(), 3);
    SchemaContext(false).close(); // no connection left: the image thread finds no catalogue
    // Closing the connection freed blocks that were part of the baseline from SetUp, and TearDown
    // compares for equality, so the count is taken again.
    m_blocks = memory_stat(MEMSTAT_LiveBlocks);
    run_on_thread([&] {
        LogCapture log(LOGCATEGORY_Image, LOGLEVEL_Info | LOGLEVEL_Warning);
        WorkerThread worker("qm image", &imagethread_main);
        // Waits for the warning before the stop, so that the thread is known to have reached the
        // catalogue check and the untouched files are its decision.
        EXPECT_TRUE(
            wait_for_line(log, LOGLEVEL_Warning, "image cache not cleaned: the catalogue is not open"))
            << log.text();
        worker.stop();
    });
    EXPECT_EQ(count_stale_files(cacheFolder()), 3) << "without the catalogue no file counts as stale";
}

} // namespace
} // namespace qm::test
