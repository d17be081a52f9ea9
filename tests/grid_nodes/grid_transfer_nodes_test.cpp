// Photos pulled between two capture nodes in network namespaces: B's simulated cameras shoot a
// folder of large JPEGs, A (networkTransferMode All) ends up holding every photo, byte for byte, with
// its own paths and the photo's hash; a B that is killed mid-transfer leaves A waiting, and A completes
// once B is back, with one file per photo and nothing partial.
#include "grid_nodes_fixture.h"
#include "qm/core/file.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

using namespace qm;
using namespace qm::test;

class GridTransferNodes : public GridNodesTest {
protected:
    static constexpr int A = 0;
    static constexpr int B = 1;

    // B's photo folder: a 30 MB and a 120 MB JPEG.
    std::string photoFolder() {
        const std::string folder = m_dir.file("photos");
        ::mkdir(folder.c_str(), 0700);
        EXPECT_TRUE(write_padded_jpeg(folder + "/a_30mb.jpg", 30000000));
        EXPECT_TRUE(write_padded_jpeg(folder + "/b_120mb.jpg", 120000000));
        return folder;
    }
    NodeSetup setupA(int timeout) {
        NodeSetup a;
        a.cameras = 0;
        a.nodeTimeout = timeout;
        a.transferMode = "All";
        return a;
    }
    NodeSetup setupB(int timeout, const std::string& photos) {
        NodeSetup b;
        b.cameras = 3;
        b.nodeTimeout = timeout;
        b.photos = photos;
        return b;
    }
    // Both nodes up, each Ready in the other's catalogue, every camera of B Ready.
    void startBoth(const NodeSetup& a, const NodeSetup& b) {
        const std::string cameras = std::to_string(b.cameras);
        ASSERT_TRUE(startNode(A, a));
        ASSERT_TRUE(startNode(B, b));
        ASSERT_TRUE(waitFor([&] { return nodeStatus(A, address(B)) == "Ready"; }, 90)) << logs();
        ASSERT_TRUE(waitFor([&] { return nodeStatus(B, address(A)) == "Ready"; }, 90)) << logs();
        ASSERT_TRUE(waitFor([&] { return sql(B, "SELECT count(*) FROM cameras") == cameras; }, 90)) << logs();
        ASSERT_TRUE(requestOk(B, "Connect", "\"CameraSelection\": \"All\"")) << logs();
        ASSERT_TRUE(waitFor(
            [&] { return sql(B, "SELECT count(*) FROM cameras WHERE status = 'Ready'") == cameras; }, 90))
            << logs();
    }
    void shootAll() { ASSERT_TRUE(requestOk(A, "Shoot", "\"CameraSelection\": \"All\"")) << logs(); }
    std::string savedCount(int k) { return sql(k, "SELECT count(*) FROM photos WHERE is_saved = 1"); }

    // Every photo saved on B is saved on A, byte for byte, under A's own path, with the hash of A's
    // file; A's download folder holds exactly these files.
    void expectAHoldsEveryPhotoOfB(size_t expected) {
        const std::vector<std::string> rows =
            lines_of(sql(B, "SELECT uuid, filename FROM photos WHERE is_saved = 1"));
        ASSERT_EQ(rows.size(), expected) << logs();
        std::vector<std::string> aFiles;
        for (const std::string& row : rows) {
            const std::string uuid = row.substr(0, row.find('|'));
            const std::string bPath = row.substr(row.find('|') + 1);
            const std::string aRow =
                sql(A, "SELECT is_saved, filename, hash FROM photos WHERE uuid = '" + uuid + "'");
            SCOPED_TRACE(aRow);
            const std::vector<std::string> fields = row_fields(aRow);
            ASSERT_EQ(fields.size(), 3u);
            EXPECT_EQ(fields[0], "1");
            const std::string& aPath = fields[1];
            EXPECT_EQ(aPath.rfind(home(A) + "/", 0), 0u) << "saved with A's own path";
            const std::vector<char> aBytes = read_bytes(aPath);
            EXPECT_FALSE(aBytes.empty());
            EXPECT_TRUE(aBytes == read_bytes(bPath)) << aPath << " differs from " << bPath;
            EXPECT_EQ(fields[2], hash_text(aBytes));
            aFiles.push_back(aPath);
        }
        std::vector<std::string> listed;
        list_files(home(A) + "/Pictures", listed);
        std::sort(listed.begin(), listed.end());
        std::sort(aFiles.begin(), aFiles.end());
        EXPECT_EQ(listed, aFiles) << "one file per photo, nothing partial";
    }
};

TEST_F(GridTransferNodes, ShootAllOnAPullsEveryPhotoOfB) {
    makeGrid(2);
    QM_REQUIRE_NETNS_GRID(grid());
    // Two cameras: two transfers at a time, 300 MB in all, which a loaded two-core machine under the
    // address sanitizer still moves well within the waits below.
    NodeSetup b = setupB(20, photoFolder());
    b.cameras = 2;
    startBoth(setupA(20), b);
    // Each camera's first shot delivers the 120 MB file (received into its file on A), the second
    // the 30 MB one (assembled in memory).
    shootAll();
    ASSERT_TRUE(waitFor([&] { return savedCount(B) == "2"; }, 120)) << logs();
    shootAll();
    ASSERT_TRUE(waitFor([&] { return savedCount(B) == "4"; }, 120)) << logs();
    ASSERT_TRUE(waitFor([&] { return savedCount(A) == "4"; }, 240)) << logs();
    expectAHoldsEveryPhotoOfB(4);
    EXPECT_EQ(sql(A, "SELECT count(*) FROM photos WHERE num_bytes = 30000000"), "2");
    EXPECT_GE(countLine(A, "photo transfer complete"), 1u) << logs();
    EXPECT_NE(sql(A, "SELECT transfer_rate FROM nodes WHERE address = '" + address(B) + "'"), "0.0");
    EXPECT_EQ(stopNode(B), 0);
    EXPECT_EQ(stopNode(A), 0);
}

