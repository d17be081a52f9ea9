#pragma once
// Support for the tests of the windowed interface (tests/app_gui and the GUI issues after it):
//  - qm::test::GuiTest: a fixture that starts the program as the windowed program starts, on the
//    test's thread (the GUI thread): a temporary home, the core runtime named "Orvanta 6", the
//    application context, the application logic's start-up (options, a new catalogue in the data
//    folder, the grid opened), the icon table and the GUI application (offscreen platform), with
//    AppContext::gui() set. Nothing ticks: the test dispatches the GUI thread's radio by hand
//    (dispatch), so it sees each change notice exactly when it asks for it. TearDown ends it all in
//    the program's order and checks that no assertion was reported.
//  - qm::test::DbWriter: a second connection to the catalogue on a thread of its own, whose writes
//    are reported to the GUI thread's radio as another thread's writes are in the program.
//  - sqlite3Script: the sqlite3 tool as another process writing the file (never reported).

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/db/sqlite.h"
#include "support/core_fixture.h"
#include "support/hangwatch.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm::test {

class DbWriter {
public:
    // Starts the thread, which opens its own connection on the file.
    explicit DbWriter(const std::string& databaseFile);
    ~DbWriter();
    DbWriter(const DbWriter&) = delete;
    DbWriter& operator=(const DbWriter&) = delete;

    // Runs one or more SQL statements on the writer's connection and waits for them; true when all
    // ran (a failure is logged by the database layer).
    bool execute(const std::string& sql);
    // Runs the function on the writer's thread with its connection and waits for it.
    void run(const std::function<void(DbConnection&)>& work);

private:
    void main(std::string databaseFile);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(DbConnection&)>> m_queue;
    bool m_stop = false;
    bool m_busy = false;
    std::thread m_thread;
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    GUIApplication& gui() const { return *m_gui; }
    // Delivers the change notices collected so far to the GUI thread's listeners (the models).
    static void dispatch();
    // The catalogue file and the data folder of the temporary home.
    std::string databaseFile() const;
    std::string dataFolder() const;
    // The second connection, made on first use.
    DbWriter& writer();
    // Runs the SQL script with the sqlite3 tool (another process); expects success.
    void sqlite3Script(const std::string& script) const;
    // The sqlite3 tool's output of one query.
    std::string sqlite3Query(const std::string& sql) const;
    // For tests that raise assertions on purpose.
    void expectAssertions() { m_checkAsserts = false; }

    TempHome m_home;
    // The runtime's start flags; a fixture whose tests need the log file sets CONTEXTFLAG_OpenLog
    // in its constructor (context_log_path() is empty otherwise).
    u32 m_contextFlags = 0;
    // A fixture whose tests draw on canvases sets this in its constructor: the application then
    // starts on the xcb platform (run the tests under xvfb-run) with shared OpenGL contexts and
    // software rendering, and at the end the shared context and the GPU state go before the
    // application object, as in the windowed program's quit. The shared context is made once per
    // process, so one windowed test per process: ctest runs such a suite a process per test (see
    // tests/CMakeLists.txt), and a second windowed test in one process fails at once. Include
    // support/gui/mesa_leaks.h in one source file of such a test program.
    bool m_windowed = false;

private:
    // Fails a hung test (window system, OpenGL driver, a thread join) long before the runner's
    // timeout, with every thread's stack.
    HangWatch m_hangWatch;
    GUIApplication* m_gui = nullptr;
    DbWriter* m_writer = nullptr;
    u32 m_asserts = 0;
    bool m_checkAsserts = true;
};

} // namespace qm::test
