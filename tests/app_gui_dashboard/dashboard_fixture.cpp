/*
 * Gives each dashboard test a started GUI with default options and at most one panel. The panel
 * goes down before the bench beneath it. Tests change rows through execute, whose closing tick
 * passes the changes on, and read the filtered result back with column.
 */
#include "dashboard_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

namespace qm::test {

void DashboardBench::SetUp() {
    DialogBench::SetUp();
    gui().createModels();
    tick();
    AppContext().options().dashboard.setDefaults();
}

void DashboardBench::TearDown() {
    m_panel.reset();
    DialogBench::TearDown();
}

DashboardWidget& DashboardBench::makePanel() {
    // The old panel is destroyed before the new one is built, so the two never exist together.
    m_panel.reset();
    m_panel = std::make_unique<DashboardWidget>();
    return *m_panel;
}

QStringList DashboardBench::column(int column) const {
    QStringList texts;
    if (!m_panel) return texts;
    FilteredCameraModel* model = m_panel->filterModel();
    for (int row = 0; row < model->rowCount(); ++row)
        texts.append(model->index(row, column).data(Qt::DisplayRole).toString());
    return texts;
}

void DashboardBench::execute(const std::string& sql) {
    SchemaContext schema;
    ASSERT_TRUE(schema.isOpen());
    DbStatement statement(schema.connection(), String(sql.c_str()));
    ASSERT_TRUE(statement.isPrepared()) << sql;
    {
        DbOperation operation(statement);
        EXPECT_TRUE(operation.execute()) << sql;
    }
    statement.release();
    tick();
}

} // namespace qm::test
