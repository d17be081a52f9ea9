#pragma once
// The bench of the windowed program's panels and dialogs: the started application of GuiTest
// (temporary home and data folder, the logic started as the program starts it, the catalogue file
// that the sqlite3 tool can read, the grid, the GUI application on the offscreen platform), with:
//  - the product's own record (logo, support and documentation addresses), and no simulated cameras
//    ("qmcamera.num_test_devices" 0) until a test sets the key before its first tick;
//  - seeders that write cameras (with their camera_metadata rows) and camera_properties through the
//    catalogue's writers on the test thread's connection, one transaction each;
//  - tick(): one update tick by hand in the GUI's order: the logic tick (which delivers the grid's
//    callbacks and the catalogue's row signals), then the change signals of its bits, then
//    tickBegin, tick and tickEnd;
//  - ModalAnswerer: answers the next modal widget from a zero timer (a message box's button by its
//    text, a file dialog's path or its cancel, an input dialog's item or typed text), so that code
//    that runs a modal dialog can be driven without a person and without a wait on the clock;
//  - ConfirmAnswerer: agrees to (or refuses) every confirmation dialog that opens while it lives;
//  - grab(): a PNG of a widget for viewing ($QM_GRAB_DIR, else "grabs" in the working folder);
//    picture() saves the same and returns the picture.
// Nothing here sleeps.

#include "qm/core/enums.h"
#include "qm/core/msgnode.h"
#include "qm/schema/recordid.h"
#include "support/gui/gui_session.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

class QDialog;
class QWidget;

// Texts and text lists print as text in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '{';
    for (qsizetype i = 0; i < texts.size(); ++i)
        *out << (i ? ", \"" : "\"") << texts[i].toStdString() << '"';
    *out << '}';
}

namespace qm::test {

// One seeded camera.
struct SeedCamera {
    std::string make = "Nikon";
    std::string model = "D7000";
    std::string serial = "00123400";
    std::string name;  // camera_metadata name
    std::string group; // camera_metadata group_name
    CameraStatus status = CAMERASTATUS_Ready;
};

// Answers modal widgets as they open, in the order the answers were queued. Each answer is taken by
// the first modal widget of its kind that becomes active after the answer was queued; the timer
// that looks for it is a zero timer re-armed until the widget is there (the nested event loop of
// the modal widget runs it), so the answer never depends on the clock.
class ModalAnswerer : public QObject {
public:
    ModalAnswerer();
    ~ModalAnswerer() override;

    // A message box: clicks the button with this text ("&" ignored).
    void button(const QString& text);
    // A file dialog: chooses the path (an empty path cancels the dialog).
    void path(const QString& path);
    // An input dialog with a list of items: chooses the item with this text.
    void item(const QString& text);
    // An input dialog with a text or number field: enters the text (a number field takes it as a
    // number) and accepts.
    void text(const QString& text);

    // Answers not yet taken.
    int pending() const { return int(m_answers.size()); }
    // The window titles of the modal widgets answered so far, in order.
    const std::vector<QString>& answeredTitles() const { return m_titles; }
    // Their texts (a message box's text, a prompt's label; empty for a file dialog) and their
    // parents, in the same order.
    const std::vector<QString>& answeredTexts() const { return m_texts; }
    const std::vector<QWidget*>& answeredParents() const { return m_parents; }
    // Failures met while answering (no button of that text, wrong kind of widget ...).
    const std::vector<std::string>& errors() const { return m_errors; }

private:
    enum Kind { Button, Path, Item, Text };
    struct Answer {
        Kind kind;
        QString text;
    };
    void queue(Kind kind, const QString& text);
    void arm();
    void look();
    void note(QWidget* modal, const QString& text);

    std::vector<Answer> m_answers;
    std::vector<QString> m_titles;
    std::vector<QString> m_texts;
    std::vector<QWidget*> m_parents;
    std::vector<std::string> m_errors;
    bool m_armed = false;
};

// Answers the confirmation dialogs as they open: agrees (ticks the box, presses the accept button,
// then Ok in the second question, with the files box set as asked) or refuses (rejects every dialog,
// message box and prompt). Counts the dialogs (message boxes aside) and keeps every window title.
class ConfirmAnswerer : public QObject {
public:
    explicit ConfirmAnswerer(bool agree, bool deleteFiles = false);
    ~ConfirmAnswerer() override;
    int dialogs() const { return m_dialogs; }
    // The titles of the dialogs and message boxes answered, in order.
    const std::vector<QString>& titles() const { return m_titles; }

private:
    void arm();
    void look();

    bool m_agree;
    bool m_deleteFiles;
    bool m_stopped = false;
    int m_dialogs = 0;
    QDialog* m_last = nullptr;
    std::vector<QString> m_titles;
};

// Stands in for the local camera thread: while it lives, the grid's link to the camera thread
// points at a node of its own on the test thread, which records each request the grid sends there
// (message id, name and fields as JSON) and acknowledges it with an empty reply. Requests arrive
// while the logic tick serves the test thread's messages (tick). The link goes back to the camera
// thread at its end. Make it after the first tick, which starts the camera thread and links it.
class RequestRecorder {
public:
    struct Request {
        u16 id = 0;
        std::string name; // the registered message name
        std::string json; // the message in its JSON form
    };

    RequestRecorder();
    ~RequestRecorder();
    RequestRecorder(const RequestRecorder&) = delete;
    RequestRecorder& operator=(const RequestRecorder&) = delete;

    const std::vector<Request>& requests() const { return m_requests; }
    // The names of the requests recorded so far, in order.
    std::vector<std::string> names() const;
    void clear() { m_requests.clear(); }
    // The node that stands in for the camera thread: events sent from it reach the grid as the
    // camera thread's events (support/gui/liveview_feed.h publishes live-view frames this way).
    msgnode_t& node() { return m_node; }

private:
    static void handle(msgnode_t& node, const msg_t* msg, void* user);

    msgnode_t m_node{};
    std::vector<Request> m_requests;
};

class DialogBench : public GuiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One update tick by hand; the change bits of the logic tick. The logic tick may wait up to
    // `budgetMs` for messages (0: it never waits, as in the GUI's normal mode).
    u32 tick(u64 budgetMs = 0);
    // Ticks (each waiting up to 10 ms for messages) until `done` answers true, at most `seconds` by
    // the clock; whether it did.
    bool tickUntil(const std::function<bool()>& done, int seconds = 60);

    // Seeders: each commits its own transaction; the new row's id (-1 when a writer failed, which
    // the seeder also reports as a test failure).
    CameraId seedCamera(const SeedCamera& camera);
    CameraPropertyId seedProperty(CameraId cameraId, CameraPropertyType type, const std::string& value,
                                  const std::vector<std::string>& range, bool isWriteable);

    // Saves a PNG of the widget; its path ("" when it could not be written, a test failure).
    std::string grab(QWidget* widget, const std::string& name);
    // The same picture, saved the same way, for checking what it shows (picture_check.h); a null
    // image when it could not be written.
    QImage picture(QWidget* widget, const std::string& name);
};

} // namespace qm::test
