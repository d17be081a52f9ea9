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
// - A command that asks first (a confirmation, a warning box or a value prompt) acts on a copy of the
//   selection taken when it started: the selection may change while the dialog's nested event loop
//   runs (a new photo shown, the active camera set by an API client), and that one was not confirmed.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"
#include "qm/schema/selections.h"

#include <QDataStream>
#include <QAbstractItemModel>
#include <QObject>

class QWidget;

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

    // ---- activation of a table row ----
    // A barcode row with a valid id: barcode selection Single with it, then barcodeActivate.
    void barcodeActivateIndex(const QModelIndex& index);
    void cameraActivate(const QModelIndex& index);
    void nodeActivate(const QModelIndex& index);
    // A photo on a camera or on the local disk: photo selection Single with it, then viewed when it
    // is saved, else downloaded. Deleted, orphaned and unknown photos: nothing.
    void photoActivate(const QModelIndex& index);

    // ---- camera commands: each calls one grid action with the camera selection ("All": every
    // camera, whatever is selected); the grid ignores an empty selection ----
    void detectCameras();
    void syncClocks();
    void checkClocks();
    void syncBatchNumber();
    void cameraConnect();
    void cameraDisconnect();
    // aboutToShoot first, then the Shoot request (MultiShoot: every camera, selection kept).
    void cameraShoot();
    void cameraMultiShoot();
    void cameraAutofocus();
    void cameraIdentify();
    // Full, then Off at once.
    void cameraPressShutterButton();
    void cameraSetShutterButtonOff();
    void cameraSetShutterButtonHalf();
    void cameraSetShutterButtonFull();
    void cameraPowerZoomPosition(int position);
    void cameraPowerZoomTele();
    void cameraPowerZoomWide();
    void cameraPowerZoomStop();
    // Ask for the value first ("Rename Camera" only for a Single camera). A Single camera's value
    // confirmed as the prompt showed it changes nothing (a change made meanwhile elsewhere stays).
    void cameraRename();
    void cameraSetGroup();
    void cameraSetTriggerIndex();
    void cameraSetOrientation(qm::Orientation orientation);
    void cameraLiveviewFocusNear1();
    void cameraLiveviewFocusNear2();
    void cameraLiveviewFocusNear3();
    void cameraLiveviewFocusFar1();
    void cameraLiveviewFocusFar2();
    void cameraLiveviewFocusFar3();
    void cameraLiveviewPosition(int x, int y);
    void cameraEnableLiveview(bool enable);
    void cameraEnableLiveviewZoom(bool enable);
    void cameraEnableLiveviewDOF(bool enable);
    void cameraEnableVideo(bool enable);
    // A camera property to the value text as it stands.
    void cameraSetAperture(const QString& value);
    void cameraSetShutterSpeed(const QString& value);
    void cameraSetISO(const QString& value);
    void cameraSetExposure(const QString& value);
    void cameraSetQuality(const QString& value);
    void cameraSetProgramMode(const QString& value);
    void cameraSetMeteringMode(const QString& value);
    void cameraSetFocusMode(const QString& value);
    void cameraSetDriveMode(const QString& value);
    void cameraSetWhiteBalance(const QString& value);
    void cameraSetColourTemperature(const QString& value);
    void cameraSetStorage(const QString& value);
    void cameraSetMirrorLockup(const QString& value);
    void cameraSetPixelShiftMode(const QString& value);
    void cameraSetControlMode(const QString& value);
    // Seconds, kept by the grid in whole milliseconds (truncated) for every later Shoot.
    void cameraSetBulbTimer(double seconds);
    // The other rate stays as it is.
    void cameraSetLiveviewFPS(int fps);
    void cameraSetLiveviewVideoFPS(int fps);
    // A camera property one step down or up.
    void cameraDecrAperture();
    void cameraDecrShutterSpeed();
    void cameraDecrISO();
    void cameraDecrExposure();
    void cameraDecrQuality();
    void cameraDecrProgramMode();
    void cameraDecrMeteringMode();
    void cameraDecrFocusMode();
    void cameraDecrDriveMode();
    void cameraDecrWhiteBalance();
    void cameraDecrColourTemperature();
    void cameraDecrStorage();
    void cameraDecrMirrorLockup();
    void cameraDecrPixelShiftMode();
    void cameraDecrControlMode();
    void cameraIncrAperture();
    void cameraIncrShutterSpeed();
    void cameraIncrISO();
    void cameraIncrExposure();
    void cameraIncrQuality();
    void cameraIncrProgramMode();
    void cameraIncrMeteringMode();
    void cameraIncrFocusMode();
    void cameraIncrDriveMode();
    void cameraIncrWhiteBalance();
    void cameraIncrColourTemperature();
    void cameraIncrStorage();
    void cameraIncrMirrorLockup();
    void cameraIncrPixelShiftMode();
    void cameraIncrControlMode();
    // After the format dialog accepts.
    void cameraFormat();
    void cameraFormatAll();
    void cameraImportPhotos();
    void cameraImportPhotosAll();
    // The option triggerInterval (neither applied nor saved) and the interval of the next release.
    void cameraSetTriggerInterval(int interval);
    void cameraSetLatchIndex(int index);
    void cameraEngageLatch();
    void cameraReleaseLatch();
    void cameraEngageTrigger();
    void cameraReleaseTrigger();
    void cameraCancelTrigger();
    // Engage, one second on the monotonic clock with the GUI thread blocked, then release.
    void cameraSynchronisedTrigger();

    // ---- node commands (node selection; the clean variants after the clean dialog accepts) ----
    // The node's name confirmed as the prompt showed it changes nothing.
    void nodeRename();
    void nodeReconnect();
    // Asks for an address and adds it as a manual network node.
    void nodeAdd();
    void nodeRemove();
    void nodeSetNetworkMode(qm::GridNetworkMode mode);
    void nodeClean();
    // The grid's local node.
    void nodeCleanLocal();
    // Every network node of the catalogue, in id order.
    void nodeCleanRemote();
    void nodeCleanAll();
    void nodeTransferLog();

    // ---- photo commands (photo selection; "All": every photo) ----
    void photoDownload();
    void photoTransfer();
    // aboutToShoot first.
    void photoReshoot();
    // A Single saved image: logged, then viewPhoto (connected to the main window once).
    void photoView();
    // The name confirmed as the prompt showed it changes nothing.
    void photoRename();
    // Only for a Single photo.
    void photoRecomputeName();
    void photoScanBarcode();
    void photoHide();
    void photoUnhide();
    // Clamped to 0..5.
    void photoSetRating(int rating);
    // After the delete dialog confirms; bit 8 of its answer deletes the files too.
    void photoDelete();
    // After an Ok of the warning box: this photo and every later one, numbers rolled back.
    void photoDeleteAndRollback();
    // Starts the backup service when it is not running, then queues the photos.
    void photoBackup();
    // The photo's file in the custom editor (when chosen) or its default application.
    void photoEdit();
    // The photo's folder, else the download folder (created when missing).
    void photoBrowse();
    void photoDownloadAll();
    void photoTransferAll();
    void photoHideAll();
    void photoUnhideAll();
    void photoDeleteAll();
    void photoBackupAll();
    void photoCancelBackup();
    void photoCancelTransfers();

    // ---- barcode commands (barcode selection; "All": every barcode) ----
    // The selected barcode's text becomes the option barcode (applied); the sequence and batch
    // numbers restart at 1 when their on-edit resets are on.
    void barcodeActivate();
    // The photo the barcode was read from, when it is a saved image on the local disk.
    void barcodeView();
    void barcodeHide();
    void barcodeUnhide();
    void barcodeHideAll();
    void barcodeUnhideAll();
    void barcodeDelete();
    void barcodeDeleteAll();

private:
    // The node selection becomes Single with the node owning the primary camera (-1 when it has
    // none) and nodeSelectionChanged is emitted, when the primary camera is valid; then
    // cameraSelectionChanged in every case.
    void followCamera();
    // The parent of an input dialog: the widget that sent the signal, else the main window.
    QWidget* dialogParent() const;
    // The parent of a confirmation: the GUI application's main window (null when there is none).
    static QWidget* mainWindowParent();
    // Viewing a photo: the queued link to the main window is made once per instance.
    void emitViewPhoto(PhotoId photoId);
    // Format and clean after their dialogs, delete after its confirmation. The selection is taken by
    // value (the clean one built before the dialog opens): the copy is what the dialog confirms.
    void formatCards(CameraSelection selection);
    enum CleanNodes { CleanSelected, CleanLocal, CleanRemote, CleanAll };
    void cleanNodes(int which);
    // The nodes a clean variant acts on: the selection, the local node, every network node of the
    // catalogue in id order (an empty list when its statement is unprepared), or every node.
    NodeSelection cleanSelection(int which);
    void deletePhotos(PhotoSelection selection);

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
