/*
 * Starts, stops and observes the node processes that the grid tests run, each in its own network
 * namespace. startNode writes the options file, remembers the setup and calls launch, which starts
 * the process, connects a fresh API client, waits for a first answer and sets up the simulated
 * cameras; restartNode goes through launch alone. What is known of a node sits in vectors indexed
 * by its number, so a node must have been started before it can be restarted. Tests then watch it
 * through its log, its catalogue and the events its client receives.
 */
#include "grid_nodes_fixture.h"

#include "support/filetext.h"

#include <farmhash.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qm::test {

namespace {

// Escapes only the quote and the backslash, so the text must hold no control characters such as a
// newline.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::vector<char> read_bytes(const std::string& path) {
    const std::string text = read_file(path);
    return std::vector<char>(text.begin(), text.end());
}

std::string demo_photo(const char* name) {
    return std::string(QM_DEMO_PHOTOS) + "/" + name;
}

// The zeros go after the picture's own bytes, giving a file of exactly `size` bytes. False if the
// photo can't be read or is already larger.
bool write_padded_jpeg(const std::string& path, size_t size) {
    std::vector<char> bytes = read_bytes(demo_photo("studio_01.jpg"));
    if (bytes.empty() || bytes.size() > size) return false;
    bytes.resize(size, 0);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

std::string hash_text(const std::vector<char>& bytes) {
    char text[16];
    // Fingerprint32 gives the same value on every platform. The padding keeps eight digits: 0x1A2B
    // becomes "00001A2B".
    std::snprintf(text, sizeof(text), "%08X", util::Fingerprint32(bytes.data(), bytes.size()));
    return text;
}

// Appends to `out` without clearing it, in readdir's order, which is not sorted; a folder that
// can't be opened adds nothing.
void list_files(const std::string& folder, std::vector<std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode))
            list_files(path, out);
        else
            out.push_back(path);
    }
    ::closedir(dir);
}

std::vector<std::string> row_fields(const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    std::string part;
    while (std::getline(in, part, '|'))
        out.push_back(part);
    // getline reports no empty field after a final separator: "a|" yields only "a" in the loop,
    // and this adds the second, empty one. An empty row has no fields.
    if (!row.empty() && row.back() == '|') out.emplace_back();
    return out;
}

std::vector<std::string> GridNodesTest::nodeCommand() const {
    return {QM_ORVANTA6, "-c", "-a", "-g"};
}

bool GridNodesTest::startNode(int k, const NodeSetup& setup) {
    ::mkdir(home(k).c_str(), 0700);
    ::mkdir(dataHome(k).c_str(), 0700);
    ::mkdir(dataFolder(k).c_str(), 0700);
    std::string options = "{\n";
    options += "  \"networkAddress\": " + json_text(address(k)) + ",\n";
    options += "  \"networkPort\": " + std::to_string(GRIDNODES_Port) + ",\n";
    options += "  \"networkMode\": " + json_text(setup.mode) + ",\n";
    options += "  \"networkDiscoveryMode\": " + json_text(setup.discovery) + ",\n";
    options += "  \"networkMulticastGroup\": " + json_text(setup.group) + ",\n";
    options += std::string("  \"networkSendDiscovery\": ") + (setup.sendDiscovery ? "true" : "false") + ",\n";
    options += "  \"nodeTimeout\": " + std::to_string(setup.nodeTimeout) + ",\n";
    options += "  \"networkTransferMode\": " + json_text(setup.transferMode) + ",\n";
    if (setup.transferSize > 0)
        options += "  \"networkTransferSize\": " + std::to_string(setup.transferSize) + ",\n";
    if (!setup.backupPath.empty()) options += "  \"backupPath\": " + json_text(setup.backupPath) + ",\n";
    // Written last and unconditionally, so each optional entry above can end in a comma.
    options += std::string("  \"autoBackup\": ") + (setup.autoBackup ? "true" : "false") + "\n}\n";
    {
        // The block closes the stream, so the whole file is written out before launch starts the
        // process.
        std::ofstream out(optionsPath(k), std::ios::binary | std::ios::trunc);
        out << options;
        if (!out) return false;
    }
    if (size_t(k) >= m_setups.size()) m_setups.resize(size_t(k) + 1);
    // Stored before launch, because setUpCameras reads the setup from here.
    m_setups[size_t(k)] = setup;
    return launch(k);
}

// The options file stays as startNode left it. Stop or kill the node first: launch overwrites the
// stored pid.
bool GridNodesTest::restartNode(int k) {
    return size_t(k) < m_setups.size() && launch(k);
}

bool GridNodesTest::launch(int k) {
    // The three vectors grow together, so one size check serves them all; -1 marks a node without
    // a process. Events kept from an earlier run are not cleared.
    if (size_t(k) >= m_pids.size()) {
        m_pids.resize(size_t(k) + 1, -1);
        m_clients.resize(size_t(k) + 1);
        m_events.resize(size_t(k) + 1);
    }
    const pid_t started =
        m_grid->start(k, nodeCommand(), {"HOME=" + home(k), "XDG_DATA_HOME=" + dataHome(k)}, logPath(k));
    m_pids[size_t(k)] = started;
    if (started <= 0) return false;
    // A fresh client: a REQ socket whose reply never came (the node was killed) cannot send again.
    m_clients[size_t(k)].reset();
    // Loopback belongs to a namespace, so the client has to enter the node's own; that also lets
    // every node use the same two ports.
    m_clients[size_t(k)] = std::make_unique<ApiClient>(
        std::vector<std::string>{"ip", "netns", "exec", m_grid->nodeNamespace(k)});
    ApiClient& client = *m_clients[size_t(k)];
    if (!client.connect("tcp://127.0.0.1:54544") || !client.subscribe("tcp://127.0.0.1:54543")) return false;
    // The first request waits in the REP socket's queue until the node has bound it.
    const JsonFields ready = json_fields(client.request(
        api_request("SetConfig", ++m_seq, 1, "\"ConfigKey\": \"qmtest.ready\", \"ConfigValue\": \"1\""),
        90000));
    // Only the field's presence counts, not its value: any answer shows that the API is up.
    if (ready.count("msg_result") == 0) {
        ADD_FAILURE() << "node " << k << "'s API did not answer\n" << log(k);
        return false;
    }
    return setUpCameras(k);
}

