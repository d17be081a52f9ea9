#pragma once
// qm::LiveviewOptionsWidget: the drop-down options panel of one live view panel. Chooses the camera
// the panel shows (the application's active camera, or one fixed camera from the list of every
// camera in the catalogue, kept by its key) and edits the panel's display settings: mouse-wheel
// focus, indicator, statistics, the orientation rules, mirror, brightness boost, an image overlay
// with its opacity, and a grid.
// - The settings live in the options as the array "liveview", one record per live view panel
//   (index 0 to 3). The panel writes them in memory at once and announces every change with
//   optionsUpdated; it never applies or saves the options and never emits the application's
//   optionsChanged (the settings reach the options file at the next save).
// - While a slot fills controls, their signals are blocked (and restored on every exit), so a refill
//   from the options never writes the options back.
// - GUI thread only.

#include "qm/app/app_options.h"
#include "qm/core/base.h"
#include "qm/schema/recordid.h"

#include <QWidget>

namespace Ui {
class LiveviewOptionsWidget;
}

namespace qm {

class FilteredCameraModel;

// The settings of one live view panel: the options' "liveview" element of that panel.
using LiveviewSettings = LiveviewOptions;

// The number of live view panels, and so of settings records.
constexpr s32 LIVEVIEW_NumPanels = 4;

class LiveviewOptionsWidget : public QWidget {
    Q_OBJECT
public:
    // Builds the form and the camera list (every camera, by name), connects to the application and
    // fills the controls once (an index outside 0 ... 3 is reported and uses 0).
    explicit LiveviewOptionsWidget(s32 index, QWidget* parent = nullptr);
    ~LiveviewOptionsWidget() override;

    // This panel's record inside the application's options; the caller may keep the reference.
    LiveviewSettings& settings() const;
    // The camera to show: the application's selected camera while following it, else the camera of
    // the list's current row (-1 when the list is empty).
    CameraId cameraId() const;
    s32 index() const { return m_index; }

signals:
    void optionsUpdated();

public slots:
    // Controls to the settings record, then optionsUpdated.
    void updateOptions();
    // The settings record to the controls, then optionsUpdated.
    void handleOptionsChanged();
    // Asks for the overlay image file ("Select Overlay Image"); a chosen file is stored and
    // announced, a cancelled dialog changes nothing. The working folder is kept.
    void selectOverlayImage();

private:
    void setPercentLabels(const LiveviewSettings& settings);
    void selectComboCamera(CameraId cameraId);

    Ui::LiveviewOptionsWidget* ui = nullptr;
    s32 m_index = 0;
    FilteredCameraModel* m_cameraModel = nullptr;
};

} // namespace qm
