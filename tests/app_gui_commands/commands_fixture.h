#pragma once
// The bench of the command slots: the dialog bench with three cameras of this node (two in group
// "A", one in group "B"), the grid's requests to the camera thread recorded, slots invoked through
// the meta-object by their index, and prompts and confirmation dialogs answered from a zero timer.

#include "qm/app/gui/gui_actions.h"
#include "qm/schema/recordid.h"
#include "support/gui/dialog_bench.h"

#include <QDialog>
#include <QInputDialog>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// The camera selections of the tables.
enum class Pick { None, Single, Group, Multiple, All };
const char* pick_name(Pick pick);

// Whether a request is the marker `CommandsTest::sent` sends behind the commands' requests (it goes
// to every node of the grid).
bool is_marker_request(const std::string& name, const std::string& json);

// What a prompt showed and how it was answered.
struct PromptSeen {
    QString title;
    QString label;
    QString text;    // the initial text of a text prompt
    int value = 0;   // the initial value of a number prompt
    int minimum = 0; // the range of a number prompt
    int maximum = 0;
    QWidget* parent = nullptr;
};

// Answers the next input dialog that opens: with a text or a number (accepted), or cancels it.
class PromptAnswerer : public QObject {
public:
    static std::unique_ptr<PromptAnswerer> text(const QString& answer);
    static std::unique_ptr<PromptAnswerer> number(int answer);
    static std::unique_ptr<PromptAnswerer> cancel();

    // What the answered dialog showed; none when no dialog opened.
    const std::optional<PromptSeen>& seen() const { return m_seen; }
    // Stops looking (a dialog that never opened).
    ~PromptAnswerer() override;

private:
    PromptAnswerer() = default;
    void arm();
    void look();

    enum Kind { Text, Number, Cancel } m_kind = Cancel;
    QString m_text;
    int m_number = 0;
    bool m_done = false;
    std::optional<PromptSeen> m_seen;
};

class CommandsTest : public DialogBench {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the instance's camera selection: Single the first camera, Group "A" (primary the first),
    // Multiple the first and third, All (primary the first).
    void pick(Actions& actions, Pick pick);
    // Invokes the slot of that own meta-method index with the arguments; false when it could not.
    static bool invoke(Actions& actions, int ownIndex, const QVariantList& arguments = {});
    // The requests the camera thread received since the last call, up to a marker request sent
    // behind them (so that "nothing" is known without waiting on the clock).
    std::vector<RequestRecorder::Request> sent();
    std::vector<std::string> sentNames();

    CameraId m_cameras[3];
    NodeId m_localNode;
    std::unique_ptr<RequestRecorder> m_recorder;
};

} // namespace qm::test
