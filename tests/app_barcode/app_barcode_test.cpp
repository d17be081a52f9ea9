// The barcode service inside a started logic: photo scans answered by the barcode thread (photos
// made by zint and ImageMagick, each text cross-checked with zbarimg) or by a stand-in node that
// keeps the requests and answers them in the test's order; selections; the option "barcode" and the
// numbers reset on edit; live-view scans; failures; the discard; photos of other nodes left alone.

#include "qm/app/app_barcode.h"

#include "app/app_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/thread/thread_barcode.h"
#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/msgnode.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridactions.h"
#include "qm/image/geometry.h"
#include "qm/image/image.h"
#include "qm/schema/selections.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Allocation failures of task blocks, for the scan whose task cannot be made. The test binary is
// linked with the allocator wrapped (see tests/CMakeLists.txt).
namespace {
// Atomic because the wrapper below reads it on whichever thread allocates, while the test thread
// switches it. It is process-wide, so it stays on just for the one call that has to fail.
std::atomic<bool> g_fail_task_blocks{false};
}
// With the linker's symbol wrapping, calls to qm::memory_alloc land in the __wrap_ function, and
// the __real_ name reaches the allocator itself. The names contain the mangled signature (two
// 64-bit and two 32-bit unsigned arguments), so a changed parameter list of memory_alloc changes
// the symbol, and these two declarations and the link option have to change with it. extern "C"
// keeps the compiler from mangling the names a second time.
extern "C" void* __real__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags);
extern "C" void* __wrap__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags) {
    // Only blocks tagged "tsk" fail. Log lines, messages and strings still get their memory while
    // the switch is on, so the scan can report its failure and the test can read the report.
    if (g_fail_task_blocks && tag == qm::make_tag("tsk")) return nullptr;
    return __real__ZN2qm12memory_allocEmmjj(num_bytes, alignment, tag, flags);
}

