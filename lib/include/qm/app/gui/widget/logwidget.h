#pragma once
// qm::LogWidget: the log panel. Shows the log lines of every thread as they are written, in a
// read-only text view, and lets the operator clear the view, locate the log file, choose which
// categories are logged at Info and Verbose, set how many lines the view keeps, and pause the view.
// - Every log line also goes into the process-wide log channel; the GUI thread is its only reader,
//   and this panel reads it at every tick of the GUI application (consumeLog), within 5 ms, so the
//   channel drains whether the panel is shown or not.
// - While paused, up to "lineHistory" lines are gathered and shown when the pause ends; later ones
//   are dropped from the view (they are still in the log file).
// - GUI thread only.

#include "qm/core/base.h"

#include <QMetaType>
#include <QString>
#include <QWidget>

namespace Ui {
class LogWidget;
}

class QMenu;

namespace qm {

// The identity of one category check box of the Log Levels menu, held in its "loglevel" property.
struct logwidgetdata_t {
    u32 level = 0;   // a LogLevel bit
    u8 category = 0; // a LogCategory value
};

// One category check box of the menu: its text and category.
struct logwidgetcategory_t {
    const char* text;
    u8 category;
};
// The twelve categories of the menu, in menu order (3 and 11 have none).
constexpr u32 LOGWIDGET_CategoryCount = 11;
extern const logwidgetcategory_t LOGWIDGET_Categories[LOGWIDGET_CategoryCount];

// The time one consumeLog may spend, and the largest piece of text inserted at once.
constexpr s64 LOGWIDGET_BudgetMs = 5;
constexpr qsizetype LOGWIDGET_InsertChunk = 16384;

class LogWidget : public QWidget {
    Q_OBJECT
public:
    explicit LogWidget(QWidget* parent = nullptr);
    ~LogWidget() override;

    // The Log Levels menu.
    QMenu* logLevelsMenu() const { return m_menu; }

public slots:
    // Moves log text from the channel into the view, for at most 5 ms.
    void consumeLog();
    // Stores the option "lineHistory" and trims the view to that many blocks.
    void updateLineHistory(int lineHistory);
    // Switches the sending check box's level of its category on or off.
    void enableLog(bool enable);
    // Restarts the count of gathered lines when Pause is switched on.
    void checkPauseBuffer(bool paused);

private:
    void buildLogLevels();

    Ui::LogWidget* m_ui = nullptr;
    QMenu* m_menu = nullptr;
    QString m_pending;     // text taken from the channel and not yet fully shown
    s64 m_inserted = 0;    // characters at the start of m_pending already in the view
    s32 m_pausedCount = 0; // lines gathered since Pause was last switched on
};

} // namespace qm

Q_DECLARE_METATYPE(qm::logwidgetdata_t)
