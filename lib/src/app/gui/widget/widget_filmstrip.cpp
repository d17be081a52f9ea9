// The filmstrip panel: form, filter bar and its placement, scroll range and the current photo. The
// drawing is in widget_filmstrip_render.cpp.

#include "qm/app/gui/widget/widget_filmstrip.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_photochoices.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/core/log.h"
#include "qm/core/time.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_filmstrip.h"

#include <QAction>
#include <QBoxLayout>
#include <QGridLayout>
#include <QMenu>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QWidgetAction>

#include <algorithm>
#include <limits>
#include <utility>

namespace qm {

namespace {

// The sort choices: text and photo table column.
struct filmstripsort_t {
    // The text is also what options.sortField stores and what populateFilters searches for, so a
    // renamed choice no longer matches a stored one.
    const char* text;
    int column;
};
// The first entry doubles as the default: populateFilters selects it when the stored sort text
// matches none of these.
constexpr filmstripsort_t FILMSTRIP_SortChoices[] = {
    {"Date added", PHOTOGRIDCOLUMN_Added},   {"Date captured", PHOTOGRIDCOLUMN_Captured},
    {"Name", PHOTOGRIDCOLUMN_Name},          {"Camera", PHOTOGRIDCOLUMN_Camera},
    {"Rating", PHOTOGRIDCOLUMN_Rating},      {"Batch", PHOTOGRIDCOLUMN_Batch},
    {"Session", PHOTOGRIDCOLUMN_SessionNum}, {"Filesize", PHOTOGRIDCOLUMN_Filesize},
};

constexpr const char* FILMSTRIP_CameraSql =
    "SELECT DISTINCT name FROM camera_metadata WHERE name IS NOT NULL AND name != '' ORDER BY name";
constexpr const char* FILMSTRIP_GroupSql =
    "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS "
    "NOT NULL AND group_name != '' ORDER BY group_name";
constexpr const char* FILMSTRIP_SessionNameSql =
    "SELECT DISTINCT session_name FROM photos WHERE session_name IS "
    "NOT NULL AND session_name != '' ORDER BY session_name";

// The filter bar's pop-up closes on the click that would reopen it: a click this soon after it hid
// does nothing.
constexpr s64 FILMSTRIP_ReopenGuardMs = 200;

// Only differences between two of these values are used, to measure how long ago the filter pop-up
// hid.
s64 now_ms() {
    return time_from_ticks(time_ticks(), TimeUnit::Milliseconds);
}

// Returns a reference into the application's options, so an assignment through it takes effect
// there at once.
FilmstripOptions& filmstrip_options() {
    return AppContext().options().filmstrip;
}

// "ALL", then every non-empty text of the statement's first column.
void fill_choices(QComboBox* combo, const char* sql) {
    // Clearing and refilling changes the combo's current text, so the caller must block its
    // signals; populateFilters does.
    combo->clear();
    // Added before the query, so the combo has an entry at index 0 even when the statement cannot
    // be prepared. select_by_data relies on that index as its fallback.
    combo->addItem(QCoreApplication::translate("FilmstripWidget", "ALL"), QString(""));
    SchemaContext schema;
    DbStatement statement(schema.connection(), String(sql));
    if (!statement.isPrepared()) return;
    DbOperation operation(statement);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        // The end of the rows and a failed step both stop the loop; the entries read so far stay
        // in the combo.
        if (!step.ok || step.value != DbOperation::RowReady) break;
        const Result<String> text = operation.getString(0);
        if (!text.ok || text.value.length == 0) continue;
        const QString value = to_qstring(text.value);
        combo->addItem(value, value);
    }
}

// The entry whose data equals the text exactly, else the first.
void select_by_data(QComboBox* combo, const QString& data) {
    // findData gives -1 for a text that is not in the list, which becomes index 0. A stored camera
    // that has left the table therefore shows as "ALL".
    const int index = combo->findData(data, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(std::max(index, 0));
}

// The checked entries of a choice menu: data texts (or numbers) and texts; whether all are checked.
struct checkedchoices_t {
    // Both sets are filled for every checked entry, but each menu has use for one: the image types
    // carry texts, the ratings carry numbers. A text such as "JPEG" converts to 0, so the numbers
    // mean nothing for the type menu.
    QSet<QString> texts;
    QSet<int> numbers;
    QStringList labels;
    bool all = true;
};
// One unchecked entry is enough to clear the flag; the sets and labels then hold just the entries
// that are checked, with the labels in menu order.
checkedchoices_t checked_choices(const QMenu* menu) {
    checkedchoices_t out;
    for (QAction* action : menu->actions()) {
        if (!action->isChecked()) {
            out.all = false;
            continue;
        }
        out.texts.insert(action->data().toString());
        out.numbers.insert(action->data().toInt());
        out.labels.append(action->text());
    }
    return out;
}

QString option_text(const String& text) {
    return to_qstring(text);
}

} // namespace

// Builds the panel in an order its later steps depend on: form and layouts, choice menus and sort
// choices, model settings, signal connections, and last the stored filters and options.
FilmstripWidget::FilmstripWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::FilmstripWidget) {
    m_ui->setupUi(this);
    m_photoMenu = new PhotoMenu(&m_actions, this);
    m_ui->scrollbarHorizontal->setRange(0, 0);
    m_ui->scrollbarVertical->setRange(0, 0);
    m_ui->scrollbarVertical->hide();

    QVBoxLayout* frameLayout = new QVBoxLayout(m_ui->frameContent);
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    // The canvas is a member that also gets the frame as its widget parent. Members are destroyed
    // before the QWidget base deletes its children, so the canvas has left its parent by then and
    // is not deleted a second time.
    frameLayout->addWidget(&m_canvas);

    m_buttonLayout = new QBoxLayout(QBoxLayout::LeftToRight);
    m_buttonLayout->setSpacing(6);
    m_buttonLayout->setContentsMargins(6, 6, 6, 6);
    m_buttonLayout->addWidget(m_ui->buttonOptions);
    m_buttonLayout->addWidget(m_ui->buttonInfo);
    m_buttonLayout->addWidget(m_ui->buttonHistogram);
    m_buttonLayout->addStretch();
    m_buttonLayout->addWidget(m_ui->buttonFilters);

    m_viewLayout = new QGridLayout;
    m_viewLayout->setSpacing(0);
    m_viewLayout->setContentsMargins(0, 0, 0, 0);
    m_viewLayout->addWidget(m_ui->frameContent, 0, 0);
    m_viewLayout->addWidget(m_ui->scrollbarVertical, 0, 1);
    m_viewLayout->addWidget(m_ui->scrollbarHorizontal, 1, 0);

    m_contentLayout = new QBoxLayout(QBoxLayout::TopToBottom);
    m_contentLayout->setSpacing(0);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->addWidget(m_ui->filterBar);
    // The stretch of 1 gives the spare room to the thumbnails, while the filter bar keeps the size
    // it asks for.
    m_contentLayout->addLayout(m_viewLayout, 1);

    // Only this layout is created on the panel; the button, view and content layouts get their
    // owner through addLayout. Keeping it as a member lets resizeScrollbar turn its direction.
    m_mainLayout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_mainLayout->setSpacing(0);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->addLayout(m_buttonLayout, 0);
    m_mainLayout->addLayout(m_contentLayout, 1);

    m_filterMenu = new QMenu(this);
    // This holder stays empty until updateFilterPlacement moves the filter bar into it, and it
    // takes the bar's place in the menu because a QMenu shows actions, not bare widgets.
    m_filterMenuWidget = new QWidget(this);
    QVBoxLayout* menuLayout = new QVBoxLayout(m_filterMenuWidget);
    menuLayout->setContentsMargins(0, 0, 0, 0);
    QWidgetAction* filterAction = new QWidgetAction(m_filterMenu);
    filterAction->setDefaultWidget(m_filterMenuWidget);
    m_filterMenu->addAction(filterAction);
    // handleFilterButtonClicked compares the next click with this time to tell a closing click
    // from an opening one.
    connect(m_filterMenu, &QMenu::aboutToHide, this, [this]() { m_filterMenuHiddenAt = now_ms(); });

    // Must come before populateFilters, which reads the checked entries of both menus to make the
    // model's criteria.
    buildChoiceMenus();
    // Filled before connectSignals: the first item added becomes the current one, and a connected
    // handler would then store it over the saved sort field.
    for (const filmstripsort_t& choice : FILMSTRIP_SortChoices)
        m_ui->comboSortBy->addItem(QString::fromUtf8(choice.text), choice.column);

    m_canvas.setContentProducer(this);

    m_optionsMenu = new QMenu(this);
    QWidget* optionsHolder = new QWidget;
    QVBoxLayout* optionsLayout = new QVBoxLayout(optionsHolder);
    optionsLayout->setContentsMargins(0, 0, 0, 0);
    // Like the canvas, the options widget is a member placed under a widget parent, and it leaves
    // that parent when the panel's members are destroyed.
    optionsLayout->addWidget(&m_optionsWidget);
    QWidgetAction* optionsAction = new QWidgetAction(m_optionsMenu);
    optionsAction->setDefaultWidget(optionsHolder);
    m_optionsMenu->addAction(optionsAction);
    m_ui->buttonOptions->setMenu(m_optionsMenu);
    m_ui->buttonOptions->setPopupMode(QToolButton::InstantPopup);

    m_filterModel.showHidden(false);
    // The locations are set once here. The filter controls have no entry for them, so handFilters
    // carries them over from the model on every change.
    m_filterModel.setFilterLocations({QStringLiteral("Camera"), QStringLiteral("Local Disk")});
    m_filterModel.showOnCard(true);
    m_filterModel.showVideos(false);

    // Needed before populateFilters runs, since that method calls the refill object first.
    m_filterRefill = new PhotoChoiceRefill(this, m_ui->comboFilterSessionName, [this] { populateFilters(); });
    // Connected before the filters are filled, so that row changes the model reports in answer to
    // them already reach the scroll range. The filter controls themselves are blocked during that
    // fill.
    connectSignals();
    populateFilters();
    populateOptions();
}

