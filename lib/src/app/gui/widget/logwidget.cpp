// The log panel.

#include "qm/app/gui/widget/logwidget.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/channel.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "ui_logwidget.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace qm {

const logwidgetcategory_t LOGWIDGET_Categories[LOGWIDGET_CategoryCount] = {
    {"App", LOGCATEGORY_App},         {"Camera", LOGCATEGORY_Camera},     {"Font", LOGCATEGORY_Font},
    {"General", LOGCATEGORY_General}, {"Graphics", LOGCATEGORY_Graphics}, {"Image", LOGCATEGORY_Image},
    {"Message", LOGCATEGORY_Message}, {"Network", LOGCATEGORY_Network},   {"Script", LOGCATEGORY_Script},
    {"DB", LOGCATEGORY_DB},           {"File", LOGCATEGORY_File},
};

namespace {

// The view's block limit for a line history: the lines plus the empty block after the newest line's
// line feed, so the newest line is never the one that falls off. 0 (no history) keeps no limit.
int viewBlockLimit(int lineHistory) {
    return lineHistory > 0 ? lineHistory + 1 : 0;
}

// The levels of the menu's two columns.
constexpr u32 LOGWIDGET_Levels[] = {LOGLEVEL_Info, LOGLEVEL_Verbose};

// Removes the oldest lines so that the document stays within the view's block limit once `text` is
// added. By position: the view's own limit moves a cursor over each line it removes, which lays
// every one of them out first (a few thousand lines a tick when a thousand cameras shoot).
void make_room(QPlainTextEdit* view, QStringView text) {
    const int limit = view->maximumBlockCount();
    if (limit <= 0) return;
    QTextDocument* document = view->document();
    const qsizetype excess = document->blockCount() + text.count(QLatin1Char('\n')) - limit;
    const int removed = int(std::min<qsizetype>(excess, document->blockCount() - 1));
    if (removed <= 0) return;
    QTextCursor trim(document);
    trim.setPosition(document->findBlockByNumber(removed).position(), QTextCursor::KeepAnchor);
    trim.removeSelectedText();
}

// How many characters of text, from `from`, go into the view at once: at most the chunk size, and
// never ending between the two halves of a surrogate pair.
qsizetype insert_length(const QString& text, qsizetype from) {
    qsizetype length = std::min(LOGWIDGET_InsertChunk, text.size() - from);
    if (length > 1 && from + length < text.size() && text.at(from + length - 1).isHighSurrogate()) --length;
    return length;
}

} // namespace

LogWidget::LogWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::LogWidget) {
    qRegisterMetaType<logwidgetdata_t>("qm::logwidgetdata_t");
    m_ui->setupUi(this);
    connect(m_ui->buttonClear, &QPushButton::clicked, m_ui->textLog, &QPlainTextEdit::clear);

    // "Courier New" is rarely installed; the style hint lets the family fall back to a monospace face.
    QFont font = m_ui->textLog->font();
    font.setStyleHint(QFont::TypeWriter);
    m_ui->textLog->setFont(font);

    const int lineHistory = int(AppContext().options().lineHistory);
    m_ui->checkPause->setChecked(false);
    m_ui->spinLineHistory->setKeyboardTracking(false);
    m_ui->spinLineHistory->setValue(lineHistory);
    m_ui->textLog->setMaximumBlockCount(viewBlockLimit(lineHistory));

    buildLogLevels();

    if (GUIApplication* gui = AppContext().gui()) {
        connect(gui, &GUIApplication::tick, this, &LogWidget::consumeLog);
        connect(m_ui->buttonBrowse, &QPushButton::clicked, gui, &GUIApplication::locateLog);
    }
    connect(m_ui->spinLineHistory, &QSpinBox::valueChanged, this, &LogWidget::updateLineHistory);
    connect(m_ui->checkPause, &QCheckBox::toggled, this, &LogWidget::checkPauseBuffer);
}

LogWidget::~LogWidget() {
    delete m_ui;
}

