// The error, warning and notice dialogs, run modally as their callers run them: the error dialog
// with the whole log, the warning's show flag over every way of closing, the notice's buttons, link
// checks and the answer recorded afterwards.

#include "qm/app/gui/dialog/dialog_error.h"
#include "qm/app/gui/dialog/dialog_notice.h"
#include "qm/app/gui/dialog/dialog_warning.h"

#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/gui/dialog_bench.h"
#include "support/logcapture.h"

#include "modal_helper.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QUrl>

#include <fstream>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {
namespace {

// Stands in for the desktop's handler of a URL scheme (QDesktopServices::setUrlHandler).
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened. A test that runs several cases clears the list
    // before each run, so a size of 0 or 1 speaks for that run alone.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this method by the name given to setUrlHandler, so it has to stay a
    // slot called "open" that takes one QUrl; the compiler does not notice a rename.
    void open(const QUrl& url) { urls.append(url); }
};

using ErrorDialogTest = DialogBench;
using WarningDialogTest = DialogBench;
using NoticeDialogTest = DialogBench;

// Checks the text function on a log given by hand, then the dialog built on the bench's runtime.
// Of the dialog's text only the header is compared, as what follows it depends on that runtime's
// log.
TEST_F(ErrorDialogTest, NamesTheProductAndShowsTheWholeLog) {
    // The text of a log file as the log writes it: a byte order mark, then the lines.
    const std::string log = "\xEF\xBB\xBF[10:00:00.000      App     Info:  0] started\n"
                            "[10:00:01.000      App     Info:  0] last words before the error: caf\xC3\xA9\n";
    // QString::fromUtf8 leaves out a leading byte order mark, so the argument no longer holds it;
    // substr(3) cuts the same three bytes from the expected side.
    EXPECT_EQ(errordialog_text("Orvanta 6", "v6.7", true, QString::fromUtf8(log), QString()),
              QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\n") + QString::fromUtf8(log.substr(3)));

    ErrorDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Orvanta 6 Error");
    EXPECT_EQ(dialog.findChild<QLabel*>("labelTitle")->text(), "An error has caused Orvanta 6 to close");
    EXPECT_EQ(dialog.size(), QSize(800, 300));
    EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>("text")->toPlainText().startsWith(
        QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\n")));

    // Close accepts.
    whenModal([](QDialog* modal) { modal->findChild<QPushButton*>("buttonClose")->click(); });
    // exec runs its own event loop until the dialog closes, so the click has to be handed to
    // whenModal beforehand; after this line nobody would be there to press the button.
    EXPECT_EQ(dialog.exec(), int(QDialog::Accepted));
}

TEST_F(ErrorDialogTest, AMissingLogIsSaidWithItsPathAndBrowseIsDisabled) {
    // The bench's runtime writes no log file.
    const std::string path = string_cstr(context_log_path());
    ErrorDialog dialog;
    EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("text")->toPlainText(),
              QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\nLog file does not exist: \n") +
                  QString::fromUtf8(path));
    EXPECT_FALSE(dialog.findChild<QPushButton*>("buttonBrowse")->isEnabled());
    // The text function gives the same sentence without any dialog: with the flag false, the path
    // follows the line break and the log text is not used.
    EXPECT_EQ(errordialog_text("Orvanta 6", "v6.7", false, QString(), "/data/orvanta6_log.txt"),
              "Orvanta 6 v6.7 (linux x64)\n\nLog file does not exist: \n/data/orvanta6_log.txt");
}

TEST_F(ErrorDialogTest, TheTextOfALargeLogIsWhole) {
    std::string big;
    // Lines are added until the text holds at least 196608 bytes, three times 64 KiB. The check
    // comes before each addition, so the text ends on a whole line and may run a few bytes over.
    for (int i = 0; big.size() < 3u * 65536u; ++i)
        big += "line " + std::to_string(i) + "\n";
    const QString text = errordialog_text("Orvanta 6", "v6.7", true, QString::fromUtf8(big), QString());
    // The sizes can be compared because the text is plain ASCII, where one byte becomes one
    // QString unit. With accented characters the byte count would be the larger one.
    EXPECT_EQ(text.size(), qsizetype(strlen("Orvanta 6 v6.7 (linux x64)\n\n") + big.size()));
    // The right size alone would not show that the end is right, so the last 40 bytes are compared
    // as well.
    EXPECT_TRUE(text.endsWith(QString::fromUtf8(big.substr(big.size() - 40))));
}

// Uses the form of errordialog_text that takes raw bytes and decodes them itself, where the tests
// above hand it a finished QString.
TEST_F(ErrorDialogTest, TheLogsBytesAreDecodedAsFromUtf8) {
    const QString header = QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\n");
    struct Case {
        const char* name;
        std::string bytes;
        QString expected; // after the header
    };
    // The literal with \xFF is split because a directly following b would be read as part of the
    // same escape. The picture takes four bytes in UTF-8 and two QString units, 0xD83D and 0xDCF7.
    // The character cut off after \xE2\x82 gives two replacement characters, one for each byte
    // left over.
    const Case cases[] = {
        {"byte order mark left out",
         "\xEF\xBB\xBF"
         "started\n",
         "started\n"},
        {"no byte order mark", "started\n", "started\n"},
        {"only the first mark left out",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "x",
         QString(QChar(0xFEFF)) + "x"},
        {"accents and a picture", "caf\xC3\xA9 \xF0\x9F\x93\xB7\n",
         QString("caf") + QChar(0xE9) + " " + QChar(0xD83D) + QChar(0xDCF7) + "\n"},
        {"an invalid byte",
         "a\xFF"
         "b",
         QString("a") + QChar(0xFFFD) + "b"},
        {"a character cut off at the end", "end \xE2\x82", QString("end ") + QChar(0xFFFD) + QChar(0xFFFD)},
        {"empty", "", ""},
        {"only a byte order mark", "\xEF\xBB\xBF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view only points at the bytes of the case and carries their length, so an empty
        // string and an invalid byte go through as they are. The bytes must outlive the call,
        // which they do here.
        const QString text = errordialog_text(
            "Orvanta 6", "v6.7", true, QByteArrayView(c.bytes.data(), qsizetype(c.bytes.size())), QString());
        // Two checks on one text: this one against an answer written out by hand, the next against
        // Qt's own decoder. If only this one fails, the function still agrees with Qt and the
        // hand-written answer is what differs.
        EXPECT_EQ(text, header + c.expected);
        EXPECT_EQ(text, header + QString::fromUtf8(c.bytes)) << "decoded otherwise than by QString::fromUtf8";
    }
    // The bytes are given but the flag says there is no file, so the word "ignored" must not turn
    // up in the text.
    EXPECT_EQ(
        errordialog_text("Orvanta 6", "v6.7", false, QByteArrayView("ignored"), "/data/orvanta6_log.txt"),
        "Orvanta 6 v6.7 (linux x64)\n\nLog file does not exist: \n/data/orvanta6_log.txt");

    // A large log of characters of one to four bytes comes out whole, the same as from fromUtf8.
    std::string big = "\xEF\xBB\xBF";
    // The growing line number changes the length of the lines, so the characters of several bytes
    // fall at shifting offsets. A decoder that worked piece by piece and split one at an edge
    // would show up as a difference below.
    for (int i = 0; big.size() < 3u * 65536u; ++i)
        big += "line " + std::to_string(i) + " caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7\n";
    const QString fromBytes = errordialog_text("Orvanta 6", "v6.7", true,
                                               QByteArrayView(big.data(), qsizetype(big.size())), QString());
    EXPECT_EQ(fromBytes, header + QString::fromUtf8(big.substr(3)));
}

// The dialog over the runtime's own log file, which the log begins with a byte order mark.
class ErrorDialogLogFileTest : public DialogBench {
protected:
    // GoogleTest runs this constructor before SetUp, so the flag is set by the time SetUp runs.
    // Setting it in the test body would be too late for anything SetUp starts.
    ErrorDialogLogFileTest() { m_contextFlags = CONTEXTFLAG_OpenLog; }
};

TEST_F(ErrorDialogLogFileTest, ShowsTheWholeLogFileAfterTheHeader) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "last words before the error: caf\xC3\xA9 \xF0\x9F\x93\xB7");
    // The log may still hold the line just printed. Without the flush the file read below could
    // lack it.
    log_flush();
    const std::string path = string_cstr(context_log_path());
    ASSERT_FALSE(path.empty()) << "the runtime opened no log file";
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string file = bytes.str();
    // rfind with position 0 can match only at the very start, which makes it a "starts with"
    // check. The substr(3) below relies on it, as it cuts three bytes without looking at them.
    ASSERT_EQ(file.rfind("\xEF\xBB\xBF", 0), 0u) << "the log file does not start with a byte order mark";
    // Makes sure the file holds the line before the comparison. Otherwise dialog and file could
    // agree on a text in which the accent and the picture never occur.
    ASSERT_NE(file.find("last words before the error: caf\xC3\xA9 \xF0\x9F\x93\xB7"), std::string::npos);

    ErrorDialog dialog;
    // Compares with the bytes read before the dialog was built, so the dialog has to show the file
    // complete and add nothing but the header.
    EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("text")->toPlainText(),
              QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\n") + QString::fromUtf8(file.substr(3)));
    EXPECT_TRUE(dialog.findChild<QPushButton*>("buttonBrowse")->isEnabled());
}

