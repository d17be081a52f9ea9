// The script panel.

#include "qm/app/gui/widget/widget_script.h"

#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/widget/widget_scriptui.h"
#include "qm/app/python/python_interp.h"
#include "qm/app/thread/thread_python.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_script.h"

#include <QColor>
#include <QCoreApplication>
#include <QFileDialog>

namespace qm {

namespace {

// The panel loads a Python script, shows the controls it describes and runs it on the Python
// thread. reloadScript parses the file named in the application options and sets m_runnable, so
// the path must be stored first. The Run button, the script's own actions, new photos and the
// command line all end in executeScript, which collects arguments and parameter values.
// startScriptExecution sends these as a request message, and the reply comes back through
// onMessage to handleReply. setStatus keeps the label and both buttons in step with each stage.
const string_t k_node_name = QM_STATIC_STRING("scriptwidget");

struct statusrow_t {
    const char* text;
    QRgb colour;
    bool run;
    bool stop;
};

// The rows of the states, in ScriptStatus order.
const statusrow_t k_status_rows[] = {
    {QT_TRANSLATE_NOOP("ScriptControls", "No script loaded"), qRgb(0xff, 0xff, 0xff), false, false},
    {QT_TRANSLATE_NOOP("ScriptControls", "Ready"), qRgb(0x00, 0xff, 0x00), true, false},
    {QT_TRANSLATE_NOOP("ScriptControls", "Running..."), qRgb(0xff, 0xff, 0x00), false, true},
    {QT_TRANSLATE_NOOP("ScriptControls", "Stopping..."), qRgb(244, 129, 32), false, false},
    {QT_TRANSLATE_NOOP("ScriptControls", "Finished"), qRgb(0x00, 0xff, 0x00), true, false},
    {QT_TRANSLATE_NOOP("ScriptControls", "Error"), qRgb(244, 129, 32), true, false},
};

// The length is taken from the UTF-8 bytes, not from the QString: "é" is one character there but
// two bytes here.
String to_string(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return String(utf8.constData(), u64(utf8.size()));
}

} // namespace

ScriptControls::ScriptControls(QWidget* parent) : QWidget(parent), m_ui(new Ui::ScriptControls) {
    m_ui->setupUi(this);
    m_scriptArea = new ScriptUIWidget(this);
    m_ui->scrollArea->setWidget(m_scriptArea);

    msgbuilder_init(m_builder);
    msgnode_init(m_node);
    msgnode_set_name(msgnode_id(m_node), k_node_name);
    // A failed attach is only logged, and the rest of the panel is still set up.
    if (!msgnode_attach(m_node, &ScriptControls::onMessage, this))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to attach the script panel's node %u",
                   msgnode_id(m_node));

    connect(m_ui->buttonRunScript, &QPushButton::clicked, this, &ScriptControls::runScript);
    connect(m_ui->buttonStopScript, &QPushButton::clicked, this, &ScriptControls::stopScript);
    if (GUIApplication* gui = AppContext().gui()) {
        connect(gui, &GUIApplication::photoTaken, this, &ScriptControls::handlePhotoTaken);
        connect(gui, &GUIApplication::appStart, this, &ScriptControls::autorunScript);
    }
    connect(m_scriptArea, &ScriptUIWidget::runAction, this, &ScriptControls::actionTriggered);
    connect(m_ui->buttonLoadScript, &QPushButton::clicked, this, &ScriptControls::promptForScript);

    m_ui->labelName->clear();
    m_ui->labelDescription->clear();
    setStatus(SCRIPTSTATUS_NoScript);
    m_ui->checkboxAutoRun->setChecked(false);
    // Hiding the box is not enough: handlePhotoTaken looks at its tick, not its visibility, so it
    // is also cleared.
    m_ui->checkboxAutoRun->setVisible(false);

    if (AppContext().options().autoLoadScript) reloadScript();
}

ScriptControls::~ScriptControls() {
    delete m_ui;
    m_ui = nullptr;
    // Undoes the constructor's steps in reverse. The node was attached with this object as its
    // context, so it must not stay attached after the panel is gone.
    msgnode_detach(m_node);
    msgnode_term(m_node);
    msgbuilder_term(m_builder);
}

