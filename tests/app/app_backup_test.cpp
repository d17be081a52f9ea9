// The backup service inside a started logic: one grid node and one backup thread however often it
// starts, the option that starts it, the stop that disconnects it; and the worker starters, each
// giving its node again while its thread runs.

#include "qm/app/app_backup.h"

#include "app/app_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/core/msgnode.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnode.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

int count_name(const std::vector<std::string>& names, const char* name) {
    return int(std::count(names.begin(), names.end(), name));
}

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
        std::thread thread([&] {
            context_init();
            {
                AssertCapture asserts;
                logic.init();
                body(logic);
                logic.shutdown();
                EXPECT_EQ(asserts.count(), 0u) << asserts.last();
            }
            context_term();
        });
        thread.join();
    }
};

TEST_F(BackupServiceTest, StartingTwiceMakesOneGridNodeAndOneThreadAndStopDisconnects) {
    runLogic([](AppLogic& logic) {
        AppContext app;
        Backup& backup = app.backup();
        backup.start();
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
        const Step steps[] = {{false, false}, {true, true}, {false, true}};
        for (const Step& step : steps) {
            app.options().autoBackup = step.autoBackup;
            backup.configure();
            EXPECT_EQ(backup.isStarted(), step.started) << "autoBackup " << step.autoBackup;
        }
        EXPECT_EQ(count_name(thread_names(), "qm backup"), 1);
    });
}

TEST_F(BackupServiceTest, StartersGiveTheRunningWorkersNodeAgain) {
    runLogic([](AppLogic& logic) {
        struct Starter {
            const char* thread;
            std::function<msgnode_t&()> start;
            msgnode_t* node;
        };
        const Starter starters[] = {
            {"qm image", [&] { return std::ref(logic.startImageThread()); }, &logic.imageNode()},
            {"qm barcode", [&] { return std::ref(logic.startBarcodeThread()); }, &logic.barcodeNode()},
            {"qm backup", [&] { return std::ref(logic.startBackupThread()); }, &logic.backupNode()},
        };
        for (const Starter& s : starters) {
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
    const ChildResult result = run_child({QM_APP_PROBE, "workers"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (const char* thread : {"thread: qm image\n", "thread: qm barcode\n", "thread: qm backup\n"})
        EXPECT_NE(result.out.find(thread), std::string::npos) << thread << result.out;
    EXPECT_NE(result.out.find("database closed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(", 0 leaks"), std::string::npos) << result.out;
}

} // namespace
} // namespace qm::test