// The runtime's log file as it stands, once the log has written what it holds.
std::string read_log() {
    // If the file cannot be opened the result is an empty string. The caller that cuts off the
    // byte order mark with substr(3) needs at least three bytes, as substr throws when the start
    // lies past the end.
    log_flush();
    std::ifstream in(string_cstr(context_log_path()), std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    return file.str();
}

// Appends a long text straight to the log file, then sets the dialog's view beside an ordinary
// QPlainTextEdit that was given the same text. Both must agree in wrapping, line widths and block
// heights, whether the dialog was resized before it was shown, afterwards or not at all.
TEST_F(ErrorDialogLogFileTest, ALargeLogIsShownAsTheViewShowsAnyTextAtTheSizeItIsShownAt) {
    // Many lines, one far wider than the view (it wraps), one ending in a carriage return and a
    // line feed (one line break, as in any text view), and a byte order mark inside the text.
    std::string bytes;
    // Each line is about 60 bytes long, so the 20000 lines come to more than a megabyte.
    for (int i = 0; i < 20000; ++i)
        bytes += "[10:00:00.000   Camera     Info:  0] camera " + std::to_string(i) + " photo saved\n";
    bytes += std::string(3000, 'w') + "\n";
    bytes += "a line ended the other way\r\n";
    bytes += "\xEF\xBB\xBFkept inside\nlast line without a break\n";
    // Flushed first, so that lines the log still holds land before the appended ones and not
    // between or after them.
    log_flush();
    // Opened for appending, so the byte order mark and the lines already there stay. The stream is
    // a temporary and closes at the end of the statement, which puts the bytes in the file before
    // anyone reads it.
    std::ofstream(string_cstr(context_log_path()), std::ios::binary | std::ios::app) << bytes;
    const QString header = QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\n");

    struct Case {
        const char* name;
        QSize resizedBeforeShow; // empty: shown at the form's size
        QSize resizedAfterShow;  // empty: left so
    };
    const Case cases[] = {
        {"at the form's size", QSize(), QSize()},
        {"made larger before it is shown", QSize(1100, 420), QSize()},
        {"made narrower once shown", QSize(), QSize(500, 300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log goes on being written (the bench's ticks): the dialog shows the file as it was
        // between these two readings.
        const std::string before = read_log();
        ErrorDialog dialog;
        const std::string after = read_log();
        auto* view = dialog.findChild<QPlainTextEdit*>("text");
        ASSERT_NE(view, nullptr);
        // A text view keeps a carriage return and line feed as one line break.
        const auto shown = [&](const std::string& file) {
            // Brings a reading of the file into the form the view gives back: header in front, the
            // three bytes of the mark cut off, and each carriage return with line feed turned into
            // one line break.
            return QString(header + QString::fromUtf8(file.substr(3))).replace("\r\n", "\n");
        };
        const QString text = view->toPlainText();
        // The text has to lie between the two readings. If the file had 5 lines before and 7
        // after, a view with 6 passes: it starts with the first 5 and is itself the start of the
        // 7.
        ASSERT_TRUE(text.startsWith(shown(before))) << "the text shown is not the whole log file";
        ASSERT_TRUE(shown(after).startsWith(text)) << "the text shown is not the log file";
        // A text with n line breaks has n + 1 blocks: "a\nb" has one break and two blocks.
        EXPECT_EQ(view->document()->blockCount(), text.count('\n') + 1);
        // Filling in the log must not count as an edit: the document is unmodified, there is
        // nothing to undo and the cursor has not moved from the start.
        EXPECT_FALSE(view->document()->isModified());
        EXPECT_FALSE(view->document()->isUndoAvailable());
        EXPECT_EQ(view->textCursor().position(), 0);
        // A default QSize is -1 by -1 and counts as empty, so a case that gives no size skips the
        // resize.
        if (!c.resizedBeforeShow.isEmpty()) dialog.resize(c.resizedBeforeShow);
        dialog.show();
        tick();
        // This resize comes after the show and a tick, so the view is already up at its first
        // width and has to wrap its text again at the narrower one.
        if (!c.resizedAfterShow.isEmpty()) {
            dialog.resize(c.resizedAfterShow);
            tick();
        }

        // The same view given the same text the ordinary way, at the same size and font.
        QPlainTextEdit reference;
        // The reference needs the same font, scroll bar policy and size before it is compared. A
        // scroll bar that is always on takes its width from the text area, and the width left over
        // decides where lines break.
        reference.setFont(view->font());
        reference.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        reference.setReadOnly(true);
        // Takes the size of the view and not of the dialog, and only after the resizes above, so
        // the reference matches the size at which the view ended up.
        reference.resize(view->size());
        reference.setPlainText(text);
        reference.show();
        tick();

        ASSERT_GT(view->viewport()->width(), 100);
        // The comparisons of single blocks rest on this: at unequal widths the same text may wrap
        // into different numbers of lines.
        EXPECT_EQ(view->viewport()->width(), reference.viewport()->width());
        // Every line wraps at the width the view is shown at, as in the reference: the first page,
        // the log's own lines that are wider than the view, and a line far wider still.
        const QTextBlock wide = view->document()->findBlockByNumber(view->document()->blockCount() - 5);
        ASSERT_TRUE(wide.text().startsWith("www"));
        std::vector<int> blocks;
        for (int i = 0; i < 40; ++i)
            blocks.push_back(i);
        blocks.push_back(wide.blockNumber());
        for (int number : blocks) {
            const QTextBlock block = view->document()->findBlockByNumber(number);
            const QTextBlock same = reference.document()->findBlockByNumber(number);
            // The bounding rectangle lays the block out where it is not yet.
            const QRectF rect = view->document()->documentLayout()->blockBoundingRect(block);
            const QRectF referenceRect = reference.document()->documentLayout()->blockBoundingRect(same);
            // Read after the bounding rectangles were asked for, because a block that is not laid
            // out yet has no lines to count.
            EXPECT_EQ(block.layout()->lineCount(), same.layout()->lineCount()) << "block " << number;
            // The width of a text line is the room it was given, not the length of its text. Equal
            // values therefore show that both blocks were laid out for the same width, even where
            // the text is short.
            EXPECT_EQ(block.layout()->lineAt(0).width(), same.layout()->lineAt(0).width())
                << "block " << number;
            EXPECT_EQ(rect.height(), referenceRect.height()) << "block " << number;
        }
        // The comparison with the reference would also pass if neither view wrapped, so the
        // wrapping is checked on its own.
        EXPECT_GT(wide.layout()->lineCount(), 1) << "the wide line does not wrap";
        // Scrolled to the top, the cursor at the start, as after any new text.
        EXPECT_EQ(view->verticalScrollBar()->value(), 0);
        EXPECT_EQ(view->textCursor().position(), 0);
        // Asks which block lies under the top left corner. It shows that the first line is really
        // the one displayed, which the scroll bar's value alone would not.
        EXPECT_EQ(view->cursorForPosition(QPoint(1, 1)).blockNumber(), 0);
        EXPECT_EQ(view->horizontalScrollBar()->maximum(), reference.horizontalScrollBar()->maximum());
    }
}

// Covers the case where a check by name finds something but reading it fails. The dialog must then
// say the same as for a missing log and not show an empty text.
TEST_F(ErrorDialogLogFileTest, ALogThatCannotBeReadIsSaidWithItsPath) {
    // The log file gives way to a folder of its name: the file is there by name but cannot be read.
    log_flush();
    const std::string path = string_cstr(context_log_path());
    ASSERT_FALSE(path.empty());
    // The name has to be free before mkdir can take it. A log that still has the old file open can
    // go on writing to it, since unlink removes only the name.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    {
        // The dialog lives in its own block, so it is gone before the folder is removed.
        ErrorDialog dialog;
        EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("text")->toPlainText(),
                  QString::fromUtf8("Orvanta 6 v6.7 (linux x64)\n\nLog file does not exist: \n") +
                      QString::fromUtf8(path));
        EXPECT_FALSE(dialog.findChild<QPushButton*>("buttonBrowse")->isEnabled());
    }
    // rmdir succeeds only on an empty folder, so this also shows that nothing was written into it,
    // and it leaves the path free again.
    EXPECT_EQ(::rmdir(path.c_str()), 0);
}

// How a warning is closed.
enum class Close { Button, Escape, Window };
// What the user does with the box first.
enum class Box { Leave, Tick, Untick };

// The box says "do not show again", so the returned flag is the opposite of its state. With show
// true the box starts unticked; ticking it gives false, leaving it gives true. Escape and the
// window's close button must give the same answer as Close, not drop it.
TEST_F(WarningDialogTest, ReturnsTheShowFlagFromTheBoxHoweverItIsClosed) {
    struct Case {
        bool show;
        Box box;
        Close close;
        bool expected;
    };
    const Case cases[] = {
        {false, Box::Leave, Close::Button, false}, {true, Box::Leave, Close::Button, true},
        {true, Box::Tick, Close::Button, false},   {false, Box::Untick, Close::Button, true},
        {true, Box::Tick, Close::Escape, false},   {false, Box::Untick, Close::Escape, true},
        {false, Box::Leave, Close::Escape, false}, {true, Box::Tick, Close::Window, false},
        {true, Box::Leave, Close::Window, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "show " << c.show << " box " << int(c.box) << " close " << int(c.close));
        // Filled in by the lambda below, which runs while showWarning waits for the dialog. It is
        // therefore set by the time it is checked after the call.
        bool startedTicked = false;
        whenModal([&](QDialog* modal) {
            QCheckBox* box = modal->findChild<QCheckBox*>("check_DisableWarning");
            // Read before the box is touched, as this is the state the dialog derived from the
            // show flag.
            startedTicked = box->isChecked();
            if (c.box == Box::Tick) box->setChecked(true);
            if (c.box == Box::Untick) box->setChecked(false);
            if (c.close == Close::Button) modal->findChild<QPushButton*>("button_Close")->click();
            if (c.close == Close::Escape) pressEscape(modal);
            if (c.close == Close::Window) modal->close();
        });
        EXPECT_EQ(WarningDialog::showWarning("Title", "Text", c.show, nullptr), c.expected);
        EXPECT_EQ(startedTicked, !c.show);
        // A dialog left open would be the modal one that the next case acts on.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// Title and text hold markup on purpose: a label that guessed the format would show bold letters
// and a link where the characters themselves belong.
TEST_F(WarningDialogTest, TitleAndTextAreShownAsPlainText) {
    const QString title = "Auto Scan Barcodes is <b>enabled</b>";
    const QString text = "First <a href=\"file:///etc/passwd\">line</a>.\n\nSecond & last.";
    WarningDialog dialog(title, text, true, nullptr);
    QLabel* titleLabel = dialog.findChild<QLabel*>("label_Title");
    QLabel* textLabel = dialog.findChild<QLabel*>("label_Description");
    EXPECT_EQ(titleLabel->text(), title);
    // text() returns what was set whatever the format is, so only the format tells that the tags
    // are shown as they stand.
    EXPECT_EQ(titleLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(textLabel->text(), text);
    EXPECT_EQ(textLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.windowTitle(), "Warning");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_FALSE(dialog.findChild<QLabel*>("label_3")->pixmap().isNull())
        << "the exclamation icon did not load";
}

// Records the addresses the desktop would open, in place of the desktop's handlers.
class NoticeDialogLinkTest : public DialogBench {
protected:
    // Sets up what the notice tests share: recorded addresses, a fixed date and one notice. The
    // list of schemes includes those the dialog must refuse, so an address opened by mistake lands
    // in m_opened and not in a program on the desktop.
    void SetUp() override {
        DialogBench::SetUp();
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "ftp", "data"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_opened, "open");
        // Fixes the date at 5 March 2026, which is where the "2026-03-05" expected after Remind Me
        // Later comes from. The structure is cleared first, so the fields not set here are zero.
        notice_set_clock([](datetime_t& now) {
            now = datetime_t{};
            now.year = 2026;
            now.month = 3;
            now.day = 5;
            now.hour = 12;
        });
        // The fixture owns the notice and deletes it in TearDown. Title and message both hold
        // tags, so a test can tell the label for plain text from the one for rich text.
        m_notice = new Notice("", nullptr, 10);
        string_set_cstr(m_notice->m_id, "n-42");
        string_set_cstr(m_notice->m_title, "New firmware <b>notes</b>");
        string_set_cstr(m_notice->m_message, "Read <a href=\"https://quenmora.com/n\">the notes</a> today.");
        string_set_cstr(m_notice->m_link, "https://quenmora.com/notice?id=42");
        string_set_cstr(m_notice->m_linkText, "Read the notes");
        m_notice->m_valid = true;
    }
    // The handlers and the clock are set for the whole process, so they are taken back here.
    // m_opened is destroyed soon after, and a handler left behind would refer to an object that is
    // gone. The schemes must be the same as in SetUp.
    void TearDown() override {
        delete m_notice;
        notice_set_clock(nullptr);
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "ftp", "data"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        DialogBench::TearDown();
    }
    UrlRecorder m_opened;
    Notice* m_notice = nullptr;
};

TEST_F(NoticeDialogLinkTest, ShowsTheNoticeWithLogoAndLinkText) {
    NoticeDialog dialog(*m_notice, false, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "New firmware <b>notes</b>");
    EXPECT_EQ(dialog.findChild<QLabel*>("label_Title")->text(), "New firmware <b>notes</b>");
    EXPECT_EQ(dialog.findChild<QLabel*>("label_Title")->textFormat(), Qt::PlainText);
    QLabel* message = dialog.findChild<QLabel*>("label_Message");
    EXPECT_EQ(message->textFormat(), Qt::RichText);
    EXPECT_EQ(message->text(), "Read <a href=\"https://quenmora.com/n\">the notes</a> today.");
    // With openExternalLinks on, QLabel opens a link itself and does not emit linkActivated, so
    // the dialog would never get to look at the address.
    EXPECT_FALSE(message->openExternalLinks()) << "links in the message must pass the check";
    const QPixmap logo = dialog.findChild<QLabel*>("label_Logo")->pixmap();
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.size(), QSize(64, 64));
    QPushButton* link = dialog.findChild<QPushButton*>("button_Link");
    // The dialog is not shown in this test, and isVisible would be false for every child. isHidden
    // tells only whether the widget itself was hidden.
    EXPECT_FALSE(link->isHidden());
    EXPECT_EQ(link->text(), "Read the notes");
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("check_Dismiss")->isHidden());
    EXPECT_EQ(dialog.findChild<QPushButton*>("button_Later")->text(), "Remind Me Later");
}

TEST_F(NoticeDialogLinkTest, LinkButtonFollowsTheNoticesLinkAndText) {
    struct Case {
        const char* link;
        const char* linkText;
        bool shown;
        const char* buttonText;
    };
    // Without a link there is no button, even though a text is given. With a link but no text the
    // button falls back to "Learn More". The null text means that the label of a hidden button is
    // not compared.
    const Case cases[] = {
        {"", "Read", false, nullptr},
        {"https://quenmora.com/a", "", true, "Learn More"},
        {"https://quenmora.com/a", "Go", true, "Go"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        string_set_cstr(m_notice->m_link, c.link);
        string_set_cstr(m_notice->m_linkText, c.linkText);
        NoticeDialog dialog(*m_notice, false, nullptr);
        QPushButton* button = dialog.findChild<QPushButton*>("button_Link");
        EXPECT_EQ(!button->isHidden(), c.shown);
        if (c.buttonText) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.buttonText));
        }
    }
}

