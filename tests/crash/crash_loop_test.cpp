// The kill loop: the headless node (orvanta6 -c -a) with 8 simulated cameras shooting and automatic
// backup on is killed with SIGKILL at a random moment of a shoot, 30 times, each time started again
// on the same home; then the node is started once more, shoots once and is stopped. What a studio
// must find afterwards:
//  - no empty file, no temporary or partial file under the photo, backup and data folders;
//  - every photo file (photo and backup folders) byte-identical to one of the source photos;
//  - every saved row naming such a whole file of its size;
//  - no photo number handed out twice (catalogue rows, and no "_<n>" name made for a repeat);
//  - every Shoot answered true, the first after each restart included;
//  - a whole catalogue (PRAGMA integrity_check).
// Each kill falls at a random moment of the first second after a Shoot was sent, so the kills fall
// into every step of a shoot: taken, downloading, saving, backing up. QM_CRASH_SEED repeats the random
// choices of a run (the node's own timing still varies), QM_CRASH_KILLS changes the number of kills.
// The figures are printed at the end.

#include "app_node/node_fixture.h"
#include "qm/core/log.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

constexpr int k_cameras = 8;

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

std::string load_average() {
    std::string text = read_bytes("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// What the folders hold after the loop.
struct FolderFindings {
    int files = 0;
    std::vector<std::string> empty;
    std::vector<std::string> temporary;
    std::vector<std::string> cut; // a photo file that is no source photo
    std::vector<std::string> repeated_names;
};

class CrashLoopTest : public NodeTest {
protected:
    std::string backupFolder() const { return m_home.dir().file("backup"); }

    void writeOptions() {
        const std::string options = "{\n  \"apiServerEndpoint\": \"" + serverEndpoint() +
                                    "\",\n  \"apiPublisherEndpoint\": \"" + publisherEndpoint() +
                                    "\",\n  \"autoBackup\": true,\n  \"backupPath\": \"" + backupFolder() +
                                    "\"\n}\n";
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
    }

    // Starts the node and waits until its 8 cameras are Ready.
    void startWithCameras() {
        startNode({"-c", "-a"});
        if (HasFatalFailure()) return;
        detectTestCameras(QM_DEMO_PHOTOS, k_cameras);
        if (HasFatalFailure()) return;
        std::set<std::string> ready;
        const auto start = std::chrono::steady_clock::now();
        while (ready.size() < size_t(k_cameras) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
            for (const std::string& event : m_client.events(20, 500)) {
                JsonFields fields = json_fields(event);
                if (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready")
                    ready.insert(fields["CameraKey"]);
            }
            if (ready.size() < size_t(k_cameras)) addCamerasReportedReady(ready);
        }
        ASSERT_EQ(ready.size(), size_t(k_cameras)) << m_node.output();
    }

    // The cameras the node reports Ready when asked: the subscriber may join after the cameras of a
    // quick start turned Ready, and then sees none of their events.
    void addCamerasReportedReady(std::set<std::string>& ready) {
        rapidjson::Document reply;
        reply.Parse(
            m_client.request(api_request("GetCamera", ++m_stateSeq, 1, "\"CameraSelection\": \"All\""))
                .c_str());
        if (reply.HasParseError() || !reply.IsObject()) return;
        const auto cameras = reply.FindMember("CameraInfo");
        if (cameras == reply.MemberEnd() || !cameras->value.IsArray()) return;
        for (const auto& camera : cameras->value.GetArray()) {
            if (!camera.IsObject()) continue;
            const auto status = camera.FindMember("CameraStatus");
            const auto key = camera.FindMember("CameraKey");
            if (status != camera.MemberEnd() && key != camera.MemberEnd() && status->value.IsString() &&
                key->value.IsString() && std::string(status->value.GetString()) == "Ready")
                ready.insert(key->value.GetString());
        }
    }

    // One Shoot of all cameras; its answer is counted. Then photo events until the 8 photos are
    // saved, or, with a kill time, until that many milliseconds after the Shoot was sent: the node is
    // then killed (true).
    bool shoot(int seq, int killAfterMs = -1) {
        const auto sent = std::chrono::steady_clock::now();
        JsonFields answer = json_fields(
            m_client.request(api_request("Shoot", seq, 1, "\"CameraSelection\": \"All\""), 60000));
        ++m_shoots;
        if (answer["msg_result"] != "true") ++m_refusedShoots;
        const auto killAt = sent + std::chrono::milliseconds(killAfterMs);
        std::set<std::string> saved;
        while (saved.size() < size_t(k_cameras) &&
               std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
            if (killAfterMs >= 0 && std::chrono::steady_clock::now() >= killAt) {
                m_node.signal(SIGKILL);
                m_node.wait(30000);
                return true;
            }
            for (const std::string& event : m_client.events(1, 10)) {
                JsonFields fields = json_fields(event);
                if (fields["msg_id"] == "PhotoUpdated" && !fields["PhotoFilename"].empty())
                    saved.insert(fields["PhotoKey"]);
            }
        }
        if (killAfterMs >= 0) {
            // Everything was done before the kill time: the kill falls on a node at rest.
            m_node.signal(SIGKILL);
            m_node.wait(30000);
            ++m_restingKills;
            return true;
        }
        if (saved.size() < size_t(k_cameras)) ++m_unfinishedShoots;
        return false;
    }

    FolderFindings walk(const std::vector<std::string>& sources) {
        FolderFindings found;
        const std::regex repeat(R"(.*_\d+_\d+\.[A-Za-z]+)");
        for (const std::string& folder : {photoFolder(), backupFolder(), dataFolder()}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
                if (!entry.is_regular_file()) continue;
                ++found.files;
                const std::string path = entry.path().string();
                const std::string name = entry.path().filename().string();
                if (name.find(".tmp") != std::string::npos || name.ends_with(".part"))
                    found.temporary.push_back(path);
                else if (entry.file_size() == 0 && !name.ends_with("-wal") && !name.ends_with("-shm") &&
                         !name.ends_with("-journal")) // the catalogue's own, empty between writes
                    found.empty.push_back(path);
                if (folder == dataFolder() || !name.ends_with(".jpg")) continue;
                const std::string bytes = read_bytes(entry.path());
                if (std::find(sources.begin(), sources.end(), bytes) == sources.end())
                    found.cut.push_back(path);
                if (std::regex_match(name, repeat)) found.repeated_names.push_back(path);
            }
        }
        return found;
    }

    int m_shoots = 0;
    int m_refusedShoots = 0;
    int m_stateSeq = 100000; // the sequence numbers of the state requests
    int m_unfinishedShoots = 0;
    int m_restingKills = 0; // kills that fell after the shoot had finished
};

std::string list(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size() && i < 20; ++i)
        out += "\n  " + paths[i];
    return out;
}

TEST_F(CrashLoopTest, ThirtyKillsDuringAShootLeaveWholePhotosUniqueNumbersAndCamerasThatShoot) {
    const int kills = env_number("QM_CRASH_KILLS", 30);
    const unsigned seed = unsigned(env_number("QM_CRASH_SEED", int(std::random_device{}() & 0x7fffffff)));
    std::mt19937 random(seed);
    console_printf("kill loop: %d kills, seed %u (QM_CRASH_SEED repeats its choices)\n", kills, seed);
    writeOptions();
    if (HasFatalFailure()) return;
    std::vector<std::string> sources;
    for (const auto& entry : std::filesystem::directory_iterator(QM_DEMO_PHOTOS))
        if (entry.is_regular_file()) sources.push_back(read_bytes(entry.path()));
    ASSERT_FALSE(sources.empty());

    const auto began = std::chrono::steady_clock::now();
    int seq = 10;
    int restartsReady = 0;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        startWithCameras();
        if (HasFatalFailure()) return;
        ++restartsReady;
        // Up to two whole shoots, then one killed at a random moment of its first second (the photos
        // are taken after 200 ms, then downloaded, saved and backed up).
        const int whole = std::uniform_int_distribution<int>(0, 2)(random);
        for (int i = 0; i < whole && !HasFatalFailure(); ++i)
            shoot(++seq);
        shoot(++seq, std::uniform_int_distribution<int>(0, 1000)(random));
    }
    // Once more without a kill: a shoot, then the backups settle and the node stops in order.
    startWithCameras();
    if (HasFatalFailure()) return;
    shoot(++seq);
    const auto settle = std::chrono::steady_clock::now();
    while (sqlite3Query("SELECT count(*) FROM photos WHERE backup_status IN ('Pending', 'In Progress');") !=
               "0\n" &&
           std::chrono::steady_clock::now() - settle < std::chrono::seconds(120))
        m_client.events(20, 500);
    EXPECT_EQ(stopNode(), 0) << m_node.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const FolderFindings found = walk(sources);
    std::vector<std::string> badRows;
    int savedRows = 0;
    for (const std::string& row : lines_of(sqlite3Query("SELECT filename || '|' || num_bytes FROM photos "
                                                        "WHERE is_saved = 1 AND location = 'Local Disk';"))) {
        ++savedRows;
        const std::string file = row.substr(0, row.rfind('|'));
        const std::string size = row.substr(row.rfind('|') + 1);
        const std::string bytes = read_bytes(file);
        if (std::find(sources.begin(), sources.end(), bytes) == sources.end() ||
            std::to_string(bytes.size()) != size)
            badRows.push_back(row);
    }
    const std::vector<std::string> repeatedNumbers =
        lines_of(sqlite3Query("SELECT sequence_num FROM photos GROUP BY sequence_num HAVING count(*) > 1;"));
    const std::string integrity = sqlite3Query("PRAGMA integrity_check;");
    const std::string rows = sqlite3Query("SELECT count(*) FROM photos;");
    const std::string backups = sqlite3Query(
        "SELECT backup_status || ' ' || count(*) FROM photos GROUP BY backup_status ORDER BY backup_status;");

    console_printf(
        "kill loop figures: %d kills and restarts in %.0f s (load %s; %d kills after the shoot had "
        "ended), %d shoots (%d refused, %d not saved whole before the next step), %s photo rows (%d "
        "saved), %d files\n",
        kills, seconds, load_average().c_str(), m_restingKills, m_shoots, m_refusedShoots, m_unfinishedShoots,
        lines_of(rows).empty() ? "?" : lines_of(rows)[0].c_str(), savedRows, found.files);
    console_printf("  backups: %s\n", backups.c_str());
    console_printf("  empty files %zu, temporary files %zu, photo files not whole %zu, repeated names %zu, "
                   "repeated numbers %zu, saved rows not naming a whole file %zu, integrity %s\n",
                   found.empty.size(), found.temporary.size(), found.cut.size(), found.repeated_names.size(),
                   repeatedNumbers.size(), badRows.size(), integrity.c_str());

    EXPECT_EQ(restartsReady, kills);
    EXPECT_EQ(m_refusedShoots, 0) << "every Shoot, the first after each restart included, is answered true";
    EXPECT_TRUE(found.empty.empty()) << list(found.empty);
    EXPECT_TRUE(found.temporary.empty()) << list(found.temporary);
    EXPECT_TRUE(found.cut.empty()) << list(found.cut);
    EXPECT_TRUE(found.repeated_names.empty()) << list(found.repeated_names);
    EXPECT_TRUE(repeatedNumbers.empty()) << list(repeatedNumbers);
    EXPECT_TRUE(badRows.empty()) << list(badRows);
    EXPECT_EQ(integrity, "ok\n");
}

} // namespace
} // namespace qm::test
