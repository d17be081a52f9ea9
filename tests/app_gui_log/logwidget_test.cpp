// The log panel: lines from any thread reach the view through the log channel at the GUI's tick,
// within the tick's budget; pause, line history, clear, the log level menu and the log file.

#include "qm/app/gui/widget/logwidget.h"

#include "qm/app/app_options.h"
#include "qm/core/channel.h"
#include "qm/core/context.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/timehooks.h"
#include "support/childprocess.h"
#include "support/fakeclock.h"
#include "support/gui/dialog_bench.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QWidgetAction>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

// The panel on the bench, with the GUI thread reading the log channel as in the windowed program.
class LogWidgetTest : public DialogBench {
protected:
    // The base class sets up first, since the log channel is used right after it. Attaching the
    // reader and then draining throws away lines logged while the bench came up, so a panel made
    // by a test starts on an empty channel and the line counts below hold only the test's own
    // lines. TearDown undoes this in reverse order.
    void SetUp() override {
        DialogBench::SetUp();
        log_attach_reader();
        drainChannel();
    }
    void TearDown() override {
        log_detach_reader();
        DialogBench::TearDown();
    }
    // Takes and releases entries until the lock call reports that nothing is left. The bytes are
    // ignored; each successful lock needs its unlock before the next one is asked for.
    static void drainChannel() {
        const void* bytes = nullptr;
        u64 size = 0;
        while (channel_read_lock(log_channel(), &bytes, &size))
            channel_read_unlock(log_channel());
    }
    QPlainTextEdit* view(LogWidget& panel) { return panel.findChild<QPlainTextEdit*>("textLog"); }
    QCheckBox* pause(LogWidget& panel) { return panel.findChild<QCheckBox*>("checkPause"); }
    QSpinBox* history(LogWidget& panel) { return panel.findChild<QSpinBox*>("spinLineHistory"); }
    // The category check box of one level column.
    QCheckBox* levelBox(LogWidget& panel, const char* level, const char* text) {
        // The menu holds its boxes in a widget action, expected as its first entry. value(0)
        // yields null on an empty menu and the cast passes null on, so a missing entry ends as a
        // null return and not as a crash.
        QWidgetAction* action = qobject_cast<QWidgetAction*>(panel.logLevelsMenu()->actions().value(0));
        if (!action) return nullptr;
        for (QGroupBox* group : action->defaultWidget()->findChildren<QGroupBox*>())
            if (group->title() == QLatin1String(level))
                for (QCheckBox* box : group->findChildren<QCheckBox*>())
                    if (box->text() == QLatin1String(text)) return box;
        // Null is also an expected answer: a test below uses it to prove that a box does not
        // exist.
        return nullptr;
    }
    // Logs a numbered line per call on the calling thread.
    static void logLines(const char* tag, int count) {
        // The number is padded to four digits so that no line's text is the start of another's:
        // "paused 0010" is not found inside "paused 0100", while "paused 10" would be found in
        // "paused 100". logLines("budget", 50) writes "budget 0000" to "budget 0049".
        for (int i = 0; i < count; ++i)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "%s %04d", tag, i);
    }
    static int countOf(const QString& text, const QString& needle) { return int(text.count(needle)); }
};

// A tick clock that moves one millisecond at every reading.
std::atomic<u64> g_movingNow{1000000000ull};
// fetch_add returns the value before the step, so successive readings are 1000000000, 1001000000,
// 1002000000 and so on. The counter is atomic because other threads may read the clock too, and
// each of their readings also moves it on.
u64 moving_ticks() {
    return g_movingNow.fetch_add(1000000ull);
}
// Installs the moving clock for one scope and takes it out again on every way out of that scope.
// The counter itself is not reset, so time does not run backwards between two uses.
class MovingClock {
public:
    MovingClock() { time_set_tick_source(moving_ticks); }
    ~MovingClock() { time_set_tick_source(nullptr); }
};

