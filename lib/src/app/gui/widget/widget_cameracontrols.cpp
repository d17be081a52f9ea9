// The camera controls panel.

#include "qm/app/gui/widget/widget_cameracontrols.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_cameragroups.h"
#include "qm/camera/camera.h"
#include "qm/core/base.h"
#include "qm/core/stringarray.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_cameracontrols.h"

#include <QSignalBlocker>

namespace qm {

// Shows one camera's state and settings, with a label and a list for each property, and passes the
// user's choices on as commands. Picks go straight to the slots of the Actions object, while what
// is shown is read back from the database by updateCamera and updateProperty. The camera and group
// controls set the selection in applyCameraSelection, and showSelection brings the two lists in
// line with a selection made elsewhere. m_cameraId and m_cameraStatus remember the camera shown,
// so the rows are reloaded only when it or its connection changes. The arrays of slots, labels and
// boxes are all indexed by CameraPropertyType and have to keep its order.
const char* const CAMERACONTROLS_LabelStyle = "QLabel { color: %1; } QGroupBox::title { color: %1; }";

namespace {

// The first warning byte of the settings: row k is coloured by byte 5 + k.
constexpr u32 CAMERACONTROLS_FirstWarning = 5;

// The command slots of a row: on choice, and the step slots of rows 0 to 3.
struct rowslots_t {
    // Receives the text of the chosen entry, not its index.
    void (Actions::*set)(const QString&);
    void (Actions::*decrement)();
    void (Actions::*increment)();
};

// Row k belongs to the property type with value k, in the same order as the labels and combos
// arrays of the constructor. The compiler does not check that order, and a row left out at the end
// would hold null slots.
const rowslots_t k_rowSlots[CAMERAPROPERTYTYPE_Count] = {
    {&Actions::cameraSetAperture, &Actions::cameraDecrAperture, &Actions::cameraIncrAperture},
    {&Actions::cameraSetShutterSpeed, &Actions::cameraDecrShutterSpeed, &Actions::cameraIncrShutterSpeed},
    {&Actions::cameraSetISO, &Actions::cameraDecrISO, &Actions::cameraIncrISO},
    {&Actions::cameraSetExposure, &Actions::cameraDecrExposure, &Actions::cameraIncrExposure},
    {&Actions::cameraSetQuality, nullptr, nullptr},
    {&Actions::cameraSetProgramMode, nullptr, nullptr},
    {&Actions::cameraSetMeteringMode, nullptr, nullptr},
    {&Actions::cameraSetFocusMode, nullptr, nullptr},
    {&Actions::cameraSetDriveMode, nullptr, nullptr},
    {&Actions::cameraSetWhiteBalance, nullptr, nullptr},
    {&Actions::cameraSetColourTemperature, nullptr, nullptr},
    {&Actions::cameraSetStorage, nullptr, nullptr},
    {&Actions::cameraSetMirrorLockup, nullptr, nullptr},
    {&Actions::cameraSetPixelShiftMode, nullptr, nullptr},
    {&Actions::cameraSetControlMode, nullptr, nullptr},
};

// Rows whose label and combo box are hidden while they have nothing to offer.
bool row_hides_when_empty(int row) {
    // The other rows stay visible and are merely disabled or emptied.
    return row == CAMERAPROPERTYTYPE_PixelShiftMode || row == CAMERAPROPERTYTYPE_ControlMode;
}

// arg() replaces both occurrences of %1, so one colour serves the label and the group box title:
// "red" gives "QLabel { color: red; } QGroupBox::title { color: red; }".
QString controls_label_style(const char* colour) {
    return QString::fromLatin1(CAMERACONTROLS_LabelStyle).arg(QLatin1String(colour));
}

// Has static lifetime because row() returns a reference to it.
const propertycontrols_t k_emptyRow{};

} // namespace

// Connects the controls first and applies the starting selection last, when the rows, the lists
// and m_group are filled in.
CameraControls::CameraControls(QWidget* parent) : QWidget(parent), m_ui(new Ui::CameraControls) {
    m_ui->setupUi(this);
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    if (!app) return;
    Actions* actions = app->actions();

    // The camera list: present cameras by name, case-sensitively.
    m_cameraModel.setStatuses(
        {CAMERASTATUS_Ready, CAMERASTATUS_Busy, CAMERASTATUS_Disconnected, CAMERASTATUS_Error});
    m_cameraModel.filterGroup(false);
    m_cameraModel.setDynamicSortFilter(true);
    m_cameraModel.setSortCaseSensitivity(Qt::CaseSensitive);
    // A combo box has no header to sort by, so the order is set here; the dynamic sort filter then
    // keeps it as cameras come, go or are renamed.
    m_cameraModel.sort(CAMERAGRIDCOLUMN_Name, Qt::AscendingOrder);
    m_ui->comboCameraList->setModel(&m_cameraModel);
    m_ui->comboCameraList->setModelColumn(CAMERAGRIDCOLUMN_Name);

    // Without a groups model the box keeps the model of its own that each combo box starts with.
    if (CameraGroupsModel* groups = app->cameraGroupsModel()) m_ui->comboCameraGroup->setModel(groups);
    // Set before the toggled signals are connected, so this starting state does not count as a
    // choice.
    m_ui->radioSingleCamera->setChecked(true);

    // Only a pick applies a list's entry: a model change that moves the current entry is no choice.
    connect(m_ui->comboCameraList, &QComboBox::activated, this, &CameraControls::handleCameraList);
    // Going back to the single camera switches this button off, so its toggled signal reports both
    // directions.
    connect(m_ui->radioMultipleCameras, &QRadioButton::toggled, this, &CameraControls::handleMultiMode);
    connect(m_ui->checkLimitToGroup, &QCheckBox::toggled, this, &CameraControls::handleLimitToGroup);
    connect(m_ui->comboCameraGroup, &QComboBox::textActivated, this, &CameraControls::handleCameraGroup);
    // Connected after the combo boxes' own handlers, so the selection is shown again after theirs.
    const auto follow = [this](QAbstractItemModel* model, void (CameraControls::*slot)()) {
        // Covers the ways in which a model's rows can change under a combo box: reset, new order,
        // insertion and removal. Each may move or lose the current entry.
        if (model == nullptr) return;
        connect(model, &QAbstractItemModel::modelReset, this, slot);
        connect(model, &QAbstractItemModel::layoutChanged, this, slot);
        connect(model, &QAbstractItemModel::rowsInserted, this, slot);
        connect(model, &QAbstractItemModel::rowsRemoved, this, slot);
    };
    // The camera list gets a handler of its own because it may also have to choose a first camera;
    // for the groups it is enough to show the selection again.
    follow(&m_cameraModel, &CameraControls::handleCameraListChanged);
    follow(m_ui->comboCameraGroup->model(), &CameraControls::showSelection);
    connect(m_ui->buttonConnect, &QPushButton::clicked, actions, &Actions::cameraConnect);
    connect(m_ui->buttonDisconnect, &QPushButton::clicked, actions, &Actions::cameraDisconnect);
    connect(m_ui->buttonShoot, &QPushButton::clicked, actions, &Actions::cameraShoot);
    connect(m_ui->buttonAutofocus, &QPushButton::clicked, actions, &Actions::cameraAutofocus);
    // setChecked does not emit clicked, so showing the camera's video state on this button never
    // sends a command back.
    connect(m_ui->buttonVideo, &QPushButton::clicked, actions, &Actions::cameraEnableVideo);

    // In the order of CameraPropertyType, like the combos below and k_rowSlots; one entry out of
    // place would show one property under another's label.
    QLabel* const labels[CAMERAPROPERTYTYPE_Count] = {
        m_ui->labelAperture,     m_ui->labelShutterSpeed,      m_ui->labelISO,
        m_ui->labelExposure,     m_ui->labelQuality,           m_ui->labelProgramMode,
        m_ui->labelMeteringMode, m_ui->labelFocusMode,         m_ui->labelDriveMode,
        m_ui->labelWhiteBalance, m_ui->labelColourTemperature, m_ui->labelStorage,
        m_ui->labelMirrorLockup, m_ui->labelPixelShiftMode,    m_ui->labelControlMode,
    };
    QComboBox* const combos[CAMERAPROPERTYTYPE_Count] = {
        m_ui->comboAperture,     m_ui->comboShutterSpeed,      m_ui->comboISO,
        m_ui->comboExposure,     m_ui->comboQuality,           m_ui->comboProgramMode,
        m_ui->comboMeteringMode, m_ui->comboFocusMode,         m_ui->comboDriveMode,
        m_ui->comboWhiteBalance, m_ui->comboColourTemperature, m_ui->comboStorage,
        m_ui->comboMirrorLockup, m_ui->comboPixelShiftMode,    m_ui->comboControlMode,
    };
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        propertycontrols_t& controls = m_properties[row];
        controls.label = labels[row];
        controls.combo = combos[row];
        controls.type = CameraPropertyType(row);
        // textActivated comes only from a pick by the user, so filling the box in updateProperty
        // sends nothing to the camera.
        connect(controls.combo, &QComboBox::textActivated, actions, k_rowSlots[row].set);
    }
    QToolButton* const steps[4][2] = {
        {m_ui->buttonDecrAperture, m_ui->buttonIncrAperture},
        {m_ui->buttonDecrShutterSpeed, m_ui->buttonIncrShutterSpeed},
        {m_ui->buttonDecrISO, m_ui->buttonIncrISO},
        {m_ui->buttonDecrExposure, m_ui->buttonIncrExposure},
    };
    // Only the first four rows have step buttons. For the others the step slots in k_rowSlots are
    // null and must not be connected.
    for (int row = 0; row < 4; ++row) {
        m_properties[row].decrement = steps[row][0];
        m_properties[row].increment = steps[row][1];
        connect(steps[row][0], &QToolButton::clicked, actions, k_rowSlots[row].decrement);
        connect(steps[row][1], &QToolButton::clicked, actions, k_rowSlots[row].increment);
    }
    // No row can be used until updateProperty has shown a writeable property in it.
    for (const propertycontrols_t& controls : m_properties)
        controls.combo->setEnabled(false);