void ScriptControls::setStatus(ScriptStatus status) {
    m_status = status;
    // The status is used directly as the index, so a new ScriptStatus value needs a row at the
    // same position. SCRIPTSTATUS_Running, for example, picks the yellow "Running..." row, with
    // Run disabled and Stop enabled.
    const statusrow_t& row = k_status_rows[status];
    m_ui->labelStatus->setText(QCoreApplication::translate("ScriptControls", row.text));
    m_ui->labelStatus->setStyleSheet(QStringLiteral("color: %1;").arg(QColor(row.colour).name()));
    m_ui->buttonRunScript->setEnabled(row.run);
    m_ui->buttonStopScript->setEnabled(row.stop);
}

void ScriptControls::reloadScript() {
    const filepath_t& script = AppContext().options().scriptFile;
    // Parsing comes first because the name, description and autorun flag below are read from its
    // result.
    m_runnable = m_scriptArea->parseScript(script);

    QString name = m_scriptArea->name();
    if (name.isEmpty()) name = to_qstring(filepath_name(script));
    m_ui->labelName->setText(name);
    m_ui->labelDescription->setText(m_scriptArea->description());
    m_ui->labelDescription->setVisible(!m_scriptArea->description().isEmpty());
    const bool autorun = m_scriptArea->autorun();
    // Each reload resets the tick to what the script declares, dropping a change the user made.
    m_ui->checkboxAutoRun->setChecked(autorun);
    m_ui->checkboxAutoRun->setVisible(autorun);
    // A script that cannot run is not shown as ready.
    setStatus(m_runnable ? SCRIPTSTATUS_Ready : SCRIPTSTATUS_Error);
}

void ScriptControls::autorunScript() {
    const char* path = args_run_file();
    if (!path || !*path) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "running script from command line: %s", path);
    // A missing file ends the start here, leaving the stored path and the loaded script untouched.
    if (!filesys_exists(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "script file does not exist: %s", path);
        return;
    }
    filepath_set(AppContext().options().scriptFile, path);
    reloadScript();
    // A child widget becomes visible only when its parent is, so the owner is shown as well.
    if (QWidget* owner = parentWidget()) owner->show();
    show();
    runScript();
}

void ScriptControls::promptForScript() {
    const CurrentFolderKeeper keeper;

    Options& options = AppContext().options();
    QString start = to_qstring(filepath_folder(options.scriptFile));
    // With no script folder, or one that no longer exists, the dialog opens in the photo folder.
    if (start.isEmpty() || !filesys_exists(filepath_folder(options.scriptFile)))
        start = to_qstring(options.photoPath.path);
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Open Script"), start,
                                                        tr("Python Files (*.py);;All Files (*.*)"));
    if (!chosen.isEmpty()) {
        const String path = to_string(chosen);
        filepath_set(options.scriptFile, path);
        reloadScript();
    }
}

void ScriptControls::loadScript(const string_t& filename) {
    filepath_set(AppContext().options().scriptFile, filename);
    reloadScript();
}

void ScriptControls::runScript() {
    GUIApplication* gui = AppContext().gui();
    // There is no return after the warning: executeScript makes the same test, logs it and refuses
    // the run.
    if (!m_runnable) {
        // The operator asked for a run (Run, F8): the answer is on screen, not only in the log.
        const filepath_t& script = AppContext().options().scriptFile;
        gui_show_warning(string_is_empty(filepath_string(script))
                             ? tr("No script is loaded: choose one with \"Load Script ...\" first.")
                             : tr("The script %1 cannot run: see the Log for why.").arg(to_qstring(filepath_string(script))));
    }
    executeScript(String(), gui ? gui->actions()->photoId() : PhotoId(-1));
}

void ScriptControls::actionTriggered(const string_t& name) {
    GUIApplication* gui = AppContext().gui();
    executeScript(name, gui ? gui->actions()->photoId() : PhotoId(-1));
}