TEST_F(NoticeDialogLinkTest, FromTheMenuItHasNoDismissBoxAndCloseChangesNoOption) {
    Options& options = AppContext().options();
    // An old date that differs from the fixed clock's, so any write by the dialog would show.
    string_set_cstr(options.noticeShownDate, "2026-01-01");
    NoticeDialog dialog(*m_notice, true, nullptr);
    EXPECT_TRUE(dialog.findChild<QCheckBox*>("check_Dismiss")->isHidden());
    EXPECT_EQ(dialog.findChild<QPushButton*>("button_Later")->text(), "Close");
    whenModal([](QDialog* modal) { modal->findChild<QPushButton*>("button_Later")->click(); });
    EXPECT_EQ(dialog.exec(), int(QDialog::Accepted));
    EXPECT_STREQ(string_cstr(options.noticeShownDate), "2026-01-01");
    EXPECT_TRUE(m_opened.urls.isEmpty());
}

// The dialog only reports what was chosen; markShown turns it into options. Only Remind Me Later
// stores today's date, the other ways leave the date empty, and the dismiss box is recorded
// whichever way the dialog was closed.
TEST_F(NoticeDialogLinkTest, TheAnswerIsRecordedAsTheFirstTickRecordsIt) {
    enum class Way { Later, LearnMore, Escape, Window };
    struct Case {
        Way way;
        bool tickDismiss;
        const char* shownDate;
        int opened;
    };
    const Case cases[] = {
        {Way::Later, false, "2026-03-05", 0}, {Way::Later, true, "2026-03-05", 0},
        {Way::LearnMore, false, "", 1},       {Way::Escape, true, "", 0},
        {Way::Window, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "way " << int(c.way) << " dismiss " << c.tickDismiss);
        Options& options = AppContext().options();
        // The old date equals none of the expected results, and the dismissed flag starts as the
        // opposite of what is expected. A markShown that left either alone would fail in every
        // case.
        string_set_cstr(options.noticeShownDate, "2025-12-31");
        options.noticeDismissed = !c.tickDismiss;
        m_opened.urls.clear();
        NoticeDialog dialog(*m_notice, false, nullptr);
        whenModal([&](QDialog* modal) {
            modal->findChild<QCheckBox*>("check_Dismiss")->setChecked(c.tickDismiss);
            if (c.way == Way::Later) modal->findChild<QPushButton*>("button_Later")->click();
            if (c.way == Way::LearnMore) modal->findChild<QPushButton*>("button_Link")->click();
            if (c.way == Way::Escape) pressEscape(modal);
            if (c.way == Way::Window) modal->close();
        });
        dialog.exec();
        EXPECT_EQ(dialog.isRemindLater(), c.way == Way::Later);
        EXPECT_EQ(dialog.isDismissChecked(), c.tickDismiss);
        // Called after exec has returned, while the dialog still exists, since both answers are
        // read from it.
        m_notice->markShown(options, dialog.isDismissChecked(), dialog.isRemindLater());
        EXPECT_STREQ(string_cstr(options.noticeShownDate), c.shownDate);
        EXPECT_EQ(options.noticeDismissed, c.tickDismiss);
        EXPECT_STREQ(string_cstr(options.noticeID), "n-42");
        // An assertion that ends the test, because the next check reads the first element of the
        // list.
        ASSERT_EQ(m_opened.urls.size(), c.opened);
        if (c.opened) {
            EXPECT_EQ(m_opened.urls[0], QUrl("https://quenmora.com/notice?id=42"));
        }
    }
}