void LogWidget::buildLogLevels() {
    QWidget* row = new QWidget;
    QHBoxLayout* columns = new QHBoxLayout(row);
    for (const u32 level : LOGWIDGET_Levels) {
        QGroupBox* group = new QGroupBox(to_qstring(LogLevel_to_string(LogLevel(level))), row);
        QVBoxLayout* boxes = new QVBoxLayout(group);
        for (const logwidgetcategory_t& entry : LOGWIDGET_Categories) {
            QCheckBox* box = new QCheckBox(QString::fromUtf8(entry.text), group);
            box->setProperty("loglevel", QVariant::fromValue(logwidgetdata_t{level, entry.category}));
            box->setChecked(log_is_enabled(level, entry.category));
            connect(box, &QCheckBox::toggled, this, &LogWidget::enableLog);
            boxes->addWidget(box);
        }
        columns->addWidget(group);
    }
    m_menu = new QMenu(this);
    QWidgetAction* action = new QWidgetAction(m_menu);
    action->setDefaultWidget(row);
    m_menu->addAction(action);
    m_ui->buttonLogLevels->setMenu(m_menu);
}

void LogWidget::consumeLog() {
    QM_ASSERT(m_ui != nullptr);
    if (!m_ui) return;
    const bool paused = m_ui->checkPause->isChecked();
    const s64 lineHistory = AppContext().options().lineHistory;
    channel_t& channel = log_channel();
    QPlainTextEdit* view = m_ui->textLog;

    timer_t budget;
    timer_init(budget);
    timer_start(budget, LOGWIDGET_BudgetMs, TimeUnit::Milliseconds);
    QTextCursor cursor;
    bool editing = false;
    while (timer_is_running(budget)) {
        bool worked = false;
        const void* bytes = nullptr;
        u64 size = 0;
        if (channel_read_lock(channel, &bytes, &size)) {
            worked = true;
            if (!paused || m_pausedCount < lineHistory) {
                const char* text = static_cast<const char*>(bytes);
                if (size > 0 && text[size - 1] == '\0') --size;
                m_pending += QString::fromUtf8(text, qsizetype(size));
                if (paused) ++m_pausedCount;
            }
            channel_read_unlock(channel);
        }
        if (!paused && m_pending.size() > m_inserted) {
            if (!editing) {
                cursor = view->textCursor();
                cursor.beginEditBlock();
                cursor.movePosition(QTextCursor::End);
                editing = true;
            }
            const qsizetype length = insert_length(m_pending, qsizetype(m_inserted));
            const QString piece = m_pending.mid(qsizetype(m_inserted), length);
            make_room(view, piece);
            cursor.insertText(piece);
            m_inserted += length;
            worked = true;
        }
        if (!worked) break;
    }
    timer_term(budget);
    if (editing) {
        cursor.endEditBlock();
        view->setTextCursor(cursor);
    }
    if (m_inserted >= m_pending.size()) {
        m_pending.clear();
        m_inserted = 0;
    }
}

void LogWidget::updateLineHistory(int lineHistory) {
    QM_ASSERT(m_ui != nullptr);
    if (!m_ui) return;
    AppContext().options().lineHistory = lineHistory;
    QPlainTextEdit* view = m_ui->textLog;
    QTextDocument* document = view->document();
    if (lineHistory > 0 && document->blockCount() > lineHistory + 1) {
        // Every line ends with a line feed, so the last block is the empty one after the newest
        // line: it is kept beside the last lineHistory lines.
        const int keep = document->lastBlock().text().isEmpty() ? lineHistory + 1 : lineHistory;
        QStringList texts;
        QTextBlock block = document->lastBlock();
        for (int i = 0; i < keep && block.isValid(); ++i, block = block.previous())
            texts.append(block.text());
        std::reverse(texts.begin(), texts.end());
        view->setPlainText(texts.join(QLatin1Char('\n')));
        QTextCursor cursor = view->textCursor();
        cursor.movePosition(QTextCursor::End);
        view->setTextCursor(cursor);
    }
    view->setMaximumBlockCount(viewBlockLimit(lineHistory));
}

void LogWidget::enableLog(bool enable) {
    QM_ASSERT(m_ui != nullptr);
    if (!m_ui) return;
    const QObject* box = sender();
    if (!box) return;
    const QVariant property = box->property("loglevel");
    if (!property.isValid()) return;
    const logwidgetdata_t data = property.value<logwidgetdata_t>();
    log_set_level(data.level, data.category, enable);
}

void LogWidget::checkPauseBuffer(bool paused) {
    if (paused) m_pausedCount = 0;
}

} // namespace qm