    connect(m_ui->spinBulbTimer, &QDoubleSpinBox::valueChanged, actions, &Actions::cameraSetBulbTimer);
    connect(app, &GUIApplication::optionsChanged, this, &CameraControls::handleOptionsChanged);
    connect(app, &GUIApplication::camerasChanged, this, &CameraControls::handleCamerasChanged);
    connect(actions, &Actions::cameraSelectionChanged, this, &CameraControls::handleCameraSelectionChanged);
    connect(app, &GUIApplication::warningsUpdated, this, &CameraControls::handleWarningsUpdated);
    connect(app, &GUIApplication::cameraUpdated, this, &CameraControls::handleCameraUpdated);
    connect(app, &GUIApplication::cameraDeleted, this, &CameraControls::handleCameraDeleted);
    connect(app, &GUIApplication::cameraPropertyUpdated, this, &CameraControls::handleCameraPropertyUpdated);
    connect(app, &GUIApplication::cameraPropertyDeleted, this, &CameraControls::handleCameraPropertyDeleted);

    // valueChanged reports changes only, so the value the spin box starts with is sent once by
    // hand.
    actions->cameraSetBulbTimer(m_ui->spinBulbTimer->value());

    // These belong to the multiple camera mode, and the panel starts with a single camera.
    m_ui->checkLimitToGroup->setEnabled(false);
    m_ui->comboCameraGroup->setEnabled(false);

