#pragma once
// qm::BarcodeDBWidget: the "Barcodes" panel: a sortable table of every barcode of the catalogue (its
// own qm::FilteredBarcodeModel over the application's barcode model, hidden barcodes left out until
// "Show hidden"), the barcode commands (hide, unhide, delete, use as the current barcode), a Columns
// menu, a box with the selected barcode's photo name, format, date and text, a canvas that draws the
// barcode's photo fitted and upright with the barcode's place outlined in yellow, a button that
// starts the companion QR code generator, and an Options drop-down with the barcode scanning options.
// - Commands go through the panel's own qm::Actions, whose barcode selection is the table's
//   selected rows; the panel never writes the catalogue itself.
// - The scanning options are written and applied at every change of their controls (the camera
//   filter when its editing is finished); filling the controls from the options writes nothing.
//   The header's state lives in "barcodedbState", stored without applying on every column toggle
//   and when the panel goes.
// GUI thread only.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_filteredbarcode.h"
#include "qm/schema/recordid.h"

#include <QStringList>
#include <QWidget>

namespace Ui {
class BarcodeDBWidget;
}

namespace qm {

struct gpuphoto_t;

// The Columns menu's titles: the plain header texts of the barcode table's seven columns, in order.
QStringList barcodedb_column_titles();
// The barcode formats of the format choice, in the order shown.
QStringList barcodedb_format_names();

class BarcodeDBWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    // Builds the form, the canvas, the table with its header from "barcodedbState", the command,
    // Columns and format menus and every connection, then fills the options and shows the
    // selection. The GUI application must exist (asserted).
    explicit BarcodeDBWidget(QWidget* parent = nullptr);
    // Saves the header state into its option, then goes.
    ~BarcodeDBWidget() override;

    // One frame of the canvas: the selected barcode's photo, its best loaded level fitted upright and
    // centred, and the barcode's place (grown by 0.02 of the photo, kept inside it) outlined in
    // yellow. Nothing without a selected barcode, its photo or a loaded level.
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    NanoVGWidget* canvas() { return &m_canvas; }
    Actions* actions() { return &m_actions; }
    FilteredBarcodeModel* filterModel() { return &m_filterModel; }

public slots:
    // From a Columns entry: shows or hides that entry's column, then saves the header state.
    void setColumnVisible(bool visible);
    // "%n barcode(s), %1 selected" from the filtered and the selected rows; the details box from the
    // selected barcode (empty without one); a new frame.
    void updateSelection();
    // Fills the six option controls from the options, writing nothing and playing nothing.
    void populateOptions();
    // Copies the option controls into the options and applies them.
    void handleOptionsUpdated();
    // A GPU photo finished loading, was changed or deleted: a new frame when it is the shown photo
    // (a change only when it left the disk and the camera).
    void handlePhotoLoaded(qm::gpuphoto_t* gp);
    void handlePhotoUpdated(qm::PhotoId photoId);
    void handlePhotoDeleted(qm::PhotoId photoId);
    // The selected barcode was deleted: the selection becomes none and the canvas blank.
    void handleBarcodeDeleted(qm::BarcodeId barcodeId);
    // Plays the barcode sound once when "Play Sound After Scan" is checked.
    void previewBarcodeSound();
    // Starts the companion QR code generator from the user's applications folder, else the
    // system's; a warning box when it is in neither.
    void launchQRCodeGenerator();

private:
    // The header's state replaces "barcodedbState" in memory (not applied, not saved to the file).
    void saveHeaderState();
    // The photo id of the selected barcode; unset without a selection or a photo.
    PhotoId shownPhotoId() const;

    Ui::BarcodeDBWidget* ui = nullptr;
    NanoVGWidget m_canvas;
    FilteredBarcodeModel m_filterModel;
    Actions m_actions;
};

} // namespace qm