TEST_F(NoticeDialogLinkTest, OnlyWebAndMailLinksAreOpenedFromTheButtonAndTheMessage) {
    struct Case {
        const char* link;
        bool opened;
    };
    // The scheme counts without regard to upper or lower case. A path without a scheme is refused,
    // and so is an allowed scheme with no host behind it.
    const Case cases[] = {
        {"https://quenmora.com/notice", true},
        {"http://quenmora.com/notice", true},
        {"HTTPS://quenmora.com/upper", true},
        {"mailto:support@quenmora.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://quenmora.com/x", false},
        {"data:text/html,<b>x</b>", false},
        {"/etc/passwd", false},
        {"https://", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        string_set_cstr(m_notice->m_link, c.link);
        for (const bool fromMessage : {false, true}) {
            m_opened.urls.clear();
            // A new capture for each run, so the counts below cover just this one click or
            // activation.
            LogCapture log(LOGCATEGORY_App);
            NoticeDialog dialog(*m_notice, false, nullptr);
            if (fromMessage) {
                // Emits the label's signal directly, as a click on a link in the message would.
                // The dialog need not run for this, and the address need not appear in the message
                // text.
                emit dialog.findChild<QLabel*>("label_Message")->linkActivated(QString::fromUtf8(c.link));
            } else {
                whenModal([](QDialog* modal) { modal->findChild<QPushButton*>("button_Link")->click(); });
                // A refused link closes the dialog with Accepted just as an opened one does, so
                // the result does not tell the caller whether anything was opened.
                EXPECT_EQ(dialog.exec(), int(QDialog::Accepted));
            }
            EXPECT_EQ(m_opened.urls.size(), c.opened ? 1 : 0) << "from the message: " << fromMessage;
            EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("opening URL: ") + c.link), c.opened ? 1u : 0u)
                << log.text();
            // Each run logs exactly one of the two lines, opened or refused, with the address as
            // it was given, including its upper case letters.
            EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("refused to open notice link: ") + c.link),
                      c.opened ? 0u : 1u)
                << log.text();
        }
    }
}

} // namespace
} // namespace qm::test

#include "dialogs_test.moc"
