// A studio session across three capture nodes, each the headless program in its own network
// namespace with two simulated cameras, driven through its external API as a studio's control script
// drives it. A is the operator's node (networkTransferMode All); B and C pull nothing, and B has a
// backup folder with AutoBackup on. What the grid tells the operator is read from A's catalogue and
// the events A's API publishes; each node's own catalogue and disk are read as well. Every step runs
// under its own trace and records its duration; every wait only bounds a failing run.
#include "grid_nodes_fixture.h"
#include "qm/core/file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

using namespace qm;
using namespace qm::test;

namespace {

// Whether the file is one a save writes before it has its name (a "<name>.<uuid>.tmp" file).
bool is_temporary_file(const std::string& path) {
    const size_t slash = path.rfind('/');
    return qm::filesys_is_temporary_name(slash == std::string::npos ? path : path.substr(slash + 1), nullptr);
}

constexpr int A = 0;
constexpr int B = 1;
constexpr int C = 2;
constexpr int Nodes = 3;
constexpr const char* DEMO_Photos[] = {"studio_01.jpg", "studio_02.jpg", "studio_03.jpg"};

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// The demo photo a simulated camera delivers for the object named "TEST_<handle>.<ext>": the
// folder's files in sorted order, taken at the handle modulo their number.
std::string delivered_demo_photo(const std::string& originalName) {
    const size_t digits = originalName.find_first_of("0123456789");
    if (digits == std::string::npos) return "";
    const unsigned long handle = std::stoul(originalName.substr(digits));
    return demo_photo(DEMO_Photos[handle % std::size(DEMO_Photos)]);
}

} // namespace

class GridRoadNodes : public GridNodesTest {
protected:
    // Runs one step under its trace and records its duration; false once the test cannot go on.
    bool step(const std::string& name, const std::function<void()>& body) {
        SCOPED_TRACE("step " + name);
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        RecordProperty("step " + name + " ms", int(ms.count()));
        return !HasFatalFailure();
    }