TEST_F(GridTransferNodes, ANodeKilledMidTransferIsWaitedForAndTheTransferCompletesWhenItIsBack) {
    makeGrid(2);
    QM_REQUIRE_NETNS_GRID(grid());
    // One camera on B: its first shot is the 120 MB photo, received into its file on A. The node
    // timeout stays at the usual 20 s: on a loaded machine a node busy serving the photo's chunks can
    // answer a ping seconds late, and a shorter timeout drops a healthy B mid-transfer again and again,
    // each time restarting the photo from its first byte.
    NodeSetup b = setupB(20, photoFolder());
    b.cameras = 1;
    startBoth(setupA(20), b);
    // B stops answering while A pulls one of its photos; A notices B's silence after the timeout.
    // A round in which every transfer finished before B stopped is shot again.
    bool interrupted = false;
    for (int round = 0; round < 4 && !interrupted; ++round) {
        const size_t before = linesWith(A, "initiated photo network transfer for: ");
        shootAll();
        ASSERT_TRUE(
            waitFor([&] { return linesWith(A, "initiated photo network transfer for: ") > before; }, 120))
            << logs();
        ASSERT_EQ(::kill(pid(B), SIGSTOP), 0);
        const size_t dropped = linesWith(A, "disconnecting GRID node: ");
        const size_t resets = linesWith(A, "interrupted ");
        // A drops the silent B after the timeout, interrupting the transfer if it was still running.
        ASSERT_TRUE(waitFor([&] { return linesWith(A, "disconnecting GRID node: ") > dropped; }, 90))
            << logs();
        interrupted = linesWith(A, "interrupted ") > resets;
        if (!interrupted) {
            ASSERT_EQ(::kill(pid(B), SIGCONT), 0);
            ASSERT_TRUE(waitFor([&] { return nodeStatus(A, address(B)) == "Ready"; }, 90)) << logs();
        }
    }
    ASSERT_TRUE(interrupted) << logs();
    killNode(B);
    // Nothing partial is left while B is away.
    std::vector<std::string> listed;
    list_files(home(A) + "/Pictures", listed);
    for (const std::string& path : listed)
        EXPECT_FALSE(filesys_is_temporary_name(path.substr(path.rfind('/') + 1), nullptr)) << path;

    // B comes back with its catalogue and photos; A pulls what is missing.
    ASSERT_TRUE(restartNode(B)) << logs();
    ASSERT_TRUE(waitFor([&] { return nodeStatus(A, address(B)) == "Ready"; }, 90)) << logs();
    ASSERT_TRUE(waitFor([&] { return savedCount(A) == savedCount(B) && !savedCount(B).empty(); }, 240))
        << logs();
    expectAHoldsEveryPhotoOfB(size_t(std::stoul(savedCount(B))));
    EXPECT_EQ(stopNode(B), 0);
    EXPECT_EQ(stopNode(A), 0);
}

TEST_F(GridTransferNodes, JpegModeFetchesJpegsOnly) {
    makeGrid(2);
    QM_REQUIRE_NETNS_GRID(grid());
    const std::string folder = m_dir.file("mixed");
    ::mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(write_padded_jpeg(folder + "/a_photo.jpg", 3000000));
    ASSERT_TRUE(write_padded_jpeg(folder + "/b_picture.png", 2000000));
    NodeSetup a = setupA(20);
    a.transferMode = "JPEG";
    startBoth(a, setupB(20, folder));
    // The first shot of each camera delivers the PNG file, the second the JPEG.
    shootAll();
    ASSERT_TRUE(waitFor([&] { return savedCount(B) == "3"; }, 120)) << logs();
    shootAll();
    ASSERT_TRUE(waitFor([&] { return savedCount(B) == "6"; }, 120)) << logs();
    ASSERT_TRUE(waitFor([&] { return savedCount(A) == "3"; }, 120)) << logs();
    ASSERT_TRUE(waitFor([&] { return sql(A, "SELECT count(*) FROM photos") == "6"; }, 60)) << logs();
    EXPECT_EQ(sql(A, "SELECT count(*) FROM photos WHERE is_saved = 1 AND name LIKE '%.jpg'"), "3");
    EXPECT_EQ(sql(A, "SELECT count(*) FROM photos WHERE is_saved = 0"), "3");
    std::vector<std::string> listed;
    list_files(home(A) + "/Pictures", listed);
    EXPECT_EQ(listed.size(), 3u);
    for (const std::string& path : listed)
        EXPECT_EQ(path.substr(path.size() - 4), ".jpg") << path;
    EXPECT_EQ(stopNode(B), 0);
    EXPECT_EQ(stopNode(A), 0);
}
