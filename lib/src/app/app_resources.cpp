// Conversions to and from Qt, the compiled-in resources, the plug-in path, the icon table and the
// desktop calls.

#include "qm/app/app_resources.h"

#include "qm/core/context.h"
#include "qm/core/log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QProcess>
#include <QUrl>

#include <cstring>

// The compiled-in resource data of orvanta6.qrc (made by rcc); a static library keeps it only when
// it is referenced.
int qInitResources_orvanta6();

namespace qm {

namespace {

// The position in this list is the slot number, so inserting or moving a line shifts the icon of
// each slot after it. Several slots share a file, such as status.svg; each still gets its own
// pixmap and icon in load().
const char* const kSlotFiles[RESOURCES_SlotCount] = {
    ":/icons/v4/camera-lens.svg",
    ":/icons/v4/barcode-2d.svg",
    ":/icons/v4/battery-empty.svg",
    ":/icons/v4/battery-full.svg",
    ":/icons/v4/battery.svg",
    ":/icons/v4/battery-low.svg",
    ":/icons/v4/battery-plug.svg",
    ":/icons/v4/battery--exclamation.svg",
    ":/icons/v4/folder-open-image.svg",
    ":/icons/v4/camera.svg",
    ":/icons/v4/cross-small.svg",
    ":/icons/v4/clock--arrow.svg",
    ":/icons/v4/clock--pencil.svg",
    ":/icons/v4/plus.svg",
    ":/icons/v4/cross.svg",
    ":/icons/v4/drive-download.svg",
    ":/icons/v4/minus.svg",
    ":/icons/v4/monitor.svg",
    ":/icons/v4/image--pencil.svg",
    ":/icons/v4/exclamation.svg",
    ":/icons/v4/location_2.svg",
    ":/icons/v4/location_3.svg",
    ":/icons/v4/location_4.svg",
    ":/icons/v4/location_1.svg",
    ":/icons/v4/drive-network.svg",
    ":/icons/v4/question-white.svg",
    ":/icons/v4/images.svg",
    ":/icons/v4/information.svg",
    ":/icons/v4/computer-network.svg",
    ":/icons/v4/network.svg",
    ":/icons/v4/network-ip-local.svg",
    ":/icons/v4/status.svg",
    ":/icons/v4/status-offline.svg",
    ":/icons/v4/status-busy.svg",
    ":/icons/v4/network-wireless.svg",
    ":/icons/v4/status-away.svg",
    ":/icons/v4/status.svg",
    ":/icons/v4/status-away.svg",
    ":/icons/v4/status-busy.svg",
    ":/icons/v4/network-status-offline.svg",
    ":/icons/v4/status-offline.svg",
    ":/icons/v4/arrow-circle-315.svg",
    ":/icons/v4/document-task.svg",
    ":/icons/v4/edit-image-center.svg",
    ":/icons/v4/arrow-circle-315.svg",
    ":/icons/v4/edit-signiture.svg",
    ":/icons/v4/trigger-index.svg",
    ":/icons/v4/image--arrow.svg",
};

const char* const kFileManagerService = "org.freedesktop.FileManager1";

// The path made absolute, so that a name such as "-n.jpg" never reads as an option.
QString desktop_absolute(const string_t& path) {
    // A relative path is resolved against the current directory of the process. The file need not
    // exist, and symbolic links are kept as they are.
    return QFileInfo(to_qstring(path)).absoluteFilePath();
}

// Asks the desktop's file manager to show the items; false when the session bus has no file
// manager.
bool desktop_file_manager_show(const char* method, const QString& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // interface() is null when there is no connection, so both are checked before the service
    // lookup below dereferences it.
    if (!bus.isConnected() || !bus.interface()) return false;
    // Asks only whether a file manager holds the name at this moment; one that is installed but
    // not running counts as absent, and the callers then fall back to xdg-open.
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kFileManagerService)).value()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kFileManagerService), QStringLiteral("/org/freedesktop/FileManager1"),
        QString::fromLatin1(kFileManagerService), QString::fromLatin1(method));
    // The arguments follow the order the interface expects: a list of URIs, then a startup id,
    // left empty here. Full encoding turns a space in a file name into %20, so the URI stays
    // valid.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // send() queues the call without waiting for a reply, so true means it was sent, not that a
    // window opened.
    return bus.send(call);
}

} // namespace

