#pragma once
// qm::Actions: the object through which every user command of the windowed program reaches the rest
// of the program. It holds the current selection of barcodes, cameras, nodes and photos; the panels
// set them through the selection slots (from their table views' selected rows) and the menus, panels
// and dialogs read them through the accessors.
// - The GUI application owns the application-wide instance; every panel that offers commands on its
//   own rows owns another one, made without a parent, so a selection made in one panel never changes
//   another's.
// - Nothing is stored: a new instance starts with every selection None (id -1, empty list).
// - At construction three statements are prepared on the GUI thread's catalogue connection (the
//   barcode info, the barcode photo and the network nodes query); one that fails stays unprepared
//   (the database layer logs it) and the commands that use it behave as if it found no row.
// - GUI thread only: every slot runs there and emits its signals there; selection slots never fail
//   and never check that an id exists in the catalogue.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"
#include "qm/schema/selections.h"

#include <QDataStream>
#include <QAbstractItemModel>
#include <QObject>

namespace qm {

// Registers the argument types of the commands with Qt's meta-type system under the names the slot
// signatures use: "qm::BarcodeId", "qm::CameraId", "qm::NodeId", "qm::PhotoId" (aliases of their
// record id types), "qm::string_t", "qm::Orientation", "qm::GridNetworkMode" and "QModelIndexList"
// (alias of QList<QModelIndex>). Later calls do nothing. Every qm::Actions calls it.
void actions_register_metatypes();

// The two enums of the command arguments travel in a stream as one signed byte.
QDataStream& operator<<(QDataStream& stream, Orientation value);
QDataStream& operator>>(QDataStream& stream, Orientation& value);
QDataStream& operator<<(QDataStream& stream, GridNetworkMode value);
QDataStream& operator>>(QDataStream& stream, GridNetworkMode& value);

class Actions : public QObject {
    Q_OBJECT
public:
    // Every selection None; takes the GUI thread's catalogue connection (opened when it is not open
    // yet) and prepares the three statements on it in this order: barcode info, barcode photo,
    // network nodes.
    explicit Actions(QObject* parent = nullptr);
    // Releases the three statements and clears the four selections.
    ~Actions() override;

    // The single id of a selection: the selected row in mode Single; the primary camera for a camera
    // selection of mode Group, Multiple or All; the first listed id of a barcode, node or photo
    // selection of mode Multiple.
    BarcodeId barcodeId() const { return m_barcodeSelection.barcodeId; }
    CameraId cameraId() const { return m_cameraSelection.cameraId; }
    PhotoId photoId() const { return m_photoSelection.photoId; }

    const BarcodeSelection& barcodeSelection() const { return m_barcodeSelection; }
    const CameraSelection& cameraSelection() const { return m_cameraSelection; }
    const NodeSelection& nodeSelection() const { return m_nodeSelection; }
    const PhotoSelection& photoSelection() const { return m_photoSelection; }

signals:
    // Emitted by the photo and barcode view commands; reaches the main window through a queued
    // connection.
    void viewPhoto(qm::PhotoId photoId);
    // Emitted by the shot and reshoot commands, always before the request is sent.
    void aboutToShoot();
    // Raised by the keyboard shortcuts; the main window answers them.
    void runScript();
    void gotoBarcodeField();
    void toggleFullScreen();
    void showOptions();
    void showWindowPreview();
    void showWindowDashboard();
    void showWindowFilmstrip();
    void showWindowPhotos();
    void showWindowCameras();
    void showWindowBarcodes();
    void showWindowBackup();
    void showWindowNetwork();
    void showWindowCameraControls();
    void showWindowScriptControls();
    void showWindowTriggerControls();
    void showWindowSession();
    void showWindowPresets();
    void showWindowLoupe1();
    void showWindowLoupe2();
    void showWindowLiveView1();
    void showWindowLiveView2();
    void showWindowLiveView3();
    void showWindowLiveView4();
    void showWindowLog();
    // Every change of the matching selection.
    void barcodeSelectionChanged();
    void cameraSelectionChanged();
    void nodeSelectionChanged();
    void photoSelectionChanged();

public slots:
    // Camera mode None or Multiple: as selectCamera. Single, Group or All: only the primary camera
    // changes (mode, list, group name and node selection stay); cameraSelectionChanged.
    void setPrimaryCamera(qm::CameraId cameraId);
    // Barcode mode Single with this id (unchecked), list emptied.
    void selectBarcode(qm::BarcodeId barcodeId);
    // The rows' barcode ids (the barcode table model's user role), by the list rule.
    void selectBarcodeList(const QModelIndexList& selection);
    // Camera mode Single with this id, list and group name emptied; the node follows the camera.
    void selectCamera(qm::CameraId cameraId);
    // Camera mode All with this primary camera, list and group name emptied; the node follows.
    void selectAllCameras(qm::CameraId cameraId);
    // Camera mode Group with a copy of the group name and this primary camera, list emptied; the node
    // follows. The name is copied before the slot returns.
    void selectCameraGroup(const qm::string_t& group, qm::CameraId cameraId);
    // No row: Single -1 (only cameraSelectionChanged). One row: selectCamera with its id. More: mode
    // Multiple, primary = the first row's id (valid or not), list = the valid ids in row order; the
    // node follows the primary.
    void selectCameraList(const QModelIndexList& selection);
    // Node mode Single with this id, list emptied.
    void selectNode(qm::NodeId nodeId);
    void selectNodeList(const QModelIndexList& selection);
    // Photo mode Single with this id, list emptied.
    void selectPhoto(qm::PhotoId photoId);
    // As the barcode list, except that no row gives mode None.
    void selectPhotoList(const QModelIndexList& selection);

private:
    // The node selection becomes Single with the node owning the primary camera (-1 when it has
    // none) and nodeSelectionChanged is emitted, when the primary camera is valid; then
    // cameraSelectionChanged in every case.
    void followCamera();

    BarcodeSelection m_barcodeSelection;
    CameraSelection m_cameraSelection;
    NodeSelection m_nodeSelection;
    PhotoSelection m_photoSelection;
    bool m_viewPhotoConnected = false;
    s32 m_triggerInterval = 0;
    s32 m_latchIndex = 0;
    DbStatement m_barcodeInfoStatement;
    DbStatement m_barcodePhotoStatement;
    DbStatement m_networkNodesStatement;
};

} // namespace qm