FilmstripWidget::~FilmstripWidget() {
    // The canvas leaves its producer before the panel's members go.
    m_canvas.setContentProducer(nullptr);
    // The statement that readAspectRatios keeps between calls is released here, at the end of the
    // panel's life.
    m_selectSize.release();
    delete m_ui;
}

// Restores the check marks from the comma-separated labels in the options: a stored "JPEG" checks
// JPEG and leaves Raw unchecked. An option of length zero checks every entry of its menu.
void FilmstripWidget::buildChoiceMenus() {
    const FilmstripOptions& options = filmstrip_options();
    const QStringList types = option_text(options.filterImageType).split(',');
    const QStringList ratings = option_text(options.filterRating).split(',');
    const bool allTypes = options.filterImageType.length == 0;
    const bool allRatings = options.filterRating.length == 0;

    m_imageTypeMenu = new QMenu(this);
    for (const char* type : {"JPEG", "Raw"}) {
        QAction* action = m_imageTypeMenu->addAction(QString::fromUtf8(type));
        // The label serves as the data too, so the format set given to the model holds the same
        // texts as the stored option.
        action->setData(action->text());
        action->setCheckable(true);
        action->setChecked(allTypes || types.contains(action->text(), Qt::CaseSensitive));
        // Connected after setChecked, because handleFiltersUpdated reads both choice menus and the
        // rating menu does not exist yet at this point.
        connect(action, &QAction::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    }
    m_ui->buttonFilterImageType->setMenu(m_imageTypeMenu);

    m_ratingMenu = new QMenu(this);
    for (int stars = 0; stars <= 5; ++stars) {
        // 0 gives "None", 1 gives "1 star" and 3 gives "3 stars". These labels are what the option
        // stores, while the number in the data is what the model filters by.
        const QString text = stars == 0 ? QStringLiteral("None")
                                        : QStringLiteral("%1 star%2").arg(stars).arg(stars == 1 ? "" : "s");
        QAction* action = m_ratingMenu->addAction(text);
        action->setData(stars);
        action->setCheckable(true);
        action->setChecked(allRatings || ratings.contains(text, Qt::CaseSensitive));
        connect(action, &QAction::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    }
    m_ui->buttonFilterRating->setMenu(m_ratingMenu);
}

// Model changes lead to the scroll range, application signals to the cached rows and a redraw, and
// the controls to the two handlers that store filters and options.
void FilmstripWidget::connectSignals() {
    connect(&m_optionsWidget, &FilmstripOptionsWidget::optionsUpdated, this,
            &FilmstripWidget::resizeScrollbar);
    connect(&m_filterModel, &QAbstractItemModel::dataChanged, this, &FilmstripWidget::handleDataChanged);
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, &FilmstripWidget::handleRowsInserted);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, &FilmstripWidget::resizeScrollbar);
    // A reset of the proxy changes the row count as well.
    connect(&m_filterModel, &QAbstractItemModel::modelReset, this, &FilmstripWidget::resizeScrollbar);
    // After a reset the rows may stand for other photos, so what was cached for them goes as well.
    connect(&m_filterModel, &QAbstractItemModel::modelReset, this, &FilmstripWidget::dropCachedRows);

    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) {
        connect(gui, &GUIApplication::optionsChanged, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::cameraMetadataUpdated, this,
                &FilmstripWidget::handleCameraMetadataUpdated);
        connect(gui, &GUIApplication::photoDeleted, this, &FilmstripWidget::handlePhotoDeleted);
        connect(gui, &GUIApplication::photoUpdated, this, &FilmstripWidget::handlePhotoUpdated);
        connect(gui, &GUIApplication::photoSaved, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::photoTaken, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::photoInserted, &m_canvas, &NanoVGWidget::requestUpdate);
        // The second connection of this signal: handlePhotoUpdated, connected above, has dropped
        // the photo's cached row before this redraw is asked for.
        connect(gui, &GUIApplication::photoUpdated, &m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::photoLoaded, &m_canvas, &NanoVGWidget::requestUpdate);
        // A camera's make and model and its metadata's turn show in the photos' boxes and pictures.
        const auto cameraChanged = [this]() {
            dropCachedRows();
            m_canvas.requestUpdate();
        };
        connect(gui, &GUIApplication::cameraInserted, this, cameraChanged);
        connect(gui, &GUIApplication::cameraUpdated, this, cameraChanged);
        connect(gui, &GUIApplication::cameraDeleted, this, cameraChanged);
        connect(gui, &GUIApplication::cameraMetadataInserted, this, cameraChanged);
        connect(gui, &GUIApplication::cameraMetadataDeleted, this, cameraChanged);
    }
    // Scrolling by the user needs just a redraw. Code that moves the bars blocks these signals and
    // asks for its own redraw.
    connect(m_ui->scrollbarVertical, &QScrollBar::valueChanged, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(m_ui->scrollbarHorizontal, &QScrollBar::valueChanged, &m_canvas, &NanoVGWidget::requestUpdate);
    connect(m_ui->buttonInfo, &QToolButton::clicked, this, &FilmstripWidget::handleOptionsUpdated);
    connect(m_ui->buttonHistogram, &QToolButton::clicked, this, &FilmstripWidget::handleOptionsUpdated);
    connect(m_ui->buttonFilters, &QToolButton::toggled, this, &FilmstripWidget::updateFilterPlacement);
    connect(m_ui->buttonFilters, &QToolButton::toggled, this, &FilmstripWidget::handleOptionsUpdated);
    // clicked serves the pop-up and toggled serves the bar in the panel: while the filters are in
    // the menu the button is not checkable, so it sends no toggled on a press.
    connect(m_ui->buttonFilters, &QToolButton::clicked, this, &FilmstripWidget::handleFilterButtonClicked);
    connect(m_ui->comboFilterCamera, &QComboBox::currentTextChanged, this,
            &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->comboFilterGroup, &QComboBox::currentTextChanged, this,
            &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->checkFilterBatchNum, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->spinFilterBatchNum, &QSpinBox::valueChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->comboFilterSessionName, &QComboBox::currentTextChanged, this,
            &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->checkFilterSessionNum, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->spinFilterSessionNum, &QSpinBox::valueChanged, this,
            &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->comboSortBy, &QComboBox::currentIndexChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(m_ui->checkReverseSort, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
}

// Worked out from the panel's present size, whereas m_layout holds the mode of the last
// arrangement. The two can differ until resizeScrollbar has run.
LayoutMode FilmstripWidget::resolvedLayout() const {
    return filmstrip_resolve_layout(filmstrip_options().layoutMode, width(), height());
}

s32 FilmstripWidget::gridColumns() const {
    return filmstrip_fit_columns(filmstrip_options().gridColumns, f32(thumbnailArea().width()));
}

// This is right only once the layouts have been given their geometry, which is why resizeScrollbar
// lays the panel out before asking.
QSize FilmstripWidget::thumbnailArea() const {
    return m_ui->frameContent->contentsRect().size();
}

void FilmstripWidget::emitOptionsChanged() {
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) emit gui->optionsChanged();
}

// ---- filters ----

void FilmstripWidget::populateFilters() {
    m_filterRefill->filled();
    // Refilling a combo or setting a box would otherwise run handleFiltersUpdated halfway through,
    // and it would store the half-filled controls over the options read below.
    const QSignalBlocker b1(m_ui->comboFilterCamera);
    const QSignalBlocker b2(m_ui->comboFilterGroup);
    const QSignalBlocker b3(m_ui->checkFilterBatchNum);
    const QSignalBlocker b4(m_ui->spinFilterBatchNum);
    const QSignalBlocker b5(m_ui->comboFilterSessionName);
    const QSignalBlocker b6(m_ui->checkFilterSessionNum);
    const QSignalBlocker b7(m_ui->spinFilterSessionNum);
    const QSignalBlocker b8(m_ui->comboSortBy);
    const QSignalBlocker b9(m_ui->checkReverseSort);

    fill_choices(m_ui->comboFilterCamera, FILMSTRIP_CameraSql);
    fill_choices(m_ui->comboFilterGroup, FILMSTRIP_GroupSql);
    fill_choices(m_ui->comboFilterSessionName, FILMSTRIP_SessionNameSql);

    const FilmstripOptions& options = filmstrip_options();
    select_by_data(m_ui->comboFilterCamera, option_text(options.filterCamera));
    select_by_data(m_ui->comboFilterGroup, option_text(options.filterGroup));
    select_by_data(m_ui->comboFilterSessionName, option_text(options.filterSessionName));

    // A negative number means that the filter is off: 7 checks the box and shows 7, -1 clears it
    // and shows 0 in a disabled spin box. 0 itself is a valid number to filter by.
    m_ui->checkFilterBatchNum->setChecked(options.filterBatchNum >= 0);
    m_ui->spinFilterBatchNum->setValue(std::max(options.filterBatchNum, 0));
    m_ui->spinFilterBatchNum->setEnabled(m_ui->checkFilterBatchNum->isChecked());
    m_ui->checkFilterSessionNum->setChecked(options.filterSessionNum >= 0);
    m_ui->spinFilterSessionNum->setValue(std::max(options.filterSessionNum, 0));
    m_ui->spinFilterSessionNum->setEnabled(m_ui->checkFilterSessionNum->isChecked());

    // The sort field is stored as its label, not as a column number; the column comes from the
    // data of the entry found. No match gives -1 and so the first entry.
    const int sortIndex = m_ui->comboSortBy->findText(option_text(options.sortField),
                                                      Qt::MatchExactly | Qt::MatchCaseSensitive);
    m_ui->comboSortBy->setCurrentIndex(std::max(sortIndex, 0));
    m_ui->checkReverseSort->setChecked(options.reverseSort);

    // The menus already hold their state from buildChoiceMenus, or from the user's later clicks,
    // and are not set from the options again here.
    const checkedchoices_t types = checked_choices(m_imageTypeMenu);
    const checkedchoices_t ratings = checked_choices(m_ratingMenu);
    FilteredPhotoModel::Criteria criteria;
    criteria.camera = m_ui->comboFilterCamera->currentData().toString();
    criteria.group = m_ui->comboFilterGroup->currentData().toString();
    // With every type checked an empty set stands for the whole list; otherwise the checked texts
    // are passed. The ratings below follow the same rule with numbers.
    criteria.formats = types.all ? QSet<QString>() : types.texts;
    criteria.sessionName = m_ui->comboFilterSessionName->currentData().toString();
    criteria.ratings = ratings.all ? QSet<int>() : ratings.numbers;
    criteria.batchNum = m_ui->checkFilterBatchNum->isChecked() ? m_ui->spinFilterBatchNum->value() : -1;
    criteria.sessionNum = m_ui->checkFilterSessionNum->isChecked() ? m_ui->spinFilterSessionNum->value() : -1;
    handFilters(criteria, m_ui->comboSortBy->currentData().toInt(), options.reverseSort);
}

// The common end of populateFilters and handleFiltersUpdated: both collect the controls into
// criteria and pass them to the model here.
void FilmstripWidget::handFilters(FilteredPhotoModel::Criteria criteria, int sortColumn, bool descending) {
    // The callers leave the locations unset, so without this copy the new criteria would wipe
    // those the constructor chose.
    criteria.locations = m_filterModel.criteria().locations;
    m_filterModel.setCriteria(criteria);
    const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    // A sort is asked for only when column or direction really changes, so typing a batch number
    // does not sort the rows again for nothing.
    if (sortColumn != m_filterModel.sortColumn() || order != m_filterModel.sortOrder())
        m_filterModel.sort(sortColumn, order);
}

// Runs for a change of any one filter or sort control, but reads them all. The model gets the new
// criteria first, then the options are stored, and optionsChanged goes out last so that its
// receivers find the new values.
void FilmstripWidget::handleFiltersUpdated() {
    // The entry's data is read rather than its text, so the label "ALL" is not taken for the name
    // of a camera, group or session.
    const QString camera = m_ui->comboFilterCamera->currentData().toString();
    const QString group = m_ui->comboFilterGroup->currentData().toString();
    const QString sessionName = m_ui->comboFilterSessionName->currentData().toString();
    m_ui->spinFilterBatchNum->setEnabled(m_ui->checkFilterBatchNum->isChecked());
    m_ui->spinFilterSessionNum->setEnabled(m_ui->checkFilterSessionNum->isChecked());
    const int batchNum = m_ui->checkFilterBatchNum->isChecked() ? m_ui->spinFilterBatchNum->value() : -1;
    const int sessionNum =
        m_ui->checkFilterSessionNum->isChecked() ? m_ui->spinFilterSessionNum->value() : -1;
    const int sortColumn = m_ui->comboSortBy->currentData().toInt();
    const QString sortText = m_ui->comboSortBy->currentText();
    const bool descending = m_ui->checkReverseSort->isChecked();
    const checkedchoices_t types = checked_choices(m_imageTypeMenu);
    const checkedchoices_t ratings = checked_choices(m_ratingMenu);

    // The values are matched to the members of Criteria by position, so this list must keep their
    // order. The empty braces stand for the locations, which handFilters fills in.
    handFilters({camera,
                 group,
                 types.all ? QSet<QString>() : types.texts,
                 sessionName,
                 ratings.all ? QSet<int>() : ratings.numbers,
                 {},
                 batchNum,
                 sessionNum},
                sortColumn, descending);

    FilmstripOptions& options = filmstrip_options();
    from_qstring(camera, options.filterCamera);
    from_qstring(group, options.filterGroup);
    // The labels are joined as "JPEG,Raw", and buildChoiceMenus splits them at the commas at the
    // next start, so a label must not contain a comma itself.
    from_qstring(types.labels.join(','), options.filterImageType);
    from_qstring(sessionName, options.filterSessionName);
    from_qstring(ratings.labels.join(','), options.filterRating);
    options.filterBatchNum = batchNum;
    options.filterSessionNum = sessionNum;
    from_qstring(sortText, options.sortField);
    options.reverseSort = descending;

    m_canvas.requestUpdate();
    emitOptionsChanged();
}

// ---- options and tool buttons ----

void FilmstripWidget::populateOptions() {
    const FilmstripOptions& options = filmstrip_options();
    {
        // handleOptionsUpdated stores all three buttons at once. Unblocked, setting the first
        // would write the old states of the other two into the options.
        const QSignalBlocker b1(m_ui->buttonInfo);
        const QSignalBlocker b2(m_ui->buttonHistogram);
        const QSignalBlocker b3(m_ui->buttonFilters);
        m_ui->buttonInfo->setChecked(options.showInfo);
        m_ui->buttonHistogram->setChecked(options.showHistogram);
        m_ui->buttonFilters->setChecked(options.showFilters);
    }
    // With toggled blocked, updateFilterPlacement does not run, so the bar's visibility has to be
    // set by hand.
    m_ui->filterBar->setVisible(options.showFilters);
}

void FilmstripWidget::handleOptionsUpdated() {
    FilmstripOptions& options = filmstrip_options();
    options.showInfo = m_ui->buttonInfo->isChecked();
    options.showHistogram = m_ui->buttonHistogram->isChecked();
    options.showFilters = m_ui->buttonFilters->isChecked();
    m_canvas.requestUpdate();
    emitOptionsChanged();
}

void FilmstripWidget::handleCameraMetadataUpdated() {
    dropCachedRows();
    m_canvas.requestUpdate();
}

// ---- model rows ----

void FilmstripWidget::readAspectRatios(int first, int last) {
    // Only the size is read: a change of a few photos names every row between them.
    if (!m_selectSize.isPrepared()) {
        // The statement is prepared on first use and kept for later calls. If the schema is not
        // open, nothing is read and the next call tries again.
        SchemaContext schema;
        if (!schema.isOpen()) return;
        m_selectSize.prepare(schema.connection(), String("SELECT width, height FROM photos WHERE id = ?"));
    }
    for (int row = first; row <= last; ++row) {
        const PhotoId photoId = PhotoGridModel::idFromIndex(m_filterModel.index(row, 0));
        // A row without a usable id, a failed query or a size that is not positive is passed over,
        // and the remaining rows are still read.
        if (photoId.value <= 0 || !m_selectSize.isPrepared()) continue;
        DbOperation operation(m_selectSize);
        if (!operation.bindInt64(1, photoId.value)) continue;
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) continue;
        const Result<int> width = operation.getInt(0);
        const Result<int> height = operation.getInt(1);
        if (!width.ok || !height.ok || width.value <= 0 || height.value <= 0) continue;
        // The longer side over the shorter, so orientation does not matter: 6000 x 4000 and 4000 x
        // 6000 both give 1.5. The positive sizes checked above rule out a division by zero.
        const f32 ratio = f32(std::max(width.value, height.value)) / f32(std::min(width.value, height.value));
        // This method only raises the maximum; photos that leave the list do not lower it.
        // resizeScrollbar uses it to work out how many thumbnails fit.
        if (ratio > m_maxAspectRatio) m_maxAspectRatio = ratio;
    }
}