namespace qm::test {
namespace {

// A limit and not a delay: serve_until returns as soon as its condition holds, so a passing test
// does not spend this time. It is long enough for real image decoding on a slow machine.
constexpr std::chrono::seconds k_waitLimit{60};

// zbarimg's reading of a file (its text without the trailing line break).
std::string zbar_text(const std::string& file, const std::vector<std::string>& extra = {}) {
    // With -q and --raw the output is the bare text without the symbology's name in front, so it
    // can be compared with the card's text directly. The exit status is not looked at, because
    // zbarimg also reports a photo without a readable symbol by a non-zero status, and one test
    // expects exactly that: an empty text.
    std::vector<std::string> argv = {"zbarimg", "-q", "--raw"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    std::string text = run_child(argv).out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Runs one command line and reports a failure together with the tool's error output. The result is
// also returned, so that the suite's set-up can chain the steps and leave out those that need an
// earlier one.
bool tool(const std::vector<std::string>& argv) {
    const ChildResult result = run_child(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
    return result.status == 0;
}

// Serves the calling thread's channel until `done` holds; false after the limit.
bool serve_until(const std::function<bool()>& done) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + k_waitLimit;
    // The condition is tested before the first poll. If it already holds, nothing is served at
    // all: waiting for 0 requests returns at once, and a test that wants to see that nothing
    // arrives has to poll by itself.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        msg_poll(20, TimeUnit::Milliseconds);
    }
    return true;
}

// A node on the logic's thread standing in for the barcode thread: it keeps a copy of every request
// and answers only when the test says so.
class StandIn {
public:
    StandIn() {
        msgnode_init(m_node);
        msgbuilder_init(m_builder);
        EXPECT_TRUE(msgnode_attach(m_node, &StandIn::handle, this));
    }
    // Detached first, so that no further message can reach handle() with a pointer to an object
    // that is going away.
    ~StandIn() {
        msgnode_detach(m_node);
        msgnode_term(m_node);
        msgbuilder_term(m_builder);
    }
    u32 id() const { return msgnode_id(m_node); }

    // A request as its raw bytes. The handler gets only a pointer, and the test reads and answers
    // the request long after the handler has returned, so the bytes are owned here.
    struct Request {
        std::vector<u8> bytes;
        // Points into the bytes' own heap block. When the list of requests grows, its elements are
        // moved and the blocks stay in place, so this pointer survives, but a reference to the
        // Request itself does not.
        const msg_t* msg() const { return reinterpret_cast<const msg_t*>(bytes.data()); }
        std::string str(u16 field) const {
            string_t text{};
            if (!msg_data(msg()) || !msgdata_find_str_ref(msg_data(msg()), nullptr, field, text))
                return "<none>";
            return std::string(text.cstr, text.length);
        }
        // The lookup itself is expected to succeed, so a request without the field fails the test
        // instead of passing for "not restricted".
        bool restrict() const {
            bool value = false;
            EXPECT_TRUE(msgdata_find_bool(msg_data(msg()), nullptr, BARCODEFIELD_RestrictFormat, value));
            return value;
        }
    };
    std::vector<Request> requests;

    // Waits for `count` requests in all.
    bool waitFor(size_t count) {
        // More requests than asked for also end the wait. A test that needs the exact number
        // compares the size afterwards.
        return serve_until([&] { return requests.size() >= count; });
    }
    // Answers request `index` with a found code (text or format left out when null), or a nack.
    void ack(size_t index, const char* text, const char* format,
             Rect2 location = Rect2::fromEdges(0.1f, 0.2f, 0.3f, 0.4f)) {
        // The builder stays locked until the reply has been sent, since the reply is built through
        // it.
        msgbuilder_lock(m_builder);
        msg_t* reply = nullptr;
        // The answer carries the same message id as the request it belongs to.
        EXPECT_TRUE(msgbuilder_begin(m_builder, BARCODEMSG_ScanBarcode, MSGDATATYPE_Object));
        // Text and format are left out independently of each other, which lets a test send a reply
        // that has a text and no format. The service treats such a reply as nothing found.
        if (text) {
            EXPECT_TRUE(msgbuilder_add_str(m_builder, BARCODEFIELD_BarcodeInfo, string_make(text)));
        }
        if (format) {
            EXPECT_TRUE(msgbuilder_add_str(m_builder, BARCODEFIELD_BarcodeFormat, string_make(format)));
        }
        // The location goes along even when text or format is left out, so the missing field is
        // the one difference from a complete answer.
        EXPECT_TRUE(msgbuilder_add_f32(m_builder, BARCODEFIELD_BarcodeLocationLeft, location.left()));
        EXPECT_TRUE(msgbuilder_add_f32(m_builder, BARCODEFIELD_BarcodeLocationTop, location.top()));
        EXPECT_TRUE(msgbuilder_add_f32(m_builder, BARCODEFIELD_BarcodeLocationRight, location.right()));
        EXPECT_TRUE(msgbuilder_add_f32(m_builder, BARCODEFIELD_BarcodeLocationBottom, location.bottom()));
        EXPECT_TRUE(msgbuilder_end(m_builder, &reply));
        // The kept copy of the request says which scan is being answered, so requests can be
        // settled in an order of the test's choosing. An index that was never received throws in
        // at() rather than reading past the list.
        EXPECT_TRUE(msgnode_send_ack(m_node, requests.at(index).msg(), reply));
        msgbuilder_unlock(m_builder);
    }
    // A refusal without any data, the answer for a photo in which no barcode was found.
    void nack(size_t index) { EXPECT_TRUE(msgnode_send_nack(m_node, requests.at(index).msg(), nullptr)); }

private:
    // Static because the node calls a plain function with a context pointer. The copy takes the
    // whole message, header included, since msg() later treats the bytes as a complete message
    // again.
    static void handle(msgnode_t&, const msg_t* msg, void* userctx) {
        auto* self = static_cast<StandIn*>(userctx);
        const u8* bytes = reinterpret_cast<const u8*>(msg);
        self->requests.push_back({std::vector<u8>(bytes, bytes + msg_num_bytes(msg))});
    }
    msgnode_t m_node{};
    msgbuilder_t m_builder{};
};

// Gives the tests real photos and a running logic. The photos are made once for the suite in a
// shared folder; a test copies those it needs into its own home with addPhoto(), asks the service
// for scans inside runLogic(), serves the thread's channel until drained() holds, and reads the
// result back from the database with row().
class BarcodeServiceTest : public AppTest {
protected:
    // The photos, made once for the suite.
    static void SetUpTestSuite() {
        // Held by pointer so that the folder begins and ends with the suite and not with the
        // program's static objects.
        s_dir = std::make_unique<TempDir>();
        const std::string ground = s_dir->file("ground.png");
        bool ok = tool({"convert", "-size", "1600x1200", "gradient:#6a7f95-#d8c7a4", ground});
        struct Card {
            const char* file;
            const char* symbology;
            const char* text;
            bool inverted;
        };
        const Card cards[] = {
            {"card1.jpg", "QRCODE", "CARD-001", false},          {"card2.jpg", "QRCODE", "CARD-002", false},
            {"card3.jpg", "CODE128", "CARD-003", false},         {"dotdot.jpg", "QRCODE", "../../x", false},
            {"inverted.jpg", "QRCODE", "ORV-INVERTED-59", true},
        };
        for (const Card& card : cards) {
            // The symbol lies beside the photo under a longer name, such as card1.jpg.png, so the
            // two files do not collide.
            const std::string symbol = s_dir->file(std::string(card.file) + ".png");
            std::vector<std::string> zint = {"zint", "-b",      card.symbology, "--scale=4",
                                             "-d",   card.text, "-o",           symbol};
            // The switch for reversed colours goes right behind the program's name, ahead of the
            // other arguments.
            if (card.inverted) zint.insert(zint.begin() + 1, "-r");
            // The short circuit stops the chain: after the first tool that fails no other one is
            // started, and a single cause is reported.
            ok = ok && tool(zint);
            // The card lies on the photo's ground; an inverted card sits on a dark patch.
            std::vector<std::string> convert = {"convert", ground};
            // The patch reaches from 150,120 to 700,650 and the symbol starts at 200,160, so 50
            // dark pixels on its left and 40 above it make a quiet zone in the symbol's own
            // background colour.
            if (card.inverted) {
                convert.insert(convert.end(), {"-fill", "black", "-draw", "rectangle 150,120 700,650"});
            }
            // On the ground of 1600x1200 the symbol's corner is at 200/1600 = 0.125 and 160/1200 =
            // 0.133 of the photo. The location test's lower bounds of 0.1 rest on this offset, so
            // they have to be moved together.
            convert.insert(convert.end(), {symbol, "-geometry", "+200+160", "-composite", "-quality", "92",
                                           s_dir->file(card.file)});
            ok = ok && tool(convert);
        }
        // The ground alone, for scans that must find nothing.
        ok = ok && tool({"convert", ground, "-quality", "92", s_dir->file("blank.jpg")});
        // A failed expectation in the suite's set-up does not keep the tests from running, so the
        // outcome is kept here and SetUp() stops each test that would lack its photos.
        s_ready = ok;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(s_ready) << "the test photos could not be made";
    }

    // Valid between the suite's set-up and its tear-down, while the folder exists.
    static std::string photo(const char* name) { return s_dir->file(name); }

    // Runs the body between the logic's start-up and its shutdown, on a thread of its own.
    void runLogic(const std::function<void(AppLogic&)>& body) {
        m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
        AppLogic& logic = AppContext().logic();
        std::thread thread([&] {
            // The context belongs to the thread, so it is made here and not by the caller. The
            // inner block ends the assert capture before the context is terminated.
            context_init();
            {
                // Begun before init() and read after shutdown(), so an assert raised in either of
                // them fails the test just like one raised in the body.
                AssertCapture asserts;
                logic.init();
                // An ASSERT_ in the body returns from the body's function alone. The shutdown
                // below still runs, and the thread still ends in order.
                body(logic);
                // What the body's actions announced on this thread is served, as the logic's tick would.
                msg_poll(0, TimeUnit::Milliseconds);
                logic.shutdown();
                EXPECT_EQ(asserts.count(), 0u) << asserts.last();
            }
            context_term();
        });
        // The body refers to local variables of the test, so the test must not go on before the
        // thread is done.
        thread.join();
    }

    // A copy of a test photo in the download folder, recorded as saved here; its id.
    s64 addPhoto(const char* source, const char* name) {
        // The same folder that useDownloadFolder() sets as the option's path. The two have to
        // agree for a photo to count as lying in the download folder.
        const std::string folder = m_home.home() + "/photos";
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/" + name + ".jpg";
        std::filesystem::copy_file(photo(source), file, std::filesystem::copy_options::overwrite_existing);
        std::ostringstream sql;
        // The name goes into the statement as it is, so it must not contain a quote. The uuid is
        // made from the name, which keeps the photos of a test apart. is_scanned is not given, and
        // tests rely on it reading 0 until a scan is settled.
        sql << "INSERT INTO photos (uuid, name, computed_name, filename, extension, location, is_saved, "
               "format) "
               "VALUES ('uuid-"
            << name << "', '" << name << "', '" << name << "', '" << file
            << "', 'jpg', 'Local Disk', 1, 'JPEG'); SELECT last_insert_rowid();";
        // The insert and the question for its id go out in one call, because last_insert_rowid()
        // answers for the connection that did the insert. An insert that fails leaves no number to
        // read, and stoll throws.
        return std::stoll(sqlite3Query(sql.str()));
    }
    // A photo of another node: its barcode found there, no file here.
    s64 addRemotePhoto(const char* name, const char* filename) {
        // The row already has a barcode and is marked as scanned, so a scan that wrongly touched
        // it would show as a changed text. The filename may be empty or name a path that does not
        // exist.
        std::ostringstream sql;
        sql << "INSERT INTO photos (uuid, name, filename, location, is_saved, is_scanned, barcode_info, "
               "barcode_format) VALUES ('uuid-"
            << name << "', '" << name << "', '" << filename
            << "', 'Camera', 0, 1, 'REMOTE-CARD', 'QRCode'); SELECT last_insert_rowid();";
        return std::stoll(sqlite3Query(sql.str()));
    }
    // The columns may be any SQL expressions, joined by "|" in the answer. A comparison reads as 1
    // or 0, so several conditions joined with AND come back as a single "1".
    std::string row(s64 id, const char* columns) {
        std::string out =
            sqlite3Query("SELECT " + std::string(columns) + " FROM photos WHERE id = " + std::to_string(id));
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Points the download folder at the test's folder and names photos after their barcode.
    void useDownloadFolder(const char* expression) {
        // The options are changed first and applied once at the end. A test that sets further
        // options afterwards does so directly, without another apply().
        Options& options = AppContext().options();
        folder_set(options.photoPath, (m_home.home() + "/photos").c_str());
        options.filenameExpression = expression;
        options.apply();
    }
    // Static, so that it can be handed to serve_until() as a plain function. It holds when the
    // last request in flight is settled, whether by a found code, a refusal or a discard.
    static bool drained() { return AppContext().barcode().numPending() == 0; }

    static std::unique_ptr<TempDir> s_dir;
    static bool s_ready;
};
std::unique_ptr<TempDir> BarcodeServiceTest::s_dir;
bool BarcodeServiceTest::s_ready = false;

// Fills the single id and the list whatever the mode is. That allows selections whose fields
// disagree with their mode, such as mode None with a valid photo in both places, which show that
// the mode decides.
PhotoSelection selection_of(PhotoSelectionMode mode, s64 single, const std::vector<s64>& many) {
    PhotoSelection selection;
    selection.mode = mode;
    selection.photoId = PhotoId(single);
    for (s64 id : many)
        selection.photoIds.push_back(PhotoId(id));
    return selection;
}

TEST_F(BarcodeServiceTest, ThreePhotosAreScannedByTheBarcodeThreadAndEachRowRecordsItsCode) {
    struct Card {
        const char* file;
        const char* text;
        const char* format;
    };
    const Card cards[] = {{"card1.jpg", "CARD-001", "QRCode"},
                          {"card2.jpg", "CARD-002", "QRCode"},
                          {"card3.jpg", "CARD-003", "Code128"}};
    // An independent reader confirms the photos first. If a row is wrong later, the cause lies in
    // the service and not in the card.
    for (const Card& card : cards)
        EXPECT_EQ(zbar_text(photo(card.file)), card.text) << "zbarimg reads " << card.file;
    runLogic([&](AppLogic&) {
        AppContext app;
        useDownloadFolder("TWP_[S]");
        std::vector<s64> ids;
        for (size_t i = 0; i < 3; ++i)
            ids.push_back(addPhoto(cards[i].file, ("photo" + std::to_string(i + 1)).c_str()));
        LogCapture log(LOGCATEGORY_App);
        app.barcode().scanPhotos(selection_of(PHOTOSELECTION_Multiple, -1, ids));
        // Still 3 although the barcode thread may have finished a photo by now: replies are
        // handled when this thread serves its channel, and it has not done so yet.
        EXPECT_EQ(app.barcode().numPending(), 3u);
        ASSERT_TRUE(serve_until(&drained)) << "the barcode thread answers all three";
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(cards[i].file);
            EXPECT_EQ(row(ids[i], "barcode_info, barcode_format, is_scanned"),
                      std::string(cards[i].text) + "|" + cards[i].format + "|1");
            // The cards start at about 0.125 and 0.133 of the photo, hence the lower bounds of
            // 0.1. The upper bounds are pixel 1280 of 1600 and 720 of 1200. SQLite evaluates it
            // all, and a swapped left and right would fail as well.
            EXPECT_EQ(row(ids[i], "barcode_location_left > 0.1 AND barcode_location_top > 0.1 AND "
                                  "barcode_location_right < 0.8 AND barcode_location_bottom < 0.6 AND "
                                  "barcode_location_left < barcode_location_right AND "
                                  "barcode_location_top < barcode_location_bottom"),
                      "1")
                << "the location as fractions of the photo: "
                << row(ids[i], "barcode_location_left, barcode_location_top, barcode_location_right, "
                               "barcode_location_bottom");
            const std::string line = std::string("scanned barcode from photo: \"") + cards[i].text + "\" - ";
            bool logged = false;
            // Only the beginning of the message is compared. What follows the dash is the photo's
            // name, which may have changed because the photo is named after its barcode.
            for (const std::string& message : log.messages(LOGLEVEL_Info))
                logged = logged || message.rfind(line, 0) == 0;
            EXPECT_TRUE(logged) << log.text();
        }
    });
}

TEST_F(BarcodeServiceTest, RequestsCarryTheOptionsAndRepliesInAnyOrderSettleTheirOwnPhoto) {
    runLogic([&](AppLogic&) {
        AppContext app;
        useDownloadFolder("TWP_[S]");
        Options& options = app.options();
        // Set without another apply(): the requests are expected to carry the options as they
        // stand when the scan is asked for.
        options.barcodeFormat = "QRCode, Code128";
        options.restrictBarcodeFormat = true;
        const std::vector<s64> ids = {addPhoto("card1.jpg", "a"), addPhoto("card2.jpg", "b"),
                                      addPhoto("card3.jpg", "c")};
        StandIn standIn;
        // Has to come before the scan, which sends its requests to the target set at that moment.
        app.barcode().setTargetForTests(standIn.id());
        app.barcode().scanPhotos(selection_of(PHOTOSELECTION_Multiple, -1, ids));
        ASSERT_TRUE(standIn.waitFor(3));
        for (size_t i = 0; i < 3; ++i) {
            const StandIn::Request& request = standIn.requests[i];
            EXPECT_EQ(msg_id(request.msg()), BARCODEMSG_ScanBarcode);
            // This number comes back with the reply and leads to the photo. Index 0 carries 1 and
            // index 2 carries 3, so the answers below can arrive in another order and still settle
            // their own rows.
            EXPECT_EQ(msg_user_id(request.msg()), u32(i + 1)) << "mappings start at 1";
            // Compared before any reply is sent, since settling a photo can rename its file and
            // change the row.
            EXPECT_EQ(request.str(BARCODEFIELD_BarcodeFilename), row(ids[i], "filename"));
            EXPECT_EQ(request.str(BARCODEFIELD_BarcodeFormat), "QRCode, Code128");
            EXPECT_TRUE(request.restrict());
        }
        LogCapture log(LOGCATEGORY_App);
        // The last request is answered first. Its fractions 0.5, 0.25 and 0.75 are exact in a
        // 32-bit float and so read back from the database digit for digit; 0.1 would come back
        // with rounding digits.
        standIn.ack(2, "THIRD", "Code128", Rect2::fromEdges(0.5f, 0.25f, 0.75f, 0.5f));
        standIn.nack(0);
        standIn.ack(1, "SECOND", nullptr); // no format: nothing found
        ASSERT_TRUE(serve_until(&drained));
        EXPECT_EQ(row(ids[2], "barcode_info, barcode_format, is_scanned, barcode_location_left, "
                              "barcode_location_top, barcode_location_right, barcode_location_bottom"),
                  "THIRD|Code128|1|0.5|0.25|0.75|0.5");
        for (size_t i : {size_t(0), size_t(1)}) {
            // No barcode may be stored as NULL or as an empty text, and both are accepted. What
            // counts is that the photo is marked as scanned.
            EXPECT_EQ(row(ids[i], "barcode_info IS NULL OR barcode_info = '', is_scanned"), "1|1")
                << "photo " << i << " recorded as scanned without a barcode";
        }
        // The name is read from the row after the reply, so the log line has to carry the name the
        // photo ended up with.
        EXPECT_EQ(log.count(LOGLEVEL_Info, "no barcode found: " + row(ids[0], "name")), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "no barcode found: " + row(ids[1], "name")), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "scanned barcode from photo: \"THIRD\" - " + row(ids[2], "name")),
                  1u)
            << log.text();
        // The two replies that came after this one found nothing and leave the option as it was.
        EXPECT_STREQ(string_cstr(options.barcode), "THIRD");
    });
}

TEST_F(BarcodeServiceTest, SelectionsRequestTheirPhotosInOrder) {
    runLogic([&](AppLogic&) {
        AppContext app;
        const s64 a = addPhoto("card1.jpg", "a");
        const s64 b = addPhoto("card2.jpg", "b");
        const s64 c = addPhoto("card3.jpg", "c");
        struct Case {
            const char* what;
            std::function<void(Barcode&)> ask;
            std::vector<s64> expected;
        };
        // The lambdas refer to the ids above. Besides the order of each selection, the table holds
        // the requests that must send nothing: mode None despite valid ids, a Single without a
        // photo, an empty list, and ids that are not positive.
        const Case cases[] = {
            {"Single", [&](Barcode& s) { s.scanPhotos(selection_of(PHOTOSELECTION_Single, b, {})); }, {b}},
            {"Multiple in selection order",
             [&](Barcode& s) {
                 s.scanPhotos(selection_of(PHOTOSELECTION_Multiple, -1, {c, a, b}));
             },
             {c, a, b}},
            {"All in the catalogue's order",
             [&](Barcode& s) { s.scanPhotos(selection_of(PHOTOSELECTION_All, -1, {})); },
             {a, b, c}},
            {"None", [&](Barcode& s) { s.scanPhotos(selection_of(PHOTOSELECTION_None, a, {a})); }, {}},
            {"invalid Single",
             [&](Barcode& s) { s.scanPhotos(selection_of(PHOTOSELECTION_Single, -1, {})); },
             {}},
            {"empty Multiple",
             [&](Barcode& s) { s.scanPhotos(selection_of(PHOTOSELECTION_Multiple, -1, {})); },
             {}},
            {"photo 0", [&](Barcode& s) { s.requestScan(PhotoId(0)); }, {}},
            {"photo -1", [&](Barcode& s) { s.requestScan(PhotoId(-1)); }, {}},
        };
        // Inside this loop c is the case and hides the photo of that name; the lambdas above still
        // mean the photo.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A new node for each case, so its requests count from 0. The target is set again
            // because the previous node ended with its case.
            StandIn standIn;
            app.barcode().setTargetForTests(standIn.id());
            c.ask(app.barcode());
            EXPECT_EQ(app.barcode().numPending(), c.expected.size());
            ASSERT_TRUE(standIn.waitFor(c.expected.size()));
            // Anything sent would have arrived by now: the requests go to a node of this thread.
            msg_poll(0, TimeUnit::Milliseconds);
            // Has to stop the case on a mismatch, since the loop below uses one index for both
            // lists.
            ASSERT_EQ(standIn.requests.size(), c.expected.size());
            for (size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_EQ(standIn.requests[i].str(BARCODEFIELD_BarcodeFilename),
                          row(c.expected[i], "filename"));
            // Refusing leaves the photos without a barcode, so they keep their names for the next
            // case. It also marks them as scanned, and later cases ask for the same photos again:
            // an explicit scan does not pass over them.
            for (size_t i = 0; i < standIn.requests.size(); ++i)
                standIn.nack(i);
            ASSERT_TRUE(serve_until(&drained));
        }
    });
}

TEST_F(BarcodeServiceTest, FoundTextSetsTheBarcodeOptionOnceAndResetsTheNumbers) {
    runLogic([&](AppLogic&) {
        AppContext app;
        Options& options = app.options();
        options.resetSequenceNumOnEdit = true;
        options.resetBatchNumOnEdit = true;
        options.barcode = "CARD-001";
        const s64 a = addPhoto("card1.jpg", "a");
        const s64 b = addPhoto("card2.jpg", "b");
        StandIn standIn;
        app.barcode().setTargetForTests(standIn.id());

        struct Step {
            s64 photo;
            const char* text;
            bool applied;
        };
        // The first text is already the option's value, so the options are not applied again. The
        // second differs and is applied once.
        const Step steps[] = {{a, "CARD-001", false}, {b, "CARD-002", true}};
        for (const Step& step : steps) {
            SCOPED_TRACE(step.text);
            // Set anew for each step to values other than the expected ones, so that a reset is
            // visible even in the step that leaves the option alone.
            grid_set_sequence_num(app.grid(), 40);
            grid_set_batch_num(app.grid(), 7);
            const u64 before = options.version.counter();
            const size_t index = standIn.requests.size();
            app.barcode().requestScan(PhotoId(step.photo));
            ASSERT_TRUE(standIn.waitFor(index + 1));
            standIn.ack(index, step.text, "QRCode");
            ASSERT_TRUE(serve_until(&drained));
            EXPECT_STREQ(string_cstr(options.barcode), step.text);
            EXPECT_EQ(options.version.counter(), before + (step.applied ? 1u : 0u))
                << "applied once, or not at all";
            // The reset comes before the photo takes its numbers: from 40 and 7 both go back to 1,
            // the photo gets 1, and the grid stands at 2 for the next photo.
            EXPECT_EQ(row(step.photo, "barcode_info, is_scanned, sequence_num, batch_num"),
                      std::string(step.text) + "|1|1|1")
                << "the scanned photo is recorded and numbered 1";
            EXPECT_EQ(grid_sequence_num(app.grid()), 2u);
            EXPECT_EQ(grid_batch_num(app.grid()), 2u);
        }

        // A live-view scan: the next numbers become 1.
        image_t image;
        image_init(image);
        BufferScope bytes;
        ASSERT_TRUE(file_load_buffer(string_make(photo("card1.jpg").c_str()), bytes, nullptr));
        ASSERT_TRUE(image_load(image, bytes));
        grid_set_sequence_num(app.grid(), 40);
        grid_set_batch_num(app.grid(), 7);
        // The result is there on return, with no request to wait for. No photo takes a number
        // here, so both stay at 1 after the reset, where the scans above left 2.
        EXPECT_TRUE(app.barcode().scanImage(image, CameraId(-1)));
        EXPECT_EQ(grid_sequence_num(app.grid()), 1u);
        EXPECT_EQ(grid_batch_num(app.grid()), 1u);
        // The option held CARD-002 from the step before, so this also shows that a live-view scan
        // sets it.
        EXPECT_STREQ(string_cstr(options.barcode), "CARD-001");
        image_term(image);
    });
}

TEST_F(BarcodeServiceTest, LiveViewScanRecordsABarcodeWithItsOrigin) {
    runLogic([&](AppLogic&) {
        AppContext app;
        Options& options = app.options();
        struct Case {
            const char* file;
            s64 camera;
            bool restrict;
            bool found;
            const char* origin;
            const char* text;
        };
        // A camera id above 0 gives the origin LIVEVIEW, while 0 and -1 give APP. The blank photo
        // and the restricted Code 128 card are the two that must not be found.
        const Case cases[] = {
            {"card1.jpg", 3, false, true, "LIVEVIEW", "CARD-001"},
            {"card2.jpg", 1, false, true, "LIVEVIEW", "CARD-002"},
            {"card3.jpg", 0, false, true, "APP", "CARD-003"},
            {"card1.jpg", -1, true, true, "APP", "CARD-001"},
            {"blank.jpg", 3, false, false, "", ""},
            // Restricted to QR codes: the Code 128 card is not read.
            {"card3.jpg", 3, true, false, "", ""},
        };
        // The same list for all cases. Without the restriction it excludes nothing: card3, a Code
        // 128 symbol, is read for camera 0 and refused for camera 3, where the restriction is on.
        options.barcodeFormat = "QRCode";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + " camera " + std::to_string(c.camera));
            options.restrictBarcodeFormat = c.restrict;
            image_t image;
            image_init(image);
            BufferScope bytes;
            ASSERT_TRUE(file_load_buffer(string_make(photo(c.file).c_str()), bytes, nullptr));
            ASSERT_TRUE(image_load(image, bytes));
            // Counted per case, since the earlier cases have already added rows.
            const std::string before = sqlite3Query("SELECT count(*) FROM barcodes");
            LogCapture log(LOGCATEGORY_App);
            EXPECT_EQ(app.barcode().scanImage(image, CameraId(c.camera)), c.found);
            image_term(image);
            if (c.found) {
                // The newest row belongs to this scan. Its photo id is -1 because no photo stands
                // behind a live-view image, and the camera id is stored as given, even 0 or -1.
                // sqlite3Query keeps the final line break that row() strips, hence the one in the
                // expected text.
                EXPECT_EQ(
                    sqlite3Query("SELECT info, origin, photo_id, camera_id, location_left < location_right "
                                 "FROM barcodes ORDER BY id DESC LIMIT 1"),
                    std::string(c.text) + "|" + c.origin + "|-1|" + std::to_string(c.camera) + "|1\n");
            } else {
                EXPECT_EQ(sqlite3Query("SELECT count(*) FROM barcodes"), before) << "nothing recorded";
                EXPECT_EQ(log.count(LOGLEVEL_Info, "no barcode found"), 1u) << log.text();
            }
        }
    });
}

