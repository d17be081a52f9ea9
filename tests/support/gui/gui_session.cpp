// Support for the tests of the windowed interface: the started application and a second connection.

#include "support/gui/gui_session.h"

#include "app/app_fixture.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace qm::test {

// ---- DbWriter ------------------------------------------------------------------------------------

DbWriter::DbWriter(const std::string& databaseFile) {
    m_thread = std::thread([this, databaseFile] { main(databaseFile); });
}

DbWriter::~DbWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void DbWriter::main(std::string databaseFile) {
    context_init();
    {
        DbConnection connection;
        const bool opened = connection.open(String(databaseFile.c_str()));
        EXPECT_TRUE(opened) << "the second connection cannot open " << databaseFile;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) break;
            std::function<void(DbConnection&)> work = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            work(connection);
            lock.lock();
            m_busy = false;
            m_wake.notify_all();
        }
        lock.unlock();
        connection.close();
    }
    context_term();
}

void DbWriter::run(const std::function<void(DbConnection&)>& work) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return !m_busy && m_queue.empty(); });
    m_busy = true;
    m_queue.push_back(work);
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return !m_busy; });
}

bool DbWriter::execute(const std::string& sql) {
    bool ok = false;
    run([&](DbConnection& connection) { ok = connection.execute(String(sql.c_str())); });
    return ok;
}

// ---- GuiTest -------------------------------------------------------------------------------------

namespace {

int s_argc = 1;
char s_program[] = "orvanta6";
char* s_argv[] = {s_program, nullptr};
// Whether a windowed test has started in this process already.
bool s_windowedStarted = false;

} // namespace

void GuiTest::SetUp() {
    // The shared OpenGL context is made once per process: a second windowed test would run
    // without it, so the process ends here with the reason.
    if (m_windowed && s_windowedStarted) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        ADD_FAILURE() << "a second windowed test in one process: the suite "
                      << (test ? test->test_suite_name() : "?")
                      << " needs a process per test (tests/CMakeLists.txt)";
        std::fflush(stdout);
        std::_Exit(1);
    }
    m_hangWatch.start(std::chrono::seconds(300), "a test of the windowed interface");
    if (m_windowed) {
        s_windowedStarted = true;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("XDG_RUNTIME_DIR", m_home.home().c_str(), 1);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("v6.7"), m_contextFlags);
    productinfo_set(&test_productinfo());
    {
        // The options bind the transport key; its master lives until the runtime ends.
        Config key;
        key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
    }
    m_asserts = assert_thread_count();
    gblCtx = AppContextGlobal::create();
    ASSERT_NE(gblCtx, nullptr);
    AppContext app;
    ASSERT_TRUE(app.logic().init());
    ASSERT_TRUE(SchemaContext().isOpen()) << "the catalogue did not open";
    m_gui = new GUIApplication(s_argc, s_argv);
    // The clipboard of the offscreen platform outlives the application object: text an earlier
    // test put there would be pasted or filled in by this one.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear(QClipboard::Clipboard);
    app.logic().setGui(m_gui);
    app.resources().load();
}

void GuiTest::TearDown() {
    delete m_writer;
    m_writer = nullptr;
    AppContext app;
    if (m_gui) {
        if (m_windowed) {
            // Every canvas is gone: the shared context goes while the application object exists.
            NanoVGWidget::destroySharedContext();
            gpu_term(m_gui->gpu());
        }
        m_gui->deleteModels();
        app.resources().clear();
        // Qt keeps the application's style sheet past its application object: the next test's
        // widgets would be drawn with this test's sheet instead of their own palette.
        m_gui->setStyleSheet(QString());
        app.logic().setGui(nullptr);
        delete m_gui;
        m_gui = nullptr;
    }
    if (gblCtx) {
        app.logic().shutdown();
        memory_free(gblCtx);
        gblCtx = nullptr;
    }
    SchemaContext(false).close();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (m_checkAsserts) {
        EXPECT_EQ(assert_thread_count(), m_asserts) << "unexpected assertion: " << assert_thread_last();
    }
    productinfo_set(nullptr);
    context_term();
    m_hangWatch.stop();
}

void GuiTest::dispatch() {
    SchemaContext().radio().dispatch();
}

std::string GuiTest::dataFolder() const {
    return string_cstr(context_folder());
}

std::string GuiTest::databaseFile() const {
    return string_cstr(filepath_string(AppContext().options().databasePath));
}

DbWriter& GuiTest::writer() {
    if (!m_writer) m_writer = new DbWriter(databaseFile());
    return *m_writer;
}

void GuiTest::sqlite3Script(const std::string& script) const {
    const ChildResult result = run_sqlite3(databaseFile(), "", script);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

std::string GuiTest::sqlite3Query(const std::string& sql) const {
    const ChildResult result = run_sqlite3(databaseFile(), sql);
    EXPECT_EQ(result.status, 0) << "sqlite3 " << sql << ": " << result.err;
    return result.out;
}

} // namespace qm::test
