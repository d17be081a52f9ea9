// The main window's script, language and filename-validation commands and its Scripts menu.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_language.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_script.h"
#include "qm/app/productinfo.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/schema/schema_context.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>

#include <cstring>

namespace qm {

namespace {

// Fills the Scripts menu with an entry for each ".py" file in the bundled scripts folder, and
// handles loading a script, changing the language and reporting a photo that failed filename
// validation. setUpScriptsAndValidation does the wiring: scripts_menu_fill builds the entries,
// handleLoadScript receives their clicks, and the application's validation signal leads to the
// message box. An entry carries its script's path as action data, which tells handleLoadScript
// what to load. A language change is stored in the shared options before the translators are
// installed again.
const char* const kScriptExtension = ".py";

// The menu text of a script: its file name without extension, every "_" a space.
QString script_entry_text(const filepath_t& path) {
    // For "turn_table.py" the stem is "turn_table" and the menu shows "turn table".
    QString text = to_qstring(filepath_stem(path));
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    return text;
}

} // namespace

// Returns the new actions unconnected, in menu order, so the caller decides what a click does. The
// actions belong to owner, not to the menu. A null menu, null before, missing folder name or empty
// listing gives an empty list and leaves the menu untouched.
QList<QAction*> scripts_menu_fill(QMenu* menu, QAction* before, const char* folder, QObject* owner) {
    QM_ASSERT(menu != nullptr);
    QM_ASSERT(before != nullptr);
    QList<QAction*> made;
    if (!menu || !before || !folder || !*folder) return made;

    Stringarray files;
    if (!filesys_list(folder, false, files) || stringarray_is_empty(files)) return made;

    FilepathScope path;
    for (u64 i = 0; i < stringarray_size(files); ++i) {
        const string_t& file = stringarray_get(files, i);
        filepath_set(path, file);
        // The comparison is case-sensitive, so a file ending in ".PY" gets no entry.
        if (std::strcmp(string_cstr(filepath_ext(path)), kScriptExtension) != 0) continue;
        auto* action = new QAction(script_entry_text(path), owner);
        // The listed path has to travel with the action, because the menu text has lost the
        // extension and the underscores and cannot be turned back into a file name.
        action->setData(to_qstring(file));
        menu->insertAction(before, action);
        made.append(action);
    }
    menu->insertSeparator(before);
    return made;
}

void MainWindow::setUpScriptsAndValidation() {
    // The form's Scripts menu and its "Load Custom Script ..." entry.
    QMenu* scripts = findChild<QMenu*>(QStringLiteral("menuScripts"));
    QAction* loadCustom = findChild<QAction*>(QStringLiteral("actionLoadScript"));
    if (scripts && loadCustom) {
        FolderScope resources;
        folder_set_special(resources, FOLDERKIND_BundleResources);
        if (folder_not_empty(resources)) {
            folder_append(resources, "scripts");
            for (QAction* entry : scripts_menu_fill(scripts, loadCustom, folder_cstr(resources), this))
                connect(entry, &QAction::triggered, this, &MainWindow::handleLoadScript);
        }
    }

    // The box runs its own event loop: opened from inside the logic tick it would hold the tick
    // (peers, camera replies and the external API unserved) until the user closes it. Queued, it
    // opens after the tick and the update timer keeps ticking while it is open.
    if (GUIApplication* gui = AppContext().gui())
        connect(gui, &GUIApplication::filenameValidationFailed, this,
                &MainWindow::handleFilenameValidationFailed, Qt::QueuedConnection);
}

void MainWindow::handleLoadScript() {
    // Outside a signal sender() is null; that case, like an action without data, ends in the
    // prompt for a script.
    const auto* action = qobject_cast<const QAction*>(sender());
    if (m_scriptControls) {
        if (action && action->data().isValid()) {
            String path;
            from_qstring(action->data().toString(), path);
            m_scriptControls->loadScript(path);
        } else {
            m_scriptControls->promptForScript();
        }
    }
    if (DockWidget* panel = dock(QStringLiteral("Script Controls"))) {
        panel->toggleView(true);
        panel->raise();
    }
}

void MainWindow::handleLanguage() {
    QString chosen;
    bool restart = false;
    {
        // The inner scope destroys the dialog before the new language is applied, so both results
        // are copied out first.
        LanguageDialog dialog(this);
        if (dialog.exec() != QDialog::Accepted) return;
        chosen = dialog.language();
        restart = dialog.restartRequested;
    }

    Options& options = AppContext().options();
    const QString current = to_qstring(options.language);
    if (chosen == current) return;

    const QByteArray from = current.toUtf8();
    const QByteArray to = chosen.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "user changed language from '%s' to '%s'%s", from.constData(),
               to.constData(), restart ? " (restart requested)" : "");
    from_qstring(chosen, options.language);
    options.apply();

    GUIApplication* gui = AppContext().gui();
    // Without a GUI application the language is still stored and applied to the options; only the
    // translators and the restart are skipped.
    if (!gui) return;
    gui->installTranslators(QString());
    if (restart) gui->requestRestart();
}

void MainWindow::handleFilenameValidationFailed(PhotoId photoId) {
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    const productinfo_t* product = productinfo_get();
    const QString productName = product ? to_qstring(product->display_name) : QString();

    QPointer<QMessageBox> box = new QMessageBox(this);
    // With this attribute exec() deletes the box before it returns, so nothing may use the box
    // after that call.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setStandardButtons(QMessageBox::Ok);
    box->setIcon(QMessageBox::Critical);
    box->setModal(true);
    box->setWindowTitle(tr("%1 Warning").arg(productName));
    box->setText(tr("The photo did not pass filename validation:\n%1").arg(to_qstring(photo.name)));
    box->exec();
}

} // namespace qm
