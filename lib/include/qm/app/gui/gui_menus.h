#pragma once
// The context menus of the record panels: qm::CameraMenu, qm::PhotoMenu, qm::NodeMenu and
// qm::BarcodeMenu. Each is a QMenu bound to the qm::Actions object of the panel that owns it (not
// owned; the panel holds both and the Actions object outlives the menu): it reads that object's
// selection of its record kind, enables its entries from the selection and the catalogue state of the
// selected record, and every entry calls a slot of that same object. Entries are only enabled or
// disabled, never hidden; until the first update every entry is disabled.
// - A table panel sets its view's context-menu policy to custom, connects the selection model's
//   selectionChanged to the menu's selection slot and the view's customContextMenuRequested to
//   popupFromTable, and may hand the menu to a push button. A drawing panel (dashboard, filmstrip,
//   preview) calls popupForCamera / popupForPhoto with the record under the pointer.
// - The selection slots: from a selection model, its selected rows of column 0 (only fully selected
//   rows count; the arguments are ignored); from a direct call, the rows of the `selected` cells,
//   each row once. popupFromTable does nothing unless an item view sent it.
// - An update reads one record of the selection's id (a multiple selection's one id) on the GUI
//   thread's catalogue connection and keeps what it read with the id and the selection kind; when
//   nothing of that changed, the entries are left as they are. The cache holds everything the
//   entries depend on (also whether presets exist, whether the camera has a photo and whether a node
//   is a network node), so a change of any of them shows at the next update.
// - GUI thread only; the menu updates on every aboutToShow, every selection change and before every
//   pop-up.

#include "qm/app/gui/gui_actions.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QItemSelection>
#include <QMenu>
#include <QPoint>

class QAbstractItemView;
class QSortFilterProxyModel;

namespace qm {

class CameraPresetsModel;

// The rows a selection slot hands to qm::Actions: the sender's selected rows of column 0 when the
// sender is a QItemSelectionModel; otherwise the distinct rows (column 0) of the `selected` cells, an
// index without a model becoming the invalid index.
QModelIndexList menu_selection_rows(const QObject* sender, const QItemSelection& selected);
// The item view that sent a pop-up request, or null for any other sender (or none).
QAbstractItemView* menu_popup_view(QObject* sender);
// The selected rows (column 0) of the view; empty without a selection model.
QModelIndexList menu_view_rows(const QAbstractItemView* view);

class CameraMenu : public QMenu {
    Q_OBJECT
public:
    CameraMenu(Actions* actions, QWidget* parent);

    // Selects the camera alone in the menu's Actions object, updates the entries and pops up at the
    // global position with no entry under the pointer.
    void popupForCamera(CameraId cameraId, const QPoint& globalPos);

public slots:
    void setCamera(qm::CameraId cameraId);
    void setCameraSelection(const QItemSelection& selected, const QItemSelection& deselected);
    void popupFromTable(const QPoint& pos);
    // The sending preset entry's id (its data) applied to the menu's camera selection.
    void applyPreset();
    // The sending orientation entry's value (its data) set for the menu's camera selection.
    void setOrientation();
    // The camera controls follow the application's own Actions object: its primary camera becomes
    // the menu's selected camera.
    void selectInCameraControls();
    // The photo of the selected camera with the highest id, selected in the menu's Actions object and
    // shown; nothing when the camera has no photo.
    void viewLatestPhoto();
    void updateForSelection();
    // Rebuilt when the presets store's change stamp moved (or the presets list changed) since the
    // last build: one entry per preset, sorted by name, case-sensitive.
    void updatePresetsMenu();
    // "None", "Rotate90", "Rotate180", "Rotate270"; built once.
    void updateOrientationMenu();

private:
    void clearCache();
    void disableAll();

