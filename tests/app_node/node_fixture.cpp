/*
 * Runs the node as a child process in a temporary home and drives it from outside, through its
 * API, its output file and its catalogue. NodeProcess owns the node's process; ApiClient owns a
 * Python helper that holds the sockets and trades one JSON line per command over two pipes.
 * NodeTest joins them: SetUp picks ports and writes the options file, startNode launches the node
 * and waits for a first reply, and only then can requests, events and catalogue queries be relied
 * on. Failures of the helper mostly come back as empty strings or empty field maps, which then
 * fail the caller's comparison with "true".
 */
#include "node_fixture.h"

#include "support/childprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed on unchanged to the node and to the Python client, so both see the environment of the
// test process.
extern char** environ;

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps timeouts right when the system time is changed during a test.
int ms_since(Clock::time_point start) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Escapes quotes and backslashes only: a"b becomes "a\"b". A newline or other control character
// would pass through raw, so the text must hold none.
std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// The first port the kernel hands to outgoing connections (ip_local_port_range).
int first_outgoing_port() {
    int first = 32768;
    int last = 60999;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A partial match may already have overwritten first, so the default is put back unless
        // both numbers were read.
        if (std::fscanf(range, "%d %d", &first, &last) != 2) first = 32768;
        std::fclose(range);
    }
    return first;
}

// A free port on the loopback address below the ports the kernel hands to outgoing connections: a
// client that connects before its node has bound (as the ZeroMQ sockets of these tests do, again and
// again) is then never given that port as its own, which would connect the client to itself and keep
// the node from binding the port. Picked at random, so that tests running side by side rarely pick
// the same one; a port in use is passed over.
int free_port() {
    const int first = first_outgoing_port();
    // The distribution below needs a lower bound no greater than its upper one, first - 1. With no
    // room under the outgoing range the answer is 0, which SetUp reports as a failure.
    if (first <= k_lowest_test_port) return 0;
    // Seeded once per process; later calls go on with the same sequence of numbers.
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(k_lowest_test_port, first - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int port = pick(random);
        address.sin_port = htons(u_short(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        // The probe socket is closed again before this, so the port was free a moment ago but is
        // not reserved until the node binds it.
        if (bound) return port;
    }
    return 0;
}

// ---- NodeProcess ----

NodeProcess::~NodeProcess() {
    // running() comes first because it also collects a node that has ended by itself. Only a live
    // one is killed, and the waitpid after it keeps it from staying behind as a zombie.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

// Launches the program with its output and errors going to outFile. True means that the fork
// worked, not that the program runs: a failed chdir or execve shows up later as exit status 126 or
// 127. execve searches no PATH, and a relative program path would be looked up from workDir.
bool NodeProcess::start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workDir, const std::string& outFile) {
    m_outFile = outFile;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken once argv is complete, as a growing vector would move its strings.
    // Doing this before the fork also leaves the child with nothing to allocate.
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Close-on-exec applies to this descriptor alone; the copies that dup2 makes as 1 and 2 stay
    // open in the node.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        // _exit skips the exit handlers and buffered output that the child has inherited from the
        // test process.
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), pointers.data(), environ);
        ::_exit(127);
    }
    ::close(out);
    m_pid = pid;
    return pid > 0;
}

// Asks without blocking, and collects the exit status at the moment the process is found to have
// ended. That can happen only once, so the status is kept in m_status for wait().
bool NodeProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        // An exit code is kept as it is; death by a signal becomes -1.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The kernel may give the number to another process from here on, so it is dropped and
        // later calls leave it alone.
        m_pid = -1;
        return false;
    }
    return true;
}

void NodeProcess::signal(int sig) const {
    // The check matters: kill with a pid of -1 would signal every process the test is allowed to
    // signal.
    if (m_pid > 0) ::kill(m_pid, sig);
}

