#pragma once
// qm::CameraLostDialog: tells the operator that cameras were lost. A live table of the cameras
// whose status is Lost, the camera-lost sound repeated every 3 s while the dialog is open, and a
// box that switches the popup off (option "showCameraLostPopup"). It closes by itself, without
// storing the box, once no camera is lost any more. The GUI application owns one for its run.
// - show is this class's own virtual slot, not QWidget's: call and connect it through a
//   CameraLostDialog pointer.
// - GUI thread only; the table follows the catalogue through the application's camera model.

#include "qm/app/gui/dialog/dialog.h"
#include "qm/app/gui/model/model_filteredcamera.h"

#include <QTimer>

namespace Ui {
class CameraLostDialog;
}

namespace qm {

class CameraLostDialog : public Dialog {
    Q_OBJECT
public:
    // The repeat of the camera-lost sound while the dialog is open.
    static constexpr int SoundIntervalMs = 3000;

    explicit CameraLostDialog(QWidget* parent = nullptr);
    ~CameraLostDialog() override;

    // For the tests and the application: the sound timer and the table's model.
    const QTimer& timer() const { return m_timer; }
    FilteredCameraModel& model() { return m_model; }

public slots:
    // Sets the box from the option, focuses Close, (re)starts the sound timer and shows the dialog
    // without waiting.
    virtual void show();
    // Close: stores the box into "showCameraLostPopup", applies the options, stops the timer.
    void accept() override;
    // Escape or the window's close: stops the timer; the option keeps its value.
    void reject() override;
    // Closes the dialog (accepted, the box not stored) once no lost camera is left.
    void checkConnection();

private:
    Ui::CameraLostDialog* m_ui = nullptr;
    QTimer m_timer;
    FilteredCameraModel m_model;
};

} // namespace qm
