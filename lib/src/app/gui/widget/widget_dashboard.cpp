/*
 * Shows a set of cameras as tiles on a canvas, with a bar of controls that filter and sort them.
 * The controls write to the shared dashboard options and to the filter model, whose row changes
 * mark the row state stale and mostly ask the canvas to redraw. What the database holds about a
 * camera is read on demand by cameraRows and kept by camera id, and the handlers of application
 * signals drop entries so that the next read is fresh. Construction is order-sensitive: saved
 * options are put into the controls partly before their signals are connected and partly with
 * signals blocked.
 */
#include "qm/app/gui/widget/widget_dashboard.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/database.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_dashboard.h"

#include <QHideEvent>
#include <QMenu>
#include <QOpenGLTextureBlitter>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <string_view>

namespace qm {
namespace {

// The text is both the label in the sort list and the value saved in the options, so changing a
// label makes an older saved choice unknown, and the first entry is then used.
struct sortentry_t {
    const char* text;
    int column;
};
const sortentry_t kSortEntries[] = {
    {"Status", CAMERAGRIDCOLUMN_Status}, {"Name", CAMERAGRIDCOLUMN_Name},
    {"Group", CAMERAGRIDCOLUMN_Group},   {"Make", CAMERAGRIDCOLUMN_Make},
    {"Model", CAMERAGRIDCOLUMN_Model},   {"Serial", CAMERAGRIDCOLUMN_Serial},
    {"Batch", CAMERAGRIDCOLUMN_Batch},
};

// A pop-up menu on the tool button showing the panel inside a plain container.
void attach_popup(QWidget* owner, QToolButton* button, QWidget* panel) {
    // The action takes ownership of the container, and the layout makes the panel a child of it.
    // The panels passed in are members of the dashboard, so they are destroyed, and leave their
    // parent, before the base class deletes its children.
    auto* menu = new QMenu(owner);
    auto* action = new QWidgetAction(owner);
    auto* container = new QWidget(owner);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);
    action->setDefaultWidget(container);
    menu->addAction(action);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
}

} // namespace

// This order is also the order of the entries in the status menu and of the names in the saved
// filter text.
const CameraStatus DASHBOARD_Statuses[DASHBOARD_StatusCount] = {
    CAMERASTATUS_Ready, CAMERASTATUS_Busy,  CAMERASTATUS_Disconnected,
    CAMERASTATUS_Lost,  CAMERASTATUS_Error, CAMERASTATUS_Absent,
};