// Reads the whole file afresh on each call, so it also shows what a running node has written so
// far. A file that cannot be opened gives an empty string.
std::string NodeProcess::output() const {
    std::ifstream in(m_outFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool NodeProcess::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitForOutput([&](const std::string& output) { return output.find(text) != std::string::npos; },
                         timeoutMs);
}

// Looks at the output before the clock, so the condition is tested at least once even with a
// timeout of 0. The end of the node is not noticed here: the wait then lasts until the timeout.
bool NodeProcess::waitForOutput(const std::function<bool(const std::string&)>& holds, int timeoutMs) const {
    const Clock::time_point start = Clock::now();
    for (;;) {
        if (holds(output())) return true;
        if (ms_since(start) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns the exit status, at once if the process was collected earlier. -1 stands for a timeout
// as well as for death by a signal; after a timeout the process is still running and the
// destructor deals with it.
int NodeProcess::wait(int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (running()) {
        if (ms_since(start) > timeoutMs) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

// Linux lists each thread of a process as a folder under task, with the thread's name in comm. The
// kernel keeps at most 15 characters of a name, so longer ones arrive cut.
std::vector<std::string> NodeProcess::threadNames() const {
    std::vector<std::string> names;
    if (m_pid <= 0) return names;
    const std::string folder = "/proc/" + std::to_string(m_pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(folder + "/" + entry->d_name + "/comm");
        std::string name;
        // A thread may end between the listing and this read; it is then left out.
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// ---- JSON ----

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Returns bare file names, sorted because a directory is listed in no fixed order. The error code
// keeps a missing folder from throwing: the list is then empty.
std::vector<std::string> files_with_prefix(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Values that are not strings come back as their JSON text, so a JSON true and the string "true"
// both read as true, and 3 reads as 3. Text that does not parse, the empty answer of a timed-out
// command included, gives an empty map.
JsonFields json_fields(const std::string& text) {
    // Python's json module is the reference reader: one "name\tvalue" line per member.
    const std::string script = "import json,sys\n"
                               "d=json.loads(sys.stdin.read())\n"
                               "if isinstance(d,dict):\n"
                               "  for k,v in d.items():\n"
                               "    t=v if isinstance(v,str) else json.dumps(v)\n"
                               "    print(k+'\\t'+t.replace('\\\\','\\\\\\\\').replace('\\n','\\\\n'))\n";
    const ChildResult result = run_child({python_program(), "-c", script}, text);
    JsonFields fields;
    if (result.status != 0) return fields;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first tab separates name and value; later ones belong to the value.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string value;
        const std::string raw = line.substr(tab + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            // Undoes the script's escaping pair by pair. A backslash followed by a real n arrives
            // as two backslashes and n: the pair yields one backslash and the n is copied, so it
            // is not mistaken for a newline.
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                value += raw[i + 1] == 'n' ? '\n' : raw[i + 1];
                ++i;
            } else {
                value += raw[i];
            }
        }
        fields[line.substr(0, tab)] = value;
    }
    return fields;
}

// Builds the request text. members is JSON without braces and goes in unescaped after a comma;
// when it is empty the comma is left out too. Without withType the request has no msg_type.
std::string api_request(const std::string& msgId, int seq, int user, const std::string& members,
                        bool withType) {
    std::string text = "{";
    if (withType) text += "\"msg_type\": \"Request\", ";
    text += "\"msg_id\": " + json_quote(msgId) + ", \"msg_seq_num\": " + std::to_string(seq) +
            ", \"msg_user_id\": " + std::to_string(user);
    if (!members.empty()) text += ", " + members;
    return text + "}";
}

// ---- ApiClient ----

ApiClient::ApiClient(const std::vector<std::string>& prefix) {
    // Close-on-exec keeps the test's pipe ends out of the children it starts. If the client or the
    // node held a copy of the write end, closing m_in would no longer give the client an end of
    // input.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made as 0 and 1 lose the close-on-exec flag, so just these two pipe ends live on
    // in the client.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The prefix goes in front of the Python command, so its first word, if there is one, is the
    // program that gets started.
    std::vector<std::string> args = prefix;
    args.push_back(python_program());
    args.push_back(QM_API_CLIENT);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed on this side, so a read from m_out reports the end of the stream
    // once the client is gone instead of waiting on.
    m_in = in[1];
    m_out = out[0];
}

// Sends quit and closes the client's input before waiting, since the wait has no time limit and
// needs the client to end by itself.
ApiClient::~ApiClient() {
    if (m_in >= 0) {
        const std::string quit = "{\"op\": \"quit\"}\n";
        [[maybe_unused]] const ssize_t written = ::write(m_in, quit.data(), quit.size());
        ::close(m_in);
    }
    if (m_out >= 0) ::close(m_out);
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

// Sends one line and returns the next line that comes back, or an empty string on failure or
// timeout. Answers are matched by order alone, so json must hold no newline, and callers allow
// more time than they give the client for its own wait.
std::string ApiClient::command(const std::string& json, int timeoutMs) {
    if (m_in < 0 || m_out < 0) return "";
    const std::string line = json + "\n";
    if (::write(m_in, line.data(), line.size()) != ssize_t(line.size())) return "";
    const Clock::time_point start = Clock::now();
    for (;;) {
        // The buffer is searched before polling because one read may bring more than a line: from
        // "a\nb" the call returns a, and b stays for the next one.
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string answer = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return answer;
        }
        // Each round polls only for what is left of the timeout, so an answer arriving in pieces
        // cannot stretch it.
        const int left = timeoutMs - ms_since(start);
        if (left <= 0) return "";
        pollfd item{m_out, POLLIN, 0};
        if (::poll(&item, 1, left) <= 0) return "";
        char bytes[65536];
        const ssize_t got = ::read(m_out, bytes, sizeof(bytes));
        if (got <= 0) return "";
        m_buffer.append(bytes, size_t(got));
    }
}

bool ApiClient::connect(const std::string& endpoint, const std::string& name) {
    return json_fields(command("{\"op\": \"connect\", \"endpoint\": " + json_quote(endpoint) +
                                   ", \"name\": " + json_quote(name) + "}",
                               5000))["ok"] == "true";
}

bool ApiClient::subscribe(const std::string& endpoint) {
    return json_fields(command("{\"op\": \"subscribe\", \"endpoint\": " + json_quote(endpoint) + "}",
                               5000))["ok"] == "true";
}

bool ApiClient::subscribeSlow(const std::string& endpoint) {
    // A high-water mark of 1 and a 4096-byte receive buffer leave this subscriber almost no room,
    // so events pile up on the publisher's side. The client may take 60 s to connect; the command
    // waits 5 s longer to hear the result.
    JsonFields answer = json_fields(command("{\"op\": \"subscribe\", \"endpoint\": " + json_quote(endpoint) +
                                                ", \"wait\": 60000, \"rcvhwm\": 1, \"rcvbuf\": 4096}",
                                            65000));
    return answer["ok"] == "true" && answer["connected"] == "true";
}

bool ApiClient::send(const std::string& text, const std::string& name) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        // The command must stay on one line, so a newline travels as backslash and n, which
        // json_quote does not do.
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return json_fields(command("{\"op\": \"send\", \"text\": \"" + escaped +
                                   "\", \"name\": " + json_quote(name) + "}",
                               5000))["ok"] == "true";
}

// Hex digits carry bytes that could not stand in a JSON string, so malformed messages can be sent
// as well.
bool ApiClient::sendHex(const std::string& hex, const std::string& name) {
    return json_fields(command("{\"op\": \"send\", \"hex\": " + json_quote(hex) +
                                   ", \"name\": " + json_quote(name) + "}",
                               5000))["ok"] == "true";
}

// The extra 5 s let the client report its own timeout first; otherwise that late answer would be
// taken for the next command's. No reply and an empty reply both give an empty string.
std::string ApiClient::receive(int timeoutMs, const std::string& name) {
    JsonFields answer = json_fields(command("{\"op\": \"recv\", \"timeout\": " + std::to_string(timeoutMs) +
                                                ", \"name\": " + json_quote(name) + "}",
                                            timeoutMs + 5000));
    return answer.count("reply") ? answer["reply"] : std::string();
}

std::string ApiClient::request(const std::string& text, int timeoutMs) {
    if (!send(text)) return "";
    return receive(timeoutMs);
}

std::vector<std::string> ApiClient::events(int count, int timeoutMs) {
    // Allows one timeout per event, one more and 5 s on top: events(10, 500) waits up to 500 * 11
    // + 5000 = 10500 ms.
    const std::string answer = command("{\"op\": \"events\", \"count\": " + std::to_string(count) +
                                           ", \"timeout\": " + std::to_string(timeoutMs) + "}",
                                       timeoutMs * (count + 1) + 5000);
    // The list itself, one event text per line.
    const std::string script = "import json,sys\n"
                               "for e in json.loads(sys.stdin.read()).get('events',[]):\n"
                               "  print(e.replace('\\n',' '))\n";
    // Newlines inside an event become spaces, so each output line is one event. An empty answer
    // makes the script fail without output, which gives an empty list.
    const ChildResult result = run_child({python_program(), "-c", script}, answer);
    std::vector<std::string> events;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line))
        events.push_back(line);
    return events;
}

// ---- NodeTest ----

void NodeTest::SetUp() {
    m_serverPort = free_port();
    m_publisherPort = free_port();
    // The first port is not held, so the second pick may hit it again; the node needs two
    // different ones.
    while (m_publisherPort == m_serverPort)
        m_publisherPort = free_port();
    ASSERT_GT(m_serverPort, 0);
    ASSERT_GT(m_publisherPort, 0);
    const std::string options = "{\n  \"apiServerEndpoint\": \"" + serverEndpoint() +
                                "\",\n  \"apiPublisherEndpoint\": \"" + publisherEndpoint() + "\"\n}\n";
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
}

// Gives a node that is still up 30 s to end in order; the destructor of NodeProcess kills it if
// that was not enough.
void NodeTest::TearDown() {
    if (m_node.running()) {
        m_node.signal(SIGTERM);
        m_node.wait(30000);
    }
}

// Both settings have to be in place before DetectCameras, which is what makes the node look for
// its cameras.
void NodeTest::detectTestCameras(const std::string& photoPath, int count) {
    for (const std::string& members : {config_members("qmcamera.test_photo_path", photoPath),
                                       config_members("qmcamera.num_test_devices", std::to_string(count))})
        ASSERT_EQ(json_fields(m_client.request(api_request("SetConfig", 2, 1, members)))["msg_result"],
                  "true");
    ASSERT_EQ(json_fields(m_client.request(api_request("DetectCameras", 3, 1)))["msg_result"], "true");
}

void NodeTest::startNode(const std::vector<std::string>& args) {
    ASSERT_TRUE(m_node.start(QM_ORVANTA6, args, m_home.home(), m_home.dir().file("node.out")));
    ASSERT_TRUE(m_client.connect(serverEndpoint()));
    // Subscribing before the first request means the events of everything a test asks for later
    // have a subscriber.
    ASSERT_TRUE(m_client.subscribe(publisherEndpoint()));
    // The first request waits in the REP socket's queue until the node has bound it.
    const std::string reply = m_client.request(
        api_request("SetConfig", 1, 1, "\"ConfigKey\": \"qmtest.ready\", \"ConfigValue\": \"1\""), 60000);
    // Any reply will do: it shows that the node has bound its socket and handles requests. What it
    // says is not checked.
    ASSERT_NE(reply, "") << "the node's API did not answer:\n" << m_node.output();
}

int NodeTest::stopNode(int timeoutMs) {
    m_node.signal(SIGTERM);
    return m_node.wait(timeoutMs);
}

std::string NodeTest::sqlite3Query(const std::string& sql) const {
    const ChildResult result = run_sqlite3(dataFolder() + "/orvanta6_db.sqlite", sql);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; the output is
    // returned even after a failure.
    EXPECT_EQ(result.status, 0) << "sqlite3 " << sql << ": " << result.err;
    return result.out;
}

// The comparison is exact and sqlite3 ends each row with a newline, so a count of three is
// expected as "3\n".
bool NodeTest::waitForQuery(const std::string& sql, const std::string& expected, int seconds) const {
    return waitForDataFolder([&] { return sqlite3Query(sql) == expected; }, seconds);
}

// Looks once, then again only after something in the data folder has changed, until the condition
// holds or the time is up. The folder must already exist, so the node has to be started first.
bool NodeTest::waitForDataFolder(const std::function<bool()>& holds, int seconds) const {
    // The watch is made before the first look, so no write between a look and the wait is missed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, dataFolder().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "cannot watch " << dataFolder() << ": " << std::strerror(errno);
        if (watch >= 0) ::close(watch);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool held = holds();
    while (!held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd item{watch, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (::poll(&item, 1, int(left.count())) <= 0) continue;
        char events[4096];
        // Takes all queued events off the non-blocking descriptor, so a burst of writes costs one
        // look. Their content does not matter.
        while (::read(watch, events, sizeof(events)) > 0) {
        }
        held = holds();
    }
    ::close(watch);
    return held;
}

// Sends SIGTERM while every camera is downloading, and expects the node to finish the downloads,
// exit with 0 and leave one file and one catalogue row per camera.
void NodeTest::expectDownloadsAtSigtermSavedAndCatalogued(const std::vector<std::string>& args,
                                                          const std::string& source, int cameras) {
    const std::string photos = m_home.dir().file("large-photos");
    std::filesystem::create_directories(photos);
    {
        // The inner block closes both streams, so the file is written out in full before the
        // cameras read it.
        std::ifstream photo(source, std::ios::binary);
        std::ofstream large(photos + "/large.jpg", std::ios::binary);
        large << photo.rdbuf();
        // 60 blocks of 1048576 zero bytes add 62914560 bytes to the photo, which makes the
        // transfers long enough for the signal to arrive during them.
        const std::string padding(1 << 20, '\0');
        for (int mb = 0; mb < 60; ++mb)
            large << padding;
        ASSERT_TRUE(photo.good() && large.good()) << "cannot make " << photos << "/large.jpg from " << source;
    }

    startNode(args);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_node.waitForOutput("opened camera transport: USB", 60000)) << m_node.output();
    detectTestCameras(photos, cameras);
    if (HasFatalFailure()) return;
    std::set<std::string> ready;
    const Clock::time_point start = Clock::now();
    // Shoot must not go out before every camera is Ready; keys are collected in a set, so repeated
    // events count once.
    while (int(ready.size()) < cameras && ms_since(start) < 60000) {
        for (const std::string& event : m_client.events(10, 500)) {
            JsonFields fields = json_fields(event);
            if (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready")
                ready.insert(fields["CameraKey"]);
        }
    }
    ASSERT_EQ(int(ready.size()), cameras) << m_node.output();

    JsonFields shoot =
        json_fields(m_client.request(api_request("Shoot", 4, 1, "\"CameraSelection\": \"All\""), 60000));
    ASSERT_EQ(shoot["msg_result"], "true") << m_node.output();
    // Every camera's download has begun: each logs its simulated transfer time as it starts.
    const auto allBegun = [cameras](const std::string& output) {
        // Counts the log lines, one per download: with three cameras the third match ends the
        // wait.
        int begun = 0;
        for (size_t at = output.find("ms download"); at != std::string::npos;
             at = output.find("ms download", at + 1))
            ++begun;
        return begun >= cameras;
    };
    ASSERT_TRUE(m_node.waitForOutput(allBegun, 60000)) << "not every download began\n" << m_node.output();

    ASSERT_EQ(stopNode(60000), 0) << m_node.output();
    // Read after the node has ended, so the closing messages are included.
    const std::string output = m_node.output();
    EXPECT_NE(output.find("exit due to signal interrupt"), std::string::npos) << output;
    EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
    // A quit during downloads is a normal one: no message is reported left unanswered or unread.
    EXPECT_EQ(output.find("msgnode detached with outstanding"), std::string::npos) << output;
    EXPECT_EQ(output.find("channel detached with pending messages"), std::string::npos) << output;

    // The padded source gives the expected size, so a download cut short by the signal shows up as
    // a smaller file.
    const std::uintmax_t size = std::filesystem::file_size(photos + "/large.jpg");
    const std::vector<std::string> files = files_with_prefix(photoFolder(), "TWP_");
    EXPECT_EQ(int(files.size()), cameras) << "in " << photoFolder();
    for (const std::string& name : files)
        EXPECT_EQ(std::filesystem::file_size(photoFolder() + "/" + name), size) << name;
    // A multiset keeps repeats: rows a, a, b differ from files a, b, while a plain set would hide
    // the second row for a.
    std::multiset<std::string> named;
    for (const std::string& row :
         lines_of(sqlite3Query("SELECT filename || '|' || num_bytes FROM photos WHERE is_saved = 1;"))) {
        const std::string path = row.substr(0, row.find('|'));
        EXPECT_EQ(row.substr(row.find('|') + 1), std::to_string(size)) << row;
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), photoFolder()) << row;
        named.insert(std::filesystem::path(path).filename().string());
    }
    EXPECT_EQ(named, std::multiset<std::string>(files.begin(), files.end()))
        << "every saved file has exactly one saved row\n"
        << output;
}

} // namespace qm::test
