// The application context: the database path it holds, the handle, and the product information.

#include "app_fixture.h"

#include "qm/core/log.h"
#include "qm/core/path.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

namespace qm::test {
namespace {

using AppContextTest = AppTest;

TEST_F(AppContextTest, DatabasePathIsTheShortNameFileInTheDataFolder) {
    AppContext app;
    // The folder carries the product name as written, with its capital and space, while the file
    // name is the lower-case short name followed by "_db.sqlite".
    EXPECT_EQ(std::string(filepath_cstr(app.options().databasePath)),
              m_home.dataHome() + "/Orvanta 6/orvanta6_db.sqlite");
    EXPECT_EQ(std::string(string_cstr(filepath_name(app.options().databasePath))), "orvanta6_db.sqlite");
    EXPECT_EQ(&app.db(), &gblCtx->db);
    // A copied handle must reach the same service objects, so the addresses are compared, not the
    // contents.
    AppContext other(app);
    EXPECT_EQ(&other.db(), &app.db()) << "handles are interchangeable";
    EXPECT_EQ(productinfo_get(), &test_productinfo());
}

TEST_F(AppContextTest, HandleOutsideTheRunIsReportedAndGivesEmptyServices) {
    // The assertions below are provoked on purpose, so TearDown must not compare the thread's
    // assertion count.
    m_checkAsserts = false;
    // The fixture's context is only set aside. TearDown frees whatever gblCtx points to, and its
    // check for live blocks stays on here, so the pointer has to be put back at the end.
    AppContextGlobal* running = gblCtx;
    gblCtx = nullptr;
    {
        AssertCapture asserts;
        AppContext app;
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("gblCtx != nullptr"), std::string::npos) << asserts.last();
        // The accessor still returns a usable, closed service without a context. The capture
        // counts on from the constructor's report, hence 2 on the next line.
        EXPECT_FALSE(app.db().isOpen());
        EXPECT_EQ(asserts.count(), 2u) << "the accessor reports the missing context too";
    }
    gblCtx = running;
}

// C++ constructs members in the order of their declaration and destroys them in reverse, so rising
// addresses show that order: the crash reporter is built first and destroyed last, the database
// the other way round. A member moved in the class has to move in this list too.
TEST_F(AppContextTest, MembersLieInTheirOrderOfConstruction) {
    const AppContextGlobal& ctx = *gblCtx;
    const void* members[] = {&ctx.crashReporter,
                             &ctx.productVersion,
                             &ctx.grid,
                             &ctx.discovery,
                             &ctx.api,
                             &ctx.externalApi,
                             &ctx.logic,
                             &ctx.network,
                             &ctx.notice,
                             &ctx.options,
                             &ctx.presets,
                             &ctx.resources,
                             &ctx.scriptParameters,
                             &ctx.updater,
                             &ctx.backup,
                             &ctx.db};
    // Comparing neighbours is enough: 16 entries give 15 comparisons, and a failure names the
    // index of the later member.
    for (size_t i = 1; i < sizeof(members) / sizeof(members[0]); ++i)
        EXPECT_LT(members[i - 1], members[i]) << "member " << i << " is out of order";
    AppContext app;
    EXPECT_EQ(&app.crashReporter(), &ctx.crashReporter);
    EXPECT_EQ(&app.productVersion(), &ctx.productVersion);
    EXPECT_EQ(&app.grid(), &ctx.grid);
    // This member is itself a pointer, so its value is compared here and not its address.
    EXPECT_EQ(app.discovery(), ctx.discovery);
    EXPECT_NE(app.discovery(), nullptr) << "the discovery manager is allocated with the context";
    EXPECT_EQ(&app.api(), &ctx.api);
    EXPECT_EQ(&app.externalApi(), &ctx.externalApi);
    EXPECT_EQ(&app.logic(), &ctx.logic);
    EXPECT_EQ(&app.network(), &ctx.network);
    EXPECT_EQ(&app.options(), &ctx.options);
    EXPECT_EQ(&app.notice(), &ctx.notice);
    EXPECT_EQ(&app.presets(), &ctx.presets);
    EXPECT_EQ(&app.resources(), &ctx.resources);
    EXPECT_EQ(app.notice().m_multi, nullptr) << "no download before the windowed application starts it";
    EXPECT_EQ(app.resources().pixmap(0), nullptr) << "no icon before the windowed application loads them";
    EXPECT_EQ(&app.scriptParameters(), &ctx.scriptParameters);
    EXPECT_EQ(&app.updater(), &ctx.updater);
    EXPECT_EQ(&app.backup(), &ctx.backup);
    EXPECT_FALSE(app.backup().isStarted()) << "the backup service starts with the options, not with the context";
    EXPECT_EQ(app.productVersion().major, 0) << "parsed when the logic starts";
    EXPECT_NE(app.network().zmqContext(), nullptr) << "the network service makes its ZeroMQ context";
    EXPECT_FALSE(app.externalApi().isOpen()) << "nothing is opened while the context is built";
    EXPECT_EQ(app.network().status(), NETWORK_Down);
}

// Runs the whole application on a thread of its own, whose core runtime (and with it the thread's
// message router and catalogue connection) ends with it; the exit status and the assertions the run
// reported.
struct OwnThreadRun {
    // No test expects -1, so a run that never stored its status cannot pass for one that ended
    // with 1 or 2.
    int status = -1;
    u32 asserts = 0;
    std::string lastAssert;
};
// The thread writes into the local result by reference, and the join before the return makes those
// writes complete and visible. The capture's block closes before context_term, so the capture is
// gone while the thread's runtime still exists.
OwnThreadRun run_on_own_thread() {
    OwnThreadRun run;
    std::thread thread([&run] {
        context_init();
        {
            AssertCapture asserts;
            run.status = AppContext::run();
            run.asserts = asserts.count();
            if (run.asserts > 0) run.lastAssert = asserts.last();
        }
        context_term();
    });
    thread.join();
    return run;
}

TEST_F(AppContextTest, RunWithoutTheCommandLineFlagSaysTheWindowedInterfaceIsMissingAndFreesTheContext) {
    m_checkBlocks = false;
    AppContextGlobal* running = gblCtx;
    // With the pointer cleared, the run builds a context of its own. Finding null again afterwards
    // shows that the run cleared it.
    gblCtx = nullptr;
    LogCapture log(LOGCATEGORY_App);
    const OwnThreadRun run = run_on_own_thread();
    // Status 2 stands for the missing windowed interface; a context that cannot be allocated gives
    // 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.asserts, 0u) << run.lastAssert;
    EXPECT_EQ(gblCtx, nullptr);
    const auto errors = log.messages(LOGLEVEL_Error);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find("the windowed interface is not part of this build"), std::string::npos)
        << errors[0];
    EXPECT_TRUE(std::filesystem::exists(databaseFile())) << "the run opened the catalogue before it ended";
    gblCtx = running;
}