    // The group box's entry at start becomes the remembered group, which applyCameraSelection
    // reads in group mode.
    m_group = m_ui->comboCameraGroup->currentText();
    applyCameraSelection();
    handleCamerasChanged();
}

// Stores the group and the mode in the options for later use. It reads the mode from the buttons
// and so has to run before the form is deleted.
CameraControls::~CameraControls() {
    Options& options = AppContext().options();
    from_qstring(m_group, options.cameraSelectionGroup);
    // The single camera button decides first, whatever the limit box says. With multiple cameras,
    // a checked limit box gives Group and an unchecked one All.
    const CameraSelectionMode mode = m_ui->radioSingleCamera->isChecked()   ? CAMERASELECTION_Single
                                     : m_ui->checkLimitToGroup->isChecked() ? CAMERASELECTION_Group
                                                                            : CAMERASELECTION_All;
    string_copy(options.cameraSelectionMode, CameraSelectionMode_to_string(mode));
    delete m_ui;
}

const propertycontrols_t& CameraControls::row(CameraPropertyType type) const {
    // A type past the last row gets the shared empty row instead of an access beyond the array.
    return type < CAMERAPROPERTYTYPE_Count ? m_properties[type] : k_emptyRow;
}

// ---- the camera choice ---------------------------------------------------------------------------