void FilmstripWidget::handleDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                        const QList<int>& roles) {
    Q_UNUSED(roles);
    // The cached rows go first, since resizeScrollbar ends by asking for a redraw that should not
    // find the old contents.
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        dropCachedRow(PhotoGridModel::idFromIndex(m_filterModel.index(row, 0)));
    readAspectRatios(topLeft.row(), bottomRight.row());
    resizeScrollbar();
}

void FilmstripWidget::handleRowsInserted(const QModelIndex& parent, int first, int last) {
    Q_UNUSED(parent);
    // A new photo may be more elongated than those before it, so the ratio is updated before the
    // visible count is worked out from it.
    readAspectRatios(first, last);
    resizeScrollbar();
}

int FilmstripWidget::findRow(PhotoId photoId) const {
    // Through the photo model's own map of ids and the filter's map of rows: the panel asks at every
    // change of its rows, which a search of every row would make cost the whole day's photos.
    const auto* photos = qobject_cast<const SqliteModel*>(m_filterModel.sourceModel());
    // Another kind of source model makes the cast null, which is answered like an unknown photo,
    // with -1.
    if (photos == nullptr || !photoId.isValid()) return -1;
    const int row = photos->rowOf(photoId.value);
    if (row < 0) return -1;
    // A photo that the filter hides maps to an invalid index, whose row is also -1, so callers
    // need a single test for "not in the list".
    return m_filterModel.mapFromSource(photos->index(row, 0)).row();
}

