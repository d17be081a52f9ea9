#pragma once
// qm::FilmstripWidget: the filmstrip dock panel. It shows the catalogue's photos as a strip or a
// grid of thumbnails on a canvas, keeps one photo as the current photo, and lets the operator
// filter and sort the photos, scroll, view a photo, rate it with stars and select it for the photo
// menu. Its settings live under "filmstrip" in the options; the tool buttons and the filter bar edit
// some of them, the options panel in the Options drop-down the others.
// - The panel is its canvas's content producer: render draws one frame and handles that frame's
//   wheel, keys and clicks (the arithmetic is in widget_filmstrip_layout.h).
// - The filter bar sits inline above the canvas (shown by the Filters toggle) or, when the panel is
//   too narrow or laid out vertically, in a pop-up that the Filters button opens.
// - Clicks and keys select and view photos through the panel's own qm::Actions, so the
//   application's selection is not disturbed; a star click rates through the grid.
// - The current photo is set by viewPhoto (the viewers report what they show) and by a left click;
//   it is cleared when the photo is deleted or becomes Orphaned or Deleted, and stays when the
//   filters hide it.
// - What a frame reads of a drawn photo (its row, its camera metadata, its information texts and
//   their measured sizes) is kept for the next frame and read again once the catalogue reports a
//   change of the photo, a camera or camera metadata, or the model's rows change; only the rows of
//   the last frame are kept.
// - GUI thread only; reads go through the GUI thread's catalogue connection.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "qm/app/gui/widget/widget_filmstripoptions.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"
#include "qm/schema/records.h"

#include <QList>
#include <QModelIndex>
#include <QWidget>

#include <string>
#include <unordered_map>

namespace Ui {
class FilmstripWidget;
}

class QBoxLayout;
class QGridLayout;
class QMenu;
class QResizeEvent;

namespace qm {

class PhotoChoiceRefill;
class PhotoMenu;
class SchemaContext;

class FilmstripWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    explicit FilmstripWidget(QWidget* parent = nullptr);
    ~FilmstripWidget() override;

    // One canvas frame: wheel and keys, the visible thumbnails with their outlines, histograms,
    // information boxes and stars, then the clicks.
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    PhotoId currentPhotoId() const { return m_currentPhotoId; }
    f32 maxAspectRatio() const { return m_maxAspectRatio; }
    s32 visibleCount() const { return m_visibleCount; }
    bool filtersInMenu() const { return m_filtersInMenu; }
    NanoVGWidget* canvas() { return &m_canvas; }
    FilmstripOptionsWidget* optionsWidget() { return &m_optionsWidget; }
    FilteredPhotoModel* filterModel() { return &m_filterModel; }
    Actions* actions() { return &m_actions; }
    QMenu* filterMenu() const { return m_filterMenu; }
    QMenu* imageTypeMenu() const { return m_imageTypeMenu; }
    QMenu* ratingMenu() const { return m_ratingMenu; }
    // The layout the panel's size resolves to now.
    LayoutMode resolvedLayout() const;
    // The grid's columns on the canvas as it is now: the option, fewer when the cells would be
    // smaller than the minimum.
    s32 gridColumns() const;

public slots:
    void viewPhoto(qm::PhotoId photoId);
    void populateOptions();
    void populateFilters();
    void handleOptionsUpdated();
    void handleFiltersUpdated();
    void handleCameraMetadataUpdated();
    void handleDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                           const QList<int>& roles);
    void handleRowsInserted(const QModelIndex& parent, int first, int last);
    void handlePhotoUpdated(qm::PhotoId photoId);
    void handlePhotoDeleted(qm::PhotoId photoId);
    void resizeScrollbar();
    void hideFilters();
    void updateFilterPlacement();
    void handleFilterButtonClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the frame draws of one photo, kept between frames.
    struct CachedRow {
        PhotoRecord photo;
        CameraMetadataRecord metadata;
        std::string name;    // the information box's text without details
        std::string details; // with the model, size and exposure lines; filled when first drawn
        bool hasDetails = false;
        // The measured text boxes of `name` and `details` (x0, y0, x1, y1) and the font they were
        // measured with (-1: not measured).
        s32 nameFont = -1;
        s32 detailsFont = -1;
        f32 nameBounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        f32 detailsBounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    };
    // The photo's kept row, read from the catalogue when this frame or the last did not draw it.
    CachedRow& cachedRow(SchemaContext& schema, PhotoId photoId);
    void fillDetails(SchemaContext& schema, CachedRow& row);
    // Starts a frame: the rows the last frame drew stay available to this one, older ones go.
    void beginCachedFrame();
    void dropCachedRow(PhotoId photoId);
    void dropCachedRows();

    void buildChoiceMenus();
    void connectSignals();
    void readAspectRatios(int first, int last);
    // The first model row of the photo; -1 when it is not there.
    int findRow(PhotoId photoId) const;
    // The size of the area the thumbnails are drawn in (the panel less its buttons, filter bar and
    // scroll bar), as laid out now.
    QSize thumbnailArea() const;
    // The first model row the view shows and how many rows it shows, in the layout last arranged.
    s64 firstShownRow() const;
    s64 shownRows() const;
    // Both scroll bars to show the model row first (within their range), their signals blocked.
    void scrollToRow(s64 row);
    void emitOptionsChanged();

    // Hands the filter model the criteria that changed (FilteredPhotoModel::setCriteria; its fixed
    // locations stay) and the sort when its column or order changed.
    void handFilters(FilteredPhotoModel::Criteria criteria, int sortColumn, bool descending);

    Ui::FilmstripWidget* m_ui;
    NanoVGWidget m_canvas;
    FilmstripOptionsWidget m_optionsWidget;
    FilteredPhotoModel m_filterModel;
    // One refill of the filter lists for all the camera rows of a tick, and for its photo rows only
    // when they may change the session list.
    PhotoChoiceRefill* m_filterRefill = nullptr;
    // A photo's width and height, by id (prepared on first use, on the GUI thread's connection).
    DbStatement m_selectSize;
    Actions m_actions;
    // The photo context menu over m_actions, a child of the panel.
    PhotoMenu* m_photoMenu = nullptr;
    QBoxLayout* m_mainLayout = nullptr;
    QBoxLayout* m_buttonLayout = nullptr;
    QBoxLayout* m_contentLayout = nullptr;
    QGridLayout* m_viewLayout = nullptr;
    QMenu* m_filterMenu = nullptr;
    QWidget* m_filterMenuWidget = nullptr;
    QMenu* m_optionsMenu = nullptr;
    QMenu* m_imageTypeMenu = nullptr;
    QMenu* m_ratingMenu = nullptr;
    bool m_filtersInMenu = false;
    // Milliseconds on the monotonic clock when m_filterMenu last hid.
    s64 m_filterMenuHiddenAt = 0;
    PhotoId m_currentPhotoId;
    f32 m_maxAspectRatio = 1.0f;
    s32 m_visibleCount = 1;
    // The layout and grid columns the last resizeScrollbar arranged; the scroll values count in them.
    LayoutMode m_layout = LAYOUTMODE_Horizontal;
    s32 m_layoutColumns = 1;
    bool m_resizing = false;
    // Rows drawn in this frame, and in the last frame and not yet in this one; keyed by photo id.
    std::unordered_map<s64, CachedRow> m_rows;
    std::unordered_map<s64, CachedRow> m_lastRows;
};

} // namespace qm