TEST_F(BarcodeServiceTest, DiscardFailsEveryRequestInFlightAndLateRepliesChangeNothing) {
    runLogic([&](AppLogic&) {
        AppContext app;
        const s64 a = addPhoto("card1.jpg", "a");
        const s64 b = addPhoto("card2.jpg", "b");
        StandIn standIn;
        Barcode& barcode = app.barcode();
        barcode.setTargetForTests(standIn.id());
        barcode.requestScan(PhotoId(a));
        barcode.requestScan(PhotoId(b));
        ASSERT_TRUE(standIn.waitFor(2));
        const u32 attached = msgchannel_num_attached();
        {
            LogCapture log(LOGCATEGORY_App);
            barcode.discardRequests();
            EXPECT_EQ(log.count(LOGLEVEL_Warning, "discarding 2 barcode scan requests"), 1u) << log.text();
        }
        EXPECT_EQ(barcode.numPending(), 0u);
        EXPECT_EQ(msgchannel_num_attached(), attached - 1) << "the node is detached";

        // Attached again, the service finds no task for a late reply.
        barcode.attach();
        // The answer belongs to the first request, whose task went with the discard, so the
        // service can no longer tie it to a photo.
        standIn.ack(0, "LATE", "QRCode");
        // Nothing is expected to change, so there is no condition to wait for. The poll gives the
        // late reply time to arrive and be ignored.
        msg_poll(100, TimeUnit::Milliseconds);
        EXPECT_EQ(row(a, "is_scanned, barcode_info IS NULL"), "0|1") << "a late reply changes nothing";

        // With nothing in flight: no warning, the node detached all the same.
        LogCapture log(LOGCATEGORY_App);
        // The node is attached but no task is left, which separates the two effects: the warning
        // depends on pending requests, the detaching does not.
        barcode.discardRequests();
        EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
        EXPECT_EQ(msgchannel_num_attached(), attached - 1);
        barcode.attach(); // the logic's shutdown discards (and detaches) once more
    });
}