void CameraControls::applyCameraSelection() {
    // Turns the state of the controls into one of three selection commands. Each of them also
    // receives a camera id, so even a group or all cameras come with one camera whose settings the
    // panel can show.
    Actions* actions = AppContext().gui()->actions();
    const int current = m_ui->comboCameraList->currentIndex();
    // With no current entry the index is -1, and the camera the commands object already has is
    // kept.
    const CameraId id =
        current >= 0 ? CameraGridModel::idFromIndex(m_cameraModel.index(current, CAMERAGRIDCOLUMN_Name))
                     : actions->cameraId();
    if (m_ui->radioSingleCamera->isChecked()) {
        actions->selectCamera(id);
    } else if (m_ui->checkLimitToGroup->isChecked()) {
        // The group chosen last, even when the box no longer lists it (its last camera was regrouped):
        // an unrelated toggle never turns the choice into no group at all.
        String group;
        from_qstring(m_group, group);
        actions->selectCameraGroup(group, id);
    } else {
        actions->selectAllCameras(id);
    }
    handleCamerasChanged();
}

// The index is not needed, as applyCameraSelection reads the current entry itself.
void CameraControls::handleCameraList(int) {
    applyCameraSelection();
}

void CameraControls::handleMultiMode(bool isEnabled) {
    m_ui->checkLimitToGroup->setEnabled(isEnabled);
    // The group list is usable only with multiple cameras and the limit both on. Switching to a
    // single camera leaves the limit box checked but disabled, so the earlier choice returns with
    // the mode.
    m_ui->comboCameraGroup->setEnabled(isEnabled && m_ui->checkLimitToGroup->isChecked());
    applyCameraSelection();
}

void CameraControls::handleLimitToGroup(bool limitToGroup) {
    m_ui->comboCameraGroup->setEnabled(limitToGroup);
    applyCameraSelection();
}

void CameraControls::handleCameraGroup(const QString& group) {
    // Has to come before applyCameraSelection, which takes the group from m_group and not from the
    // box.
    m_group = group;
    applyCameraSelection();
}

void CameraControls::handleCameraSelectionChanged() {
    showSelection();
    // The commands now go to the selected camera: the panel shows it at once, not at the next
    // change of the camera counts.
    handleCamerasChanged();
}

