// The application context: the database path it holds, the handle, and the product information.

#include "app_fixture.h"

#include "qm/core/path.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using AppContextTest = AppTest;

TEST_F(AppContextTest, DatabasePathIsTheShortNameFileInTheDataFolder) {
    AppContext app;
    EXPECT_EQ(std::string(filepath_cstr(app.options().databasePath)),
              m_home.dataHome() + "/Orvanta 6/orvanta6_db.sqlite");
    EXPECT_EQ(std::string(string_cstr(filepath_name(app.options().databasePath))), "orvanta6_db.sqlite");
    EXPECT_EQ(&app.db(), &gblCtx->db);
    AppContext other(app);
    EXPECT_EQ(&other.db(), &app.db()) << "handles are interchangeable";
    EXPECT_EQ(productinfo_get(), &test_productinfo());
}

TEST_F(AppContextTest, HandleOutsideTheRunIsReportedAndGivesEmptyServices) {
    m_checkAsserts = false;
    AppContextGlobal* running = gblCtx;
    gblCtx = nullptr;
    {
        AssertCapture asserts;
        AppContext app;
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("gblCtx != nullptr"), std::string::npos) << asserts.last();
        EXPECT_FALSE(app.db().isOpen());
        EXPECT_EQ(asserts.count(), 2u) << "the accessor reports the missing context too";
    }
    gblCtx = running;
}

class AppContextWithoutProductTest : public AppTest {
protected:
    AppContextWithoutProductTest() {
        m_withProductInfo = false;
        m_checkAsserts = false;
    }
};

TEST_F(AppContextWithoutProductTest, NoProductInformationGivesNoPathAndTheServiceStaysClosed) {
    AppContext app;
    EXPECT_EQ(string_length(filepath_string(app.options().databasePath)), 0u);
    app.db().open();
    EXPECT_FALSE(app.db().isOpen());
    EXPECT_FALSE(m_home.dir().exists(".local/share/Orvanta 6/orvanta6_db.sqlite"));
}

} // namespace
} // namespace qm::test
