// The camera context menu.

#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/app_resources.h"
#include "qm/app/database.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/model/model_presets.h"
#include "qm/schema/schema_context.h"

#include <QAbstractItemView>
#include <QIcon>
#include <QSortFilterProxyModel>

namespace qm {

// Builds the camera context menu with its orientation and preset submenus, and enables the entries
// to suit the selected cameras. As in the barcode menu, entry points store the selection in the
// shared Actions object and then call updateForSelection, which compares the camera's state with a
// cached copy before touching any entry. Presets come from a sorted proxy over the preset model; a
// version stamp decides when their submenu is rebuilt. The constructor disables everything first,
// which matches the empty cache, and opening the menu triggers another update.
CameraMenu::CameraMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions) {
    QM_ASSERT(actions != nullptr);
    clearCache();
    m_presetsModel = new CameraPresetsModel(this);
    m_presetsProxy = new QSortFilterProxyModel(this);
    m_presetsProxy->setSourceModel(m_presetsModel);
    // Keeps the rows sorted as presets change, so the submenu can copy them in row order.
    m_presetsProxy->setDynamicSortFilter(true);
    m_presetsProxy->setSortCaseSensitivity(Qt::CaseSensitive);
    m_presetsProxy->sort(0, Qt::AscendingOrder);
    // The store's stamp moves when a preset is saved or removed, but the list follows the catalogue
    // only when its change notice arrives: a change of the list makes the next update rebuild too.
    connect(m_presetsProxy, &QAbstractItemModel::rowsInserted, this, [this] { m_presetsVersion.renew(); });
    connect(m_presetsProxy, &QAbstractItemModel::rowsRemoved, this, [this] { m_presetsVersion.renew(); });
    connect(m_presetsProxy, &QAbstractItemModel::modelReset, this, [this] { m_presetsVersion.renew(); });
    connect(m_presetsProxy, &QAbstractItemModel::layoutChanged, this, [this] { m_presetsVersion.renew(); });
    connect(m_presetsProxy, &QAbstractItemModel::dataChanged, this, [this] { m_presetsVersion.renew(); });

    const auto add = [this](const char* icon, const QString& text, void (Actions::*slot)()) {
        // Both the icon and the slot may be null. An entry without a slot is connected by the
        // caller to a method of this menu instead of to Actions.
        QAction* action =
            icon != nullptr ? addAction(QIcon(QString::fromLatin1(icon)), text) : addAction(text);
        if (slot != nullptr) connect(action, &QAction::triggered, m_actions, slot);
        return action;
    };
    m_shoot = add(":/icons/v4/camera.svg", tr("Shoot"), &Actions::cameraShoot);
    m_autofocus = add(":/icons/v4/camera-lens.svg", tr("Auto Focus"), &Actions::cameraAutofocus);
    m_connect = add(":/icons/v4/plus.svg", tr("Connect"), &Actions::cameraConnect);
    m_disconnect = add(":/icons/v4/minus.svg", tr("Disconnect"), &Actions::cameraDisconnect);
    m_identify = add(":/icons/v4/question-white.svg", tr("Identify"), &Actions::cameraIdentify);
    m_rename = add(":/icons/v4/edit-signiture.svg", tr("Rename"), &Actions::cameraRename);
    m_renameNode = add(":/icons/v4/edit-signiture.svg", tr("Rename Node"), &Actions::nodeRename);
    m_setGroup = add(":/icons/v4/edit-signiture.svg", tr("Set Group"), &Actions::cameraSetGroup);
    m_setTriggerIndex =
        add(":/icons/v4/trigger-index.svg", tr("Set Trigger Index"), &Actions::cameraSetTriggerIndex);
    m_importPhotos = add(":/icons/v4/camera.svg", tr("Import Photos"), &Actions::cameraImportPhotos);
    m_orientationMenu = new QMenu(tr("Set Orientation"), this);
    addMenu(m_orientationMenu)->setIcon(QIcon(QStringLiteral(":/icons/v4/arrow-circle-315.svg")));
    m_presetsMenu = new QMenu(tr("Apply Preset"), this);
    addMenu(m_presetsMenu)->setIcon(QIcon(QStringLiteral(":/icons/v4/document-task.svg")));
    m_selectInCameraControls = add(nullptr, tr("Select in Camera Controls"), nullptr);
    connect(m_selectInCameraControls, &QAction::triggered, this, &CameraMenu::selectInCameraControls);
    m_viewLatestPhoto = add(":/icons/v4/camera.svg", tr("View Latest Photo"), nullptr);
    connect(m_viewLatestPhoto, &QAction::triggered, this, &CameraMenu::viewLatestPhoto);
    disableAll();
    connect(this, &QMenu::aboutToShow, this, &CameraMenu::updateForSelection);
    updateOrientationMenu();
}

