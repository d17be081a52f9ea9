// The barcode thread: ScanBarcode requests against photos the test makes with zint and ImageMagick
// (texts cross-checked with zbarimg), the reply's fields, the format filter and every nack.

#include "qm/app/thread/thread_barcode.h"

#include "app/thread/thread_fixture.h"
#include "core/msgnode_fixtures.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qm::test {
namespace {

const char* const k_qrText = "ORV-58 barcode thread";
const char* const k_code128Text = "SESSION-0042";

// Shared photos are kept in static members because GoogleTest makes a new fixture object for each
// test. Making them runs several outside programs, whose outcome is kept in s_ready and checked
// before each test.
class BarcodeThreadTest : public CoreTest {
protected:
    // The photos, made once for the suite.
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        const std::string qr = s_dir->file("qr.png");
        const std::string code128 = s_dir->file("code128.png");
        // The chain stops at the first program that fails and leaves s_ready false. The two plain
        // codes come first because the photos are composed from them. In the last photo the
        // parentheses limit the enlargement to the code, which is then placed at pixel (500, 400)
        // of the 6000 x 4000 picture, well inside the top-left quarter.
        s_ready = make_fixture({"zint", "-b", "QRCODE", "--scale=4", "-d", k_qrText, "-o", qr}) &&
                  make_fixture({"zint", "-b", "CODE128", "--scale=1", "-d", k_code128Text, "-o", code128}) &&
                  make_fixture({"convert", "-size", "400x300", "xc:#3a6ea5", qr, "-gravity", "center",
                                "-composite", "-quality", "92", s_dir->file("qr_colour.jpg")}) &&
                  make_fixture({"convert", "-size", "400x300", "xc:white", code128, "-gravity", "center",
                                "-composite", "-colorspace", "Gray", "-type", "Grayscale", "-quality", "92",
                                s_dir->file("code128_grey.jpg")}) &&
                  make_fixture({"convert", "-size", "400x300", "xc:white", "-quality", "92",
                                s_dir->file("blank.jpg")}) &&
                  make_fixture({"convert", "-size", "6000x4000", "xc:#c8b89a", "(", qr, "-scale", "400%", ")",
                                "-geometry", "+500+400", "-composite", "-quality", "90",
                                s_dir->file("qr_6000.jpg")});
    }
    // Lets go of the shared folder once the last test of the suite is done, instead of at the end
    // of the program.
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        CoreTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing tool is
        // reported as such and not as a row of failed scans.
        ASSERT_TRUE(s_ready) << "the test photos could not be made";
    }

    // Static, so that the lambdas in the failure table can call it without capturing the test
    // object.
    static std::string path(const char* name) { return s_dir->file(name); }

    static std::unique_ptr<TempDir> s_dir;
    static bool s_ready;
};
std::unique_ptr<TempDir> BarcodeThreadTest::s_dir;
bool BarcodeThreadTest::s_ready = false;