// The clock stands still here, so the tick's time budget cannot run out and a single tick has to
// empty the channel, however slow the machine is.
TEST_F(LogWidgetTest, OneTickShowsEveryLineOfAnotherThreadInTheOrderOfTheLogFile) {
    LogWidget panel;
    FakeClock frozen;
    std::thread worker([] {
        for (int i = 0; i < 2000; ++i) {
            // One line in the middle carries a two-byte and a four-byte UTF-8 character. The
            // second becomes a surrogate pair in the view, so wrong decoding or cutting shows up
            // in the comparison.
            if (i == 1000)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_General,
                           "worker line %04d caf\xC3\xA9 \xF0\x9F\x93\xB7", i);
            else
                log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "worker line %04d", i);
        }
    });
    // The worker must be finished before the tick; otherwise the tick could find only part of the
    // lines and the result would depend on timing.
    worker.join();
    // Nothing reads the channel until the tick, so all lines have to fit at once: 2000 lines at a
    // generous 120 bytes each make 240000 bytes.
    ASSERT_LT(u64(2000 * 120), channel_ring_size(log_channel())) << "the lines must fit the channel's ring";

    // The signal is emitted by hand on the panel's own thread, so its slots have run by the time
    // this returns and the view can be checked at once.
    emit gui().tick();
    EXPECT_TRUE(channel_is_empty(log_channel()));

    const QString shown = view(panel)->toPlainText();
    // Every worker line, in the order written, with nothing between them.
    QString expected;
    for (int i = 0; i < 2000; ++i)
        expected += QStringLiteral("worker line %1").arg(i, 4, 10, QLatin1Char('0')) +
                    (i == 1000 ? QString::fromUtf8(" caf\xC3\xA9 \xF0\x9F\x93\xB7") : QString()) +
                    QLatin1Char('\n');
    QString got;
    // Each line is cut at "worker line ", which drops the prefix the log puts before it; lines
    // without that text are left out of the comparison.
    for (const QString& line : shown.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("worker line ")))
            got += line.mid(line.indexOf(QLatin1String("worker line "))) + QLatin1Char('\n');
    EXPECT_EQ(got, expected);
    EXPECT_EQ(countOf(shown, QStringLiteral("worker line ")), 2000);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("worker line 1000 caf\xC3\xA9 \xF0\x9F\x93\xB7\n")));
    // The view shows the end.
    EXPECT_EQ(view(panel)->textCursor().position(), view(panel)->document()->characterCount() - 1);
}

// The panel beside the runtime's log file, as in the program.
class LogWidgetFileTest : public LogWidgetTest {
protected:
    // The flag is set in the constructor because the test framework runs it before SetUp, so the
    // flag is in place when the bench starts.
    LogWidgetFileTest() { m_contextFlags = CONTEXTFLAG_OpenLog; }
};

// The lines of a text from the first line that contains `first` through the first later line that
// contains `last` (empty when either is missing).
QStringList linesBetween(const QString& text, const QString& first, const QString& last) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype begin = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (begin < 0 && lines[i].contains(first)) begin = i;
        if (begin >= 0 && lines[i].contains(last)) return lines.mid(begin, i - begin + 1);
    }
    return {};
}

TEST_F(LogWidgetFileTest, OneTickShowsAnotherThreadsLinesExactlyAsTheLogFileHoldsThem) {
    const std::string path = string_cstr(context_log_path());
    ASSERT_FALSE(path.empty()) << "the runtime opened no log file";
    LogWidget panel;
    FakeClock frozen;
    std::thread worker([] {
        for (int i = 0; i < 2000; ++i) {
            if (i == 1000)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "file line %04d caf\xC3\xA9 \xF0\x9F\x93\xB7",
                           i);
            else
                log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "file line %04d", i);
        }
    });
    worker.join();
    ASSERT_LT(u64(2000 * 120), channel_ring_size(log_channel())) << "the lines must fit the channel's ring";

    emit gui().tick();
    EXPECT_TRUE(channel_is_empty(log_channel()));

    // Lines may still wait for the log's writer thread, so the file is complete only after a
    // flush.
    log_flush();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const QString file = QString::fromUtf8(bytes.str());

    const QString first = QStringLiteral("file line 0000");
    const QString last = QStringLiteral("file line 1999");
    const QStringList inFile = linesBetween(file, first, last);
    // At least 2000, not exactly: lines of other threads may fall between the worker's, and they
    // must then stand in both lists. The check also keeps two empty lists from passing as equal.
    ASSERT_GE(inFile.size(), 2000) << "the log file lacks the worker's lines";
    const QStringList shown = linesBetween(view(panel)->toPlainText(), first, last);
    // The same lines, prefixes included, in the same order, with the same characters.
    EXPECT_EQ(shown, inFile);
    // Equality with the file alone would also hold if both had damaged the characters in the same
    // way, so the line is checked against its known text as well.
    EXPECT_EQ(shown.filter(QString::fromUtf8("file line 1000 caf\xC3\xA9 \xF0\x9F\x93\xB7")).size(), 1);
}