void ScriptControls::stopScript() {
    PythonInterp interp(true);
    interp.stop();
    // Both buttons are now disabled; the reply to the run brings Run back, whether it ends as
    // finished or as an error.
    setStatus(SCRIPTSTATUS_Stopping);
}

void ScriptControls::handlePhotoTaken(PhotoId photoId) {
    if (!(photoId.value > 0) || !m_ui->checkboxAutoRun->isChecked()) return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // Photos recorded with the origin "api" do not start the script. If a script's own photos
    // carry that origin, this keeps it from triggering itself endlessly.
    if (string_eq(photo.origin, string_make("api"))) return;
    executeScript(String(), photoId);
}

void ScriptControls::executeScript(const string_t& name, PhotoId photoId) {
    const filepath_t& script = AppContext().options().scriptFile;
    if (!m_runnable) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "script not runnable: %s", filepath_cstr(script));
        return;
    }
    Stringarray argv;
    if (string_not_empty(name)) stringarray_append(argv, name);
    // Ids of zero or below mean no photo. An action "crop" on photo 12 gives the action name
    // followed by that photo's UUID; a plain run with PhotoId(-1) gives an empty list.
    if (photoId.value > 0) stringarray_append(argv, SchemaContext().getPhotoUuidById(photoId));

    Stringarray locals;
    for (ScriptParameterWidget* parameter : m_scriptArea->parameters()) {
        if (!parameter->isParameterEnabled()) continue;
        const String parameterName = to_string(parameter->name());
        if (!string_not_empty(parameterName)) {
            QM_ASSERT_FAIL("string_not_empty(name)");
            continue;
        }
        // Names and values alternate in one flat list, so two enabled parameters make four
        // entries. startScriptExecution asserts the even count, which is why a nameless parameter
        // is skipped whole.
        stringarray_append(locals, parameterName);
        stringarray_append(locals, to_string(parameter->valueText()));
    }
    startScriptExecution(filepath_string(script), argv, locals);
}

void ScriptControls::startScriptExecution(const string_t& path, const stringarray_t& argv,
                                          const stringarray_t& locals) {
    QM_ASSERT(m_runnable);
    QM_ASSERT(stringarray_size(locals) % 2 == 0);
    const u32 destination = msgnode_id(AppContext().logic().startPythonThread());

    msgbuilder_lock(m_builder);
    msg_t* request = nullptr;
    // The first step that fails skips the rest, including the send. The unlock stands outside the
    // chain so that it runs in either case.
    const bool sent = msgbuilder_begin(m_builder, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
                      msgbuilder_add_str(m_builder, PYTHONFIELD_Script, path) &&
                      msgbuilder_add_astr(m_builder, PYTHONFIELD_Argv, argv) &&
                      msgbuilder_add_astr(m_builder, PYTHONFIELD_Locals, locals) &&
                      msgbuilder_end(m_builder, &request) && request && destination != 0 &&
                      msgnode_send_request(m_node, destination, 0, request);
    msgbuilder_unlock(m_builder);
    // On failure the status keeps its earlier value, so the panel never shows a run that was not
    // sent.
    if (!sent) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start script execution");
        return;
    }
    setStatus(SCRIPTSTATUS_Running);
}

void ScriptControls::onMessage(msgnode_t&, const msg_t* msg, void* userctx) {
    QM_ASSERT(userctx != nullptr);
    QM_ASSERT(msg != nullptr);
    if (!userctx || !msg) return;
    static_cast<ScriptControls*>(userctx)->handleReply(msg);
}

void ScriptControls::handleReply(const msg_t* msg) {
    if (msg_id(msg) == PYTHONMSG_RunScript) {
        // A negative reply means the run failed; any other reply to the run request counts as
        // finished.
        setStatus(msg_is_nack(msg) ? SCRIPTSTATUS_Error : SCRIPTSTATUS_Finished);
        return;
    }
    QM_ASSERT_FAIL("false");
    setStatus(SCRIPTSTATUS_Error);
}

} // namespace qm
