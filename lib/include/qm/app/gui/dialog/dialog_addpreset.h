#pragma once
// qm::AddPresetDialog: stores the current settings of the selected camera as a named camera preset.
// Fourteen setting rows, each a check box (the setting belongs to the preset) and a combo box of
// the values the camera offers, preselected to its current value. The presets panel keeps one and
// calls loadCameraSettings on every request, so the check states carry over between uses (except
// rows the camera offers no values for); the name is emptied every time. GUI thread only.

#include "qm/app/gui/dialog/dialog.h"

class QCheckBox;
class QComboBox;

namespace Ui {
class AddPresetDialog;
}

namespace qm {

class AddPresetDialog : public Dialog {
    Q_OBJECT
public:
    // The rows in their order; Aperture and Shutter Speed start checked.
    static constexpr int RowCount = 14;

    explicit AddPresetDialog(QWidget* parent = nullptr);
    ~AddPresetDialog() override;

    // Fills the rows from the selected camera's properties and runs the dialog modally. Without a
    // selected camera: a warning "Unable to add camera preset" (Close only) and the dialog stays
    // hidden.
    void loadCameraSettings();

    // The pair of a row (null beyond the rows).
    QCheckBox* rowCheck(int row) const;
    QComboBox* rowCombo(int row) const;

public slots:
    // Stores the preset of the checked rows (a checked row without a current value stores nothing)
    // under the typed name, replacing a stored one of that name, then closes the dialog as
    // accepted, whatever the store reported (it logs its failures). A name stored meanwhile by
    // another writer while the replace box was not offered: nothing is stored and the dialog stays
    // open as for a stored name (Add disabled, replace box shown unticked).
    void accept() override;
    // Empty name: Add disabled, replace box hidden. A stored name: Add disabled, replace box shown
    // unticked (ticking it enables Add). A new name: Add enabled, replace box hidden and ticked.
    void validateName(const QString& text);

private:
    Ui::AddPresetDialog* m_ui;
    struct Row {
        QComboBox* combo = nullptr;
        QCheckBox* check = nullptr;
    };
    Row m_rows[RowCount];
};

} // namespace qm