TEST_F(LogWidgetTest, ATickStopsAtItsBudgetAndTheNextTicksShowTheRest) {
    LogWidget panel;
    logLines("budget", 50);
    {
        // Every clock reading costs one millisecond here, so the budget is used up by counting
        // passes and not by real time. With at most five lines a tick, the 50 lines need ten ticks
        // or more.
        MovingClock clock;
        emit gui().tick();
        const int afterOne = countOf(view(panel)->toPlainText(), QStringLiteral("budget "));
        EXPECT_GT(afterOne, 0);
        EXPECT_LE(afterOne, int(LOGWIDGET_BudgetMs))
            << "one reading per pass: at most five passes fit the budget";
        // The limit of 1000 turns a panel that stops reading into a failed check below instead of
        // an endless loop.
        for (int ticks = 0; ticks < 1000 && !channel_is_empty(log_channel()); ++ticks)
            emit gui().tick();
        // An empty channel only says that the lines were read; one more tick lets the panel show
        // any it may still hold.
        emit gui().tick();
    }
    const QString shown = view(panel)->toPlainText();
    EXPECT_EQ(countOf(shown, QStringLiteral("budget ")), 50);
    EXPECT_LT(shown.indexOf(QLatin1String("budget 0048")), shown.indexOf(QLatin1String("budget 0049")));
}

TEST_F(LogWidgetTest, AnEntryLongerThanOneChunkArrivesWholeInOneEditBlock) {
    LogWidget panel;
    FakeClock frozen;
    // Characters of two UTF-16 units each, so a chunk boundary could fall inside one; the entry
    // stays below the longest line the log writes.
    std::string body;
    // 12000 characters of four bytes are 48000 bytes in the log and 24000 UTF-16 units in the
    // view. The assertion below makes sure that this takes more than one chunk.
    for (int i = 0; i < 12000; ++i)
        body += "\xF0\x9F\x93\xB7";
    const QString expected = QString::fromUtf8(body.c_str());
    ASSERT_GT(expected.size(), LOGWIDGET_InsertChunk);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "long<%s>", body.c_str());
    QPlainTextEdit* text = view(panel);
    int contentChanges = 0;
    // The document reports a change once when the outermost edit block ends, so several chunks
    // inside one block count as one change, while separate inserts would count one each.
    QObject::connect(text->document(), &QTextDocument::contentsChange, text,
                     [&](int, int, int) { ++contentChanges; });
    emit gui().tick();
    const QString shown = text->toPlainText();
    const qsizetype start = shown.indexOf(QLatin1String("long<"));
    ASSERT_GE(start, 0);
    // The 5 skips "long<". The comparison covers all 24000 units, and the next check, for the
    // closing bracket and the line feed, shows that nothing was added or lost at the end.
    EXPECT_EQ(shown.mid(start + 5, expected.size()), expected) << "the entry was cut or garbled";
    EXPECT_TRUE(shown.mid(start + 5 + expected.size()).startsWith(QLatin1String(">\n")));
    EXPECT_EQ(contentChanges, 1) << "the chunks were not inserted inside one edit block";
}

// The panel is never shown. It must read all the same, because lines left in the channel would
// pile up in its ring.
TEST_F(LogWidgetTest, ThePanelDrainsTheChannelWhetherShownOrNot) {
    LogWidget panel;
    ASSERT_FALSE(panel.isVisible());
    FakeClock frozen;
    logLines("hidden", 10);
    emit gui().tick();
    EXPECT_TRUE(channel_is_empty(log_channel()));
    EXPECT_EQ(countOf(view(panel)->toPlainText(), QStringLiteral("hidden ")), 10);
}

TEST_F(LogWidgetTest, PauseGathersUpToTheLineHistoryAndShowsThemWhenItEnds) {
    LogWidget panel;
    FakeClock frozen;
    history(panel)->setValue(100);
    pause(panel)->setChecked(true);
    // The reference text is taken after a tick with the pause already on, so the comparison below
    // sees only what the 150 new lines do.
    emit gui().tick();
    const QString before = view(panel)->toPlainText();

    logLines("paused", 150);
    emit gui().tick();
    EXPECT_EQ(view(panel)->toPlainText(), before) << "a paused view changed";
    // A paused panel still reads everything, including the lines it drops, so the channel does not
    // fill up during a long pause.
    EXPECT_TRUE(channel_is_empty(log_channel()));

    pause(panel)->setChecked(false);
    emit gui().tick();
    const QString shown = view(panel)->toPlainText();
    // All 100 gathered lines are shown, the newest last; the 50 later ones were dropped.
    EXPECT_EQ(countOf(shown, QStringLiteral("paused ")), 100);
    EXPECT_TRUE(shown.contains(QLatin1String("paused 0000")));
    EXPECT_FALSE(shown.contains(QLatin1String("paused 0100")));
    EXPECT_TRUE(shown.endsWith(QLatin1String("paused 0099\n")));
}