// zbarimg's reading of a photo (its text without the trailing line break).
std::string zbar_text(const std::string& file) {
    // With --raw, zbarimg prints the text alone, without the name of the code type in front. The
    // exit status is not looked at: a failed reading gives another text and fails the caller's
    // comparison.
    const ChildResult result = run_child({"zbarimg", "-q", "--raw", file});
    std::string text = result.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Reads a location value and reports a missing or mistyped field. The fallback of -1 lies outside
// the valid range, so the checks on the location fail as well when the field is absent.
f32 f32_field(const Reply& reply, u16 field) {
    f32 value = -1.0f;
    const msgdata_t* node = reply.root() ? msgdata_find(reply.root(), nullptr, field) : nullptr;
    EXPECT_NE(node, nullptr) << "field " << field;
    // An EXPECT does not leave the function, so this return is what keeps a null node from being
    // used below.
    if (!node) return value;
    EXPECT_EQ(msgdata_type(node), MSGDATATYPE_F32) << "field " << field;
    msgdata_to_f32(node, value);
    return value;
}

TEST_F(BarcodeThreadTest, FoundCodeIsAnsweredWithItsTextFormatAndLocation) {
    struct Case {
        const char* file;
        const char* formats;
        bool restrict;
        const char* text;
        const char* format;
        f32 maxRight; // the location lies inside (0, 0, maxRight, maxBottom)
        f32 maxBottom;
    };
    // The second and third rows scan the same photo; in the third the filter names the wrong
    // format but is switched off, so the code must still be found and reported under its real
    // format.
    const Case cases[] = {
        {"qr_colour.jpg", "QRCode", true, k_qrText, "QRCode", 1.0f, 1.0f},
        {"code128_grey.jpg", "Code128", true, k_code128Text, "Code128", 1.0f, 1.0f},
        // RestrictFormat false empties the filter: a Code 128 is found while "QRCode" is asked for.
        {"code128_grey.jpg", "QRCode", false, k_code128Text, "Code128", 1.0f, 1.0f},
        // The code lies in the top-left quarter of a 6000 x 4000 photo.
        {"qr_6000.jpg", "", false, k_qrText, "QRCode", 0.5f, 0.5f},
    };
    run_on_thread([&] {
        WorkerThread worker("qm barcode", &barcodethread_main);
        Client client;
        // Raised for each request, so a reply that belongs to an earlier case is noticed by its
        // number.
        u32 userId = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.file << " " << c.formats << " restrict " << c.restrict);
            // An independent reader goes first: if it fails as well, the photo is at fault and not
            // the thread.
            EXPECT_EQ(zbar_text(path(c.file)), c.text) << "zbarimg reads the photo the same way";
            Request request(BARCODEMSG_ScanBarcode);
            request.str(BARCODEFIELD_BarcodeFilename, path(c.file))
                .str(BARCODEFIELD_BarcodeFormat, c.formats)
                .boolean(BARCODEFIELD_RestrictFormat, c.restrict);
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), ++userId, request.get()));
            ASSERT_TRUE(client.wait(1));
            const Reply& reply = client.replies[0];
            EXPECT_FALSE(reply.nack());
            EXPECT_EQ(reply.userId(), userId);
            // Compared as a whole list, so a missing field, an extra one or a changed order fails.
            const std::vector<u16> order = {
                BARCODEFIELD_BarcodeInfo,          BARCODEFIELD_BarcodeFormat,
                BARCODEFIELD_BarcodeLocationLeft,  BARCODEFIELD_BarcodeLocationTop,
                BARCODEFIELD_BarcodeLocationRight, BARCODEFIELD_BarcodeLocationBottom};
            EXPECT_EQ(reply.fields(), order);
            EXPECT_EQ(reply.str(BARCODEFIELD_BarcodeInfo), c.text);
            EXPECT_EQ(reply.str(BARCODEFIELD_BarcodeFormat), c.format);
            const f32 left = f32_field(reply, BARCODEFIELD_BarcodeLocationLeft);
            const f32 top = f32_field(reply, BARCODEFIELD_BarcodeLocationTop);
            const f32 right = f32_field(reply, BARCODEFIELD_BarcodeLocationRight);
            const f32 bottom = f32_field(reply, BARCODEFIELD_BarcodeLocationBottom);
            // Locations are fractions of the photo's width and height, not pixels. In the large
            // photo the code is placed at 500/6000, about 0.08, from the left and 400/4000 = 0.1
            // from the top, and must end by 0.5 both ways, which is pixel 3000 across and 2000
            // down. A value given in pixels would break these limits.
            EXPECT_GE(left, 0.0f);
            EXPECT_GE(top, 0.0f);
            EXPECT_LT(left, right);
            EXPECT_LT(top, bottom);
            EXPECT_LE(right, c.maxRight);
            EXPECT_LE(bottom, c.maxBottom);
        }
        // Stopped before the count, so that the worker can no longer change what is outstanding on
        // the client's node.
        worker.stop();
        EXPECT_EQ(msgnode_num_outstanding(client.node()), 0u);
    });
}

