// The options record: construction, defaults, the metadata mappings and the rows of each record.

#include "qm/app/app_options.h"

#include "qm/app/productinfo.h"
#include "qm/core/context.h"

#include <QByteArray>
#include <QHostInfo>
#include <QStandardPaths>
#include <QString>

#include <type_traits>

namespace qm {

namespace {

// Default markers of the table.
struct OptionKeep {};
// These tags carry no data: given as a row's default, their type alone picks the option_default
// overload at compile time.
struct OptionEmpty {};
struct OptionSubrecord {};

// The overloads let one macro emit the same call for every row, whatever the member's type. A row
// whose default fits no overload does not compile.
void option_default(bool& member, bool value) {
    member = value;
}
void option_default(s32& member, s32 value) {
    member = value;
}
void option_default(f32& member, f32 value) {
    member = value;
}
void option_default(colour_t& member, colour_t value) {
    member = value;
}
// The enum condition keeps this template from competing for other types. E is deduced from both
// arguments, so member and default must be of the same enum.
template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
void option_default(E& member, E value) {
    member = value;
}
void option_default(String& member, const char* value) {
    string_copy_cstr(member, value);
}
void option_default(String& member, const string_t& value) {
    string_copy(member, value);
}
void option_default(folder_t& member, const folder_t& value) {
    folder_copy(member, value);
}
void option_default(folder_t& member, OptionEmpty) {
    folder_clear(member);
}
void option_default(filepath_t& member, const filepath_t& value) {
    filepath_copy(member, value);
}
void option_default(stringarray_t& member, OptionEmpty) {
    stringarray_clear(member);
}
void option_default(buffer_t& member, OptionEmpty) {
    buffer_clear(member);
}
// Leaves the member as it is, so its value survives a reset to defaults.
template <typename T> void option_default(T&, OptionKeep) {}
template <typename T> void option_default(T& member, OptionSubrecord) {
    member.setDefaults();
}
// More specialised than the overload above, so arrays come here and each element is reset;
// std::array has no setDefaults of its own.
template <typename T, size_t N> void option_default(std::array<T, N>& members, OptionSubrecord) {
    for (T& member : members)
        member.setDefaults();
}

// The values of the defaults that depend on the machine and the user.
struct computed_t {
    FolderScope photoPath;
    FolderScope fallbackPath;
    FilepathScope scriptFile;
    String hostName;
};

// Builds each path on the one before, so the order matters. With pictures in /home/u/Pictures and
// the display name "Foo", the photos go to /home/u/Pictures/Foo, the fallback to its Backup
// folder, and the script is script.py beside that folder.
void compute_defaults(computed_t& d) {
    const QByteArray pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toUtf8();
    if (!pictures.isEmpty()) {
        folder_set(d.photoPath, pictures.constData());
    } else {
        // Used when Qt reports no pictures location.
        folder_set_special(d.photoPath, FOLDERKIND_Home);
        folder_append(d.photoPath, "Pictures");
    }
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    if (info) folder_append(d.photoPath, info->display_name);
    folder_copy(d.fallbackPath, d.photoPath);
    folder_append(d.fallbackPath, "Backup");
    filepath_join(d.scriptFile, d.photoPath, "script.py");
    const QByteArray host = QHostInfo::localHostName().toUtf8();
    string_copy_cstrn(d.hostName, host.constData(), u64(host.size()));
}

} // namespace

// Ignores kind and pos; only the member and its default matter for a reset.
#define QM_OPTION_DEFAULT(kind, name, def, pos) option_default(name, def);
// The row's name is the member's own spelling, so renaming a member also renames its row. The
// accessor casts from void*, so it must be given a record of exactly the type QM_OPTION_RECORD
// names.
#define QM_OPTION_ROW(kind, name, def, pos)                                                                  \
    optionfield_t{#name, OPTIONKIND_##kind, pos,                                                             \
                  [](void* record) -> void* { return &static_cast<QM_OPTION_RECORD*>(record)->name; }},

// Generates both functions from one table, so the defaults and the rows cover the same members.
// The rows are static, which keeps the returned pointer valid after the call.
#define QM_OPTION_SUBRECORD_DEFINE(Type, TABLE)                                                              \
    void Type::setDefaults(){TABLE(QM_OPTION_DEFAULT)} optionfields_t Type::fields() {                       \
        static const optionfield_t s_rows[] = {TABLE(QM_OPTION_ROW)};                                        \
        return optionfields_t{s_rows, sizeof(s_rows) / sizeof(s_rows[0])};                                   \
    }

// QM_OPTION_RECORD is expanded inside the rows, so it must name the same type as the definition
// that follows and be redefined for each record.
#define QM_OPTION_RECORD PreviewOptions
QM_OPTION_SUBRECORD_DEFINE(PreviewOptions, QM_OPTIONS_PREVIEW)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD DashboardOptions
QM_OPTION_SUBRECORD_DEFINE(DashboardOptions, QM_OPTIONS_DASHBOARD)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD FilmstripOptions
QM_OPTION_SUBRECORD_DEFINE(FilmstripOptions, QM_OPTIONS_FILMSTRIP)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD PhotoDbOptions
QM_OPTION_SUBRECORD_DEFINE(PhotoDbOptions, QM_OPTIONS_PHOTODB)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD ShortcutOptions
QM_OPTION_SUBRECORD_DEFINE(ShortcutOptions, QM_OPTIONS_SHORTCUTS)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD LoupeOptions
QM_OPTION_SUBRECORD_DEFINE(LoupeOptions, QM_OPTIONS_LOUPE)
#undef QM_OPTION_RECORD
#define QM_OPTION_RECORD LiveviewOptions
QM_OPTION_SUBRECORD_DEFINE(LiveviewOptions, QM_OPTIONS_LIVEVIEW)
#undef QM_OPTION_RECORD

Options::Options() : m_writer(makeWriter()) {
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    const string_t& folder = context_folder();
    // The three paths share the short name as prefix, so "foo" gives foo_options.json,
    // foo_scriptparameters.json and foo_db.sqlite. Without a name or folder they are not set here.
    if (info && string_not_empty(info->short_name) && string_not_empty(folder)) {
        const char* name = string_cstr(info->short_name);
        filepath_join_format(optionsPath, string_cstr(folder), "%s_options.json", name);
        filepath_join_format(scriptParametersPath, string_cstr(folder), "%s_scriptparameters.json", name);
        filepath_join_format(databasePath, string_cstr(folder), "%s_db.sqlite", name);
    }
    transportBackendConfig.bind(string_make(OPTIONS_TransportBackendKey),
                                string_make(OPTIONS_DefaultTransportBackend));
}

Options::~Options() {
    // Runs while all members still exist, since they are destroyed only after this body.
    endWriter();
}

void Options::setDefaults() {
    // Declared ahead of the table so that the default expressions expanded below can refer to `d`.
    // The version advances only after every row has been handled.
    computed_t d;
    compute_defaults(d);
    QM_OPTIONS_ROOT(QM_OPTION_DEFAULT)
    version.advance();
}

// Gives field numbers 0 to 3 a writable member; any other number asserts and yields null.
String* Options::metadataMapping(u32 field) {
    switch (field) {
    case 0:
        return &photoMetadataUserCommentMapping;
    case 1:
        return &photoMetadataImageDescriptionMapping;
    case 2:
        return &photoMetadataCopyrightMapping;
    case 3:
        return &photoMetadataArtistMapping;
    default:
        QM_ASSERT(false);
        return nullptr;
    }
}

const String* Options::metadataMapping(u32 field) const {
    // Casting const away is harmless here because the other overload only takes an address, and
    // the result is const again.
    return const_cast<Options*>(this)->metadataMapping(field);
}

// The root record does not use the subrecord macro, because its setDefaults also computes
// machine-dependent values and advances the version.
#define QM_OPTION_RECORD Options
optionfields_t Options::fields() {
    static const optionfield_t s_rows[] = {QM_OPTIONS_ROOT(QM_OPTION_ROW)};
    return optionfields_t{s_rows, sizeof(s_rows) / sizeof(s_rows[0])};
}
#undef QM_OPTION_RECORD

} // namespace qm

#undef QM_OPTION_DEFAULT
#undef QM_OPTION_ROW
#undef QM_OPTION_SUBRECORD_DEFINE
