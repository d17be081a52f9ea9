#pragma once
// The dashboard tests' bench: the dialog bench with the shared table models made and one tick run,
// the dashboard options back to their defaults, and helpers to build the panel and reach its form's
// widgets by their object names.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_dashboard.h"
#include "support/gui/dialog_bench.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace qm::test {

// The started application's dashboard options.
inline DashboardOptions& options() {
    return AppContext().options().dashboard;
}

class DashboardBench : public DialogBench {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new panel (the previous one goes first).
    DashboardWidget& makePanel();
    template <typename T> T* child(const char* name) const {
        T* widget = m_panel ? m_panel->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_NE(widget, nullptr) << "no widget " << name;
        return widget;
    }
    // The texts of the filter proxy's rows in one column, in order.
    QStringList column(int column) const;
    // Runs SQL on the test thread's catalogue connection, then ticks so the row signals go out.
    void execute(const std::string& sql);

    std::unique_ptr<DashboardWidget> m_panel;
};

} // namespace qm::test
