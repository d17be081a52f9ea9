#pragma once
// qm::PresetControls: the presets panel. Lists the stored camera presets by name (case-sensitively
// sorted), shows the fourteen settings of the current one, applies a preset to the cameras the
// application's qm::Actions has selected, adds presets through the add preset dialog and removes one
// after asking which.
// - The list is a sorted proxy over a qm::CameraPresetsModel of its own, which follows the
//   catalogue; storing, removing and applying are the application's presets store's (qm::Presets).
// - Choosing an entry in the list applies it at once, also the entry that was current; Apply applies
//   the current entry again. A preset that is added becomes current and shows its details without
//   being applied; one whose row changes becomes current. A change that spans several rows (the
//   model refreshing all of them) keeps the current entry and only shows its details again.
// - Remove and Apply are enabled exactly while at least one preset is stored.
// - GUI thread only; the GUI application must exist.

#include <QList>
#include <QModelIndex>
#include <QWidget>

class QLabel;
class QSortFilterProxyModel;

namespace Ui {
class PresetControls;
}

namespace qm {

class AddPresetDialog;
class CameraPresetsModel;

class PresetControls : public QWidget {
    Q_OBJECT
public:
    // The details rows: the settings of a preset in the order shown (program mode is never part of
    // a preset).
    static constexpr int SettingCount = 14;

    explicit PresetControls(QWidget* parent = nullptr);
    ~PresetControls() override;

    // The add preset dialog once Add was used, else null.
    AddPresetDialog* addPresetDialog() const { return m_addPresetDialog; }
    // The title and value labels of a details row (null beyond the rows).
    QLabel* settingTitle(int row) const;
    QLabel* settingValue(int row) const;

public slots:
    // Creates the add preset dialog on first use (the panel as its parent), then lets it load the
    // selected camera's settings and run.
    void showAddPresetDialog();
    // Applies the current entry's preset to the selected cameras.
    void applyCameraPreset();
    // Asks which preset to remove (every entry in list order, the current one preselected) and
    // removes the chosen one; a cancelled question or an empty choice removes nothing.
    void deleteCameraPreset();
    // Shows the entry's preset, then applies it.
    void activateCameraPreset(int index);
    // Makes the entry current and shows its details.
    void updateCameraPreset(int index);
    void updateCameraPresetRow(const QModelIndex& parent, int first, int last);
    void updateCameraPresetData(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                const QList<int>& roles);

private:
    void enableButtons();

    Ui::PresetControls* m_ui = nullptr;
    AddPresetDialog* m_addPresetDialog = nullptr;
    CameraPresetsModel* m_presetsModel = nullptr;
    QSortFilterProxyModel* m_presetsProxy = nullptr;
    struct SettingLabels {
        QLabel* title = nullptr;
        QLabel* value = nullptr;
    };
    SettingLabels m_settingLabels[SettingCount];
};

} // namespace qm