// ---- conversions ----

QString to_qstring(const string_t& text) {
    return QString::fromUtf8(string_cstr(text), qsizetype(string_length(text)));
}

void from_qstring(const QString& text, string_t& out) {
    // The bytes are kept in a named local because constData() points into them and must stay valid
    // until the copy is done.
    const QByteArray bytes = text.toUtf8();
    string_copy_cstrn(out, bytes.constData(), u64(bytes.size()));
}

void folder_from_qstring(const QString& path, folder_t& out) {
    folder_set(out, path.toUtf8().constData());
}

void filepath_from_qstring(const QString& path, filepath_t& out) {
    filepath_set(out, path.toUtf8().constData());
}

QString folder_to_qstring(const folder_t& folder) {
    return to_qstring(folder_string(folder));
}

QString filepath_to_qstring(const filepath_t& path) {
    return to_qstring(filepath_string(path));
}

colour_t colour_from_qcolor(const QColor& colour) {
    colour_t out;
    colour_init(out, f32(colour.redF()), f32(colour.greenF()), f32(colour.blueF()), f32(colour.alphaF()));
    return out;
}

QColor qcolor_from_colour(const colour_t& colour) {
    return QColor::fromRgbF(colour.red, colour.green, colour.blue, colour.alpha);
}

QString resource_icon_path(const char* path) {
    if (!path) return QString();
    // A resource path gets the "icons" prefix so that Qt looks it up through the search path set
    // in resources_set_icon_search_path(): ":/icons/v4/plus.svg" becomes
    // "icons:/icons/v4/plus.svg". Other paths pass through unchanged, and null gives an empty
    // string.
    if (path[0] == ':') return QString::asprintf("icons%s", path);
    return QString::fromUtf8(path);
}

// ---- start-up ----

void resources_register() {
    // Has to run before load(), because the ":/" paths of the slots resolve only once the resource
    // data is registered.
    qInitResources_orvanta6();
}

void set_plugin_path() {
    folder_t executable;
    folder_init(executable);
    folder_set_special(executable, FOLDERKIND_Executable);
    QDir prefix(folder_to_qstring(executable));
    folder_term(executable);
    // Goes from the folder of the executable to the install prefix: with the program in
    // /opt/demo/bin the plug-ins are looked for in /opt/demo/lib/orvanta6/plugins. The path is
    // added only if that folder exists.
    prefix.cdUp();
    const QString plugins = prefix.absolutePath() + QStringLiteral("/lib/orvanta6/plugins");
    if (QFileInfo(plugins).isDir()) QCoreApplication::addLibraryPath(plugins);
}

void resources_set_icon_search_path() {
    folder_t resources;
    folder_init(resources);
    folder_set_special(resources, FOLDERKIND_BundleResources);
    // The order is the priority: a file in the context folder overrides one in the bundle
    // resources, and the compiled-in data, reached through ":", comes last.
    // "icons:/icons/v4/plus.svg" is tried under each in turn.
    QDir::setSearchPaths(QStringLiteral("icons"),
                         {to_qstring(context_folder()), folder_to_qstring(resources), QStringLiteral(":")});
    folder_term(resources);
}

// ---- the icon table ----

Resources::Resources() = default;

Resources::~Resources() {
    clear();
}

const char* Resources::slotFile(u32 slot) {
    return slot < RESOURCES_SlotCount ? kSlotFiles[slot] : nullptr;
}

void Resources::load() {
    // Expects a table that is still empty, with slot 0 standing for all of it. The clear() that
    // follows frees earlier pixmaps and icons, so a repeated load does not leak them where
    // execution gets past the assert.
    QM_ASSERT(m_pixmaps[0] == nullptr);
    clear();
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        const QString file = QString::fromLatin1(kSlotFiles[slot]);
        // The file is read straight from the compiled-in data, not through the "icons" search
        // path. A file that cannot be read gives a null pixmap behind a pointer that is still set.
        m_pixmaps[slot] = new QPixmap(file);
        m_icons[slot] = new QIcon(file);
    }
}

void Resources::clear() {
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        delete m_pixmaps[slot];
        // Resetting the pointers lets clear() run again, as the destructor does, without deleting
        // twice, and makes pixmap() and icon() return null afterwards.
        m_pixmaps[slot] = nullptr;
        delete m_icons[slot];
        m_icons[slot] = nullptr;
    }
}