void CameraMenu::clearCache() {
    m_cache = Cache();
}

// Reaches only the menu's direct entries. The two submenus are disabled through their own menu
// actions, while the items inside them keep their state.
void CameraMenu::disableAll() {
    for (QAction* action : actions())
        action->setEnabled(false);
}

// The camera must be selected before the update, which reads it back from m_actions. popup() then
// emits aboutToShow, so the update runs once more just before the menu appears.
void CameraMenu::popupForCamera(CameraId cameraId, const QPoint& globalPos) {
    m_actions->selectCamera(cameraId);
    updateForSelection();
    popup(globalPos);
}

void CameraMenu::setCamera(CameraId cameraId) {
    m_actions->selectCamera(cameraId);
    updateForSelection();
}

void CameraMenu::setCameraSelection(const QItemSelection& selected, const QItemSelection&) {
    m_actions->selectCameraList(menu_selection_rows(sender(), selected));
    updateForSelection();
}

void CameraMenu::popupFromTable(const QPoint& pos) {
    QAbstractItemView* view = menu_popup_view(sender());
    if (view == nullptr) return;
    m_actions->selectCameraList(menu_view_rows(view));
    updateForSelection();
    popup(view->viewport()->mapToGlobal(pos));
}

void CameraMenu::applyPreset() {
    const auto* action = qobject_cast<const QAction*>(sender());
    if (action == nullptr) return;
    const s64 presetId = action->data().toLongLong();
    // Missing or non-numeric data converts to 0, so this check stops it along with any other id
    // below 1.
    if (presetId < 1) return;
    AppContext().presets().apply(presetId, *m_actions);
}

void CameraMenu::setOrientation() {
    const auto* action = qobject_cast<const QAction*>(sender());
    if (action == nullptr) return;
    // The value was stored by updateOrientationMenu as an Orientation and must be read back as the
    // same type.
    m_actions->cameraSetOrientation(action->data().value<Orientation>());
}

void CameraMenu::selectInCameraControls() {
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui == nullptr) return;
    // The camera is read from this menu's Actions but made primary on the one that the GUI
    // application returns.
    gui->actions()->setPrimaryCamera(m_actions->cameraId());
}

void CameraMenu::viewLatestPhoto() {
    const s64 photoId = AppContext().db().findLastPhotoId(m_actions->cameraId().value);
    // An id below 1 means no photo; updateForSelection uses the same limit to enable this entry.
    if (photoId < 1) return;
    // The photo has to be selected first, because photoView() takes no argument.
    m_actions->selectPhoto(PhotoId(photoId));
    m_actions->photoView();
}

// The choices are fixed, so the constructor fills this submenu once; each action carries its
// orientation as data for setOrientation.
void CameraMenu::updateOrientationMenu() {
    m_orientationMenu->clear();
    for (const Orientation orientation :
         {ORIENTATION_None, ORIENTATION_Rotate90, ORIENTATION_Rotate180, ORIENTATION_Rotate270}) {
        QAction* action = m_orientationMenu->addAction(to_qstring(Orientation_to_string(orientation)));
        action->setData(QVariant::fromValue(orientation));
        connect(action, &QAction::triggered, this, &CameraMenu::setOrientation);
    }
}