    // The row condition of the photos (or cameras) that node k's catalogue puts under the node of
    // `owner`: the owner's own rows have no node row of the owner's address on the owner itself.
    std::string underNode(int k, int owner, const char* table = "photos") const {
        if (k == owner)
            return std::string("(") + table + ".node_id IS NULL OR " + table +
                   ".node_id NOT IN (SELECT id FROM nodes WHERE is_network = 1))";
        return std::string(table) +
               ".node_id = (SELECT id FROM nodes WHERE address = " + quoted(address(owner)) + ")";
    }
    // The uuids of the photos node k lists under `owner`'s node, sorted.
    std::vector<std::string> photosOf(int k, int owner, const std::string& where = "1") const {
        std::vector<std::string> out =
            lines_of(sql(k, "SELECT uuid FROM photos WHERE " + underNode(k, owner) + " AND " + where));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string photoField(int k, const std::string& uuid, const std::string& field) const {
        return sql(k, "SELECT " + field + " FROM photos WHERE uuid = " + quoted(uuid));
    }
    std::vector<std::string> cameraKeys(int k, int owner) const {
        return lines_of(
            sql(k, "SELECT uuid FROM cameras WHERE " + underNode(k, owner, "cameras") + " ORDER BY uuid"));
    }
    // Every photo's row of node k as one text per uuid (the fields a step may not change).
    std::map<std::string, std::string> photoRows(int k) const {
        std::map<std::string, std::string> out;
        for (const std::string& row :
             lines_of(sql(k, "SELECT uuid, computed_name, filename, location, is_saved, hash FROM photos")))
            out[row.substr(0, row.find('|'))] = row;
        return out;
    }
    std::string tables(int k) const {
        return "node " + std::to_string(k) + " nodes:\n" +
               sql(k, "SELECT id, address, status, is_network, is_manual FROM nodes") + "\ncameras:\n" +
               sql(k, "SELECT uuid, node_id, status FROM cameras") + "\nphotos:\n" +
               sql(k, "SELECT uuid, node_id, original_name, computed_name, filename, is_saved, location, "
                      "backup_status, session_name FROM photos") +
               "\n";
    }
    std::string allTables() const {
        std::string out;
        for (int k = 0; k < Nodes; ++k)
            out += tables(k);
        return out;
    }
    bool shootAll(int k) { return requestOk(k, "Shoot", "\"CameraSelection\": \"All\""); }
    // One member of node k's options file, as json_fields gives it ("" when the file has none).
    std::string optionValue(int k, const std::string& name) const {
        std::vector<char> bytes = read_bytes(optionsPath(k));
        std::string text(bytes.begin(), bytes.end());
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        JsonFields fields = json_fields(text);
        return fields.count(name) ? fields[name] : std::string();
    }
};

TEST_F(GridRoadNodes, ThreeNodesWalkTheStudioRoad) {
    makeGrid(Nodes);
    QM_REQUIRE_NETNS_GRID(grid());
    const std::string backupB = m_dir.file("backupB");
    ASSERT_EQ(::mkdir(backupB.c_str(), 0700), 0);
    NodeSetup setups[Nodes];
    setups[A].transferMode = "All";
    // A pulls photos in chunks of 1 MiB: what it has written of a photo then tells whether the photo
    // can still arrive whole without its node (see the held transfers below).
    setups[A].transferSize = 1 << 20;
    setups[B].backupPath = backupB;
    setups[B].autoBackup = true;
    // The operator's node first: its API then hears every other node join.
    for (int k = 0; k < Nodes; ++k)
        ASSERT_TRUE(startNode(k, setups[k])) << "node " << k << "\n" << logs();

    // Photos of the first Shoot All, by owner, and the computed names of B's as they were saved.
    std::vector<std::string> first[Nodes];
    std::map<std::string, std::string> shotName;

    if (!step("1 discovery", [&] {
            for (int k = 0; k < Nodes; ++k)
                for (int other = 0; other < Nodes; ++other) {
                    if (other == k) continue;
                    ASSERT_TRUE(waitFor([&] { return nodeStatus(k, address(other)) == "Ready"; }, 90))
                        << "node " << k << " sees node " << other << " as '" << nodeStatus(k, address(other))
                        << "'\n"
                        << logs();
                }
            for (int k = 0; k < Nodes; ++k)
                EXPECT_EQ(sql(k, "SELECT count(*) FROM nodes WHERE address = " + quoted(address(k)) +
                                     " AND is_network = 1"),
                          "0")
                    << "node " << k;
            for (const int k : {B, C})
                EXPECT_TRUE(waitFor([&] { return sawEvent(A, "NodeUpdated", "NodeKey", address(k)); }, 60))
                    << "no NodeUpdated of node " << k;
            ASSERT_TRUE(waitFor([&] { return sql(A, "SELECT count(*) FROM cameras") == "6"; }, 90))
                << tables(A) << logs();
            ASSERT_TRUE(requestOk(A, "Connect", "\"CameraSelection\": \"All\"")) << logs();
            ASSERT_TRUE(waitFor(
                [&] { return sql(A, "SELECT count(*) FROM cameras WHERE status = 'Ready'") == "6"; }, 90))
                << tables(A) << logs();
            for (int owner = 0; owner < Nodes; ++owner) {
                EXPECT_EQ(cameraKeys(A, owner).size(), 2u) << "cameras of node " << owner << "\n"
                                                           << tables(A);
                EXPECT_EQ(cameraKeys(A, owner), cameraKeys(owner, owner)) << tables(A) << tables(owner);
            }
        }))
        return;

    if (!step("2 shoot all", [&] {
            ASSERT_TRUE(shootAll(A)) << logs();
            for (int k = 0; k < Nodes; ++k) {
                ASSERT_TRUE(waitFor([&] { return photosOf(k, k, "is_saved = 1").size() == 2; }, 120))
                    << "node " << k << "\n"
                    << tables(k) << logs();
                first[k] = photosOf(k, k, "is_saved = 1");
                if (k == B)
                    for (const std::string& uuid : first[k])
                        shotName[uuid] = photoField(k, uuid, "computed_name");
                for (const std::string& uuid : first[k]) {
                    const std::string path = photoField(k, uuid, "filename");
                    const std::string demo = delivered_demo_photo(photoField(k, uuid, "original_name"));
                    EXPECT_FALSE(demo.empty()) << uuid;
                    EXPECT_TRUE(!read_bytes(path).empty() && read_bytes(path) == read_bytes(demo))
                        << path << " is not " << demo;
                }
            }
        }))
        return;

    if (!step("3 photos listed on every node", [&] {
            for (int k = 0; k < Nodes; ++k)
                for (int owner = 0; owner < Nodes; ++owner)
                    EXPECT_TRUE(waitFor([&] { return photosOf(k, owner) == first[owner]; }, 90))
                        << "node " << k << " lists for node " << owner << "\n"
                        << tables(k);
            for (const int owner : {B, C})
                for (const std::string& uuid : first[owner])
                    EXPECT_TRUE(waitFor([&] { return sawEvent(A, "PhotoUpdated", "PhotoKey", uuid); }, 60))
                        << "no PhotoUpdated of " << uuid;
        }))
        return;

    if (!step("4 transfer to the operator's node", [&] {
            std::vector<std::string> expected;
            for (const std::string& uuid : first[A])
                expected.push_back(photoField(A, uuid, "filename"));
            for (const int owner : {B, C})
                for (const std::string& uuid : first[owner]) {
                    ASSERT_TRUE(waitFor([&] { return photoField(A, uuid, "is_saved") == "1"; }, 120))
                        << uuid << "\n"
                        << tables(A) << logs();
                    const std::vector<std::string> row = row_fields(photoField(A, uuid, "filename, hash"));
                    ASSERT_EQ(row.size(), 2u);
                    EXPECT_EQ(row[0].rfind(downloadFolder(A) + "/", 0), 0u) << row[0];
                    const std::vector<char> bytes = read_bytes(row[0]);
                    EXPECT_FALSE(bytes.empty()) << row[0];
                    EXPECT_TRUE(bytes == read_bytes(photoField(owner, uuid, "filename"))) << row[0];
                    EXPECT_EQ(row[1], hash_text(bytes));
                    expected.push_back(row[0]);
                }
            std::vector<std::string> listed;
            list_files(downloadFolder(A), listed);
            std::sort(listed.begin(), listed.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listed, expected) << "A's own files and the copies, nothing partial";
        }))
        return;

    if (!step("5 rename", [&] {
            const std::string uuid = first[B][0];
            const std::string bOld = photoField(B, uuid, "filename");
            const std::string aOld = photoField(A, uuid, "filename");
            const std::vector<char> bytes = read_bytes(bOld);
            ASSERT_FALSE(bytes.empty()) << bOld;
            ASSERT_TRUE(requestOk(A, "RenamePhoto",
                                  "\"PhotoSelection\": \"Single\", \"PhotoKey\": \"" + uuid +
                                      "\", \"PhotoComputedName\": \"road_look\""))
                << logs();
            for (const int k : {B, C})
                EXPECT_TRUE(waitFor([&] { return photoField(k, uuid, "computed_name") == "road_look"; }, 60))
                    << "node " << k << "\n"
                    << tables(k);
            ASSERT_TRUE(waitFor([&] { return photoField(B, uuid, "filename") != bOld; }, 60)) << tables(B);
            const std::string bNew = photoField(B, uuid, "filename");
            EXPECT_EQ(bNew, downloadFolder(B) + "/road_look.jpg");
            EXPECT_TRUE(read_bytes(bNew) == bytes) << bNew;
            EXPECT_TRUE(read_bytes(bOld).empty()) << bOld << " is still there";
            ASSERT_TRUE(waitFor([&] { return photoField(A, uuid, "filename") != aOld; }, 60)) << tables(A);
            const std::string aNew = photoField(A, uuid, "filename");
            EXPECT_EQ(aNew, downloadFolder(A) + "/road_look.jpg");
            EXPECT_TRUE(read_bytes(aNew) == bytes) << aNew;
            EXPECT_TRUE(read_bytes(aOld).empty()) << aOld << " is still there";
        }))
        return;

    if (!step("6 delete with files", [&] {
            const std::string uuid = first[C][0];
            const std::string cPath = photoField(C, uuid, "filename");
            const std::string aPath = photoField(A, uuid, "filename");
            ASSERT_FALSE(read_bytes(cPath).empty()) << cPath;
            ASSERT_FALSE(read_bytes(aPath).empty()) << aPath;
            std::map<std::string, std::string> before[Nodes];
            for (int k = 0; k < Nodes; ++k) {
                before[k] = photoRows(k);
                before[k].erase(uuid);
            }
            ASSERT_TRUE(requestOk(A, "Delete",
                                  "\"PhotoSelection\": \"Single\", \"PhotoKey\": \"" + uuid +
                                      "\", \"DeleteFiles\": true"))
                << logs();
            for (int k = 0; k < Nodes; ++k)
                EXPECT_TRUE(waitFor([&] { return photoField(k, uuid, "location") == "Deleted"; }, 60))
                    << "node " << k << "\n"
                    << tables(k);
            EXPECT_TRUE(waitFor([&] { return read_bytes(cPath).empty() && read_bytes(aPath).empty(); }, 60))
                << cPath << " or " << aPath << " is still there";
            for (int k = 0; k < Nodes; ++k) {
                std::map<std::string, std::string> after = photoRows(k);
                after.erase(uuid);
                EXPECT_EQ(after, before[k]) << "node " << k;
            }
        }))
        return;

    // Photos of the second Shoot All, by owner.
    std::vector<std::string> second[Nodes];
    if (!step("7 master options", [&] {
            // Their own: the download folder under each one's HOME, and the host's name as application name.
            char host[256] = {};
            ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
            ASSERT_TRUE(requestOk(A, "SetNetworkMode",
                                  "\"NodeSelection\": \"Single\", \"NodeKey\": \"" + address(A) +
                                      "\", \"NodeNetworkMode\": \"Master\""))
                << logs();
            ASSERT_TRUE(waitFor([&] { return optionValue(A, "networkMode") == "Master"; }, 60)) << log(A);
            ASSERT_TRUE(requestOk(A, "SetOptions", "\"PhotoSessionName\": \"Road\"")) << logs();
            for (const int k : {B, C}) {
                EXPECT_TRUE(waitFor([&] { return optionValue(k, "sessionName") == "Road"; }, 60))
                    << "node " << k << "\n"
                    << log(k);
                EXPECT_EQ(optionValue(k, "autoBackup"), "false") << "node " << k;
                EXPECT_EQ(optionValue(k, "applicationName"), host) << "node " << k;
                EXPECT_EQ(optionValue(k, "photoPath"), downloadFolder(k)) << "node " << k;
            }
            ASSERT_TRUE(shootAll(A)) << logs();
            for (int k = 0; k < Nodes; ++k) {
                const auto fresh = [&] {
                    std::vector<std::string> out;
                    for (const std::string& uuid : photosOf(k, k, "is_saved = 1"))
                        if (std::find(first[k].begin(), first[k].end(), uuid) == first[k].end())
                            out.push_back(uuid);
                    return out;
                };
                ASSERT_TRUE(waitFor([&] { return fresh().size() == 2; }, 120)) << "node " << k << "\n"
                                                                               << tables(k) << logs();
                second[k] = fresh();
            }
            for (const int owner : {B, C})
                for (const std::string& uuid : second[owner])
                    for (int k = 0; k < Nodes; ++k)
                        EXPECT_TRUE(
                            waitFor([&] { return photoField(k, uuid, "session_name") == "Road"; }, 60))
                            << "node " << k << " photo " << uuid << "\n"
                            << tables(k);
        }))
        return;

    if (!step("8 backup through the backup node", [&] {
            // A copy in B's backup folder, named by the computed name the photo had when it was queued,
            // holding the bytes of B's file.
            const auto backedUp = [&](const std::string& uuid, const std::string& name) {
                const std::vector<char> copy = read_bytes(backupB + "/" + name);
                return !copy.empty() && copy == read_bytes(photoField(B, uuid, "filename"));
            };
            const auto completeEverywhere = [&](const std::string& uuid) {
                for (int k = 0; k < Nodes; ++k)
                    EXPECT_TRUE(
                        waitFor([&] { return photoField(k, uuid, "backup_status") == "Complete"; }, 120))
                        << "node " << k << " photo " << uuid << "\n"
                        << tables(k) << log(B);
            };
            for (const std::string& uuid : first[B]) {
                completeEverywhere(uuid);
                EXPECT_TRUE(backedUp(uuid, shotName[uuid])) << shotName[uuid] << " in " << backupB;
            }
            std::map<std::string, std::string> secondName;
            for (const std::string& uuid : second[B]) {
                secondName[uuid] = photoField(B, uuid, "computed_name");
                EXPECT_EQ(photoField(B, uuid, "backup_status"), "None") << uuid;
                EXPECT_TRUE(read_bytes(backupB + "/" + secondName[uuid]).empty()) << secondName[uuid];
            }
            for (const std::string& uuid : second[B])
                ASSERT_TRUE(
                    requestOk(C, "Backup", "\"PhotoSelection\": \"Single\", \"PhotoKey\": \"" + uuid + "\""))
                    << logs();
            for (const std::string& uuid : second[B]) {
                completeEverywhere(uuid);
                EXPECT_TRUE(backedUp(uuid, secondName[uuid])) << secondName[uuid] << " in " << backupB;
            }
        }))
        return;

    // Every file under node k's download folder with the hash of its bytes.
    const auto filesOf = [&](int k) {
        std::vector<std::string> listed;
        list_files(downloadFolder(k), listed);
        std::map<std::string, std::string> out;
        for (const std::string& path : listed)
            out[path] = hash_text(read_bytes(path));
        return out;
    };
    // The files of A's download folder a transfer may have left part-way: a temporary file or an
    // empty one.
    const auto partialFilesOfA = [&] {
        std::vector<std::string> listed, out;
        list_files(downloadFolder(A), listed);
        for (const std::string& path : listed) {
            struct stat info {};
            if (is_temporary_file(path) || (::stat(path.c_str(), &info) == 0 && info.st_size == 0))
                out.push_back(path);
        }
        return out;
    };
    // The photos of B that are not among `known`, once there is one, saved on B.
    std::vector<std::string> known;
    for (const std::string& uuid : photosOf(B, B))
        known.push_back(uuid);
    const auto newPhotoOfB = [&] {
        for (const std::string& uuid : photosOf(B, B, "is_saved = 1"))
            if (std::find(known.begin(), known.end(), uuid) == known.end()) return uuid;
        return std::string();
    };
    // The bytes A has written of the photo it is receiving into a temporary file; -1 when there is
    // none.
    const auto receivedByA = [&] {
        long long most = -1;
        std::vector<std::string> listed;
        list_files(downloadFolder(A), listed);
        for (const std::string& path : listed) {
            struct stat info {};
            if (is_temporary_file(path) && ::stat(path.c_str(), &info) == 0)
                most = std::max<long long>(most, info.st_size);
        }
        return most;
    };
    // A shoots one camera of B; once A begins pulling the photo, B is stopped (SIGSTOP) so that the
    // transfer is held part-way. `uuid` is the new photo, saved on B; `before` A's files before the
    // shot. The transfer is held only while A lacks more of the photo than can reach it without B
    // (the chunk asked for and the two that may wait for the writer): on a fast machine A can have
    // (nearly) all of it by the time B stops, and such a round is shot again once A holds the photo.
    long long lastReceived = -1;
    const auto shootOneOfBAndHoldTheTransfer = [&](std::string& uuid,
                                                   std::map<std::string, std::string>& before) {
        const std::string chunkText = optionValue(A, "networkTransferSize");
        ASSERT_FALSE(chunkText.empty()) << "A's options have no networkTransferSize";
        const long long chunk = std::stoll(chunkText);
        const std::vector<std::string> cameras = cameraKeys(A, B);
        ASSERT_FALSE(cameras.empty()) << tables(A);
        for (int round = 0; round < 4; ++round) {
            before = filesOf(A);
            const size_t begun = linesWith(A, "initiated photo network transfer for: ");
            ASSERT_TRUE(requestOk(A, "Shoot",
                                  "\"CameraSelection\": \"Single\", \"CameraKey\": \"" + cameras[0] + "\""))
                << logs();
            ASSERT_TRUE(
                waitFor([&] { return linesWith(A, "initiated photo network transfer for: ") > begun; }, 120))
                << logs();
            ASSERT_EQ(::kill(pid(B), SIGSTOP), 0);
            const long long received = receivedByA();
            lastReceived = received;
            uuid = newPhotoOfB();
            ASSERT_FALSE(uuid.empty()) << tables(B);
            known.push_back(uuid);
            if (received >= 0 && received + 3 * chunk < 120000000) return;
            ASSERT_EQ(::kill(pid(B), SIGCONT), 0);
            ASSERT_TRUE(waitFor(
                [&] { return photoField(A, uuid, "is_saved") == "1" && partialFilesOfA().empty(); }, 240))
                << tables(A) << logs();
        }
        FAIL() << "in every round A had (nearly) all of B's photo before B stopped (last: " << lastReceived
               << " bytes written, chunks of " << chunk << ")";
    };
    // A holds the photo saved under its own download folder, byte-equal to B's file, and its folder
    // holds exactly the files it held before and this one.
    const auto aHoldsOneCopy = [&](const std::string& uuid,
                                   const std::map<std::string, std::string>& before) {
        ASSERT_TRUE(waitFor([&] { return photoField(A, uuid, "is_saved") == "1"; }, 240))
            << tables(A) << logs();
        const std::string path = photoField(A, uuid, "filename");
        EXPECT_EQ(path.rfind(downloadFolder(A) + "/", 0), 0u) << path;
        const std::vector<char> bytes = read_bytes(path);
        EXPECT_EQ(bytes.size(), 120000000u) << path;
        EXPECT_TRUE(bytes == read_bytes(photoField(B, uuid, "filename"))) << path;
        std::map<std::string, std::string> expected = before;
        expected[path] = hash_text(bytes);
        const std::map<std::string, std::string> now = filesOf(A);
        std::vector<std::string> names, expectedNames;
        for (const auto& file : now)
            names.push_back(file.first);
        for (const auto& file : expected)
            expectedNames.push_back(file.first);
        EXPECT_EQ(names, expectedNames) << "one file per photo";
        EXPECT_TRUE(now == expected) << "A's other files changed";
        const std::vector<std::string> partial = partialFilesOfA();
        EXPECT_TRUE(partial.empty()) << partial.front();
    };

    if (!step("9 the serving node killed mid-transfer", [&] {
            const std::string big = m_dir.file("big");
            ASSERT_EQ(::mkdir(big.c_str(), 0700), 0);
            ASSERT_TRUE(write_padded_jpeg(big + "/road_120mb.jpg", 120000000));
            // The restarted B points its cameras at the same folder.
            m_setups[B].photos = big;
            ASSERT_TRUE(
                requestOk(B, "SetConfig",
                          "\"ConfigKey\": \"qmcamera.test_photo_path\", \"ConfigValue\": \"" + big + "\""))
                << logs();
            std::map<std::string, std::string> before;
            std::string uuid;
            shootOneOfBAndHoldTheTransfer(uuid, before);
            if (HasFatalFailure()) return;
            const size_t resets = countLine(A, "interrupted 1 pending photo transfers");
            const size_t begun = linesWith(A, "initiated photo network transfer for: ");
            killNode(B);
            ASSERT_TRUE(restartNode(B)) << logs();
            ASSERT_TRUE(
                waitFor([&] { return countLine(A, "interrupted 1 pending photo transfers") > resets; }, 90))
                << logs();
            // The reset leaves nothing partial: a file being received now is the transfer begun again
            // with the restarted B.
            const std::vector<std::string> partial = partialFilesOfA();
            EXPECT_TRUE(
                partial.empty() ||
                waitFor([&] { return linesWith(A, "initiated photo network transfer for: ") > begun; }, 60))
                << partial.front() << "\n"
                << log(A);
            ASSERT_TRUE(waitFor([&] { return nodeStatus(A, address(B)) == "Ready"; }, 90)) << logs();
            aHoldsOneCopy(uuid, before);
        }))
        return;

    if (!step("10 the receiving node killed mid-transfer", [&] {
            // The restarted B's cameras were configured again; they connect and one of them shoots.
            ASSERT_TRUE(requestOk(B, "Connect", "\"CameraSelection\": \"All\"")) << logs();
            ASSERT_TRUE(waitFor(
                [&] {
                    return sql(A, "SELECT count(*) FROM cameras WHERE status = 'Ready' AND " +
                                      underNode(A, B, "cameras")) == "2";
                },
                90))
                << tables(A) << logs();
            std::map<std::string, std::string> before;
            std::string uuid;
            shootOneOfBAndHoldTheTransfer(uuid, before);
            if (HasFatalFailure()) return;
            // A is killed at once: left without replies from the stopped B for long, A drops B and
            // removes its temporary file itself, and the restarted A would then have nothing to remove.
            const std::string removedLine = "removed 1 leftover temporary files in: " + downloadFolder(A);
            const size_t removed = linesWith(A, removedLine);
            killNode(A);
            // B is stopped, so its files are still the ones it held when A was killed.
            const std::map<std::string, std::string> filesOfB = filesOf(B);
            ASSERT_EQ(::kill(pid(B), SIGCONT), 0);
            ASSERT_TRUE(restartNode(A)) << logs();
            EXPECT_TRUE(waitFor([&] { return linesWith(A, removedLine) > removed; }, 120)) << logs();
            aHoldsOneCopy(uuid, before);
            EXPECT_TRUE(filesOf(B) == filesOfB) << "B's files changed";
        }))
        return;

    if (!step("11 clean node", [&] {
            std::vector<std::string> backups;
            list_files(backupB, backups);
            std::map<std::string, std::vector<char>> backupFiles;
            for (const std::string& path : backups)
                backupFiles[path] = read_bytes(path);
            ASSERT_FALSE(backupFiles.empty());
            const std::map<std::string, std::string> rowsOfC = photoRows(C);
            const std::map<std::string, std::string> filesOfC = filesOf(C);
            ASSERT_TRUE(requestOk(A, "CleanNode",
                                  "\"NodeSelection\": \"Single\", \"NodeKey\": \"" + address(B) + "\""))
                << logs();
            EXPECT_TRUE(waitFor([&] { return sql(B, "SELECT count(*) FROM photos") == "0"; }, 60))
                << tables(B);
            EXPECT_TRUE(waitFor([&] { return filesOf(B).empty(); }, 60))
                << "B's download folder is not clean";
            EXPECT_TRUE(waitFor([&] { return sql(A, "SELECT count(*) FROM photos") == "0"; }, 60))
                << tables(A);
            EXPECT_EQ(photoRows(C), rowsOfC);
            EXPECT_TRUE(filesOf(C) == filesOfC) << "C's files changed";
            std::map<std::string, std::vector<char>> backupsAfter;
            backups.clear();
            list_files(backupB, backups);
            for (const std::string& path : backups)
                backupsAfter[path] = read_bytes(path);
            EXPECT_TRUE(backupsAfter == backupFiles) << "B's backup folder changed";
        }))
        return;

    // No node row of B's address on node k, and no camera or photo row names a node that is gone (a
    // row of no node holds no id: NULL, or -1 once the row was written again).
    const auto forgetsB = [&](int k) {
        return sql(k, "SELECT count(*) FROM nodes WHERE address = " + quoted(address(B))) == "0" &&
               sql(k, "SELECT (SELECT count(*) FROM cameras WHERE node_id > 0 AND node_id NOT IN "
                      "(SELECT id FROM nodes)) + (SELECT count(*) FROM photos WHERE node_id > 0 AND "
                      "node_id NOT IN (SELECT id FROM nodes))") == "0";
    };
    if (!step("12 remove node", [&] {
            const std::vector<std::string> camerasOfB = cameraKeys(C, B);
            ASSERT_EQ(camerasOfB.size(), 2u) << tables(C);
            const std::vector<std::string> photosOfB = photosOf(C, B);
            ASSERT_FALSE(photosOfB.empty()) << tables(C);
            EXPECT_EQ(stopNode(B), 0) << log(B);
            ASSERT_TRUE(requestOk(A, "RemoveNode",
                                  "\"NodeSelection\": \"Single\", \"NodeKey\": \"" + address(B) + "\""))
                << logs();
            for (const int k : {A, C})
                EXPECT_TRUE(waitFor([&] { return forgetsB(k); }, 60)) << "node " << k << "\n" << tables(k);
            for (const std::string& uuid : camerasOfB)
                EXPECT_EQ(sql(C, "SELECT count(*) FROM cameras WHERE IFNULL(node_id, -1) < 1 AND uuid = " +
                                     quoted(uuid)),
                          "1")
                    << uuid << "\n"
                    << tables(C);
            for (const std::string& uuid : photosOfB)
                EXPECT_EQ(photoField(C, uuid, "IFNULL(node_id, -1) < 1"), "1") << uuid << "\n" << tables(C);
        }))
        return;

    step("13 end", [&] {
        for (const int k : {A, C})
            EXPECT_EQ(stopNode(k), 0) << "node " << k << "\n" << log(k);
        // What each node kept to its end: no row of B came back.
        for (const int k : {A, C})
            EXPECT_TRUE(forgetsB(k)) << "node " << k << "\n" << tables(k);
    });
}
