#pragma once
// Support for the tests that run the program itself as a headless node:
//  - NodeProcess: orvanta6 started in the background (argument list, no shell) inside a temporary
//    home, its standard output and error collected in a file; signals, waiting for lines and for
//    the exit.
//  - ApiClient: the pyzmq REQ + SUB client (support/peer/api_client.py) driven line by line, with
//    the replies and events decoded from JSON.
//  - NodeTest: a fixture with a temporary home whose options file gives the external API two free
//    loopback ports, so nodes of parallel tests never meet.

#include "qm/core/base.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::test {

class NodeProcess {
public:
    NodeProcess() = default;
    // Ends a node still running (SIGKILL) and reaps it.
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Starts `program` with the arguments in the folder `workDir`; its output goes to `outFile`.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
               const std::string& outFile);
    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig) const;
    // Waits until the output holds the text; false at the time-out.
    bool waitForOutput(const std::string& text, int timeoutMs) const;
    // Waits until `holds` is true of the output; false at the time-out.
    bool waitForOutput(const std::function<bool(const std::string&)>& holds, int timeoutMs) const;
    std::string output() const;
    // Waits for the exit: its status, or -1 at the time-out (the node still runs) or when a signal
    // ended it.
    int wait(int timeoutMs);
    // The names of the process's threads (/proc/<pid>/task/*/comm).
    std::vector<std::string> threadNames() const;

private:
    pid_t m_pid = -1;
    std::string m_outFile;
    int m_status = -1;
};

// One decoded JSON object of the API, as flat member texts: strings without quotes, numbers and
// booleans as written ("5", "true"); nested values as their JSON text.
using JsonFields = std::map<std::string, std::string>;
// Decodes one JSON object (Python's json module); empty when the text is no object.
JsonFields json_fields(const std::string& text);
// The non-empty lines of a text (a query's rows), without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The names of the regular files in the folder that start with the prefix, sorted.
std::vector<std::string> files_with_prefix(const std::string& folder, const std::string& prefix);

class ApiClient {
public:
    // `prefix` runs the client through another program first (`ip netns exec <namespace>` puts it
    // inside a network namespace, where the loopback endpoints are that namespace's own).
    explicit ApiClient(const std::vector<std::string>& prefix = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    bool connect(const std::string& endpoint, const std::string& name = "a");
    bool subscribe(const std::string& endpoint);
    // A new subscriber in place of the last, with room for one event and a 4 KiB socket buffer (a
    // reader that falls behind), once its connection is up.
    bool subscribeSlow(const std::string& endpoint);
    // Sends one frame: the text, or raw bytes given in hexadecimal ("" is a zero-byte frame).
    bool send(const std::string& text, const std::string& name = "a");
    bool sendHex(const std::string& hex, const std::string& name = "a");
    // The next reply text on the REQ socket; "" at the time-out (the default is for a reply that must
    // come from the node: it only bounds a failing test).
    std::string receive(int timeoutMs = 30000, const std::string& name = "a");
    // send + receive.
    std::string request(const std::string& text, int timeoutMs = 30000);
    // Up to `count` event texts received within the time.
    std::vector<std::string> events(int count, int timeoutMs);

private:
    // One command line in, one answer line out (decoded by the caller).
    std::string command(const std::string& json, int timeoutMs);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// The lowest port free_port() gives.
constexpr int k_lowest_test_port = 20000;
// The first port the kernel hands to outgoing connections on this machine.
int first_outgoing_port();
// A loopback TCP port nothing listens on right now, below the ports of outgoing connections (0 when
// none could be found).
int free_port();

// A JSON request text with the given id, numbers and extra members (already JSON, without braces).
std::string api_request(const std::string& msgId, int seq, int user, const std::string& members = "",
                        bool withType = true);
// The members of a SetConfig request that give a configuration key a value.
inline std::string config_members(const std::string& key, const std::string& value) {
    return "\"ConfigKey\": \"" + key + "\", \"ConfigValue\": \"" + value + "\"";
}

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string dataFolder() const { return m_home.dataHome() + "/Orvanta 6"; }
    std::string photoFolder() const { return m_home.home() + "/Pictures/Orvanta 6"; }
    std::string serverEndpoint() const { return "tcp://127.0.0.1:" + std::to_string(m_serverPort); }
    std::string publisherEndpoint() const { return "tcp://127.0.0.1:" + std::to_string(m_publisherPort); }
    // Starts the node with the arguments and waits until its API answers (a SetConfig round trip).
    void startNode(const std::vector<std::string>& args);
    // Asks the started node for `count` simulated cameras that deliver the photos of the folder and
    // to detect them (the API's SetConfig and DetectCameras, each answered true).
    void detectTestCameras(const std::string& photoPath, int count);
    // SIGTERM, then the exit status (-1 when it does not end within the time).
    int stopNode(int timeoutMs = 30000);
    // Runs one SQL text on the catalogue with the sqlite3 tool.
    std::string sqlite3Query(const std::string& sql) const;
    // Waits until the query gives the expected text: it asks again whenever a file of the data folder
    // (the catalogue and its journal) is written, so it waits no longer than the node takes to write
    // it; false when `seconds` pass first.
    bool waitForQuery(const std::string& sql, const std::string& expected, int seconds) const;
    // Waits until `holds` is true, asking again whenever a file of the data folder is written or
    // given its name (the catalogue, the options file); false when `seconds` pass first.
    bool waitForDataFolder(const std::function<bool()>& holds, int seconds) const;

    // Photos still downloading when the program is asked to end: starts the program with `args`
    // (the external API on), lets `cameras` simulated cameras shoot a photo that takes each about two
    // seconds to deliver (the JPEG file `source` followed by 60 MB of zeros), and sends SIGTERM once
    // every download has begun. Expects the orderly end (status 0, no leaks), a file in the photo
    // folder per camera as large as the photo, and exactly one saved catalogue row per file, naming
    // it and giving its size.
    void expectDownloadsAtSigtermSavedAndCatalogued(const std::vector<std::string>& args,
                                                    const std::string& source, int cameras);

    TempHome m_home;
    NodeProcess m_node;
    ApiClient m_client;
    int m_serverPort = 0;
    int m_publisherPort = 0;
};

} // namespace qm::test