bool GridNodesTest::setUpCameras(int k) {
    const NodeSetup& setup = m_setups[size_t(k)];
    if (setup.cameras == 0) return true;
    const auto config = [&](const char* key, const std::string& value) {
        return requestOk(k, "SetConfig", "\"ConfigKey\": " + json_text(key) +
                                             ", \"ConfigValue\": " + json_text(value));
    };
    // Each node's simulated cameras end their serial numbers with the node's own tag, so the grid
    // tells them from the other nodes' cameras.
    return config("qmcamera.test_photo_path", setup.photos.empty() ? QM_DEMO_PHOTOS : setup.photos) &&
           config("qmcamera.test_serial_tag", "node" + std::to_string(k)) &&
           config("qmcamera.num_test_devices", std::to_string(setup.cameras)) &&
           requestOk(k, "DetectCameras");
}

int GridNodesTest::stopNode(int k) {
    if (pid(k) <= 0) return -1;
    // The log may hold this line from an earlier run, so the count has to rise by exactly one, for
    // instance from 1 to 2 after a restart.
    const size_t closed = countLine(k, "database closed");
    const int status = m_grid->stop(m_pids[size_t(k)], 60000);
    m_pids[size_t(k)] = -1;
    EXPECT_EQ(countLine(k, "database closed"), closed + 1) << "node " << k << " did not end in order\n"
                                                           << log(k);
    return status;
}

// Gives the node no chance to close its database, so unlike stopNode this expects no closing line.
void GridNodesTest::killNode(int k) {
    if (pid(k) <= 0) return;
    ::kill(m_pids[size_t(k)], SIGKILL);
    m_grid->wait(m_pids[size_t(k)], 30000);
    m_pids[size_t(k)] = -1;
}

JsonFields GridNodesTest::request(int k, const std::string& msgId, const std::string& members) {
    if (size_t(k) >= m_clients.size() || !m_clients[size_t(k)]) return {};
    return json_fields(m_clients[size_t(k)]->request(api_request(msgId, ++m_seq, 1, members), 90000));
}

// Events stay in the kept list after a match, so a test can poll for one repeatedly or ask for
// several in any order.
bool GridNodesTest::sawEvent(int k, const std::string& msgId, const std::string& keyName,
                             const std::string& key) {
    if (size_t(k) >= m_clients.size() || !m_clients[size_t(k)]) return false;
    std::vector<std::string>& kept = m_events[size_t(k)];
    for (;;) {
        const std::vector<std::string> more = m_clients[size_t(k)]->events(200, 50);
        kept.insert(kept.end(), more.begin(), more.end());
        // A short batch means the queue is drained: 450 waiting events come as 200, 200 and 50.
        if (more.size() < 200) break;
    }
    for (const std::string& event : kept) {
        // Only the events that can match are decoded.
        if (event.find(msgId) == std::string::npos || event.find(key) == std::string::npos) continue;
        // The text search may have hit another field, so the decoded fields decide.
        JsonFields fields = json_fields(event);
        if (fields["msg_id"] == msgId && fields[keyName] == key) return true;
    }
    return false;
}

std::string GridNodesTest::log(int k) const {
    std::ifstream in(logPath(k), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text after the first "] " must equal the message entirely: "[a] [b] done" counts for "[b]
// done", not for "done".
size_t GridNodesTest::countLine(int k, const std::string& message) const {
    size_t n = 0;
    for (const std::string& line : lines_of(log(k))) {
        const size_t at = line.find("] ");
        if (line[0] == '[' && at != std::string::npos && line.compare(at + 2, std::string::npos, message) == 0)
            ++n;
    }
    return n;
}

// Looser than countLine: the text need only begin after some "] ", and the line may go on after
// it.
size_t GridNodesTest::linesWith(int k, const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines_of(log(k)))
        n += line.find("] " + text) != std::string::npos ? 1 : 0;
    return n;
}

std::string GridNodesTest::sql(int k, const std::string& query) const {
    struct stat info {};
    // sqlite3 would create a missing database, so the file is checked first; a catalogue not there
    // yet reads as empty text, which suits polling.
    if (::stat(catalogue(k).c_str(), &info) != 0) return "";
    const ChildResult result = run_sqlite3(catalogue(k), query);
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string GridNodesTest::logs() const {
    std::string out;
    for (size_t k = 0; k < m_pids.size(); ++k) {
        const std::string text = log(int(k));
        // Keeps the end of a long log, where a failure shows: of 10000 bytes, the last 6000.
        out += "---- node " + std::to_string(k) + " ----\n" +
               (text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text);
    }
    return out;
}

} // namespace qm::test
