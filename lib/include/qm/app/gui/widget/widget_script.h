#pragma once
// qm::ScriptControls: the script panel. The operator loads one user script written in Python, sees
// its name, description and run status, runs it, stops it, and may have it run by itself for every
// new photo (Auto Run, offered when the script's markup asks for it). Under the status sits the
// script area (qm::ScriptUIWidget) with the script's parameter editors and action buttons.
// - The panel runs no script itself: each run is one RunScript request from the panel's message
//   node "scriptwidget" (attached to the GUI thread's channel from construction to destruction) to
//   the script thread; the status changes when the request is sent and again when its reply is
//   handled, while the application logic serves the GUI thread's channel. A reply that arrives
//   after the panel is gone finds no node and is dropped.
// - The script in use is the option "scriptFile"; "autoLoadScript" loads it when the panel is made.
// - A script that could not be read, or that has no markup block, cannot run: its status reads
//   "Error", and every run asked of it logs the Warning "script not runnable: %s" and sends nothing.
// - GUI thread only.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/schema/recordid.h"

#include <QString>
#include <QWidget>

namespace Ui {
class ScriptControls;
}

namespace qm {

class ScriptUIWidget;

// The panel's run states, each with its status text, colour and buttons.
enum ScriptStatus : u8 {
    SCRIPTSTATUS_NoScript = 0,
    SCRIPTSTATUS_Ready = 1,
    SCRIPTSTATUS_Running = 2,
    SCRIPTSTATUS_Stopping = 3,
    SCRIPTSTATUS_Finished = 4,
    SCRIPTSTATUS_Error = 5,
};

class ScriptControls : public QWidget {
    Q_OBJECT
public:
    explicit ScriptControls(QWidget* parent = nullptr);
    ~ScriptControls() override;

    ScriptUIWidget* scriptArea() const { return m_scriptArea; }
    ScriptStatus status() const { return m_status; }
    // Whether the script last loaded can run (read, with a markup block).
    bool isRunnable() const { return m_runnable; }
    // The panel's message node's id, and the RunScript requests it has sent.
    u32 nodeId() const { return msgnode_id(m_node); }
    u32 requestsSent() const { return m_node.num_requests_sent; }

public slots:
    // Loads and runs the script given on the command line with -r (at the application's start).
    void autorunScript();
    // Asks for a script file with a file dialog and loads it; the working folder stays as it was.
    void promptForScript();
    // Makes the file the script in use and loads it (its existence is not checked here).
    void loadScript(const qm::string_t& filename);
    // Runs the script for the selected photo, without an action.
    void runScript();
    // Runs the script for the action button of that name and the selected photo.
    void actionTriggered(const qm::string_t& name);
    // Asks the running script to stop.
    void stopScript();
    // Runs the script for a new photo when Auto Run is checked (not for photos the API took).
    void handlePhotoTaken(qm::PhotoId photoId);

public:
    // Reads the script in "scriptFile" into the script area and shows its name, description and
    // Auto Run.
    void reloadScript();
    // Gathers argv (the action, the photo's uuid) and the enabled parameters, and starts the run.
    void executeScript(const string_t& name, PhotoId photoId);
    // Sends the RunScript request; "failed to start script execution" (Error) when it cannot.
    void startScriptExecution(const string_t& path, const stringarray_t& argv, const stringarray_t& locals);
    // The handler of every message that reaches the panel's node.
    void handleReply(const msg_t* msg);

private:
    static void onMessage(msgnode_t& node, const msg_t* msg, void* userctx);
    void setStatus(ScriptStatus status);

    Ui::ScriptControls* m_ui = nullptr;
    ScriptUIWidget* m_scriptArea = nullptr;
    msgbuilder_t m_builder{};
    msgnode_t m_node{};
    bool m_runnable = false;
    ScriptStatus m_status = SCRIPTSTATUS_NoScript;
};

} // namespace qm