TEST_F(BarcodeServiceTest, ScanWithoutATaskSendsNothing) {
    runLogic([&](AppLogic&) {
        AppContext app;
        const s64 a = addPhoto("card1.jpg", "a");
        StandIn standIn;
        app.barcode().setTargetForTests(standIn.id());
        LogCapture log(LOGCATEGORY_App);
        // On for this one call only, as the switch acts on task blocks of the whole process.
        g_fail_task_blocks = true;
        app.barcode().requestScan(PhotoId(a));
        g_fail_task_blocks = false;
        msg_poll(0, TimeUnit::Milliseconds);
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to create barcode request"), 1u) << log.text();
        EXPECT_TRUE(standIn.requests.empty()) << "no request without a task";
        // The failed attempt must not stay counted as pending, or a wait for drained() would never
        // end.
        EXPECT_EQ(app.barcode().numPending(), 0u);

        // The next scan works again.
        app.barcode().requestScan(PhotoId(a));
        // The same photo is asked for again: the failure has left nothing behind that blocks it.
        ASSERT_TRUE(standIn.waitFor(1));
        standIn.ack(0, "CARD-001", "QRCode");
        ASSERT_TRUE(serve_until(&drained));
        EXPECT_EQ(row(a, "barcode_info, is_scanned"), "CARD-001|1");
    });
}