    Actions* m_actions;
    struct Cache {
        s64 id = -1;
        CameraStatus status = CAMERASTATUS_Absent;
        u8 kind = CAMERASELECTION_Count;
        bool shootable = true;
        bool presetsExist = false;
        bool photoExists = false;
    } m_cache;
    Version m_presetsVersion;
    CameraPresetsModel* m_presetsModel = nullptr;
    QSortFilterProxyModel* m_presetsProxy = nullptr;
    QAction* m_shoot = nullptr;
    QAction* m_autofocus = nullptr;
    QAction* m_connect = nullptr;
    QAction* m_disconnect = nullptr;
    QAction* m_identify = nullptr;
    QAction* m_rename = nullptr;
    QAction* m_renameNode = nullptr;
    QAction* m_setGroup = nullptr;
    QAction* m_setTriggerIndex = nullptr;
    QAction* m_importPhotos = nullptr;
    QMenu* m_orientationMenu = nullptr;
    QMenu* m_presetsMenu = nullptr;
    QAction* m_selectInCameraControls = nullptr;
    QAction* m_viewLatestPhoto = nullptr;
};

class PhotoMenu : public QMenu {
    Q_OBJECT
public:
    PhotoMenu(Actions* actions, QWidget* parent);

    // Selects the photo alone in the menu's Actions object, updates the entries and pops up at the
    // global position with no entry under the pointer.
    void popupForPhoto(PhotoId photoId, const QPoint& globalPos);

public slots:
    void setPhoto(qm::PhotoId photoId);
    void setPhotoSelection(const QItemSelection& selected, const QItemSelection& deselected);
    void popupFromTable(const QPoint& pos);
    void updateForSelection();

private:
    void clearCache();
    void disableAll();

    Actions* m_actions;
    struct Cache {
        s64 id = -1;
        PhotoLocation location = PHOTOLOCATION_Camera;
        u8 kind = PHOTOSELECTION_Count;
        BackupStatus backup = BACKUPSTATUS_None;
        bool saved = false;
        bool image = true;
        bool hidden = false;
    } m_cache;
    QAction* m_download = nullptr;
    QAction* m_transfer = nullptr;
    QAction* m_reshoot = nullptr;
    QAction* m_view = nullptr;
    QAction* m_rename = nullptr;
    QAction* m_recomputeName = nullptr;
    QAction* m_scanBarcode = nullptr;
    QAction* m_hide = nullptr;
    QAction* m_unhide = nullptr;
    QMenu* m_ratingMenu = nullptr;
    QAction* m_delete = nullptr;
    QAction* m_deleteAndRollback = nullptr;
    QAction* m_backup = nullptr;
    QAction* m_edit = nullptr;
    QAction* m_browse = nullptr;
};

class NodeMenu : public QMenu {
    Q_OBJECT
public:
    NodeMenu(Actions* actions, QWidget* parent);

public slots:
    void setNode(qm::NodeId nodeId);
    void setNodeSelection(const QItemSelection& selected, const QItemSelection& deselected);
    void popupFromTable(const QPoint& pos);
    // The sending entry's network mode (its data) set for the menu's node selection.
    void setNetworkMode();
    void updateForSelection();
    // "P2P", "Master", "Slave"; built once.
    void updateNetworkModeMenu();

private:
    void clearCache();
    void disableAll();

    Actions* m_actions;
    struct Cache {
        s64 id = -1;
        u8 kind = NODESELECTION_Count;
        bool network = false;
    } m_cache;
    QAction* m_rename = nullptr;
    QAction* m_reconnect = nullptr;
    QAction* m_clean = nullptr;
    QAction* m_remove = nullptr;
    QAction* m_transferLog = nullptr;
    QMenu* m_networkModeMenu = nullptr;
};

class BarcodeMenu : public QMenu {
    Q_OBJECT
public:
    // Prepares the menu's statement on the constructing (GUI) thread's catalogue connection; when it
    // cannot be prepared (logged by the database layer) every barcode counts as shown and without a
    // viewable photo.
    BarcodeMenu(Actions* actions, QWidget* parent);
    // Releases the statement first.
    ~BarcodeMenu() override;

public slots:
    void setBarcode(qm::BarcodeId barcodeId);
    void setBarcodeSelection(const QItemSelection& selected, const QItemSelection& deselected);
    void popupFromTable(const QPoint& pos);
    void updateForSelection();

private:
    void clearCache();
    void disableAll();

    Actions* m_actions;
    struct Cache {
        s64 id = -1;
        u8 kind = BARCODESELECTION_Count;
        bool hidden = false;
        bool viewable = false;
    } m_cache;
    DbStatement m_statement;
    QAction* m_activate = nullptr;
    QAction* m_view = nullptr;
    QAction* m_hide = nullptr;
    QAction* m_unhide = nullptr;
    QAction* m_delete = nullptr;
};

} // namespace qm