// The table keeps ownership: callers must not delete the pointer, nor hold it across clear() or
// load(). An unknown slot gives null.
QPixmap* Resources::pixmap(u32 slot) const {
    return slot < RESOURCES_SlotCount ? m_pixmaps[slot] : nullptr;
}

QIcon* Resources::icon(u32 slot) const {
    return slot < RESOURCES_SlotCount ? m_icons[slot] : nullptr;
}

QPixmap Resources::filePixmap(const char* file) const {
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        const char* slotFile = Resources::slotFile(slot);
        // For a file used by several slots the first loaded one answers. The copy is cheap, since
        // QPixmap shares its data, and it stays valid after clear(). A file outside the table is
        // read anew on every call.
        if (slotFile != nullptr && std::strcmp(slotFile, file) == 0 && m_pixmaps[slot] != nullptr)
            return *m_pixmaps[slot];
    }
    return QPixmap(QString::fromLatin1(file));
}

// ---- desktop calls ----

bool desktop_start_detached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The started program gets an empty standard input, so it cannot take input from the terminal
    // this program was started in.
    process.setStandardInputFile(QProcess::nullDevice());
    // True means the program was started; whether it then did its job is not known here.
    if (process.startDetached()) return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start %s: %s", program.toUtf8().constData(),
               process.errorString().toUtf8().constData());
    return false;
}

bool desktop_open_url(const char* address) {
    QM_ASSERT(address != nullptr);
    if (!address) return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "opening URL: %s", address);
    if (QDesktopServices::openUrl(QUrl(QString::fromUtf8(address), QUrl::TolerantMode))) return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no program could open URL: %s", address);
    return false;
}

bool desktop_reveal_file(const string_t& path) {
    const QString absolute = desktop_absolute(path);
    if (desktop_file_manager_show("ShowItems", absolute)) return true;
    // xdg-open cannot select a file, so the fallback opens the folder that contains it.
    return desktop_start_detached(QStringLiteral("xdg-open"), {QFileInfo(absolute).absolutePath()});
}

bool desktop_reveal_folder(const string_t& folder) {
    const QString absolute = desktop_absolute(folder);
    if (desktop_file_manager_show("ShowFolders", absolute)) return true;
    return desktop_start_detached(QStringLiteral("xdg-open"), {absolute});
}

namespace {

// Whether the file is, by its name or by its content, a program or something that starts one.
bool desktop_is_program(const QString& absolute) {
    static const char* const programs[] = {
        "application/x-desktop",     "application/x-executable",        "application/x-sharedlib",
        "application/x-shellscript", "application/x-ms-dos-executable", "application/java-archive",
    };
    const QMimeDatabase db;
    // The name is tried first, then the content, and a match in either is enough. A file called
    // "a.jpg" that holds a shell script passes the first round and is caught by the second.
    // inherits() also covers types derived from the listed ones.
    for (const QMimeDatabase::MatchMode mode : {QMimeDatabase::MatchExtension, QMimeDatabase::MatchContent}) {
        const QMimeType type = db.mimeTypeForFile(absolute, mode);
        for (const char* program : programs)
            if (type.inherits(QLatin1String(program))) return true;
    }
    return false;
}

} // namespace

bool desktop_open_file(const string_t& path) {
    const QString absolute = desktop_absolute(path);
    // Photos and their names come from cameras and other nodes: opening one never starts a program.
    if (desktop_is_program(absolute)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "refused to open %s: a program or desktop entry",
                   absolute.toUtf8().constData());
        return false;
    }
    return desktop_start_detached(QStringLiteral("xdg-open"), {absolute});
}

bool desktop_launch_entry(const string_t& path) {
    // Launching is the purpose here, so the program check of desktop_open_file() is not applied.
    return desktop_start_detached(QStringLiteral("gio"), {QStringLiteral("launch"), desktop_absolute(path)});
}

bool desktop_open_file_with(const string_t& path, const string_t& application) {
    // The application text is taken whole as the program name; "viewer -f" would be looked up as
    // one name, not split into a program and an option.
    return desktop_start_detached(to_qstring(application), {desktop_absolute(path)});
}

} // namespace qm
