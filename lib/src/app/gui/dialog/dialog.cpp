// The base of every dialog window.

#include "qm/app/gui/dialog/dialog.h"

namespace qm {

namespace {

// Looks up window titles by dialog kind and provides the base constructor that sets a dialog's
// title and title bar hints.
struct dialogtitle_t {
    DialogKind kind;
    const char* title;
};

constexpr dialogtitle_t DIALOG_Titles[] = {
    {DIALOGKIND_About, "About"},
    {DIALOGKIND_Options, "Options"},
    {DIALOGKIND_Error, "Error"},
    {DIALOGKIND_Warning, "Warning"},
    {DIALOGKIND_Notice, "Notice"},
    {DIALOGKIND_Language, "Choose Language"},
};
// Raising DIALOGKIND_Count without adding a row stops the build. Rows are matched by kind, so
// their order is free.
static_assert(sizeof(DIALOG_Titles) / sizeof(DIALOG_Titles[0]) == DIALOGKIND_Count);

} // namespace

const char* dialog_title(DialogKind kind) {
    for (const dialogtitle_t& row : DIALOG_Titles)
        if (row.kind == kind) return row.title;
    return "";
}

Dialog::Dialog(QWidget* parent, const char* title)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromUtf8(title ? title : ""));
}

} // namespace qm
