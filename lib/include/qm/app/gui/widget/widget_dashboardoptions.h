#pragma once
// The dashboard's two pop-up option panels: qm::DashboardOptionsWidget (show photos, the photo and
// camera rotation) and qm::DashboardLVOptionsWidget (the live view overlay, its transparency and
// brightness boost, the photo review time). Each edits keys of the "dashboard" options in memory.
// - populateOptions copies the options into the editors with their signals blocked (restored
//   afterwards) and emits optionsUpdated: it never writes an option.
// - updateOptions, connected to every editor's change signal, writes all of the panel's options,
//   emits optionsUpdated and then the application's optionsChanged, which is connected back to
//   populateOptions (so one edit gives two optionsUpdated).
// - The brightness slider stands at the option / 10 (integer division) and writes value × 10; the
//   percent labels show the option values ("%d %").
// GUI thread only; the GUI application must exist (asserted).

#include <QWidget>

namespace Ui {
class DashboardOptionsWidget;
class DashboardLVOptionsWidget;
} // namespace Ui

namespace qm {

class DashboardOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit DashboardOptionsWidget(QWidget* parent = nullptr);
    ~DashboardOptionsWidget() override;

signals:
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    Ui::DashboardOptionsWidget* m_ui = nullptr;
};

class DashboardLVOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit DashboardLVOptionsWidget(QWidget* parent = nullptr);
    ~DashboardLVOptionsWidget() override;

signals:
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    void showPercents();

    Ui::DashboardLVOptionsWidget* m_ui = nullptr;
};

} // namespace qm