DashboardWidget::DashboardWidget(QWidget* parent) : QWidget(parent) {
    // The members are built (canvas, option panels, filter model and actions without parents).
    m_ui = new Ui::DashboardWidget;
    // The layouts, menus and connections below use the widgets made here, so this has to come
    // first.
    m_ui->setupUi(this);
    auto* contentLayout = new QVBoxLayout(m_ui->frameContent);
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->addWidget(&m_canvas);
    m_canvas.setContentProducer(this);

    attach_popup(this, m_ui->buttonOptions, &m_optionsWidget);
    attach_popup(this, m_ui->buttonLiveview, &m_liveviewOptionsWidget);
    m_cameraMenu = new CameraMenu(&m_actions, this);

    // Both filters start switched off; fillFilterCombo turns them on further down if a saved name
    // is found in its list.
    m_filterModel.filterGroup(false);
    m_filterModel.setGroup(QString());
    m_filterModel.filterNode(false);
    m_filterModel.setNode(QString());
    // The model filters and sorts again by itself when its source data changes, so no handler here
    // has to do so.
    m_filterModel.setDynamicSortFilter(true);

    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) {
        connect(gui, &GUIApplication::photoSaved, this, &DashboardWidget::handlePhotoSaved);
        connect(gui, &GUIApplication::photoLoaded, this, &DashboardWidget::handlePhotoLoaded);
        connect(gui, &GUIApplication::cameraInserted, this, &DashboardWidget::handleCameraInserted);
        connect(gui, &GUIApplication::cameraDeleted, this, &DashboardWidget::handleCameraDeleted);
        connect(gui, &GUIApplication::cameraUpdated, this, &DashboardWidget::handleCameraUpdated);
        // Signals tied straight to requestUpdate only repaint and keep the cached camera rows;
        // those tied to a handler of this class may drop some or all of them first.
        connect(gui, &GUIApplication::warningsUpdated, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::numberingChanged, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::camerasChanged, this, &DashboardWidget::forgetCameraRows);
        connect(gui, &GUIApplication::photoInserted, this, &DashboardWidget::handlePhotoRowChanged);
        connect(gui, &GUIApplication::photoUpdated, this, &DashboardWidget::handlePhotoRowChanged);
        connect(gui, &GUIApplication::photoDeleted, this, &DashboardWidget::forgetCameraRows);
        connect(gui, &GUIApplication::cameraMetadataInserted, this, &DashboardWidget::forgetCameraRows);
        connect(gui, &GUIApplication::cameraMetadataUpdated, this, &DashboardWidget::forgetCameraRows);
        connect(gui, &GUIApplication::cameraMetadataDeleted, this, &DashboardWidget::forgetCameraRows);
        connect(gui, &GUIApplication::transfersChanged, &m_canvas, &NanoVGWidget::requestUpdate);
    }
    connect(&m_optionsWidget, &DashboardOptionsWidget::optionsUpdated, &m_canvas,
            &NanoVGWidget::requestUpdate);
    connect(&m_liveviewOptionsWidget, &DashboardLVOptionsWidget::optionsUpdated, &m_canvas,
            &NanoVGWidget::requestUpdate);
    // Any change of the model's rows makes the next frame read their cameras, statuses and batches.
    const auto rowsChanged = [this]() {
        // The lambda takes no arguments, so it can serve all of these model signals although their
        // signatures differ.
        m_rowStateValid = false;
        ++m_modelChanges;
    };
    connect(&m_filterModel, &QAbstractItemModel::modelReset, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::rowsMoved, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::layoutChanged, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::dataChanged, this, rowsChanged);
    connect(&m_filterModel, &QAbstractItemModel::modelReset, this, &DashboardWidget::forgetCameraRows);
    connect(&m_filterModel, &QAbstractItemModel::modelReset, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(&m_filterModel, &QAbstractItemModel::layoutChanged, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(m_ui->buttonHighlights, &QToolButton::clicked, this,
            &DashboardWidget::handleHighlightWarningsToggled);
    connect(m_ui->buttonInfo, &QToolButton::clicked, this, &DashboardWidget::handleInfoToggled);
    connect(m_ui->comboCameraGroup, &QComboBox::currentIndexChanged, this,
            &DashboardWidget::handleGroupChanged);
    connect(m_ui->comboNode, &QComboBox::currentIndexChanged, this, &DashboardWidget::handleNodeChanged);
    // Each list is refilled, and the cameras filtered, once a tick.
    m_groupRefill = new OncePerTick(this, [this] { populateGroupCombo(); });
    m_nodeRefill = new OncePerTick(this, [this] { populateNodeCombo(); });
    if (gui) ask_on_group_and_node_rows(gui, m_groupRefill, m_nodeRefill);
    connect(m_ui->buttonFilters, &QToolButton::toggled, this, [this](bool checked) {
        m_ui->filterBar->setVisible(checked);
        handleShowFiltersToggled();
    });

    // Called directly so that the lists are filled, and the group and node filters applied, before
    // the constructor ends.
    populateGroupCombo();
    populateNodeCombo();

    const DashboardOptions& options = dashboard_options();
    // These two buttons are connected through clicked, which setChecked does not emit, so
    // restoring them neither calls their handlers nor announces a change of options.
    m_ui->buttonHighlights->setChecked(options.highlightWarnings);
    m_ui->buttonInfo->setChecked(options.showInfo);

    // The status menu: every status but Absent when the option is empty.
    const QString saved = to_qstring(options.filterStatus);
    const QStringList savedNames = saved.split(QLatin1Char(','));
    m_statusMenu = new QMenu(this);
    for (CameraStatus status : DASHBOARD_Statuses) {
        const QString name = to_qstring(CameraStatus_to_string(status));
        QAction* action = m_statusMenu->addAction(name);
        action->setCheckable(true);
        action->setData(int(status));
        // With a saved text of two names joined by a comma, just those two statuses are checked;
        // with an empty text, five of the six are.
        action->setChecked(saved.isEmpty() ? status != CAMERASTATUS_Absent : savedNames.contains(name));
        // Connected after setChecked, so the initial checks don't run the handler once per status.
        // The single call after the loop applies them together.
        connect(action, &QAction::toggled, this, &DashboardWidget::handleFilterStatusChanged);
    }
    m_ui->buttonFilterStatus->setMenu(m_statusMenu);
    handleFilterStatusChanged();

    for (const sortentry_t& entry : kSortEntries)
        m_ui->comboSortBy->addItem(QString::fromLatin1(entry.text), entry.column);
    {
        const QSignalBlocker blocker(m_ui->comboSortBy);
        // findText gives -1 for an unknown label, which becomes entry 0. A saved "Make" gives
        // index 3, whose item data is the column to sort by.
        const int index = m_ui->comboSortBy->findText(to_qstring(options.sortField),
                                                      Qt::MatchExactly | Qt::MatchCaseSensitive);
        m_ui->comboSortBy->setCurrentIndex(index < 0 ? 0 : index);
    }
    {
        const QSignalBlocker blocker(m_ui->checkReverseSort);
        m_ui->checkReverseSort->setChecked(options.reverseSort);
    }
    // The sort handlers are connected only after this, so the restored order has to be applied to
    // the model here.
    m_filterModel.sort(m_ui->comboSortBy->currentData().toInt(),
                       options.reverseSort ? Qt::DescendingOrder : Qt::AscendingOrder);
    connect(m_ui->comboSortBy, &QComboBox::currentIndexChanged, this, &DashboardWidget::handleSortChanged);
    connect(m_ui->checkReverseSort, &QCheckBox::toggled, this, &DashboardWidget::handleSortChanged);

    {
        // The toggled signal is already connected by now. Blocking it keeps the restore from
        // announcing a change of options, which is why the bar's visibility is set separately
        // below.
        const QSignalBlocker blocker(m_ui->buttonFilters);
        m_ui->buttonFilters->setChecked(options.showFilters);
    }
    m_ui->filterBar->setVisible(options.showFilters);
}

DashboardWidget::~DashboardWidget() {
    // Runs while the canvas member still exists, since members are destroyed only after this body.
    releaseKeptLayer();
    if (m_tickConnected) {
        if (GUIApplication* gui = AppContext().gui())
            disconnect(gui, &GUIApplication::tick, &m_canvas, &NanoVGWidget::requestUpdate);
    }
    // This frees only the structure of pointers; the widgets themselves are children of this one
    // and go with the base class.
    delete m_ui;
}

void DashboardWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // When the widget is hidden, isVisible() is already false by the time this event arrives, so
    // the tick gets disconnected. A minimised window still counts as visible in Qt.
    updateTickConnection();
}

void DashboardWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitFilterButton();
}

// Shows the filter button's text only if the whole row fits with it. If the other items need 300
// pixels and the button with text 90, a width of 390 shows the text and 389 shows the icon alone.
void DashboardWidget::fitFilterButton() {
    QToolButton* button = m_ui->buttonFilters;
    const Qt::ToolButtonStyle shown = button->toolButtonStyle();
    // The size hint depends on the current style, so the text style is set just for measuring and
    // the former one put back.
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    const int withText = button->sizeHint().width();
    button->setToolButtonStyle(shown);
    // The other buttons keep their width and the spacer gives way: the row's least width holds the
    // button at its own least width.
    const int others = m_ui->horizontalLayout->minimumSize().width() - button->minimumWidth();
    button->setToolButtonStyle(width() >= others + withText ? Qt::ToolButtonTextBesideIcon
                                                            : Qt::ToolButtonIconOnly);
}

// Notes when the camera last had a photo saved and drops its cached rows, so that cameraRows looks
// up the newest photo again. A photo without a valid camera causes only a redraw.
void DashboardWidget::handlePhotoSaved(PhotoId photoId) {
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.camera_id.isValid()) {
        m_photoSavedTicks.insert(photo.camera_id.value, time_ticks());
        m_cameraRows.remove(photo.camera_id.value);
    }
    m_canvas.requestUpdate();
}

// A photo can move between cameras. If photo 7 was the newest of camera 2 and now belongs to
// camera 3, the loop drops the entry of camera 2 and the lookup after it drops that of camera 3.
// If no valid camera comes back, the whole cache goes.
void DashboardWidget::handlePhotoRowChanged(PhotoId photoId) {
    // The camera whose newest photo it was, and the camera it belongs to now.
    for (auto it = m_cameraRows.begin(); it != m_cameraRows.end();) {
        // erase returns the next entry, so the iterator is advanced only when nothing was erased.
        if (it->lastPhoto == photoId.value)
            it = m_cameraRows.erase(it);
        else
            ++it;
    }
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.camera_id.isValid())
        m_cameraRows.remove(photo.camera_id.value);
    else
        m_cameraRows.clear();
    m_canvas.requestUpdate();
}

