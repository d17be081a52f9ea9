// The application style: Fusion, the palette and the style sheet.

#include "qm/app/gui/gui_style.h"

#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <atomic>

namespace qm {

namespace {

// Gives the application its look: the Fusion style with an adjusted palette, then a style sheet on
// top. The sheet is taken from the first source that yields one: a file in the context folder, the
// same file name in the bundle resources, or the text built into the product information.
// style_apply runs the whole sequence, and calling it again loads the sheet afresh while style and
// palette stay as first set.
constexpr const char* STYLESHEET_File = "qtstyle.qss";

std::atomic<bool> g_fusionApplied{false};

// Loads the sheet file of the folder into text when it is a file (not a folder) that loads.
bool load_sheet(const string_t& folder, FilepathScope& path, String& text) {
    filepath_join(path, folder, string_make(STYLESHEET_File));
    fileinfo_t info;
    filesys_query(info, path.path);
    if (!info.exists || info.is_dir) return false;
    return file_load_string(path.path, text, nullptr);
}

} // namespace

void style_apply_fusion() {
    // exchange returns the old value, so only the first caller goes on, even if two arrive
    // together.
    if (g_fusionApplied.exchange(true)) return;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Read after setStyle, so that the changes below start from the palette in force under Fusion.
    QPalette palette = QGuiApplication::palette();
    // Alpha 0 makes the Light colour of disabled widgets fully transparent.
    palette.setBrush(QPalette::Disabled, QPalette::Light, QBrush(QColor(0, 0, 0, 0), Qt::SolidPattern));
    const QBrush link(QColor(180, 180, 255), Qt::SolidPattern);
    palette.setBrush(QPalette::All, QPalette::Link, link);
    palette.setBrush(QPalette::All, QPalette::LinkVisited, link);
    QApplication::setPalette(palette);
}

QString style_load_stylesheet() {
    FilepathScope path;
    String text;
    bool loaded = load_sheet(context_folder(), path, text);
    if (loaded)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using custom stylesheet: %s\n%s", filepath_cstr(path),
                   string_cstr(text));
    // The second attempt writes into the same path and text, so the log line below names the file
    // that was really used.
    if (!loaded) {
        FolderScope resources;
        folder_set_special(resources, FOLDERKIND_BundleResources);
        // An empty resource folder is ruled out first; joined with the file name it would no
        // longer point into the bundle.
        loaded =
            string_not_empty(folder_string(resources)) && load_sheet(folder_string(resources), path, text);
    }
    if (loaded) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading stylesheet: %s", filepath_cstr(path));
        return QString::fromUtf8(string_cstr(text), qsizetype(string_length(text)));
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading default stylesheet");
    const productinfo_t* product = productinfo_get();
    // Without a current product the sheet of a fixed one is used, so there is always a text to
    // return.
    const string_t& sheet = product ? product->style_sheet : PRODUCTINFO_Orvanta.style_sheet;
    return QString::fromUtf8(string_cstr(sheet), qsizetype(string_length(sheet)));
}

void style_apply() {
    style_apply_fusion();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "style: no running application to style");
        return;
    }
    app->setStyleSheet(style_load_stylesheet());
}

} // namespace qm