// ---- the current photo ----

void FilmstripWidget::viewPhoto(PhotoId photoId) {
    // Choosing the current photo again redraws but does not scroll, so the place the user has
    // scrolled to is kept.
    if (photoId == m_currentPhotoId) {
        m_canvas.requestUpdate();
        return;
    }
    // The photo becomes current even if the filter hides it; in that case the view stays where it
    // is.
    m_currentPhotoId = photoId;
    const int row = findRow(photoId);
    if (row >= 0) scrollToRow(row);
    m_canvas.requestUpdate();
}

s64 FilmstripWidget::firstShownRow() const {
    // In the grid the bar counts lines of thumbnails, not photos: value 3 with 4 columns means
    // that row 12 comes first. The columns are those of the last arrangement, and the product is
    // taken in 64 bits.
    if (m_layout == LAYOUTMODE_Grid) return s64(m_ui->scrollbarVertical->value()) * m_layoutColumns;
    if (m_layout == LAYOUTMODE_Vertical) return m_ui->scrollbarVertical->value();
    return m_ui->scrollbarHorizontal->value();
}

s64 FilmstripWidget::shownRows() const {
    // The visible count is in lines for the grid, so 5 lines of 4 columns make 20 photos. In the
    // strips one step is one photo.
    return s64(m_visibleCount) * (m_layout == LAYOUTMODE_Grid ? m_layoutColumns : 1);
}