void DashboardWidget::forgetCameraRows() {
    m_cameraRows.clear();
    m_canvas.requestUpdate();
}

// Returns the cached rows of a camera, reading them on the first request. The reference points
// into m_cameraRows, so don't hold it across anything that may change the cache, such as the
// handlers above or another call for a camera not yet cached.
const dashboardcamerarows_t& DashboardWidget::cameraRows(CameraId cameraId) {
    auto it = m_cameraRows.find(cameraId.value);
    if (it != m_cameraRows.end()) return *it;
    SchemaContext schema;
    dashboardcamerarows_t rows;
    // Counts reads from the database, not calls: a cache hit has returned before this.
    ++m_rowsRead;
    // The result is cached whatever it is, so a camera row that appears later is seen only because
    // handleCameraInserted drops the entry.
    rows.camera = schema.getCamera(cameraId);
    // A negative result becomes 0, which stands for no photo. The photo and metadata then keep
    // their default values and two lookups are saved.
    rows.lastPhoto = std::max<s64>(AppContext().db().findLastPhotoId(cameraId.value), 0);
    if (rows.lastPhoto > 0) {
        rows.photo = schema.getPhoto(PhotoId(rows.lastPhoto));
        rows.metadata = schema.findCameraMetadataByCameraId(cameraId);
    }
    return *m_cameraRows.insert(cameraId.value, std::move(rows));
}

// Loading a photo changes no database row, so the cache stays and a redraw is enough.
void DashboardWidget::handlePhotoLoaded(gpuphoto_t*) {
    m_canvas.requestUpdate();
}

void DashboardWidget::handleCameraInserted(CameraId cameraId) {
    m_cameraRows.remove(cameraId.value);
    m_canvas.requestUpdate();
}

void DashboardWidget::handleCameraDeleted(CameraId cameraId) {
    m_cameraRows.remove(cameraId.value);
    m_canvas.requestUpdate();
}

void DashboardWidget::handleCameraUpdated(CameraId cameraId) {
    m_cameraRows.remove(cameraId.value);
    m_canvas.requestUpdate();
}

void DashboardWidget::handleHighlightWarningsToggled() {
    dashboard_options().highlightWarnings = m_ui->buttonHighlights->isChecked();
    m_canvas.requestUpdate();
    emit_options_changed();
}

void DashboardWidget::handleInfoToggled() {
    dashboard_options().showInfo = m_ui->buttonInfo->isChecked();
    m_canvas.requestUpdate();
    emit_options_changed();
}

// The "ALL" entry carries an empty string as its data, so choosing it switches the filter off and
// stores an empty name. Unlike fillFilterCombo, this handler writes the choice to the options.
void DashboardWidget::handleGroupChanged() {
    const QString group = m_ui->comboCameraGroup->currentData().toString();
    m_filterModel.setGroup(group);
    m_filterModel.filterGroup(!group.isEmpty());
    DashboardOptions& options = dashboard_options();
    from_qstring(group, options.filterGroup);
    options.filterByGroup = !group.isEmpty();
    m_canvas.requestUpdate();
    emit_options_changed();
}

void DashboardWidget::handleNodeChanged() {
    const QString node = m_ui->comboNode->currentData().toString();
    m_filterModel.setNode(node);
    m_filterModel.filterNode(!node.isEmpty());
    DashboardOptions& options = dashboard_options();
    from_qstring(node, options.filterNode);
    options.filterByNode = !node.isEmpty();
    m_canvas.requestUpdate();
    emit_options_changed();
}

void DashboardWidget::handleShowFiltersToggled() {
    dashboard_options().showFilters = m_ui->buttonFilters->isChecked();
    emit_options_changed();
}

