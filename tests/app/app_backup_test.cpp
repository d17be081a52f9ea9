// The backup service inside a started logic: one grid node and one backup thread however often it
// starts, the option that starts it, the stop that disconnects it; and the worker starters, each
// giving its node again while its thread runs.

#include "qm/app/app_backup.h"

#include "app/app_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/msgnode.h"
#include "qm/core/msgsocket.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnode.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux keeps one folder per thread of the process under /proc/self/task, and its comm file
    // holds the thread's name. The kernel cuts such a name to 15 characters, so a longer name
    // would not be found in full here; "qm barcode" has 10.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        // getline drops the newline that ends comm, so the names compare equal to plain literals.
        // When the file cannot be read, the entry is an empty string, which matches none of the
        // names looked for.
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

int count_name(const std::vector<std::string>& names, const char* name) {
    return int(std::count(names.begin(), names.end(), name));
}

// Counts by address in the grid's whole node list instead of looking at grid.backup_node, which
// can point to one node at most and would hide a duplicate.
int backup_nodes(const grid_t& grid) {
    int count = 0;
    for (const gridnode_t* node : grid.nodes)
        count += std::string(string_cstr(node->address)) == "backup" ? 1 : 0;
    return count;
}

class BackupServiceTest : public AppTest {
protected:
    // Runs the body between the logic's start-up and its shutdown, on a thread of its own.
    void runLogic(const std::function<void(AppLogic&)>& body) {
        m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
        AppLogic& logic = AppContext().logic();
        // context_init and context_term run on the same thread as the logic, around its whole
        // life. The body is captured by reference, which holds because this function waits in join
        // before it returns.
        std::thread thread([&] {
            context_init();
            {
                // The capture spans init, body and shutdown, and its count is read after the
                // shutdown, so an assert raised while stopping fails the test too. The inner block
                // ends the capture before context_term.
                AssertCapture asserts;
                logic.init();
                // A failed ASSERT in the body returns from the body's lambda alone, so the
                // shutdown and context_term below still run.
                body(logic);
                logic.shutdown();
                EXPECT_EQ(asserts.count(), 0u) << asserts.last();
            }
            context_term();
        });
        // After the join, whatever the body wrote to the test's locals can be read without a lock,
        // and threads that the shutdown joined are gone from the thread list.
        thread.join();
    }
};

TEST_F(BackupServiceTest, StartingTwiceMakesOneGridNodeAndOneThreadAndStopDisconnects) {
    runLogic([](AppLogic& logic) {
        AppContext app;
        Backup& backup = app.backup();
        backup.start();
        // Kept for the checks after stop(), when gridNode() gives null and the node can be reached
        // through this pointer alone.
        gridnode_t* node = backup.gridNode();
        ASSERT_NE(node, nullptr);
        backup.start();
        EXPECT_TRUE(backup.isStarted());
        EXPECT_EQ(backup.gridNode(), node);
        EXPECT_EQ(backup_nodes(app.grid()), 1) << "one grid node \"backup\"";
        EXPECT_TRUE(node->is_backup) << "the grid's backup node";
        EXPECT_EQ(node->dst_id, msgnode_id(logic.backupNode())) << "connected to the backup thread's node";
        EXPECT_EQ(count_name(thread_names(), "qm backup"), 1);
        String name;
        EXPECT_TRUE(msgnode_get_name(msgnode_id(logic.backupNode()), name));
        EXPECT_STREQ(string_cstr(name), "backupthread");

        EXPECT_EQ(app.grid().backup_node, node);
        backup.stop();
        EXPECT_FALSE(backup.isStarted());
        EXPECT_EQ(backup.gridNode(), nullptr);
        // stop() clears the link but leaves the node in the grid, which is why the node can still
        // be read here and the next start finds it again instead of adding a second one.
        EXPECT_EQ(node->dst_id, 0u) << "disconnected from the backup thread";
        EXPECT_EQ(app.grid().backup_node, nullptr) << "the grid has no backup node";
        backup.start();
        EXPECT_EQ(backup.gridNode(), node) << "a new start finds the same grid node";
        EXPECT_EQ(app.grid().backup_node, node);
        EXPECT_EQ(backup_nodes(app.grid()), 1);
        EXPECT_EQ(count_name(thread_names(), "qm backup"), 1) << "the thread ran on";
    });
    EXPECT_EQ(count_name(thread_names(), "qm backup"), 0) << "the shutdown joined it";
}

TEST_F(BackupServiceTest, OptionStartsTheServiceAndSwitchingItOffStopsNothing) {
    runLogic([](AppLogic&) {
        AppContext app;
        Backup& backup = app.backup();
        struct Step {
            bool autoBackup;
            bool started;
        };
        // The steps build on each other: off leaves the service stopped, on starts it, and off
        // again leaves it running. The last step expects started to be true although autoBackup is
        // false.
        const Step steps[] = {{false, false}, {true, true}, {false, true}};
        for (const Step& step : steps) {
            app.options().autoBackup = step.autoBackup;
            backup.configure();
            EXPECT_EQ(backup.isStarted(), step.started) << "autoBackup " << step.autoBackup;
        }
        EXPECT_EQ(count_name(thread_names(), "qm backup"), 1);
    });
}