// Rebuilds the submenu only when the stored stamp differs from the preset store's. A change in the
// proxy renews the stored stamp, which makes the two differ and forces a rebuild on the next call.
void CameraMenu::updatePresetsMenu() {
    const Version& stamp = AppContext().presets().version;
    if (m_presetsVersion == stamp) return;
    m_presetsVersion = stamp;
    m_presetsMenu->clear();
    for (int row = 0; row < m_presetsProxy->rowCount(); ++row) {
        const QModelIndex index = m_presetsProxy->index(row, 0);
        QAction* action = m_presetsMenu->addAction(index.data(Qt::DisplayRole).toString());
        // The id is stored as a 64-bit integer, which applyPreset reads back with toLongLong().
        action->setData(QVariant::fromValue<qlonglong>(index.data(Qt::UserRole).toLongLong()));
        connect(action, &QAction::triggered, this, &CameraMenu::applyPreset);
    }
}

void CameraMenu::updateForSelection() {
    // This must come first, since presetsExist below is read from the submenu's actions. It also
    // runs when no camera is selected.
    updatePresetsMenu();
    const CameraSelection& selection = m_actions->cameraSelection();
    const CameraId cameraId = selection.cameraId;
    if (!cameraId.isValid()) {
        if (m_cache.id > 0) {
            clearCache();
            disableAll();
        }
        return;
    }
    const CameraRecord camera = SchemaContext().getCamera(cameraId);
    const bool found = camera.id.isValid();
    Cache next;
    next.id = cameraId.value;
    // A camera the schema does not return counts as Absent, which leaves the entries that need a
    // ready or disconnected camera off in single mode.
    next.status = found ? camera.status : CAMERASTATUS_Absent;
    next.kind = u8(selection.mode);
    // Mirror lockup is the one camera setting that blocks Shoot; a record that was not found does
    // not block it here.
    next.shootable = !found || !camera.mirrorlockup_is_enabled;
    next.presetsExist = !m_presetsMenu->actions().isEmpty();
    next.photoExists = AppContext().db().findLastPhotoId(cameraId.value) > 0;
    // The shortcut requires a found record, so an unknown camera always goes through the full
    // update. Otherwise equal values give equal entries, and only the id has to move on.
    if (found && m_cache.id > 0 && m_cache.status == next.status && m_cache.kind == next.kind &&
        m_cache.shootable == next.shootable && m_cache.presetsExist == next.presetsExist &&
        m_cache.photoExists == next.photoExists) {
        m_cache.id = next.id;
        return;
    }
    m_cache = next;

    // The columns of a single camera by its status; a group, several or all cameras share one.
    const bool single = selection.mode == CAMERASELECTION_Single;
    const bool ready = next.status == CAMERASTATUS_Ready || next.status == CAMERASTATUS_Busy ||
                       next.status == CAMERASTATUS_Error;
    const bool disconnected = next.status == CAMERASTATUS_Disconnected;
    // For a single Busy camera live is true: Disconnect is on and Connect off. A single
    // Disconnected one gives the reverse. With several cameras both are on, whatever the status
    // that was read.
    const bool live = !single || ready; // Ready, Busy, Error or more than one camera
    // With several cameras the mirror lockup of the one record read above still decides this
    // entry.
    m_shoot->setEnabled(live && next.shootable);
    m_autofocus->setEnabled(live);
    m_connect->setEnabled(!single || disconnected);
    m_disconnect->setEnabled(live);
    m_identify->setEnabled(live);
    m_rename->setEnabled(single);
    // Stricter than Rename: a single camera that is Absent can be renamed, but its node cannot.
    m_renameNode->setEnabled(single && (ready || disconnected));
    m_setGroup->setEnabled(true);
    m_setTriggerIndex->setEnabled(true);
    m_importPhotos->setEnabled(live);
    m_orientationMenu->menuAction()->setEnabled(true);
    // Disabling the submenu's own action keeps it from opening, for instance when the preset list
    // is empty.
    m_presetsMenu->menuAction()->setEnabled(live && next.presetsExist);
    m_selectInCameraControls->setEnabled(true);
    m_viewLatestPhoto->setEnabled(next.photoExists);
}

} // namespace qm