// Brings the two lists in line with the selection held by the commands object and sends no command
// itself. The radio buttons and the limit box are left as they are.
void CameraControls::showSelection() {
    const CameraSelection& selection = AppContext().gui()->actions()->cameraSelection();
    QComboBox* list = m_ui->comboCameraList;
    // Stays -1 when the selected camera is not listed, which leaves the box without a current
    // entry. The loop ends at the first match.
    int row = -1;
    for (int i = 0; i < list->count() && row < 0; ++i)
        if (CameraGridModel::idFromIndex(m_cameraModel.index(i, CAMERAGRIDCOLUMN_Name)) == selection.cameraId)
            row = i;
    if (list->currentIndex() != row) {
        const QSignalBlocker blocker(list);
        list->setCurrentIndex(row);
    }

    QComboBox* groups = m_ui->comboCameraGroup;
    // A group selection replaces the remembered group; in the other modes the last choice is kept
    // for when the limit is switched on again.
    if (selection.mode == CAMERASELECTION_Group)
        m_group = to_qstring(selection.group);
    else if (m_group.isEmpty() && groups->count() > 0)
        m_group = groups->itemText(0); // nothing chosen yet: the first group, as the box shows at start
    // A group that is no longer listed gives -1 and leaves the box blank, while m_group still
    // holds its name. If the group returns, the next call finds it again.
    const int group = groups->findText(m_group, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (groups->currentIndex() != group) {
        const QSignalBlocker blocker(groups);
        groups->setCurrentIndex(group);
    }
}

void CameraControls::handleCameraListChanged() {
    showSelection();
    // When nothing is selected and a camera is listed, the first one is chosen without waiting for
    // the user. For example, when one camera appears in an empty list, showSelection finds no
    // match, entry 0 is made current and applyCameraSelection selects it.
    if (!AppContext().gui()->actions()->cameraId().isValid() && m_ui->comboCameraList->count() > 0) {
        {
            const QSignalBlocker blocker(m_ui->comboCameraList);
            // Must precede applyCameraSelection, which reads the camera from the current entry.
            m_ui->comboCameraList->setCurrentIndex(0);
        }
        applyCameraSelection();
    }
}

// ---- showing a camera ----------------------------------------------------------------------------

void CameraControls::handleCamerasChanged() {
    const CameraId id = AppContext().gui()->actions()->cameraId();
    // With no camera selected an empty record is shown, so values of the former camera do not stay
    // on the panel.
    updateCamera(id.value > 0 ? SchemaContext().getCamera(id) : CameraRecord());
}

void CameraControls::handleCameraUpdated(CameraId cameraId) {
    // Compared with the camera on show, which is the one last passed to updateCamera.
    if (cameraId != m_cameraId) return;
    updateCamera(SchemaContext().getCamera(cameraId));
}

void CameraControls::handleCameraDeleted(CameraId cameraId) {
    if (cameraId != m_cameraId) return;
    updateCamera(CameraRecord());
}

// The buttons, the bulb timer and the battery text are set at each call. The property rows cost a
// database lookup each and are reloaded only when needed.
void CameraControls::updateCamera(const CameraRecord& camera) {
    const bool connected = camerastatus_is_connected(camera.status);
    const bool exists = camera.id.value > 0;
    // A connected camera with mirror lockup enabled cannot be triggered from this button.
    m_ui->buttonShoot->setEnabled(connected && !camera.mirrorlockup_is_enabled);
    m_ui->buttonAutofocus->setEnabled(camera.autofocus_is_supported);
    m_ui->buttonVideo->setEnabled(camera.video_is_supported);
    m_ui->spinBulbTimer->setEnabled(camera.bulb_is_enabled);
    m_ui->labelBulbTimer->setEnabled(camera.bulb_is_enabled);
    {
        // Keeps a change of the camera's video state from being signalled as if the button had
        // been pressed.
        const QSignalBlocker blocker(m_ui->buttonVideo);
        m_ui->buttonVideo->setChecked(camera.video_is_enabled);
    }
    m_ui->spinBulbTimer->setVisible(camera.bulb_is_enabled);
    m_ui->labelBulbTimer->setVisible(camera.bulb_is_enabled);

    // Several cameras can be in different states, so both buttons are on as long as a camera is
    // shown. For a single camera at most one is on: Disconnect if it is connected, otherwise
    // Connect.
    switch (AppContext().gui()->actions()->cameraSelection().mode) {
    case CAMERASELECTION_Group:
    case CAMERASELECTION_Multiple:
    case CAMERASELECTION_All:
        m_ui->buttonConnect->setEnabled(exists);
        m_ui->buttonDisconnect->setEnabled(exists);
        break;
    default:
        m_ui->buttonConnect->setEnabled(!connected && exists);
        m_ui->buttonDisconnect->setEnabled(connected && exists);
        break;
    }
    m_ui->buttonVideo->setText(camera.video_is_enabled ? tr("STOP Video") : tr("Video"));

    String power;
    camera_format_battery(power, camerabattery_t{camera.powersource, camera.battery_level});
    m_ui->labelBatteryText->setText(to_qstring(power));

    // Taken from the remembered status before the next line overwrites it.
    const bool was = camerastatus_is_connected(m_cameraStatus);
    m_cameraStatus = camera.status;
    // A changed battery level of the same camera ends here. Another camera, or the same one
    // gaining or losing its connection, goes on to reload every row. Single property changes
    // arrive through handleCameraPropertyUpdated instead.
    if (camera.id == m_cameraId && connected == was) return;
    m_cameraId = camera.id;
    SchemaContext schema;
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row)
        updateProperty(row, camera, schema.findCameraPropertyByCameraId(camera.id, CameraPropertyType(row)));
}

