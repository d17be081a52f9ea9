#pragma once
// The small services through which the base layer meets Qt and the desktop:
// - conversions between the base layer's strings, paths and colours and their Qt counterparts (any
//   thread);
// - the registration of the compiled-in resources (icons under ":/icons/v4/", the product's logos
//   under ":/logo/") and of the Qt plug-in folder, both made at start-up;
// - the icon table qm::Resources, loaded once for the whole windowed interface (GUI thread);
// - the desktop calls that open an address, show a file or folder in the file manager, or open a
//   file with its default or a chosen program. Every path and program reaches the started program
//   as exactly one argument, never through a shell; programs are started detached, so no caller
//   waits for them (an editor would otherwise hold the interface until it closes).

#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/image/colour.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qm {

// ---- conversions ----

QString to_qstring(const string_t& text);
// UTF-8 bytes copied into the string's own block.
void from_qstring(const QString& text, string_t& out);
// Normalised, "/" separators, no trailing separator.
void folder_from_qstring(const QString& path, folder_t& out);
void filepath_from_qstring(const QString& path, filepath_t& out);
QString folder_to_qstring(const folder_t& folder);
QString filepath_to_qstring(const filepath_t& path);
colour_t colour_from_qcolor(const QColor& colour);
QColor qcolor_from_colour(const colour_t& colour);
// A text that begins with ":" becomes "icons" followed by it (looked up through the "icons" search
// path: the data folder, the installed resources, then the compiled-in ones); any other text is
// unchanged; null gives "".
QString resource_icon_path(const char* path);

// ---- start-up ----

// Registers the compiled-in resource data, so that ":/" paths resolve.
void resources_register();
// Adds "<prefix>/lib/orvanta6/plugins" (prefix: the parent of the executable's folder) to Qt's
// plug-in search path when that folder exists; Qt's own plug-in folders stay.
void set_plugin_path();
// Sets Qt's search path of the prefix "icons": the data folder, the installed resources, then ":".
void resources_set_icon_search_path();

// ---- the icon table ----

constexpr u32 RESOURCES_SlotCount = 48;

class Resources {
public:
    Resources();
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
    virtual ~Resources();

    // Fills all slots in index order, each with a pixmap and an icon of the slot's file.
    void load();
    // Deletes every pixmap and icon; the slots are null again.
    void clear();
    // The slot's objects; null before load, after clear and for a slot beyond the table.
    QPixmap* pixmap(u32 slot) const;
    QIcon* icon(u32 slot) const;
    // The pixmap of an icon file: the loaded slot's of that file, else one read from the file itself.
    QPixmap filePixmap(const char* file) const;

    // The slot's resource file, ":/icons/v4/<file>"; null beyond the table.
    static const char* slotFile(u32 slot);

private:
    QPixmap* m_pixmaps[RESOURCES_SlotCount] = {};
    QIcon* m_icons[RESOURCES_SlotCount] = {};
};

// ---- desktop calls (GUI thread) ----

// Logs "opening URL: %s", then opens the address with the desktop services; false (logged as
// "no program could open URL: %s", Warning) when none could.
bool desktop_open_url(const char* address);
// Shows the file selected in the file manager: org.freedesktop.FileManager1's ShowItems when the
// session bus has that name, else the file's folder through xdg-open.
bool desktop_reveal_file(const string_t& path);
// The same for a folder (ShowFolders, else xdg-open of the folder).
bool desktop_reveal_folder(const string_t& folder);
// Opens the file with its default program (xdg-open). Never starts a program itself: a file that
// by its name or its content is (or is a kind of) a desktop entry, an executable, a shared library,
// a shell script, a DOS executable or a Java archive is refused with "refused to open %s: a program
// or desktop entry" (Error), false.
bool desktop_open_file(const string_t& path);
// Starts the program a desktop entry describes ("gio launch <path>"): only for an entry the
// program chose itself, never for a file from outside.
bool desktop_launch_entry(const string_t& path);
// Opens the file with the given program ("<application> <path>").
bool desktop_open_file_with(const string_t& path, const string_t& application);
// Starts the program detached with the arguments, each one argument; logs
// "failed to start %s: %s" (Error) when it cannot start.
bool desktop_start_detached(const QString& program, const QStringList& arguments);

} // namespace qm