// A backup of many photos ended by a quit or a crash left photos waiting in the catalogue: the next
// run works them, also without automatic backup.
TEST_F(BackupServiceTest, AQueueLeftByAnEarlierRunGoesOnWithoutAutomaticBackup) {
    const std::string photoFile = m_home.dir().file("photos/q1.jpg");
    ASSERT_TRUE(m_home.dir().write("photos/q1.jpg", "the photo's bytes"));
    const std::string backups = m_home.dir().file("backups");
    std::string status;
    runLogic([&](AppLogic& logic) {
        AppContext app;
        app.options().autoBackup = false;
        folder_set(app.options().backupPath, string_make(backups.c_str()));
        // The row is written straight into the catalogue as Pending under the local node's id,
        // which gives the state an interrupted run leaves behind. It has to be there before
        // apply() and the tick, since it is the one reason for the service to start with
        // autoBackup off.
        sqlite3Query("INSERT INTO photos (uuid, node_id, location, backup_status, is_saved, filename, "
                     "computed_name) VALUES ('q1', " +
                     std::to_string(grid_local_node_id(app.grid()).value) +
                     ", 'Local Disk', 'Pending', 1, '" + photoFile + "', 'q1.jpg');");
        app.options().apply();
        logic.tick(0, TimeUnit::Zero);
        EXPECT_TRUE(app.backup().isStarted());
        // The loop ends as soon as the row reads Complete; the 60 seconds only bound a failing
        // run. The steady clock keeps the limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline &&
               sqlite3Query("SELECT backup_status FROM photos WHERE uuid = 'q1';") != "Complete\n")
            logic.tick(20, TimeUnit::Milliseconds);
        // Read once more while the logic still runs, so that after a timeout the check below shows
        // the status the photo was stuck in.
        status = sqlite3Query("SELECT backup_status FROM photos WHERE uuid = 'q1';");
    });
    EXPECT_EQ(status, "Complete\n");
}

TEST_F(BackupServiceTest, StartersGiveTheRunningWorkersNodeAgain) {
    runLogic([](AppLogic& logic) {
        struct Starter {
            const char* thread;
            // The explicit reference type matters: a lambda that returned the call's result
            // directly would deduce a msgnode_t by value. std::ref keeps the reference, and the
            // function converts it back, so addresses can be compared.
            std::function<msgnode_t&()> start;
            msgnode_t* node;
        };
        const Starter starters[] = {
            {"qm image", [&] { return std::ref(logic.startImageThread()); }, &logic.imageNode()},
            {"qm barcode", [&] { return std::ref(logic.startBarcodeThread()); }, &logic.barcodeNode()},
            {"qm backup", [&] { return std::ref(logic.startBackupThread()); }, &logic.backupNode()},
        };
        for (const Starter& s : starters) {
            // The first call starts the thread and the second finds it running; both must give the
            // address of the node the logic itself reports.
            EXPECT_EQ(&s.start(), s.node) << s.thread;
            EXPECT_EQ(&s.start(), s.node) << s.thread;
        }
        const std::vector<std::string> names = thread_names();
        for (const Starter& s : starters)
            EXPECT_EQ(count_name(names, s.thread), 1) << s.thread;
    });
    const std::vector<std::string> names = thread_names();
    for (const char* thread : {"qm image", "qm barcode", "qm backup"})
        EXPECT_EQ(count_name(names, thread), 0) << thread << " joined by the shutdown";
}

