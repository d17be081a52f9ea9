#pragma once
// qm::CameraControls: the camera controls panel. The operator chooses which cameras the camera
// commands act on (one camera of the list, all cameras, or the cameras of one group, always showing
// the list's camera), sends the connect, disconnect, shoot, auto focus, video and bulb commands, and
// sees and changes the fifteen settings of the shown camera, each in a combo box of the values the
// camera offers (aperture, shutter speed, ISO and exposure also in steps).
// - Only the operator's choice changes the selection: a pick in the camera list or the group box
//   (activated), the radio buttons and the "Limit to group" box. A change of either list (a reset, a
//   reload, rows coming or going) only shows the application's selection again: the list shows the
//   selected camera and the group box the selected group, or no entry while the list does not hold
//   it (a Lost, Absent or deleted camera, a group no camera carries any more); nothing is selected in
//   its place. Until a camera is selected at all, the first camera listed is taken, as at start.
// - Every command goes through the application's qm::Actions to its camera selection; the panel
//   never writes the catalogue. It reads the camera and camera property rows on the GUI thread's
//   SchemaContext when the GUI application reports them changed.
// - A setting combo box sends its command only when the operator picks an item (textActivated), also
//   the current one; refills in code send nothing.
// - A camera refresh reads one camera row and touches only the buttons and labels; all fifteen rows
//   are read and refilled only when the shown camera changes or becomes connected or not connected;
//   a property change refreshes its own row.
// - The label of a setting turns orange while the connected cameras disagree on it (the grid's
//   warnings), when the option showMismatchWarning is on.
// - GUI thread only; the GUI application must exist.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_filteredcamera.h"
#include "qm/core/enums.h"
#include "qm/grid/grid.h"
#include "qm/schema/recordid.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QToolButton;

namespace Ui {
class CameraControls;
}

namespace qm {

class CameraPropertyRecord;
class CameraRecord;

// One setting row of the panel.
struct propertycontrols_t {
    QLabel* label = nullptr;
    QComboBox* combo = nullptr;
    QToolButton* decrement = nullptr; // rows 0 to 3 only
    QToolButton* increment = nullptr;
    CameraPropertyType type = CAMERAPROPERTYTYPE_Count;
    CameraPropertyId propertyId; // the property row shown; -1 when none
};

// The label style sheets of a setting: white normally, orange (#f48120) while the cameras disagree.
extern const char* const CAMERACONTROLS_LabelStyle; // "%1" stands for the colour
constexpr const char* CAMERACONTROLS_NormalColour = "#ffffff";
constexpr const char* CAMERACONTROLS_WarningColour = "#f48120";

class CameraControls : public QWidget {
    Q_OBJECT
public:
    explicit CameraControls(QWidget* parent = nullptr);
    // Writes the options cameraSelectionGroup (the group combo's text) and cameraSelectionMode
    // ("Single", "Group" or "All"), neither applied nor saved.
    ~CameraControls() override;

    // The camera whose values are shown (-1: none).
    CameraId shownCamera() const { return m_cameraId; }
    // The row of a setting (out of range: the empty row).
    const propertycontrols_t& row(CameraPropertyType type) const;

public slots:
    void handleCameraUpdated(qm::CameraId cameraId);
    void handleCameraDeleted(qm::CameraId cameraId);
    void handleCameraPropertyUpdated(qm::CameraPropertyId propId);
    void handleCameraPropertyDeleted(qm::CameraPropertyId propId);
    // Recolours the fifteen labels, then shows the selection's camera again.
    void handleWarningsUpdated(const qm::gridwarnings_t& warnings);
    // Shows the selection in the camera list and the group box with their signals blocked (no new
    // selection is made; a camera or group the list does not hold shows no entry), then shows the
    // selected camera.
    void handleCameraSelectionChanged();
    // Shows the camera of the application's selection.
    void handleCamerasChanged();
    void handleCameraList(int index);
    void handleMultiMode(bool isEnabled);
    void handleLimitToGroup(bool limitToGroup);
    void handleCameraGroup(const QString& group);
    // Recolours the labels with the grid's current warnings.
    void handleOptionsChanged();
    // Each gives its setting's combo box the keyboard focus (Qt::ShortcutFocusReason).
    void selectAperture();
    void selectShutterSpeed();
    void selectISO();
    void selectExposure();
    void selectQuality();
    void selectProgramMode();
    void selectMeteringMode();
    void selectFocusMode();
    void selectDriveMode();
    void selectWhiteBalance();
    void selectColourTemperature();
    void selectStorage();
    void selectMirrorLockup();
    void selectPixelShiftMode();
    void selectControlMode();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Turns the camera choice into the application's camera selection, then shows its camera. The
    // camera is the list's current entry; while the list shows none, the selected camera stays.
    void applyCameraSelection();
    // Shows the application's camera and group in the two lists, their signals blocked.
    void showSelection();
    // After a change of the camera list's rows: the selection shown again; the first camera listed
    // is taken while no camera is selected.
    void handleCameraListChanged();
    void updateCamera(const CameraRecord& camera);
    void updateProperty(int row, const CameraRecord& camera, const CameraPropertyRecord& property);
    void selectRow(CameraPropertyType type);
    // The row that shows the property row; -1 when none.
    int findRow(CameraPropertyId propId) const;

    Ui::CameraControls* m_ui = nullptr;
    CameraId m_cameraId;
    CameraStatus m_cameraStatus = CAMERASTATUS_Count;
    propertycontrols_t m_properties[CAMERAPROPERTYTYPE_Count];
    FilteredCameraModel m_cameraModel;
    // The group the group box shows: the operator's pick, or the selected group while the selection
    // is a group.
    QString m_group;
};

} // namespace qm
