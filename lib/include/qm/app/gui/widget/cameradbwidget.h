#pragma once
// qm::CameraDBWidget: the "Cameras" panel: a sortable, filterable table of every camera of the
// catalogue (its own qm::FilteredCameraModel over the application's camera model), the camera
// command buttons, a Columns menu, a refresh button, a filter bar (group, node, statuses) and an
// Options drop-down with the camera options and the default camera settings.
// - Commands go through the panel's own qm::Actions, whose camera selection is the table's
//   selected rows; the panel never talks to the grid or the cameras itself.
// - The filters, the filter bar's visibility and the header's state live in the options
//   ("cameradbFilterStatus", "cameradbFilterGroup", "cameradbFilterNode", "cameradbShowFilters",
//   "cameradbState"); the header state is stored without applying the options.
// qm::CameraDBDelegate: the editor of the fifteen camera-setting cells, a drop-down list of the
// values the camera offers, filled once per opened editor, sending the picked value at once.
// GUI thread only.

#include "qm/app/gui/model/model_filteredcamera.h"

#include <QStyledItemDelegate>
#include <QWidget>

namespace Ui {
class CameraDBWidget;
}

namespace qm {

class OncePerTick;

class CameraDBWidget : public QWidget {
    Q_OBJECT
public:
    // Builds the form and every menu, restores the header from "cameradbState", fills the filters
    // and the options, and stores the status filter (applying the options) at once. The GUI
    // application must exist (asserted).
    explicit CameraDBWidget(QWidget* parent = nullptr);
    // Saves the header state into its option, then goes.
    ~CameraDBWidget() override;

public slots:
    // From a Columns entry: shows or hides that entry's column, then saves the header state.
    void setColumnVisible(bool visible);
    // "%n camera(s), %1 selected" from the proxy's rows and the table's selected rows.
    void updateSelection();
    // Fills the option controls and the filter button from the options, writing nothing.
    void populateOptions();
    // Copies the option controls and the filter button into their options and applies them.
    void handleOptionsUpdated();
    // "Add Debug Camera": asks for a folder of photos for one simulated camera.
    void addDebugCamera();
    // Refill the group / node filter: "ALL" first, then the catalogue's names; the current entry
    // (or, on the first fill, the stored name) stays current when it is still offered.
    void populateGroupCombo();
    void populateNodeCombo();
    // The user picked a group / node entry, or toggled a status: filter and store (apply).
    void handleFilterGroupChanged();
    void handleFilterNodeChanged();
    void handleFilterStatusChanged();
    // Unchecks the filter button, which hides the filter bar and stores that.
    void hideFilters();

private:
    // The header's state replaces "cameradbState" in memory (not applied, not saved to the file).
    void saveHeaderState();

    Ui::CameraDBWidget* ui = nullptr;
    FilteredCameraModel m_filterModel;
    // One refill of each filter list for all the camera and node rows of a tick.
    OncePerTick* m_groupRefill = nullptr;
    OncePerTick* m_nodeRefill = nullptr;
};

class CameraDBDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CameraDBDelegate(QObject* parent = nullptr);
    ~CameraDBDelegate() override;

    // A setting column: a QComboBox whose activation commits and closes it; other columns: the
    // inherited editor. Every new editor is filled by the next setEditorData.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    // Fills a newly opened editor once: a setting column of a Ready, Busy or Error camera lists the
    // property's range with its value current, enabled when writeable, list closed; any other camera
    // gets an empty, disabled list. Later refreshes of the row leave the open editor alone.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // A setting column: the combo box's current text to the model (edit role); other columns: the
    // inherited behaviour. An editor left without a pick or an edit stores nothing
    // (tablepanel_editor_untouched).
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

public slots:
    // Commits the sending editor and closes it.
    void closeWidgetEditor();

private:
    mutable bool m_populateEditor = true;
};

} // namespace qm