// Refills the group or node list, selects the saved name again and applies the result to the
// model. With the entries ALL, Lab, Studio and a saved "Studio", index 2 is selected and the
// filter is on.
void DashboardWidget::fillFilterCombo(bool group) {
    QComboBox* combo = group ? m_ui->comboCameraGroup : m_ui->comboNode;
    // Without this, clear() and the new items would run the change handler, which would overwrite
    // the saved name with an empty one in the middle of the refill.
    const QSignalBlocker blocker(combo);
    const DashboardOptions& options = dashboard_options();
    const QString saved = to_qstring(group ? options.filterGroup : options.filterNode);

    combo->clear();
    combo->addItem(tr("ALL"), QString());
    tablepanel_add_query_texts(combo, group ? kSelectGroups : kSelectNodes);
    // A saved name that is not in the list falls back to "ALL" and turns the filter off, but the
    // option keeps the name, so a later refill that lists it selects it again.
    int index = 0;
    for (int i = 1; i < combo->count(); ++i) {
        if (combo->itemData(i).toString() == saved) {
            index = i;
            break;
        }
    }
    combo->setCurrentIndex(index);
    const QString name = combo->itemData(index).toString();
    // The change handler is blocked, so the model has to be told here.
    if (group) {
        m_filterModel.setGroup(name);
        m_filterModel.filterGroup(!name.isEmpty());
    } else {
        m_filterModel.setNode(name);
        m_filterModel.filterNode(!name.isEmpty());
    }
}

void DashboardWidget::populateGroupCombo() {
    m_groupRefill->drop();
    fillFilterCombo(true);
}

void DashboardWidget::populateNodeCombo() {
    m_nodeRefill->drop();
    fillFilterCombo(false);
}

void DashboardWidget::handleSortChanged() {
    const int column = m_ui->comboSortBy->currentData().toInt();
    const bool reverse = m_ui->checkReverseSort->isChecked();
    m_filterModel.sort(column, reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
    DashboardOptions& options = dashboard_options();
    // The label is saved rather than the column number, because the constructor finds the entry by
    // its text.
    from_qstring(m_ui->comboSortBy->currentText(), options.sortField);
    options.reverseSort = reverse;
    m_canvas.requestUpdate();
    emit_options_changed();
}

void DashboardWidget::handleFilterStatusChanged() {
    QSet<int> statuses;
    QStringList names;
    int count = 0;
    for (QAction* action : m_statusMenu->actions()) {
        ++count;
        if (!action->isChecked()) continue;
        statuses.insert(action->data().toInt());
        names.append(action->text());
    }
    // With all entries checked the model gets an empty set instead of the six values; with five
    // checked it gets those five.
    m_filterModel.setStatuses(names.size() == count ? QSet<int>() : statuses);
    // The constructor splits this text at the same comma, so a status name must not contain one.
    from_qstring(names.join(QLatin1Char(',')), dashboard_options().filterStatus);
    m_canvas.requestUpdate();
    emit_options_changed();
}

void DashboardWidget::hideFilters() {
    // If the button was checked, this emits toggled, which hides the bar and stores the option. If
    // it was not, nothing happens.
    m_ui->buttonFilters->setChecked(false);
}

// Connects the canvas to the tick only while something can move and the widget is visible.
// m_tickConnected mirrors the connection: connecting twice would ask for two updates per tick, so
// a call that finds the wanted state already in place changes nothing.
void DashboardWidget::updateTickConnection() {
    GUIApplication* gui = AppContext().gui();
    if (!gui) return;
    const DashboardOptions& options = dashboard_options();
    // Live views and blinking warnings belong to tiles: a panel without a camera shown has nothing
    // that moves, and redrawing it at every tick would keep the program busy while it is idle.
    const bool animated = (options.showLiveview || options.highlightWarnings) && m_filterModel.rowCount() > 0;
    if (!animated) {
        if (m_tickConnected) {
            m_tickConnected = false;
            disconnect(gui, &GUIApplication::tick, &m_canvas, &NanoVGWidget::requestUpdate);
        }
        return;
    }
    const bool visible = isVisible();
    if (visible == m_tickConnected) return;
    m_tickConnected = visible;
    if (visible)
        connect(gui, &GUIApplication::tick, &m_canvas, &NanoVGWidget::requestUpdate);
    else
        disconnect(gui, &GUIApplication::tick, &m_canvas, &NanoVGWidget::requestUpdate);
}

void DashboardWidget::popupForCamera(CameraId cameraId, const QPointF& screenPos) {
    // toPoint rounds each coordinate to the nearest whole pixel, so 10.6 becomes 11.
    m_cameraMenu->popupForCamera(cameraId, screenPos.toPoint());
}

} // namespace qm
