// The headless node's worker threads end to end: photos shot with barcode scanning on carry their
// codes in the catalogue, and with automatic backup every photo is copied into the backup folder
// (sub-folders from the file name expression included) and marked Complete.

#include "node_fixture.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// SetUp has already written an options file with just the two endpoints, so a test calls
// writeOptions before startNode to put a fuller one in its place. The helpers use ASSERT, which
// returns from the helper alone; the tests therefore look at HasFatalFailure after startNode and
// shootThree.
class NodeWorkersTest : public NodeTest {
protected:
    // The options file with the test's endpoints and the extra members (JSON, without braces).
    void writeOptions(const std::string& members) {
        // The members are pasted in as they stand after a comma, so at least one is needed: an
        // empty string would leave that comma before the closing brace, which is not valid JSON.
        const std::string options = "{\n  \"apiServerEndpoint\": \"" + serverEndpoint() +
                                    "\",\n  \"apiPublisherEndpoint\": \"" + publisherEndpoint() + "\",\n  " +
                                    members + "\n}\n";
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
    }

    // Three simulated cameras on the photos of the folder, Ready, then Shoot "All" and the three
    // saved photos' PhotoUpdated events.
    void shootThree(const std::string& photoPath) {
        detectTestCameras(photoPath, 3);
        if (HasFatalFailure()) return;
        // A camera may report Ready more than once; the set counts its key once, so three entries
        // mean three different cameras.
        std::set<std::string> ready;
        const auto start = std::chrono::steady_clock::now();
        while (ready.size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            for (const std::string& event : m_client.events(10, 500)) {
                JsonFields fields = json_fields(event);
                if (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready")
                    ready.insert(fields["CameraKey"]);
            }
        }
        ASSERT_EQ(ready.size(), 3u) << m_node.output();
        JsonFields shoot =
            json_fields(m_client.request(api_request("Shoot", 4, 1, "\"CameraSelection\": \"All\""), 60000));
        ASSERT_EQ(shoot["msg_result"], "true") << m_node.output();
        // Photos are told apart by file name, and an update whose PhotoFilename is empty or absent
        // is passed over, so three entries mean three named files rather than three events.
        std::set<std::string> saved;
        const auto shot = std::chrono::steady_clock::now();
        while (saved.size() < 3 && std::chrono::steady_clock::now() - shot < std::chrono::seconds(60)) {
            for (const std::string& event : m_client.events(10, 500)) {
                JsonFields fields = json_fields(event);
                if (fields["msg_id"] == "PhotoUpdated" && !fields["PhotoFilename"].empty())
                    saved.insert(fields["PhotoFilename"]);
            }
        }
        ASSERT_EQ(saved.size(), 3u) << m_node.output();
    }
};

TEST_F(NodeWorkersTest, SavedPhotosCarryTheCodesReadFromThem) {
    const std::vector<std::string> texts = {"ORV-SHOT-A1", "ORV-SHOT-B2", "ORV-SHOT-C3"};
    TempDir photos;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string code = photos.file("code" + std::to_string(i) + ".png");
        const std::string shot = photos.file("photos/shot" + std::to_string(i) + ".jpg");
        // The folder must exist before convert writes into it. The bare code images stay outside
        // it, so the simulated cameras are pointed at the composed shots alone.
        std::filesystem::create_directories(photos.file("photos"));
        ASSERT_EQ(run_child({"zint", "-b", "QRCODE", "--scale=4", "-d", texts[i], "-o", code}).status, 0);
        ASSERT_EQ(run_child({"convert", "-size", "640x480", "xc:#7a8c9e", code, "-gravity", "center",
                             "-composite", "-quality", "92", shot})
                      .status,
                  0);
        // A second reader checks the photo first: a failure here points at the test image rather
        // than at the node's scanning.
        ChildResult zbar = run_child({"zbarimg", "-q", "--raw", shot});
        EXPECT_EQ(zbar.out, texts[i] + "\n") << "zbarimg reads the test photo";
    }
    writeOptions("\"autoScanBarcode\": true");
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    shootThree(photos.file("photos"));
    if (HasFatalFailure()) return;
    const std::vector<std::string> rows = lines_of(
        sqlite3Query("SELECT barcode_info || '|' || barcode_format || '|' || is_scanned FROM photos;"));
    ASSERT_EQ(rows.size(), 3u);
    for (const std::string& row : rows) {
        // A row such as ORV-SHOT-A1|QRCode|1 splits at its first bar into the text ORV-SHOT-A1 and
        // the rest, |QRCode|1. Which camera shot which photo is not checked, so any of the three
        // texts will do for a row.
        const std::string text = row.substr(0, row.find('|'));
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << row;
        EXPECT_EQ(row.substr(row.find('|')), "|QRCode|1") << row;
    }
    EXPECT_EQ(stopNode(), 0) << m_node.output();
    EXPECT_NE(m_node.output().find(", 0 leaks"), std::string::npos) << m_node.output();
}

TEST_F(NodeWorkersTest, AutomaticBackupCopiesEveryPhotoIntoItsSubFolder) {
    const std::string backup = m_home.dir().file("backup");
    // The slash in the expression is what asks for a sub-folder: the part before it must turn up
    // at the start of each computed_name.
    writeOptions("\"autoBackup\": true, \"backupPath\": \"" + backup +
                 "\", \"filenameExpression\": \"session/TWP_[S]\"");
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    const std::vector<std::string> threads = m_node.threadNames();
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "qm backup"), 1) << "started by the option";
    shootThree(QM_DEMO_PHOTOS);
    if (HasFatalFailure()) return;
    // Copying may go on after the PhotoUpdated events, so the files are compared only once the
    // catalogue counts three Complete rows.
    EXPECT_TRUE(waitForQuery("SELECT count(*) FROM photos WHERE backup_status = 'Complete';", "3\n", 60))
        << sqlite3Query("SELECT computed_name, backup_status FROM photos;") << m_node.output();
    const std::vector<std::string> rows =
        lines_of(sqlite3Query("SELECT computed_name || '|' || filename FROM photos;"));
    ASSERT_EQ(rows.size(), 3u);
    for (const std::string& row : rows) {
        // computed_name is relative to the backup folder, filename is where the photo was saved:
        // for session/X|/p/X the copy is backup/session/X and it is compared with /p/X.
        const std::string name = row.substr(0, row.find('|'));
        const std::string saved = row.substr(row.find('|') + 1);
        EXPECT_EQ(name.rfind("session/", 0), 0u) << row;
        const std::string copy = backup + "/" + name;
        EXPECT_TRUE(std::filesystem::is_regular_file(copy)) << copy;
        // cmp returns 0 only when it can read both files and their bytes are equal.
        EXPECT_EQ(run_child({"cmp", "-s", saved, copy}).status, 0) << saved << " and " << copy;
        EXPECT_TRUE(m_node.output().find("photo backed up: " + copy) != std::string::npos) << copy;
    }
    EXPECT_EQ(stopNode(), 0) << m_node.output();
    EXPECT_NE(m_node.output().find(", 0 leaks"), std::string::npos) << m_node.output();
}

} // namespace
} // namespace qm::test