TEST_F(BarcodeServiceTest, RequestThatCannotBeSentIsDroppedWithItsTask) {
    runLogic([&](AppLogic&) {
        AppContext app;
        const s64 a = addPhoto("card1.jpg", "a");
        // Initialised and never attached, so it has an id while no thread receives its messages.
        msgnode_t gone;
        msgnode_init(gone); // an id that no thread serves
        app.barcode().setTargetForTests(msgnode_id(gone));
        LogCapture log(LOGCATEGORY_App);
        app.barcode().requestScan(PhotoId(a));
        // Looked for without serving the channel, because the failure to send is known inside
        // requestScan() itself.
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to send barcode request"), 1u) << log.text();
        EXPECT_EQ(app.barcode().numPending(), 0u) << "the task is dropped";
        // A request that could not be sent is not a scan without a result: the photo stays
        // unscanned, where a refusal would have marked it as scanned.
        EXPECT_EQ(row(a, "is_scanned"), "0");
        msgnode_term(gone);
    });
}

TEST_F(BarcodeServiceTest, PhotoOfAnotherNodeKeepsItsBarcode) {
    runLogic([&](AppLogic&) {
        AppContext app;
        useDownloadFolder("TWP_[S]");
        const s64 local = addPhoto("card1.jpg", "local");
        // Two ways of having no file here: an empty filename, and a path that does not exist. The
        // warning names the photo in the first case and the path in the second.
        const s64 noFile = addRemotePhoto("remote1", "");
        const s64 elsewhere = addRemotePhoto("remote2", "/nonexistent/orvanta/remote2.jpg");
        {
            LogCapture log(LOGCATEGORY_App);
            StandIn standIn;
            app.barcode().setTargetForTests(standIn.id());
            app.barcode().requestScan(PhotoId(noFile));
            app.barcode().requestScan(PhotoId(elsewhere));
            msg_poll(0, TimeUnit::Milliseconds);
            EXPECT_TRUE(standIn.requests.empty()) << "nothing sent";
            EXPECT_EQ(app.barcode().numPending(), 0u);
            EXPECT_EQ(log.count(LOGLEVEL_Warning, "cannot scan barcode, photo file not found: remote1"), 1u)
                << log.text();
            EXPECT_EQ(
                log.count(LOGLEVEL_Warning,
                          "cannot scan barcode, photo file not found: /nonexistent/orvanta/remote2.jpg"),
                1u)
                << log.text();
        }
        // The whole catalogue through the barcode thread: the local photo is read, the others stay.
        app.barcode().setTargetForTests(0);
        app.barcode().scanPhotos(selection_of(PHOTOSELECTION_All, -1, {}));
        // Three photos are in the catalogue and one is pending: the other two were turned away
        // before anything was sent.
        EXPECT_EQ(app.barcode().numPending(), 1u);
        ASSERT_TRUE(serve_until(&drained));
        EXPECT_EQ(row(local, "barcode_info, is_scanned"), "CARD-001|1");
        for (s64 id : {noFile, elsewhere})
            EXPECT_EQ(row(id, "barcode_info, barcode_format, is_scanned"), "REMOTE-CARD|QRCode|1");
    });
}