// Sets both bars for the layout that fits the present size. A scroll bar limits a value to its
// range, so resizeScrollbar sets the new range before it calls this.
void FilmstripWidget::scrollToRow(s64 row) {
    const filmstripscroll_t scroll = filmstrip_view_scroll(
        resolvedLayout(), gridColumns(), int(std::min<s64>(row, std::numeric_limits<int>::max())));
    // The bars' signals are blocked, so no redraw follows from here; viewPhoto and resizeScrollbar
    // each ask for one afterwards.
    const QSignalBlocker b1(m_ui->scrollbarVertical);
    const QSignalBlocker b2(m_ui->scrollbarHorizontal);
    m_ui->scrollbarVertical->setValue(scroll.vertical);
    m_ui->scrollbarHorizontal->setValue(scroll.horizontal);
}

void FilmstripWidget::handlePhotoDeleted(PhotoId photoId) {
    // The cached row goes for any deleted photo, while the selection is cleared only if that photo
    // was the current one.
    dropCachedRow(photoId);
    if (photoId != m_currentPhotoId) return;
    m_currentPhotoId = PhotoId();
    m_canvas.requestUpdate();
}

void FilmstripWidget::handlePhotoUpdated(PhotoId photoId) {
    dropCachedRow(photoId);
    if (photoId != m_currentPhotoId) return;
    // The record is read for the current photo alone, so updates of other photos cost no query
    // here. A photo now orphaned or marked deleted stops being current, as if it had been deleted.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.location == PHOTOLOCATION_Orphaned || photo.location == PHOTOLOCATION_Deleted) {
        m_currentPhotoId = PhotoId();
        m_canvas.requestUpdate();
    }
}