// Shows one property in its row. The camera's status decides: when connected, the list is rebuilt
// from the property's range; otherwise the row is emptied and disabled.
void CameraControls::updateProperty(int row, const CameraRecord& camera,
                                    const CameraPropertyRecord& property) {
    QM_ASSERT(row >= 0 && row < CAMERAPROPERTYTYPE_Count);
    if (row < 0 || row >= CAMERAPROPERTYTYPE_Count) return;
    propertycontrols_t& controls = m_properties[row];
    QComboBox* combo = controls.combo;
    // Clearing and refilling moves the current index several times; the blocker keeps these
    // in-between states from being signalled.
    const QSignalBlocker blocker(combo);
    if (camerastatus_is_connected(camera.status)) {
        combo->clear();
        const u32 count = stringarray_size(property.range);
        for (u32 i = 0; i < count; ++i)
            combo->addItem(to_qstring(stringarray_get(property.range, i)));
        // With an empty range the label and the box go together, and they come back as soon as the
        // camera offers a value.
        if (row_hides_when_empty(row)) {
            controls.label->setVisible(count > 0);
            combo->setVisible(count > 0);
        }
        // With the range 100, 200, 400 and the value 200, entry 1 becomes current. A value outside
        // the range gives -1 and a blank box, not a wrong entry.
        combo->setCurrentIndex(
            combo->findText(to_qstring(property.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
        // A read-only property still shows its value but cannot be changed.
        combo->setEnabled(property.is_writeable);
        // Rows without step buttons have none to set.
        if (controls.decrement) controls.decrement->setEnabled(property.is_writeable);
        if (controls.increment) controls.increment->setEnabled(property.is_writeable);
    } else {
        if (combo->count() > 0) combo->clear();
        combo->setEnabled(false);
        if (controls.decrement) controls.decrement->setEnabled(false);
        if (controls.increment) controls.increment->setEnabled(false);
        if (row_hides_when_empty(row)) {
            controls.label->setVisible(false);
            combo->setVisible(false);
        }
    }
    // Remembered in both cases: findRow uses it to match later property signals to this row.
    controls.propertyId = property.id;
}

// Gives -1 for a property that is not on show, such as one of another camera, and the handlers
// then ignore the signal.
int CameraControls::findRow(CameraPropertyId propId) const {
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row)
        if (m_properties[row].propertyId == propId) return row;
    return -1;
}

void CameraControls::handleCameraPropertyUpdated(CameraPropertyId propId) {
    const int row = findRow(propId);
    if (row < 0) return;
    SchemaContext schema;
    const CameraPropertyRecord property = schema.getCameraProperty(propId);
    // The camera is read as well because updateProperty needs its status to choose between filling
    // and emptying the row.
    updateProperty(row, schema.getCamera(property.camera_id), property);
}

void CameraControls::handleCameraPropertyDeleted(CameraPropertyId propId) {
    const int row = findRow(propId);
    if (row < 0) return;
    // Empty records reset this row and its propertyId; the other rows and the camera on show stay
    // as they are.
    updateProperty(row, CameraRecord(), CameraPropertyRecord());
}

// ---- warnings ------------------------------------------------------------------------------------

void CameraControls::handleWarningsUpdated(const gridwarnings_t& warnings) {
    const QString normal = controls_label_style(CAMERACONTROLS_NormalColour);
    const QString warning = controls_label_style(CAMERACONTROLS_WarningColour);
    const bool show = AppContext().options().showMismatchWarning;
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        // Row 2, the ISO row, reads flags[7]. The flags must therefore reach at least index 5 plus
        // the last row. With the option off, every row counts as matching.
        const bool differs = show && warnings.flags[CAMERACONTROLS_FirstWarning + row] != 0;
        // Set for matching rows too, so that the warning colour goes away once the difference
        // does.
        m_properties[row].label->setStyleSheet(differs ? warning : normal);
    }
    handleCamerasChanged();
}

void CameraControls::handleOptionsChanged() {
    // Evaluates the grid's current warnings again, so switching showMismatchWarning shows its
    // effect at once and not at the next warning update.
    handleWarningsUpdated(grid_warnings(AppContext().grid()));
}

void CameraControls::showEvent(QShowEvent* event) {
    // Reads the selected camera again each time the panel appears, before the base class handles
    // the event.
    handleCamerasChanged();
    QWidget::showEvent(event);
}

// ---- selecting a setting by keyboard -------------------------------------------------------------

void CameraControls::selectRow(CameraPropertyType type) {
    // The type indexes the array unchecked; the methods below pass fixed constants. Qt gives no
    // focus to a disabled widget, so nothing happens while the row's property cannot be written.
    m_properties[type].combo->setFocus(Qt::ShortcutFocusReason);
}

// This and the following methods each bind one row to selectRow and take no argument, so a signal
// without arguments can be connected to them directly.
void CameraControls::selectAperture() {
    selectRow(CAMERAPROPERTYTYPE_Aperture);
}
void CameraControls::selectShutterSpeed() {
    selectRow(CAMERAPROPERTYTYPE_ShutterSpeed);
}
void CameraControls::selectISO() {
    selectRow(CAMERAPROPERTYTYPE_ISO);
}
void CameraControls::selectExposure() {
    selectRow(CAMERAPROPERTYTYPE_Exposure);
}
void CameraControls::selectQuality() {
    selectRow(CAMERAPROPERTYTYPE_Quality);
}
void CameraControls::selectProgramMode() {
    selectRow(CAMERAPROPERTYTYPE_ProgramMode);
}
void CameraControls::selectMeteringMode() {
    selectRow(CAMERAPROPERTYTYPE_MeteringMode);
}
void CameraControls::selectFocusMode() {
    selectRow(CAMERAPROPERTYTYPE_FocusMode);
}
void CameraControls::selectDriveMode() {
    selectRow(CAMERAPROPERTYTYPE_DriveMode);
}
void CameraControls::selectWhiteBalance() {
    selectRow(CAMERAPROPERTYTYPE_WhiteBalance);
}
void CameraControls::selectColourTemperature() {
    selectRow(CAMERAPROPERTYTYPE_ColourTemperature);
}
void CameraControls::selectStorage() {
    selectRow(CAMERAPROPERTYTYPE_Storage);
}
void CameraControls::selectMirrorLockup() {
    selectRow(CAMERAPROPERTYTYPE_MirrorLockup);
}
// This row and the control mode row can be hidden when they have no values, and a hidden box does
// not receive the keyboard.
void CameraControls::selectPixelShiftMode() {
    selectRow(CAMERAPROPERTYTYPE_PixelShiftMode);
}
void CameraControls::selectControlMode() {
    selectRow(CAMERAPROPERTYTYPE_ControlMode);
}

} // namespace qm
