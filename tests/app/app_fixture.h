#pragma once
// Support for the application tests: a fixture that runs each test inside a started core runtime
// named "Orvanta 6" whose data folder lies in a temporary home, with the product-information record
// stored and the application context created; and the sqlite3 command-line tool as an outside
// reader of the catalogue.

#include "qm/app/app_context.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {

inline const productinfo_t& test_productinfo() {
    static const productinfo_t info = {QM_STATIC_STRING("v6.7"),
                                       QM_STATIC_STRING("Orvanta 6"),
                                       QM_STATIC_STRING("orvanta6"),
                                       QM_STATIC_STRING("Orvanta6"),
                                       QM_STATIC_STRING("Quenmora"),
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       false,
                                       {}};
    return info;
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_init();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
        if (m_withProductInfo) productinfo_set(&test_productinfo());
        {
            // The options bind the transport key; its master lives until the runtime ends.
            Config key;
            key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
        }
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
        m_asserts = assert_thread_count();
        gblCtx = AppContextGlobal::create();
        ASSERT_NE(gblCtx, nullptr);
    }
    void TearDown() override {
        memory_free(gblCtx);
        gblCtx = nullptr;
        SchemaContext(false).close();
        if (m_checkAsserts) {
            EXPECT_EQ(assert_thread_count(), m_asserts) << "unexpected assertion: " << assert_thread_last();
        }
        if (m_checkBlocks) {
            EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "the test left blocks alive";
        }
        productinfo_set(nullptr);
        context_term();
    }

    std::string dataFolder() const { return string_cstr(context_folder()); }
    std::string databaseFile() const { return dataFolder() + "/orvanta6_db.sqlite"; }
    // Runs one SQL text on the catalogue file with the sqlite3 tool; its standard output.
    std::string sqlite3Query(const std::string& sql) const {
        const ChildResult result = run_sqlite3(databaseFile(), sql);
        EXPECT_EQ(result.status, 0) << "sqlite3 " << sql << ": " << result.err;
        return result.out;
    }
    // Runs a script given on standard input with the sqlite3 tool (creating the file when missing).
    void sqlite3Script(const std::string& script) const {
        const ChildResult result = run_sqlite3(databaseFile(), "", script);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    TempHome m_home;
    bool m_withProductInfo = true;
    bool m_checkAsserts = true;
    // Off for tests that run the application in this process: its process-wide state (message names,
    // catalogue registry) lives until the runtime ends; the program tests check the end-of-run report.
    bool m_checkBlocks = true;
    u64 m_blocks = 0;
    u32 m_asserts = 0;
};

} // namespace qm::test