// ---- size, scroll range and filter placement ----

void FilmstripWidget::resizeEvent(QResizeEvent* event) {
    Q_UNUSED(event);
    resizeScrollbar();
}

// Arranges the whole panel, not just the scroll bars. The old position is read first, then come
// directions, filter placement, geometry, thumbnail count and range, and the position is restored
// last. Each step uses results of those before it.
void FilmstripWidget::resizeScrollbar() {
    // Placing the filter bar may toggle its button, whose handler asks for this again.
    if (m_resizing) return;
    const QScopedValueRollback<bool> resizing(m_resizing, true);
    // Where the view stands before the new arrangement: its first photo, and the current photo
    // when it is in view.
    const s64 first = firstShownRow();
    // These lines must run before m_layout, m_layoutColumns and m_visibleCount are replaced below,
    // because the bars' values still count in the old arrangement's units.
    const s64 currentRow = m_currentPhotoId.value > 0 ? findRow(m_currentPhotoId) : -1;
    const bool currentShown = currentRow >= first && currentRow < first + shownRows();

    const FilmstripOptions& options = filmstrip_options();
    const int w = width();
    const int h = height();
    const LayoutMode layout = filmstrip_resolve_layout(options.layoutMode, w, h);

    // A horizontal strip is low and wide, so the buttons stand in a column at its left; in the
    // other layouts they form a row on top.
    if (layout == LAYOUTMODE_Horizontal) {
        m_mainLayout->setDirection(QBoxLayout::LeftToRight);
        m_buttonLayout->setDirection(QBoxLayout::TopToBottom);
        m_contentLayout->setContentsMargins(0, 6, 0, 0);
    } else {
        m_mainLayout->setDirection(QBoxLayout::TopToBottom);
        m_buttonLayout->setDirection(QBoxLayout::LeftToRight);
        m_contentLayout->setContentsMargins(0, 0, 0, 0);
    }

    // Where the filter bar goes: a vertical strip puts it in the pop-up, a horizontal one keeps it
    // in the panel, and a grid decides by width. If the bar asks for 900 pixels, a grid 800 wide
    // uses the pop-up and one 900 wide does not.
    bool inMenu = false;
    if (layout == LAYOUTMODE_Vertical) {
        inMenu = true;
    } else if (layout == LAYOUTMODE_Grid) {
        inMenu = w < m_ui->filterBar->layout()->sizeHint().width();
    }
    // The bar is moved only when the answer changes, so an ordinary resize leaves it and its
    // button alone.
    if (inMenu != m_filtersInMenu) {
        m_filtersInMenu = inMenu;
        updateFilterPlacement();
    }

    const bool horizontal = layout == LAYOUTMODE_Horizontal;
    // Set before the geometry is worked out, because a hidden bar takes no room and the thumbnail
    // area depends on it.
    m_ui->scrollbarVertical->setVisible(!horizontal);
    m_ui->scrollbarHorizontal->setVisible(horizontal);

    // The thumbnails fill what the buttons, the filter bar and the scroll bar leave; laid out now,
    // also while the panel is hidden (which sends it no resize event).
    m_mainLayout->setGeometry(rect());
    const QSize area = thumbnailArea();
    const s32 columns = filmstrip_fit_columns(options.gridColumns, f32(area.width()));
    m_layout = layout;
    m_layoutColumns = columns;
    m_visibleCount =
        filmstrip_visible_count(layout, f32(area.width()), f32(area.height()), m_maxAspectRatio, columns);
    const s32 maximum = filmstrip_scroll_maximum(layout, m_filterModel.rowCount(), columns, m_visibleCount);
    {
        // A new range can force a bar's value to change. The signal is held back since the
        // position is still to be restored and a redraw is asked for at the end.
        const QSignalBlocker b1(m_ui->scrollbarVertical);
        const QSignalBlocker b2(m_ui->scrollbarHorizontal);
        m_ui->scrollbarVertical->setRange(0, maximum);
        m_ui->scrollbarHorizontal->setRange(0, maximum);
    }
    // The same first photo in the new arrangement; the current photo stays in view if it was.
    scrollToRow(first);
    // Read back because the view may not start exactly at the wanted photo: a grid of 4 columns
    // starts at a multiple of 4, so row 10 cannot come first.
    const s64 shown = firstShownRow();
    // With 8 as the first row and 12 shown, rows 8 to 19 are in view; a current photo at row 25
    // that was visible before is then scrolled to, at the cost of the old first photo.
    if (currentShown && (currentRow < shown || currentRow >= shown + shownRows())) scrollToRow(currentRow);
    m_canvas.requestUpdate();
}