TEST_F(LogWidgetTest, PausingAgainGathersAFreshLineHistory) {
    LogWidget panel;
    FakeClock frozen;
    history(panel)->setValue(20);
    for (const char* tag : {"first", "second"}) {
        pause(panel)->setChecked(true);
        logLines(tag, 30);
        emit gui().tick();
        pause(panel)->setChecked(false);
        emit gui().tick();
        // 20 gathered of 30, all shown, the newest of them last.
        const QString shown = view(panel)->toPlainText();
        EXPECT_TRUE(shown.contains(QString::fromLatin1(tag) + QLatin1String(" 0000\n"))) << tag;
        EXPECT_TRUE(shown.endsWith(QString::fromLatin1(tag) + QLatin1String(" 0019\n"))) << tag;
        EXPECT_FALSE(shown.contains(QString::fromLatin1(tag) + QLatin1String(" 0020"))) << tag;
    }
}

TEST_F(LogWidgetTest, LoweringTheLineHistoryKeepsTheLastBlocksRaisingItKeepsTheText) {
    LogWidget panel;
    FakeClock frozen;
    history(panel)->setValue(1000);
    // 100 lines more than the history holds: 0000 to 0099 fall out at the top, and 0100 becomes
    // the first block.
    logLines("history", 1100);
    emit gui().tick();
    QPlainTextEdit* text = view(panel);
    // 1000 lines and the empty block after the last line feed.
    EXPECT_EQ(text->document()->blockCount(), 1001);
    EXPECT_TRUE(text->document()->firstBlock().text().endsWith(QLatin1String("history 0100")));

    history(panel)->setValue(10);
    EXPECT_EQ(AppContext().options().lineHistory, 10);
    EXPECT_EQ(text->document()->blockCount(), 11);
    EXPECT_EQ(text->maximumBlockCount(), 11);
    // The last block is the empty one after the final line feed.
    EXPECT_TRUE(text->document()->lastBlock().text().isEmpty());
    EXPECT_TRUE(text->document()->lastBlock().previous().text().endsWith(QLatin1String("history 1099")));
    EXPECT_TRUE(text->document()->firstBlock().text().endsWith(QLatin1String("history 1090")));
    EXPECT_EQ(text->textCursor().position(), text->document()->characterCount() - 1);

    const QString kept = text->toPlainText();
    // Raising the history only moves the limit to 501. Lines trimmed earlier are gone and do not
    // come back.
    history(panel)->setValue(500);
    EXPECT_EQ(text->toPlainText(), kept);
    EXPECT_EQ(text->maximumBlockCount(), 501);
}

TEST_F(LogWidgetTest, ClearEmptiesTheViewOnlyAndNewLinesFollow) {
    LogWidget panel;
    FakeClock frozen;
    logLines("old", 3);
    emit gui().tick();
    // click() runs the slot before it returns, so the view is checked without a tick.
    panel.findChild<QPushButton*>("buttonClear")->click();
    EXPECT_TRUE(view(panel)->toPlainText().isEmpty());
    logLines("new", 2);
    emit gui().tick();
    const QString shown = view(panel)->toPlainText();
    EXPECT_FALSE(shown.contains(QLatin1String("old ")));
    EXPECT_EQ(countOf(shown, QStringLiteral("new ")), 2);
}

TEST_F(LogWidgetTest, FormAndFontFallBackToAMonospaceFace) {
    LogWidget panel;
    EXPECT_EQ(panel.objectName(), "LogWidget");
    EXPECT_EQ(panel.windowTitle(), "Log");
    QPlainTextEdit* text = view(panel);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_FALSE(text->isUndoRedoEnabled());
    // family() gives the name that was asked for, whether or not it is installed; QFontInfo below
    // gives the face that was actually found.
    EXPECT_EQ(text->font().family(), "Courier New");
    EXPECT_EQ(text->font().pointSize(), 10);
    // No "Courier New" here: the style hint picks a monospace face (DejaVu Sans Mono on a bare
    // Debian, another Mono face where one is installed).
    EXPECT_TRUE(QFontInfo(text->font()).family().contains(QLatin1String("Mono")))
        << QFontInfo(text->font()).family().toStdString();
    EXPECT_EQ(history(panel)->value(), AppContext().options().lineHistory);
    EXPECT_EQ(text->maximumBlockCount(), AppContext().options().lineHistory + 1)
        << "the lines and the empty block after the last one";
    // With keyboard tracking, typing 500 would pass through 5 and 50, and each of these would trim
    // the view for good. Without it the value changes only when the entry is finished.
    EXPECT_FALSE(history(panel)->keyboardTracking());
    EXPECT_FALSE(pause(panel)->isChecked());
}

