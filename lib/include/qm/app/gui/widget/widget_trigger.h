#pragma once
// qm::TriggerControls: the trigger controls panel. Four groups of controls for the selected cameras:
// the shutter button (off, half, full, press), the synchronised trigger (engage, release, cancel,
// the one-press trigger and the delay between trigger releases), the trigger latch (index, engage,
// release) and the power zoom (position and status, wide, tele, stop). Every control runs a slot of
// the application's qm::Actions; the panel keeps no state of its own.
// - The shutter group is enabled while the selection's camera is connected and has a shutter
//   button, the power-zoom group while it is connected and has a power zoom; the trigger and latch
//   controls always.
// - The power-zoom display follows the selection's camera row and never sends a command: the spin
//   box and slider are set with their signals blocked. A slider drag sends one position, at release.
// - GUI thread only; the GUI application must exist.

#include "qm/schema/recordid.h"

#include <QWidget>

namespace Ui {
class TriggerControls;
}

namespace qm {

class TriggerControls : public QWidget {
    Q_OBJECT
public:
    explicit TriggerControls(QWidget* parent = nullptr);
    ~TriggerControls() override;

public slots:
    // Enables the groups and shows the power zoom of the selection's camera.
    void updateControls();
    // Sets the power-zoom spin box or slider without sending anything.
    void setPowerZoomSpin(int value);
    void setPowerZoomSlider(int value);
    // Any inserted camera refreshes; an update only when it is the selection's camera.
    void handleCameraInserted(qm::CameraId cameraId);
    void handleCameraUpdated(qm::CameraId cameraId);

private:
    Ui::TriggerControls* m_ui = nullptr;
};

} // namespace qm