void FilmstripWidget::updateFilterPlacement() {
    QWidget* bar = m_ui->filterBar;
    // The bar's parent tells where it is now, while m_filtersInMenu tells where it should be.
    // Running this again with the bar in place therefore moves nothing.
    const bool inPopup = bar->parentWidget() == m_filterMenuWidget;
    if (m_filtersInMenu) {
        if (!inPopup) {
            m_contentLayout->removeWidget(bar);
            m_filterMenuWidget->layout()->addWidget(bar);
            // In the pop-up the bar must not stay hidden because of an earlier switch-off in the
            // panel; there the menu alone decides whether it is seen.
            bar->show();
        }
        // A button that cannot be checked still sends clicked, so a press opens the pop-up instead
        // of switching the bar.
        if (m_ui->buttonFilters->isCheckable()) m_ui->buttonFilters->setCheckable(false);
        return;
    }
    if (inPopup) {
        m_filterMenuWidget->layout()->removeWidget(bar);
        // Index 0 puts the bar back above the thumbnails, where the constructor had it.
        m_contentLayout->insertWidget(0, bar);
    }
    // By now the bar is back in the panel, so the nested run that setChecked may cause finds it in
    // place and the button checkable, and goes straight to the last line.
    if (!m_ui->buttonFilters->isCheckable()) {
        m_ui->buttonFilters->setCheckable(true);
        // A change of the checked state runs the placement and the option update again.
        m_ui->buttonFilters->setChecked(filmstrip_options().showFilters);
    }
    // Also needed without a nested run: when the checked state did not change, no toggled signal
    // has set the visibility.
    bar->setVisible(m_ui->buttonFilters->isChecked());
}

void FilmstripWidget::handleFilterButtonClicked() {
    // With the bar in the panel, the toggled signal has already done the work for this click.
    if (!m_filtersInMenu) return;
    // Zero means that the pop-up has not been hidden yet. If it hid at 5000 ms, a click at 5120 is
    // ignored as the one that closed it, and a click at 5300 opens it again.
    if (m_filterMenuHiddenAt != 0 && now_ms() - m_filterMenuHiddenAt < FILMSTRIP_ReopenGuardMs) return;
    const QPoint below = m_ui->buttonFilters->mapToGlobal(QPoint(0, m_ui->buttonFilters->height()));
    const QPoint left = mapToGlobal(QPoint(0, 0));
    // The pop-up starts at the panel's left edge, just below the button, rather than at the
    // button's own left edge.
    m_filterMenu->popup(QPoint(left.x(), below.y()));
}

// Works through the button: its toggled signal hides the bar and stores the option. While the
// filters are in the pop-up the button is not checkable, and this call changes nothing.
void FilmstripWidget::hideFilters() {
    m_ui->buttonFilters->setChecked(false);
}

} // namespace qm