// One worker takes all the cases in turn, so each answer also shows that the failure before it did
// not end the thread's work.
TEST_F(BarcodeThreadTest, EveryFailureIsANackWithoutFields) {
    struct Case {
        const char* what;
        // Adds just the fields of its case; it is called later, when the request has been made.
        std::function<void(Request&)> fill;
    };
    // A photo that does scan, used where a field is missing or the restriction mistyped, so that
    // the nack cannot come from the picture.
    const std::string qr = path("qr_colour.jpg");
    const Case cases[] = {
        {"no file name",
         [](Request& r) {
             r.str(BARCODEFIELD_BarcodeFormat, "").boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"no format",
         [&](Request& r) {
             r.str(BARCODEFIELD_BarcodeFilename, qr).boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"no restriction",
         [&](Request& r) { r.str(BARCODEFIELD_BarcodeFilename, qr).str(BARCODEFIELD_BarcodeFormat, ""); }},
        {"mistyped restriction",
         [&](Request& r) {
             r.str(BARCODEFIELD_BarcodeFilename, qr)
                 .str(BARCODEFIELD_BarcodeFormat, "")
                 .u32v(BARCODEFIELD_RestrictFormat, 0);
         }},
        {"mistyped file name",
         [](Request& r) {
             r.u32v(BARCODEFIELD_BarcodeFilename, 7)
                 .str(BARCODEFIELD_BarcodeFormat, "")
                 .boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"missing file",
         [](Request& r) {
             r.str(BARCODEFIELD_BarcodeFilename, path("missing.jpg"))
                 .str(BARCODEFIELD_BarcodeFormat, "")
                 .boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"not an image",
         [](Request& r) {
             // This is the text file qr.png.txt written below the table; the lambda runs only when
             // the requests are sent, by which time the file exists.
             r.str(BARCODEFIELD_BarcodeFilename, path("qr.png") + ".txt")
                 .str(BARCODEFIELD_BarcodeFormat, "")
                 .boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"no code",
         [](Request& r) {
             r.str(BARCODEFIELD_BarcodeFilename, path("blank.jpg"))
                 .str(BARCODEFIELD_BarcodeFormat, "")
                 .boolean(BARCODEFIELD_RestrictFormat, false);
         }},
        {"other format asked for",
         [&](Request& r) {
             // The test above finds the code in this same photo with the restriction off, so here
             // it is the filter that turns it down.
             r.str(BARCODEFIELD_BarcodeFilename, path("code128_grey.jpg"))
                 .str(BARCODEFIELD_BarcodeFormat, "QRCode")
                 .boolean(BARCODEFIELD_RestrictFormat, true);
         }},
    };
    ASSERT_TRUE(s_dir->write("qr.png.txt", "these bytes are no picture"));
    run_on_thread([&] {
        WorkerThread worker("qm barcode", &barcodethread_main);
        Client client;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Request request(BARCODEMSG_ScanBarcode);
            c.fill(request);
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), 1, request.get()));
            ASSERT_TRUE(client.wait(1));
            EXPECT_TRUE(client.replies[0].nack());
            // Unlike the backup thread, a failed scan sends back nothing about the request, not
            // even the file name.
            EXPECT_TRUE(client.replies[0].fields().empty());
        }
        // A request the thread does not serve.
        msg_t other = header_msg(3300);
        client.replies.clear();
        ASSERT_TRUE(client.send(worker.id(), 2, &other));
        ASSERT_TRUE(client.wait(1));
        EXPECT_TRUE(client.replies[0].nack());
    });
}

// Calls the handler without a worker: its node is attached on this thread next to the client's,
// and the client's polling delivers to both.
TEST_F(BarcodeThreadTest, OtherIdsAndMessagesThatAreNoRequestsAreProgrammingErrors) {
    run_on_thread(
        [] {
            // The handler on this thread, so its assertions are counted here.
            barcodethread_t state;
            // Made ready before the node is attached, since the handler is given a pointer to this
            // state and may use the builder with the first message.
            msgbuilder_init(state.builder);
            msgnode_t node;
            msgnode_init(node);
            ASSERT_TRUE(msgnode_attach(node, &barcodethread_handle_message, &state));
            Client client;
            AssertCapture asserts;
            msg_t other = header_msg(3300);
            ASSERT_TRUE(client.send(msgnode_id(node), 5, &other));
            ASSERT_TRUE(client.wait(1));
            EXPECT_TRUE(client.replies[0].nack());
            // An unknown id must do both: raise one assertion and still answer with a nack, so
            // that the sender is not left waiting.
            EXPECT_EQ(asserts.count(), 1u);
            EXPECT_NE(asserts.last().find("false"), std::string::npos) << asserts.last();

            // An event: reported, and there is nothing to answer.
            ASSERT_TRUE(msgnode_subscribe(node, msgnode_id(client.node())));
            msg_t event = header_msg(BARCODEMSG_ScanBarcode);
            ASSERT_TRUE(msgnode_send_event(client.node(), &event));
            // Nothing is sent back that could be waited for, so the loop polls until the second
            // assertion shows up. The limit of 100 rounds turns a lost event into a failed count
            // below instead of a hang.
            for (int i = 0; i < 100 && asserts.count() < 2; ++i)
                msg_poll(0, TimeUnit::Zero);
            EXPECT_EQ(asserts.count(), 2u);
            // Still just the nack from the first part: the event, though it carries a valid id,
            // must add no reply.
            EXPECT_EQ(client.replies.size(), 1u);
            // Taken down in the reverse order of the set-up: the node is detached and ended first,
            // and the builder goes last because the handler reaches it through the state.
            msgnode_unsubscribe(node, msgnode_id(client.node()));
            msgnode_detach(node);
            msgnode_term(node);
            msgbuilder_term(state.builder);
        },
        2);
}

} // namespace
} // namespace qm::test