TEST_F(BarcodeServiceTest, PhotoRoadReadsInvertedCardsAndUnknownFormatsAndKeepsNamesInTheFolder) {
    // Shows that the card really is inverted for a reader that does not try it. Otherwise the
    // photo would prove nothing about the service.
    EXPECT_EQ(zbar_text(photo("inverted.jpg")), "") << "zbarimg finds nothing without trying inverted";
    EXPECT_EQ(zbar_text(photo("inverted.jpg"), {"-Stest-inverted"}), "ORV-INVERTED-59");
    EXPECT_EQ(zbar_text(photo("dotdot.jpg")), "../../x");
    runLogic([&](AppLogic&) {
        AppContext app;
        Options& options = app.options();
        useDownloadFolder("[Z]");
        // One unknown name voids the whole list. Every format is then read although the
        // restriction is on, so both photos still give their codes.
        options.barcodeFormat = "QRCode, Foo";
        options.restrictBarcodeFormat = true;
        const s64 inverted = addPhoto("inverted.jpg", "inverted");
        const s64 dotdot = addPhoto("dotdot.jpg", "dotdot");
        LogCapture log(LOGCATEGORY_App);
        app.barcode().scanPhotos(selection_of(PHOTOSELECTION_Multiple, -1, {inverted, dotdot}));
        ASSERT_TRUE(serve_until(&drained));
        size_t unknownFormat = 0;
        for (const std::string& message : log.messages(LOGLEVEL_Warning))
            unknownFormat +=
                message.rfind("unknown barcode format in \"QRCode, Foo\", reading every format", 0) == 0;
        EXPECT_EQ(unknownFormat, 2u) << "one warning per photo, then every format is read: " << log.text();
        EXPECT_EQ(row(inverted, "barcode_info, barcode_format"), "ORV-INVERTED-59|QRCode");
        // The text is stored exactly as it was read; only the file's name is kept from following
        // it.
        EXPECT_EQ(row(dotdot, "barcode_info, is_scanned"), "../../x|1");

        // Resolved to its real path, as the files are below, so a symbolic link in the temporary
        // folder's path does not make equal places look different.
        const std::filesystem::path folder = std::filesystem::canonical(m_home.home() + "/photos");
        for (s64 id : {inverted, dotdot}) {
            const std::string file = row(id, "filename");
            SCOPED_TRACE(file);
            // Must stop here when the file is missing, because canonical() throws for a path that
            // does not exist.
            ASSERT_TRUE(std::filesystem::exists(file));
            const std::filesystem::path real = std::filesystem::canonical(file);
            // Joined to the folder as it is, "../../x" would lead two levels up and out of the
            // test's home. The parent of the real path shows where the file actually went.
            EXPECT_EQ(real.parent_path(), folder) << "the renamed photo stays in the download folder";
        }
        // Without this the check above would also pass for a photo that was never renamed.
        EXPECT_NE(row(dotdot, "filename"), folder.string() + "/dotdot.jpg") << "renamed after its card";
    });
}

} // namespace
} // namespace qm::test