TEST_F(AppContextTest, SecondRunIsReportedAndReplacesTheContext) {
    m_checkBlocks = false;
    AppContextGlobal* running = gblCtx;
    // gblCtx stays set this time, so the run asserts once, carries on to the same status 2 and
    // leaves the pointer null. The fixture's context survives through the saved pointer.
    const OwnThreadRun run = run_on_own_thread();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.asserts, 1u);
    EXPECT_NE(run.lastAssert.find("ASSERT: gblCtx == nullptr"), std::string::npos) << run.lastAssert;
    EXPECT_EQ(gblCtx, nullptr);
    gblCtx = running;
}

TEST_F(AppContextTest, RunEndsWithOneWhenTheContextCannotBeAllocated) {
    AppContextGlobal* running = gblCtx;
    gblCtx = nullptr;
    appcontext_set_alloc([](u64, u64, u32, u32) -> void* { return nullptr; });
    EXPECT_EQ(AppContext::run(), 1);
    // The failing allocator must not outlast this test, since the next fixture creates its context
    // in the same process.
    appcontext_set_alloc(nullptr);
    EXPECT_EQ(gblCtx, nullptr);
    gblCtx = running;
}

class AppContextWithoutProductTest : public AppTest {
protected:
    // The flags are set in the constructor because SetUp reads m_withProductInfo before the test
    // body begins.
    AppContextWithoutProductTest() {
        m_withProductInfo = false;
        m_checkAsserts = false;
    }
};

TEST_F(AppContextWithoutProductTest, NoProductInformationGivesNoPathAndTheServiceStaysClosed) {
    AppContext app;
    EXPECT_EQ(string_length(filepath_string(app.options().databasePath)), 0u);
    // Opening with an empty path must leave the service closed and create no file at the usual
    // place.
    app.db().open();
    EXPECT_FALSE(app.db().isOpen());
    EXPECT_FALSE(m_home.dir().exists(".local/share/Orvanta 6/orvanta6_db.sqlite"));
}

} // namespace
} // namespace qm::test