TEST_F(BackupServiceTest, ProgramEndsInOrderWithTheImageBarcodeAndBackupThreadsRunning) {
    // A process of its own is needed because the lines checked below come from the end of a whole
    // runtime, which this test process has not reached.
    const ChildResult result = run_child({QM_APP_PROBE, "workers"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (const char* thread : {"thread: qm image\n", "thread: qm barcode\n", "thread: qm backup\n"})
        EXPECT_NE(result.out.find(thread), std::string::npos) << thread << result.out;
    EXPECT_NE(result.out.find("database closed"), std::string::npos) << result.out;
    // The leading comma and space are part of the match: "10 leaks" contains "0 leaks", but not ",
    // 0 leaks".
    EXPECT_NE(result.out.find(", 0 leaks"), std::string::npos) << result.out;
}

// What left for another node through its socket: message id, type, nack flag and the photo's
// backup status when it carries one.
struct Sent {
    u16 id;
    MsgType type;
    bool nack;
    // Empty when the message carries no backup status.
    std::string backupStatus;
};
// Global so that the plain function keep_sent can reach it, and so that the records can still be
// checked after the logic has shut down.
std::vector<Sent> g_sent;

bool keep_sent(msgsocket_t&, const msg_t* msg, void*) {
    string_t status{};
    const msgdata_t* data = msg_data(msg);
    // A message may come without data, so the pointer is tested before the lookup.
    const bool hasStatus = data && msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoBackupStatus, status);
    // The status text is copied by its length into a string of its own, so the record does not
    // depend on the message's storage after the call.
    g_sent.push_back(Sent{msg_id(msg), msg_type(msg), msg_is_nack(msg),
                          hasStatus ? std::string(string_cstr(status), string_length(status)) : ""});
    return true;
}

// A node without AutoBackup (a headless node, or a windowed one whose operator never pressed Backup)
// that another node asks to back up one of its photos starts its backup service and backs it up.
TEST_F(BackupServiceTest, ABackupAskedByAnotherNodeStartsTheServiceAndCompletes) {
    const std::string photoFile = m_home.dir().file("photos/b1.jpg");
    ASSERT_TRUE(m_home.dir().write("photos/b1.jpg", "the photo's bytes"));
    const std::string backups = m_home.dir().file("backups");
    // The list outlives a single test, so records from an earlier run in the same process must go
    // first.
    g_sent.clear();
    std::string status;
    runLogic([&](AppLogic& logic) {
        AppContext app;
        app.options().autoBackup = false;
        folder_set(app.options().backupPath, string_make(backups.c_str()));
        app.options().apply();
        logic.tick(0, TimeUnit::Zero);
        // The same apply and tick as in the test of the left queue, but without a Pending row,
        // leave the service stopped. This makes sure that the later start comes from the request.
        ASSERT_FALSE(app.backup().isStarted());
        grid_t& grid = app.grid();
        grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54442"));

        // Node A, 10.0.0.2, connected as the network service connects a peer, and Ready.
        gridnode_t* a = grid_network_node(grid, string_make("10.0.0.2"), true);
        ASSERT_NE(a, nullptr);
        // keep_sent takes the place of a real connection: what this node sends to A lands in
        // g_sent.
        grid_node_connect(grid, a, string_make("tcp://10.0.0.2:54442"), 0, keep_sent, nullptr, a);
        sqlite3Query("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2';");
        grid.num_network_nodes = 1;
        // A photo saved here.
        sqlite3Query("INSERT INTO photos (uuid, node_id, location, backup_status, is_saved, filename, "
                     "computed_name) VALUES ('b1', " +
                     std::to_string(grid_local_node_id(grid).value) + ", 'Local Disk', 'None', 1, '" +
                     photoFile + "', 'b1.jpg');");

        // A asks this node to back it up.
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* request = nullptr;
        // The chain stops at the first step that fails, and request is set by the last one,
        // msgbuilder_end.
        ASSERT_TRUE(msgbuilder_begin(builder, CAMMSG_Backup, MSGDATATYPE_Object) &&
                    msgbuilder_add_str(builder, CAMFIELD_PhotoSelection, string_make("Single")) &&
                    msgbuilder_add_str(builder, CAMFIELD_PhotoKey, string_make("b1")) &&
                    msgbuilder_end(builder, &request));
        // Handed in through A's socket and addressed to the grid's own message node, so it arrives
        // as a request from A. The builder stays locked until the request has been forwarded.
        EXPECT_TRUE(msgsocket_forward(a->socket, msgnode_id(grid.msgnode), request));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        // No tick lies between the forward and this check, so the service must already be started
        // when the forward returns.
        EXPECT_TRUE(app.backup().isStarted()) << "the request started the backup service";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Looks for the final status: an update with any other backup status does not end the
        // wait.
        const auto announced = [] {
            return std::any_of(g_sent.begin(), g_sent.end(), [](const Sent& m) {
                return m.id == CAMMSG_PhotoUpdated && m.backupStatus == "Complete";
            });
        };
        // Waits for the announcement and not for the catalogue, because the message to A is the
        // last thing the checks below need; the row is read after it.
        while (!announced() && std::chrono::steady_clock::now() < deadline)
            logic.tick(20, TimeUnit::Milliseconds);
        status = sqlite3Query("SELECT backup_status FROM photos WHERE uuid = 'b1';");
        grid_node_disconnect(grid, a);
    });
    EXPECT_EQ(status, "Complete\n") << "on this node";
    EXPECT_TRUE(std::any_of(g_sent.begin(), g_sent.end(), [](const Sent& m) {
        return m.id == CAMMSG_PhotoUpdated && m.backupStatus == "Complete";
    })) << "announced to the node that asked";
    // The acknowledgement carries the request's own message id with the type Reply, which tells it
    // apart from the PhotoUpdated announcement; a refusal would have the nack flag set.
    EXPECT_TRUE(std::any_of(g_sent.begin(), g_sent.end(), [](const Sent& m) {
        return m.id == CAMMSG_Backup && m.type == MSGTYPE_Reply && !m.nack;
    })) << "its request acknowledged";
    // The copy lies directly in the backup folder under the row's computed_name, b1.jpg.
    EXPECT_TRUE(std::filesystem::exists(backups + "/b1.jpg"));
}

} // namespace
} // namespace qm::test