TEST_F(LogWidgetTest, LogLevelBoxesFollowTheMasksAndSwitchOneBitOfOneCategory) {
    // The masks are set before the panel is made, one on and one off, so that the boxes have both
    // states to take over.
    log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_Network, true);
    log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_File, false);
    LogWidget panel;
    // The database's lines are all "DB": one box for them, no second "Database" box that switches
    // nothing.
    const char* texts[] = {"App",     "Camera",  "Font",   "General", "Graphics", "Image",
                           "Message", "Network", "Script", "DB",      "File"};
    // Runs parallel to the texts above: "Network" at index 7 belongs to category 9, "DB" at index
    // 9 to category 12. The numbers have gaps, so an index cannot stand in for a category, and the
    // loop's 11 must follow the length of both arrays.
    const u32 categories[] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 12, 13};
    for (u32 i = 0; i < 11; ++i) {
        for (const auto& [name, level] :
             {std::pair{"Info", u32(LOGLEVEL_Info)}, std::pair{"Verbose", u32(LOGLEVEL_Verbose)}}) {
            QCheckBox* box = levelBox(panel, name, texts[i]);
            ASSERT_NE(box, nullptr) << name << " " << texts[i];
            EXPECT_EQ(box->isChecked(), log_is_enabled(level, categories[i])) << name << " " << texts[i];
            // The box carries its level and category in this property. It must match the label, or
            // the box would switch a different bit from the one it names.
            const logwidgetdata_t data = box->property("loglevel").value<logwidgetdata_t>();
            EXPECT_EQ(data.level, level);
            EXPECT_EQ(data.category, categories[i]);
        }
    }
    EXPECT_EQ(levelBox(panel, "Info", "Database"), nullptr) << "a second box for the database's lines";
    QCheckBox* verboseNetwork = levelBox(panel, "Verbose", "Network");
    // setChecked(false) on a box that is already off emits no toggled signal, so the test needs
    // the box to be on first.
    ASSERT_TRUE(verboseNetwork->isChecked());
    verboseNetwork->setChecked(false);
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Network));
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Network));
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Warning | LOGLEVEL_Error, LOGCATEGORY_Network));

    // The next options save writes the mask under "loglevels".
    AppContext().options().save();
    const std::string optionsFile = string_cstr(filepath_string(AppContext().options().optionsPath));
    // A separate JSON parser reads the saved file, so the check does not lean on the program's own
    // reader. The utf-8-sig encoding accepts the file with or without a byte order mark.
    const ChildResult result =
        run_child({"python3", "-c",
                   "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8-sig'))['loglevels'];"
                   " print(d['Verbose']['Network'], d['Info']['Network'], d['Verbose']['Camera'])",
                   optionsFile});
    ASSERT_EQ(result.status, 0) << result.err;
    // The test did not set the camera's verbose bit, so the expected word comes from the current
    // mask; the other two are fixed by the steps above.
    EXPECT_EQ(result.out, std::string("False True ") +
                              (log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera) ? "True" : "False") +
                              "\n");
}

TEST_F(LogWidgetTest, ABoxWithoutItsLevelPropertyChangesNothing) {
    LogWidget panel;
    QCheckBox stray;
    // The stray box is wired to the panel's slot like a real one but has no "loglevel" property,
    // so the slot finds no level or category on its sender.
    QObject::connect(&stray, &QCheckBox::toggled, &panel, &LogWidget::enableLog);
    u32 before[LOGCATEGORY_Count];
    for (u32 c = 0; c < LOGCATEGORY_Count; ++c)
        before[c] =
            (log_is_enabled(LOGLEVEL_Info, c) ? 1 : 0) | (log_is_enabled(LOGLEVEL_Verbose, c) ? 64 : 0);
    // Two toggles, so the slot runs once to enable and once to disable.
    stray.setChecked(true);
    stray.setChecked(false);
    for (u32 c = 0; c < LOGCATEGORY_Count; ++c)
        EXPECT_EQ((log_is_enabled(LOGLEVEL_Info, c) ? 1u : 0u) |
                      (log_is_enabled(LOGLEVEL_Verbose, c) ? 64u : 0u),
                  before[c])
            << c;
}

} // namespace
} // namespace qm::test
