// The trigger controls panel.

#include "qm/app/gui/widget/widget_trigger.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/core/base.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_trigger.h"

#include <QIcon>

namespace qm {

namespace {

} // namespace

// Button and value signals go straight to the shared Actions object, while camera and selection
// signals come back through updateControls. The form must be set up before its members are
// touched, and the first refresh comes last.
TriggerControls::TriggerControls(QWidget* parent) : QWidget(parent), m_ui(new Ui::TriggerControls) {
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    m_ui->setupUi(this);
    m_ui->buttonStatusIcon->setIcon(QIcon(QStringLiteral(":/icons/v4/status.svg")));
    m_ui->buttonBusyIcon->setIcon(QIcon(QStringLiteral(":/icons/v4/status-busy.svg")));
    // Without the application object there is nothing to connect to, so the panel stays as the
    // form built it.
    if (!gui) return;
    Actions* actions = gui->actions();

    // The stored delay, shown before any connection exists and handed to the commands.
    const int interval = AppContext().options().triggerInterval;
    m_ui->spin_cameraTriggerInterval->setValue(interval);
    // The spin box is not connected yet, so setValue above reaches no command; this call passes
    // the stored interval on.
    actions->cameraSetTriggerInterval(interval);

    connect(m_ui->button_cameraPressShutterButton, &QPushButton::clicked, actions,
            &Actions::cameraPressShutterButton);
    connect(m_ui->button_cameraSetShutterButtonOff, &QPushButton::clicked, actions,
            &Actions::cameraSetShutterButtonOff);
    connect(m_ui->button_cameraSetShutterButtonHalf, &QPushButton::clicked, actions,
            &Actions::cameraSetShutterButtonHalf);
    connect(m_ui->button_cameraSetShutterButtonFull, &QPushButton::clicked, actions,
            &Actions::cameraSetShutterButtonFull);
    connect(m_ui->button_cameraPowerZoomTele, &QPushButton::clicked, actions, &Actions::cameraPowerZoomTele);
    connect(m_ui->button_cameraPowerZoomWide, &QPushButton::clicked, actions, &Actions::cameraPowerZoomWide);
    connect(m_ui->button_cameraPowerZoomStop, &QPushButton::clicked, actions, &Actions::cameraPowerZoomStop);
    // The latch and trigger controls are not tied to a camera feature: updateControls leaves their
    // enabled state alone.
    connect(m_ui->button_cameraEngageLatch, &QPushButton::clicked, actions, &Actions::cameraEngageLatch);
    connect(m_ui->button_cameraReleaseLatch, &QPushButton::clicked, actions, &Actions::cameraReleaseLatch);
    connect(m_ui->button_cameraEngageTrigger, &QPushButton::clicked, actions, &Actions::cameraEngageTrigger);
    connect(m_ui->button_cameraReleaseTrigger, &QPushButton::clicked, actions,
            &Actions::cameraReleaseTrigger);
    connect(m_ui->button_cameraCancelTrigger, &QPushButton::clicked, actions, &Actions::cameraCancelTrigger);
    connect(m_ui->button_cameraSynchronisedTrigger, &QPushButton::clicked, actions,
            &Actions::cameraSynchronisedTrigger);
    // valueChanged also fires for changes made in code, so setPowerZoomSlider blocks it; only the
    // user's changes become zoom commands.
    connect(m_ui->slider_cameraPowerZoomPosition, &QSlider::valueChanged, actions,
            &Actions::cameraPowerZoomPosition);
    connect(actions, &Actions::cameraSelectionChanged, this, &TriggerControls::updateControls);
    // sliderMoved fires only while the user drags. The spin box follows with its own signals
    // blocked, so one movement does not send the same position twice.
    connect(m_ui->slider_cameraPowerZoomPosition, &QSlider::sliderMoved, this,
            &TriggerControls::setPowerZoomSpin);
    connect(gui, &GUIApplication::cameraInserted, this, &TriggerControls::handleCameraInserted);
    connect(gui, &GUIApplication::cameraUpdated, this, &TriggerControls::handleCameraUpdated);
    // Nothing here moves the slider to a typed value; updateControls sets it from the camera's
    // record.
    connect(m_ui->spin_cameraPowerZoomPosition, &QSpinBox::valueChanged, actions,
            &Actions::cameraPowerZoomPosition);
    connect(m_ui->spin_cameraTriggerInterval, &QSpinBox::valueChanged, actions,
            &Actions::cameraSetTriggerInterval);
    connect(m_ui->spin_cameraLatchIndex, &QSpinBox::valueChanged, actions, &Actions::cameraSetLatchIndex);

    // No signal has arrived yet, so the enabled states and zoom display are set here for the
    // current selection.
    updateControls();
}

TriggerControls::~TriggerControls() {
    delete m_ui;
}

// Rebuilds the camera-dependent state from a freshly read record and keeps nothing between calls,
// so it can run after any change. With no application object or no valid selection it works from a
// default record.
void TriggerControls::updateControls() {
    GUIApplication* gui = AppContext().gui();
    const CameraId cameraId = gui ? gui->actions()->cameraId() : CameraId();
    const CameraRecord camera = cameraId.isValid() ? SchemaContext().getCamera(cameraId) : CameraRecord();
    const bool connected = is_connected(camera.status);

    // A feature's controls need both a connected camera and its support flag; a supported feature
    // on a disconnected camera stays disabled.
    const bool shutter = connected && camera.shutterbutton_is_supported;
    m_ui->button_cameraPressShutterButton->setEnabled(shutter);
    m_ui->button_cameraSetShutterButtonOff->setEnabled(shutter);
    m_ui->button_cameraSetShutterButtonHalf->setEnabled(shutter);
    m_ui->button_cameraSetShutterButtonFull->setEnabled(shutter);

    const bool zoom = connected && camera.powerzoom_is_supported;
    m_ui->spin_cameraPowerZoomPosition->setEnabled(zoom);
    m_ui->slider_cameraPowerZoomPosition->setEnabled(zoom);
    m_ui->button_cameraPowerZoomTele->setEnabled(zoom);
    m_ui->button_cameraPowerZoomWide->setEnabled(zoom);
    m_ui->button_cameraPowerZoomStop->setEnabled(zoom);

    // Without usable power zoom, the spin box and slider are set to 0, so they do not keep the
    // previous camera's position.
    int value = 0;
    if (zoom) {
        m_ui->label_cameraPowerZoomPosition->setText(QString::asprintf("%d", int(camera.powerzoom_position)));
        // A negative target means no move is under way. At position 20 with target 60, the label
        // shows 20, the status reads "Moving to 60" and both controls go to 60; with target -1 the
        // status is "Ready" and they show 20.
        const bool moving = camera.powerzoom_target >= 0;
        m_ui->label_cameraPowerZoomStatus->setText(
            moving ? tr("Moving to %1").arg(int(camera.powerzoom_target)) : tr("Ready"));
        m_ui->buttonStatusIcon->setVisible(!moving);
        m_ui->buttonBusyIcon->setVisible(moving);
        value = camera.powerzoom_target > 0 ? int(camera.powerzoom_target) : int(camera.powerzoom_position);
    } else {
        m_ui->label_cameraPowerZoomPosition->clear();
        m_ui->label_cameraPowerZoomStatus->clear();
        m_ui->buttonStatusIcon->hide();
        m_ui->buttonBusyIcon->hide();
    }
    setPowerZoomSpin(value);
    setPowerZoomSlider(value);
}

// Serves both updateControls and the slider's drag signal. Blocking the box's signals keeps a
// displayed value from being sent out as a new zoom command.
void TriggerControls::setPowerZoomSpin(int value) {
    QSpinBox* spin = m_ui->spin_cameraPowerZoomPosition;
    if (spin->value() == value) return;
    const SignalBlockers blocked{spin};
    spin->setValue(value);
}

void TriggerControls::setPowerZoomSlider(int value) {
    QSlider* slider = m_ui->slider_cameraPowerZoomPosition;
    if (slider->value() == value) return;
    // Without this, showing a reported position would command it: a slider at 50 set to 20 would
    // emit valueChanged and send the camera to 20.
    const SignalBlockers blocked{slider};
    slider->setValue(value);
}

// The id is ignored, so an insertion of any camera refreshes the panel, at the cost of one more
// read of the selected record.
void TriggerControls::handleCameraInserted(CameraId) {
    updateControls();
}

// Updates of other cameras are dropped here, before updateControls reads a record; only the
// selected camera's state is on display.
void TriggerControls::handleCameraUpdated(CameraId cameraId) {
    GUIApplication* gui = AppContext().gui();
    if (gui && cameraId == gui->actions()->cameraId()) updateControls();
}

} // namespace qm
