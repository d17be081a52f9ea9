#pragma once
// qm::PhotoDBWidget: the "Photos" panel: a sortable, filterable table of every photo of the
// catalogue (its own qm::FilteredPhotoModel over the application's photo model), a canvas that
// draws the one selected photo upright and fitted with its histogram, a box with that photo's name,
// camera, size, exposure and star rating, the photo command buttons and menus, a Columns menu, a
// filter bar and an Options drop-down with the photo options and the metadata field mappings.
// - Commands go through the panel's own qm::Actions, whose photo selection is the table's selected
//   rows; the panel never talks to the grid or the cameras itself.
// - The filter choices live in the options' "photodb" object and are written (and applied) after
//   every change; "Show hidden" is never stored. The header's state lives in "photodbState", stored
//   without applying on every column toggle and when the panel goes.
// - The filter lists are refilled from the catalogue after camera changes, and after new photos when
//   they may change the session list (qm::PhotoChoiceRefill), once for all the rows one tick
//   delivers (at its end, or when the event loop next runs).
// GUI thread only.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "qm/core/enums.h"
#include "qm/schema/recordid.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

namespace Ui {
class PhotoDBWidget;
}

class QComboBox;
class QMenu;

namespace qm {

class CameraMetadataRecord;
class OncePerTick;
class PhotoChoiceRefill;
class PhotoRatingWidget;
class PhotoRecord;
class Rect2;
struct gpuphoto_t;

// The Columns menu's titles: the plain header texts of the photo table's 23 columns, in order.
QStringList photodb_column_titles();

// Draws a photo upright, as large as it fits and centred in the frame (the preview's rotation
// options decide what upright is): the level that suits the fitted size is asked for, and when it is
// loaded it is registered for the view's frame and drawn fitted by its own pixels. True when a level
// was drawn; `photoRect` is where it was drawn, else where the photo would be by its record's size,
// and `drawn` the orientation the level was drawn with (what maps places of the stored image, such
// as a barcode's location, onto `photoRect`). Used by every panel that shows one selected photo on a
// canvas.
bool photodb_draw_fitted_photo(gpu_t& gpu, gpuview_t& view, gpuphoto_t& gp, const PhotoRecord& photo,
                               const CameraMetadataRecord& metadata, const Rect2& frame, Rect2& photoRect,
                               Orientation& drawn);

class PhotoDBWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    // Builds the form, the canvas, the rating editor, the filter menus from the stored choices, the
    // table with its header from "photodbState" (empty: every column but "Name and location"), the
    // command, Columns and metadata menus and every connection, then fills the filters and the
    // options and shows the selection. The GUI application must exist (asserted).
    explicit PhotoDBWidget(QWidget* parent = nullptr);
    // Saves the header state into its option, then goes.
    ~PhotoDBWidget() override;

    // One frame of the canvas: the selection's photo, its best loaded level fitted upright and
    // centred, and with the preview's "showHistogram" its histogram inside the photo's top-right
    // corner on a dark plate. Nothing without a selected photo or a GPU photo object.
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    NanoVGWidget* canvas() { return &m_canvas; }
    Actions* actions() { return &m_actions; }
    FilteredPhotoModel* filterModel() { return &m_filterModel; }
    PhotoRatingWidget* ratingWidget() const { return m_ratingWidget; }
    const QList<QComboBox*>& metadataCombos() const { return m_metadataCombos; }
    // Selects the photo's row alone and scrolls to it when the filters show it (a row already
    // among several selected keeps them); when they hide it, no row stays selected. The start's
    // restore of the selected photo and every viewed photo come here.
    void selectPhotoRow(qm::PhotoId photoId);

public slots:
    // From a Columns entry: shows or hides that entry's column, then saves the header state.
    void setColumnVisible(bool visible);
    // "%n photo(s), %1 selected" from the filtered rows and the selected rows; the information box
    // and the rating editor from the selection's photo (empty and hidden without one); a new frame.
    void updateSelection();
    // Fills the option controls, the metadata choosers and the filter button from the options,
    // writing nothing.
    void populateOptions();
    // Refills the three filter lists from the catalogue, chooses the stored entries, sets the number
    // filters from the options and hands every filter to the model, writing nothing.
    void populateFilters();
    // Copies the option controls and the metadata choosers into the options and applies them.
    void handleOptionsUpdated();
    // Hands the filter controls to the model, stores them in "photodb" and applies the options.
    void handleFiltersUpdated();
    // A GPU photo finished loading: a new frame when it is the shown photo.
    void handlePhotoLoaded(qm::gpuphoto_t* gp);
    // The shown photo left the camera and the disk (Orphaned, Deleted) or was deleted: the selection
    // becomes none and the canvas blank.
    void handlePhotoUpdated(qm::PhotoId photoId);
    void handlePhotoDeleted(qm::PhotoId photoId);
    // Plays the photo sound once when Play Sound was checked.
    void previewPhotoSound();
    // Unchecks the filter button, which hides the filter bar and stores that.
    void hideFilters();
    // The table's selection changed: the main window's Preview shows the clicked row's photo (the
    // current row when selected, else the first selected), unless it shows it already.
    void viewSelectedPhoto();

private:
    // The header's state replaces "photodbState" in memory (not applied, not saved to the file).
    void saveHeaderState();
    // "%n photo(s), %1 selected" alone.
    void updateCount();
    // Rows of the table came, went or changed: the count now, the rest of updateSelection at the
    // end of the tick.
    void handleRowsChanged();
    Ui::PhotoDBWidget* ui = nullptr;
    NanoVGWidget m_canvas;
    PhotoRatingWidget* m_ratingWidget = nullptr;
    FilteredPhotoModel m_filterModel;
    Actions m_actions;
    QList<QComboBox*> m_metadataCombos;
    QMenu* m_imageTypeMenu = nullptr;
    QMenu* m_ratingMenu = nullptr;
    QMenu* m_locationMenu = nullptr;
    // One refill of the filter lists for all the camera rows of a tick, and for its photo rows only
    // when they may change the session list.
    PhotoChoiceRefill* m_filterRefill = nullptr;
    // One reading of the selected photo for all the row changes of a tick.
    OncePerTick* m_infoRefresh = nullptr;
};

} // namespace qm
