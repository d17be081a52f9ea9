// The options file: "<short name>_options.json" in the data folder, read at start and written at
// shutdown and after changes. The members, their kinds and their order in the file come from the
// options table; the log level masks of the core logger travel in the same file.

#include "qm/app/app_options.h"

#include "qm/app/productinfo.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/thread.h"
#include "qm/grid/gridtransfer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <vector>

namespace qm {

namespace {

// The levels the load reads and the save writes.
constexpr LogLevel LOAD_Levels[] = {LOGLEVEL_Info,  LOGLEVEL_Debug,   LOGLEVEL_Error,
                                    LOGLEVEL_Trace, LOGLEVEL_Warning, LOGLEVEL_Verbose};
// Only these three levels reach the file. Switches for Debug, Error or Warning found in a file
// take effect at load but are absent from the next text saved, so they do not survive it.
constexpr LogLevel SAVE_Levels[] = {LOGLEVEL_Info, LOGLEVEL_Trace, LOGLEVEL_Verbose};
// The file position of "loglevels" among the root's members.
constexpr u16 FILE_LogLevelsPosition = 113;
// Stands in for an empty filenameExpression both at the end of a load and before a text is made,
// so an empty expression is never written.
const char* const DEFAULT_FilenameExpression = "TWP_[S]";

// Gives nullptr for a value that is no object as well as for a missing key, so callers need one
// test for both cases.
const jsonvalue_t* member_if_object(const jsonvalue_t* object, const char* key) {
    if (json_type(object) != JSONTYPE_Object) return nullptr;
    return json_member(object, string_make(key));
}

// A JSON number as a 32-bit member: anything else, or a number outside the member's range, is 0.
s32 read_int(const jsonvalue_t* value) {
    if (json_type(value) != JSONTYPE_Number) return 0;
    const s64 number = json_int(value);
    // The number is compared while still 64 bits wide. 3000000000 becomes 0 here, where a bare
    // cast would give -1294967296. For the keys in FILE_Ranges this 0 is only provisional, since
    // keep_in_range reads the number again.
    if (number < std::numeric_limits<s32>::min() || number > std::numeric_limits<s32>::max()) return 0;
    return s32(number);
}

// A value of the wrong type sets the member to 0 and does not leave the default; only a key that
// is absent from the file leaves the member alone.
f32 read_float(const jsonvalue_t* value) {
    return json_type(value) == JSONTYPE_Number ? json_double(value) : 0.0f;
}

// Each part is taken on its own: a colour with only "red" in the file changes red and keeps the
// other three, and a value that is no object changes nothing.
void read_colour(colour_t& colour, const jsonvalue_t* object) {
    if (json_type(object) != JSONTYPE_Object) return;
    f32* const parts[] = {&colour.red, &colour.green, &colour.blue, &colour.alpha};
    const char* const names[] = {"red", "green", "blue", "alpha"};
    for (int i = 0; i < 4; ++i)
        if (const jsonvalue_t* part = member_if_object(object, names[i])) *parts[i] = read_float(part);
}

// Declared ahead because reading recurses: read_field calls read_record for a nested record, which
// calls read_field for each of its rows.
void read_record(const optionfields_t& rows, void* record, const jsonvalue_t* object);

// The target is untyped, so row.kind alone decides the cast. A table row whose kind does not match
// the type of its member would write through the wrong type without a compiler error. A new kind
// needs a case here and one in write_field.
void read_field(const optionfield_t& row, void* target, const jsonvalue_t* value) {
    switch (row.kind) {
    case OPTIONKIND_Folder:
        folder_set(*static_cast<OptionType_Folder*>(target), json_string(value));
        break;
    case OPTIONKIND_File:
        filepath_set(*static_cast<OptionType_File*>(target), json_string(value));
        break;
    case OPTIONKIND_Text:
        string_copy(*static_cast<OptionType_Text*>(target), json_string(value));
        break;
    case OPTIONKIND_TextList: {
        stringarray_t& list = *static_cast<OptionType_TextList*>(target);
        // The file's list replaces the present one; without the clear, a list that already holds
        // entries would grow by the file's entries at each load.
        stringarray_clear(list);
        for (u64 i = 0; i < json_size(value); ++i)
            stringarray_append(list, json_string(json_at(value, i)));
        break;
    }
    case OPTIONKIND_Bytes:
        json_base64(value, *static_cast<OptionType_Bytes*>(target));
        break;
    case OPTIONKIND_Bool:
        *static_cast<bool*>(target) = json_bool(value);
        break;
    case OPTIONKIND_Int:
        *static_cast<s32*>(target) = read_int(value);
        break;
    case OPTIONKIND_Float:
        *static_cast<f32*>(target) = read_float(value);
        break;
    case OPTIONKIND_Colour:
        read_colour(*static_cast<colour_t*>(target), value);
        break;
    // The three modes are stored as names and not as numbers, so reordering an enum does not
    // change the meaning of files already written.
    case OPTIONKIND_NetworkMode:
        *static_cast<GridNetworkMode*>(target) = GridNetworkMode_from_string(json_string(value));
        break;
    case OPTIONKIND_TransferMode:
        *static_cast<BackupMode*>(target) = BackupMode_from_string(json_string(value));
        break;
    case OPTIONKIND_LayoutMode:
        *static_cast<LayoutMode*>(target) = LayoutMode_from_string(json_string(value));
        break;
    // Nested records go through read_record with their own table. A value that is no object leaves
    // the whole nested record as it was, and keys missing inside it keep their values.
    case OPTIONKIND_Preview:
        read_record(PreviewOptions::fields(), target, value);
        break;
    case OPTIONKIND_Dashboard:
        read_record(DashboardOptions::fields(), target, value);
        break;
    case OPTIONKIND_Filmstrip:
        read_record(FilmstripOptions::fields(), target, value);
        break;
    case OPTIONKIND_PhotoDb:
        read_record(PhotoDbOptions::fields(), target, value);
        break;
    case OPTIONKIND_Shortcuts:
        read_record(ShortcutOptions::fields(), target, value);
        break;
    case OPTIONKIND_Loupes: {
        // Element 0 sets the first loupe, element 1 the second; without element 0 neither is read.
        OptionType_Loupes& loupes = *static_cast<OptionType_Loupes*>(target);
        // The loop is bounded by the fixed array and not by the file: surplus elements are
        // ignored, and records without an element keep their values.
        for (u64 i = 0; i < loupes.size(); ++i) {
            const jsonvalue_t* element = json_at(value, i);
            if (!element) break;
            read_record(LoupeOptions::fields(), &loupes[i], element);
        }
        break;
    }
    case OPTIONKIND_Liveviews: {
        OptionType_Liveviews& views = *static_cast<OptionType_Liveviews*>(target);
        // Same rule as for the loupes: with two elements in the file the first two views are set
        // and the later ones stay untouched.
        for (u64 i = 0; i < views.size(); ++i) {
            const jsonvalue_t* element = json_at(value, i);
            if (!element) break;
            read_record(LiveviewOptions::fields(), &views[i], element);
        }
        break;
    }
    case OPTIONKIND_Count:
        QM_ASSERT(false);
        break;
    }
}

// Walks the table and looks each key up, so the order of members in the file does not matter when
// reading, and keys unknown to the table are ignored. The record is overwritten member by member,
// which lets the defaults show through wherever the file is silent.
void read_record(const optionfields_t& rows, void* record, const jsonvalue_t* object) {
    if (json_type(object) != JSONTYPE_Object) return;
    for (u64 i = 0; i < rows.count; ++i) {
        const optionfield_t& row = rows.fields[i];
        const jsonvalue_t* value = member_if_object(object, row.key);
        if (value) read_field(row, row.member(record), value);
    }
}

// Switches go straight to the core logger and not into an Options member. A level or category that
// the file does not name keeps the logger's present setting.
void read_log_levels(const jsonvalue_t* object) {
    if (json_type(object) != JSONTYPE_Object) return;
    for (const LogLevel level : LOAD_Levels) {
        const jsonvalue_t* categories = json_member(object, LogLevel_to_string(level));
        if (json_type(categories) != JSONTYPE_Object) continue;
        for (u32 category = 0; category < LOGCATEGORY_Count; ++category) {
            const jsonvalue_t* on = json_member(categories, LogCategory_to_string(LogCategory(category)));
            if (on) log_set_level(level, category, json_bool(on));
        }
    }
}

// ---- writing ----

// The rows of a record in the order of the file.
std::vector<const optionfield_t*> file_order(const optionfields_t& rows) {
    // Holds pointers into the table, so the rows are sorted without being copied and the table
    // keeps its own order.
    std::vector<const optionfield_t*> ordered;
    for (u64 i = 0; i < rows.count; ++i)
        ordered.push_back(&rows.fields[i]);
    // std::sort does not keep the order of equal elements, so two rows of one record need
    // different file positions for the layout to be fixed.
    std::sort(ordered.begin(), ordered.end(), [](const optionfield_t* a, const optionfield_t* b) {
        return a->file_position < b->file_position;
    });
    return ordered;
}

// Declared ahead for the same recursion as on the reading side: write_field reaches nested records
// through write_object, which comes back to the members.
bool write_record_members(jsonwriter_t& writer, const optionfields_t& rows, void* record);

bool write_colour(jsonwriter_t& writer, const string_t& name, const colour_t& colour) {
    jsonblock_t block;
    // The chain stops at the first part that fails. jsonwriter_end gives back the text and not a
    // success flag, so the comma operator drops its result and yields true.
    return jsonwriter_begin_named(writer, JSONTYPE_Object, block, name, true) &&
           jsonwriter_add_float_field(writer, string_make("red"), colour.red) &&
           jsonwriter_add_float_field(writer, string_make("green"), colour.green) &&
           jsonwriter_add_float_field(writer, string_make("blue"), colour.blue) &&
           jsonwriter_add_float_field(writer, string_make("alpha"), colour.alpha) &&
           (jsonwriter_end(writer), true);
}

// The block is closed even when a member failed, so the nesting stays balanced for the enclosing
// record while the false result travels up to makeText.
bool write_object(jsonwriter_t& writer, const string_t& name, const optionfields_t& rows, void* record) {
    jsonblock_t block;
    if (!jsonwriter_begin_named(writer, JSONTYPE_Object, block, name, true)) return false;
    const bool ok = write_record_members(writer, rows, record);
    jsonwriter_end(writer);
    return ok;
}

// The element type brings its own table through a static fields(), so this serves each std::array
// of records whose type has one.
template <typename T, size_t N>
bool write_array(jsonwriter_t& writer, const string_t& name, std::array<T, N>& records) {
    jsonblock_t block;
    if (!jsonwriter_begin_named(writer, JSONTYPE_Array, block, name, true)) return false;
    bool ok = true;
    // The call stands to the left of && so that it runs for each record; with ok first, one
    // failure would skip the records after it. The other loops that gather ok follow the same
    // pattern.
    for (T& record : records)
        ok = write_object(writer, string_make(""), T::fields(), &record) && ok;
    jsonwriter_end(writer);
    return ok;
}

// The counterpart of read_field: what a kind writes here has to be the form its case there reads,
// or the option is lost at the next start.
bool write_field(jsonwriter_t& writer, const optionfield_t& row, void* target) {
    const string_t name = string_make(row.key);
    switch (row.kind) {
    case OPTIONKIND_Folder:
        return jsonwriter_add_string_field(writer, name,
                                           folder_string(*static_cast<OptionType_Folder*>(target)));
    case OPTIONKIND_File:
        return jsonwriter_add_string_field(writer, name,
                                           filepath_string(*static_cast<OptionType_File*>(target)));
    case OPTIONKIND_Text:
        return jsonwriter_add_string_field(writer, name, *static_cast<OptionType_Text*>(target));
    case OPTIONKIND_TextList: {
        const stringarray_t& list = *static_cast<OptionType_TextList*>(target);
        jsonblock_t block;
        if (!jsonwriter_begin_named(writer, JSONTYPE_Array, block, name, true)) return false;
        bool ok = true;
        for (u64 i = 0; i < stringarray_size(list); ++i)
            ok = jsonwriter_add_string(writer, stringarray_get(list, i)) && ok;
        jsonwriter_end(writer);
        return ok;
    }
    case OPTIONKIND_Bytes:
        return jsonwriter_add_base64_field(writer, name, *static_cast<OptionType_Bytes*>(target));
    case OPTIONKIND_Bool:
        return jsonwriter_add_bool_field(writer, name, *static_cast<bool*>(target));
    case OPTIONKIND_Int:
        return jsonwriter_add_int_field(writer, name, *static_cast<s32*>(target));
    case OPTIONKIND_Float:
        return jsonwriter_add_float_field(writer, name, *static_cast<f32*>(target));
    case OPTIONKIND_Colour:
        return write_colour(writer, name, *static_cast<colour_t*>(target));
    case OPTIONKIND_NetworkMode:
        return jsonwriter_add_string_field(writer, name,
                                           GridNetworkMode_to_string(*static_cast<GridNetworkMode*>(target)));
    case OPTIONKIND_TransferMode:
        return jsonwriter_add_string_field(writer, name,
                                           BackupMode_to_string(*static_cast<BackupMode*>(target)));
    case OPTIONKIND_LayoutMode:
        return jsonwriter_add_string_field(writer, name,
                                           LayoutMode_to_string(*static_cast<LayoutMode*>(target)));
    case OPTIONKIND_Preview:
        return write_object(writer, name, PreviewOptions::fields(), target);
    case OPTIONKIND_Dashboard:
        return write_object(writer, name, DashboardOptions::fields(), target);
    case OPTIONKIND_Filmstrip:
        return write_object(writer, name, FilmstripOptions::fields(), target);
    case OPTIONKIND_PhotoDb:
        return write_object(writer, name, PhotoDbOptions::fields(), target);
    case OPTIONKIND_Shortcuts:
        return write_object(writer, name, ShortcutOptions::fields(), target);
    case OPTIONKIND_Loupes:
        return write_array(writer, name, *static_cast<OptionType_Loupes*>(target));
    case OPTIONKIND_Liveviews:
        return write_array(writer, name, *static_cast<OptionType_Liveviews*>(target));
    case OPTIONKIND_Count:
        break;
    }
    // Reached for OPTIONKIND_Count or a value outside the enum; every real kind returns from its
    // own case. The false makes makeText discard the whole text.
    QM_ASSERT(false);
    return false;
}

// Asks the logger for its state at this moment, so switches changed while the program runs are
// saved as well. The result is one object per level, holding a bool for each category.
bool write_log_levels(jsonwriter_t& writer) {
    jsonblock_t levels;
    if (!jsonwriter_begin_named(writer, JSONTYPE_Object, levels, string_make("loglevels"), true))
        return false;
    bool ok = true;
    for (const LogLevel level : SAVE_Levels) {
        jsonblock_t categories;
        // A level whose block cannot be opened is skipped without a jsonwriter_end, since there is
        // nothing to close, and the remaining levels are still tried.
        if (!jsonwriter_begin_named(writer, JSONTYPE_Object, categories, LogLevel_to_string(level), true)) {
            ok = false;
            continue;
        }
        for (u32 category = 0; category < LOGCATEGORY_Count; ++category)
            ok = jsonwriter_add_bool_field(writer, LogCategory_to_string(LogCategory(category)),
                                           log_is_enabled(level, category)) &&
                 ok;
        jsonwriter_end(writer);
    }
    jsonwriter_end(writer);
    return ok;
}

// Used for the root and for nested records alike; only the root also carries the log levels, which
// have no row in the table.
bool write_record_members(jsonwriter_t& writer, const optionfields_t& rows, void* record) {
    bool ok = true;
    // The root is recognised by the address of its table. For any other record the levels count as
    // already written, so they cannot turn up inside a nested object.
    bool wroteLevels = rows.fields != Options::fields().fields;
    for (const optionfield_t* row : file_order(rows)) {
        // The levels go in just before the first row placed after position 113: with rows at 112
        // and 114 they land between the two. The flag keeps this to a single time.
        if (!wroteLevels && row->file_position > FILE_LogLevelsPosition) {
            ok = write_log_levels(writer) && ok;
            wroteLevels = true;
        }
        ok = write_field(writer, *row, row->member(record)) && ok;
    }
    // Covers a table whose rows all lie at or before that position; the levels then come last.
    if (!wroteLevels) ok = write_log_levels(writer) && ok;
    return ok;
}

// The numbers that the grid, its peers and the timers rely on keep the ranges the options dialog
// allows.
struct OptionRange {
    // Has to equal the key in the options table, because the number is looked up in the file again
    // by this name.
    const char* key;
    s32 Options::*member;
    // The bounds are 64 bits wide to match the unclipped number from the file, but each must fit
    // an s32, as keepInRange narrows its result to one.
    s64 low;
    s64 high;
};
constexpr s64 k_mib = s64(1) << 20;
constexpr s64 k_s32_max = std::numeric_limits<s32>::max();
const OptionRange FILE_Ranges[] = {
    {"nodeTimeout", &Options::nodeTimeout, OPTIONS_NodeTimeoutMin, OPTIONS_NodeTimeoutMax},
    {"networkMaxTransfers", &Options::networkMaxTransfers, 1, 999},
    {"networkTransferSize", &Options::networkTransferSize, k_mib, GRIDTRANSFER_MaxChunkBytes},
    {"sessionNum", &Options::sessionNum, 0, k_s32_max},
    {"sequenceNum", &Options::sequenceNum, 0, k_s32_max},
    {"batchNum", &Options::batchNum, 0, k_s32_max},
    {"numberedPhotoId", &Options::numberedPhotoId, -1, k_s32_max},
    {"defaultLiveviewFPS", &Options::defaultLiveviewFPS, 0, k_s32_max},
    {"defaultVideoFPS", &Options::defaultVideoFPS, 0, k_s32_max},
};

// A second pass over the same JSON that overrides what read_int stored. For networkMaxTransfers,
// 3000000000 was read as 0 and becomes 999 here, while a text counts as 0 and becomes 1. A key
// missing from the file is left alone, so defaults are not checked.
void keep_in_range(Options& options, const jsonvalue_t* root) {
    for (const OptionRange& range : FILE_Ranges) {
        const jsonvalue_t* value = member_if_object(root, range.key);
        if (!value) continue;
        // Anything but a number counts as 0, as the reader takes it.
        const s64 number = json_type(value) == JSONTYPE_Number ? json_int(value) : 0;
        options.*range.member =
            Options::keepInRange(range.key, number, range.low, range.high, "the options file");
    }
}

bool is_blank(const string_t& text) {
    const char* p = string_cstr(text);
    // Skips the UTF-8 byte order mark, which the saves ask for through FILEFLAG_Utf8Bom, so a file
    // holding only the mark counts as blank. The length test comes first so that a shorter text is
    // not read past its end.
    if (string_length(text) >= 3 && u8(p[0]) == 0xEF && u8(p[1]) == 0xBB && u8(p[2]) == 0xBF) p += 3;
    for (; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

} // namespace

// The steps build on each other: members are read first, then ranges and older keys are settled,
// and only then do the start-up resets act on the flags just read. Each early return leaves the
// members as they were and skips those later steps.
void Options::load() {
    const string_t& path = filepath_string(optionsPath);
    TextfileScope file;
    if (!string_is_empty(path) && !filesys_exists(path)) {
        // The first start: nothing to read, nothing wrong.
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no options file yet, the defaults apply: %s",
                   string_cstr(path));
        return;
    }
    if (string_is_empty(path) || !textfile_load(file, path)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to load options");
        return;
    }
    const string_t& text = textfile_string(file);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "options loaded from: %s\n%s", string_cstr(path),
               string_cstr(text));
    // A blank file holds nothing worth keeping, so the defaults stay and no ".bad" copy is made.
    if (is_blank(text)) return;

    JsonDocument document;
    // Only an object holds options: any other root ([], null, a text, the settings wrapped in an
    // array) is as unreadable as broken JSON, and is kept beside before the next save.
    if (!json_parse(document, text) || json_type(json_root(document)) != JSONTYPE_Object) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "unable to read options");
        // The next save writes the defaults over the file: keep what the user had.
        String badPath;
        string_format(badPath, "%s.bad", string_cstr(path));
        if (file_save_bytes(badPath, string_cstr(text), string_length(text), FILEFLAG_SafeSave))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "the unreadable options file was copied to: %s",
                       string_cstr(badPath));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to copy the unreadable options file to: %s",
                       string_cstr(badPath));
        return;
    }
    const jsonvalue_t* root = json_root(document);

    read_record(fields(), this, root);
    // Must follow read_record, which would otherwise put the unclamped numbers back.
    keep_in_range(*this, root);
    // The older key counts only when the newer one is absent, so a stored addMetadataToPhotos of
    // false is not overturned by an old addBarcodeToMetadata of true.
    if (!member_if_object(root, "addMetadataToPhotos"))
        if (const jsonvalue_t* legacy = member_if_object(root, "addBarcodeToMetadata"))
            addMetadataToPhotos = json_bool(legacy);
    // A file without networkMode expresses the master role through networkDistributeOptions alone.
    // That flag has to be read already, and a networkMode in the file wins whatever it says.
    if (!member_if_object(root, "networkMode") && networkDistributeOptions)
        networkMode = GRIDNETWORKMODE_Master;
    read_log_levels(member_if_object(root, "loglevels"));

    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    // An empty lastVersion means no earlier version is known, so no upgrade is logged. The new
    // version is set in memory here and reaches the file with the next save.
    if (info && string_ne(lastVersion, info->version)) {
        if (string_not_empty(lastVersion))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "detected upgrade from version: %s",
                       string_cstr(lastVersion));
        string_copy(lastVersion, info->version);
    }
    if (resetSequenceNum) sequenceNum = 1;
    if (resetBatchNum) batchNum = 1;
    if (clearTextFields) {
        string_clear(sessionName);
        string_clear(uniqueTag);
        string_clear(barcode);
    }
    version.advance();
    if (string_is_empty(filenameExpression)) string_copy_cstr(filenameExpression, DEFAULT_FilenameExpression);
    transportBackendConfig.setValue(transportBackend);
}

// The options writer: writes the numbering texts handed over by saveNumbering on a thread of its
// own, since a safe save syncs the file and its folder, which on a disk busy with photos holds the
// caller for tens of milliseconds to more than a second. Every text gets a generation when it is
// handed over or saved; the file only ever takes a newer one.
struct Options::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending; // the newest text handed over and not yet taken by the thread
    // Copied together with the text, so the thread never reads optionsPath while another thread
    // may change it.
    std::string pendingPath;
    u64 pendingGeneration = 0;
    bool hasPending = false;
    bool writing = false; // the thread writes a text it took
    u64 generation = 0;   // the last one given out
    // While set, the thread leaves a pending text where it is, unless stopping is set too.
    bool held = false;
    bool stopping = false;
    // The thread is created by the first saveNumbering and not by makeWriter; endWriter joins only
    // if this is set.
    bool started = false;
    thread_t thread{};

    // Separate from mutex so that a new text can be handed over while a slow write is running. No
    // path holds both locks at once, which rules out a deadlock between them; keep it that way.
    std::mutex fileMutex; // one save of the file at a time
    u64 written = 0;      // the newest generation saved (fileMutex)
};

namespace {

// Saves a text through the safe save unless a newer one was saved already (the writer's file lock
// is held); true when the file holds it (or a newer one).
bool save_text(const char* path, const std::string& text, u64 generation, u64& written, u32 savedLevel) {
    // Example: text 5 was taken by the thread, but save gets the file lock first and stores text
    // 6. When 5 gets its turn, 5 < 6 and it is dropped, reported as done because the file holds
    // something newer.
    if (generation < written) return true;
    if (path[0] != '\0' && file_save_bytes(path, text.data(), text.size(),
                                           FILEFLAG_SafeSave | FILEFLAG_Text | FILEFLAG_Utf8Bom)) {
        // Moves on only after a successful save, so a newer text that failed does not keep an
        // older one from being written.
        written = generation;
        log_printf(savedLevel, LOGCATEGORY_App, "options saved to: %s", path);
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save options");
    return false;
}

} // namespace

void Options::writerMain(void* user) {
    Writer& w = *static_cast<Writer*>(user);
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        // The end overrides a hold: the last text handed over is written before the thread ends.
        w.changed.wait(lock, [&] { return w.stopping || (!w.held && w.hasPending); });
        // The wait ends without a pending text only when stopping is set, so this is the thread's
        // one way out.
        if (!w.hasPending) return;
        const std::string text = std::move(w.pending);
        const std::string path = std::move(w.pendingPath);
        const u64 generation = w.pendingGeneration;
        // Both flags change under the same lock; a gap between them would let waitForWriter return
        // although the text is not yet on disk.
        w.hasPending = false;
        w.writing = true;
        // Released for the length of the disk write, so callers of saveNumbering are not held up
        // by it.
        lock.unlock();
        {
            std::lock_guard<std::mutex> file(w.fileMutex);
            save_text(path.c_str(), text, generation, w.written, LOGLEVEL_Verbose);
        }
        lock.lock();
        w.writing = false;
        w.changed.notify_all();
    }
}

Options::Writer* Options::makeWriter() {
    Writer* writer = new Writer;
    thread_init(writer->thread);
    return writer;
}

void Options::endWriter() {
    Writer& w = *m_writer;
    bool started = false;
    {
        // Set under the lock, so the thread cannot miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stopping = true;
        started = w.started;
        w.changed.notify_all();
    }
    // Waits without limit until the last pending text is written. It has to come before the
    // delete, since the thread uses the Writer up to its end.
    if (started) thread_join(w.thread, -1, TimeUnit::Infinite);
    thread_term(w.thread);
    delete m_writer;
    m_writer = nullptr;
}

// Returns at once when nothing is pending or being written. A pending text under a hold keeps the
// caller here until the hold is lifted, a save discards the text or the writer is ended.
void Options::waitForWriter() {
    Writer& w = *m_writer;
    std::unique_lock<std::mutex> lock(w.mutex);
    w.changed.wait(lock, [&] { return !w.hasPending && !w.writing; });
}

// Affects only the thread: a write already under way runs on, and save still writes directly. The
// notify matters on release, when a text may be waiting.
void Options::holdWriter(bool held) {
    Writer& w = *m_writer;
    std::lock_guard<std::mutex> lock(w.mutex);
    w.held = held;
    w.changed.notify_all();
}

// The whole record's text; false (logged "failed to write options") when it cannot be made.
bool Options::makeText(std::string& text) {
    // Changes the member itself and not just the text, so the options in memory and in the file
    // agree.
    if (string_is_empty(filenameExpression)) string_copy_cstr(filenameExpression, DEFAULT_FilenameExpression);

    JsonWriter writer;
    jsonwriter_lock(writer);
    jsonblock_t root;
    bool made = false;
    if (jsonwriter_begin(writer, JSONTYPE_Object, root, true)) {
        const bool written = write_record_members(writer, fields(), this);
        const string_t& json = jsonwriter_end(writer);
        // One failed field rejects the whole text, so an incomplete record never replaces the
        // file.
        made = written && string_not_empty(json);
        if (made) text.assign(string_cstr(json), string_length(json));
    }
    jsonwriter_unlock(writer);
    if (!made) log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to write options");
    return made;
}

// Writes on the caller's thread and returns when the attempt is over. If the thread is in the
// middle of a write, this waits for the file lock and then puts the newer text on top.
void Options::save() {
    std::string text;
    if (!makeText(text)) return;
    Writer& w = *m_writer;
    u64 generation = 0;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        generation = ++w.generation;
        w.hasPending = false; // older than this text
        w.pending.clear();
        // Dropping the pending text may be just what a caller of waitForWriter is waiting for.
        w.changed.notify_all();
    }
    bool saved = false;
    {
        std::lock_guard<std::mutex> file(w.fileMutex);
        saved = save_text(string_cstr(filepath_string(optionsPath)), text, generation, w.written, LOGLEVEL_Info);
    }
    if (saved) version.advance();
}

// Hands over the text of all options, not only the numbers. It is made on the caller's thread, so
// the writer thread works on a finished copy and never touches the members.
void Options::saveNumbering() {
    std::string text;
    if (!makeText(text)) return;
    Writer& w = *m_writer;
    std::unique_lock<std::mutex> lock(w.mutex);
    const u64 generation = ++w.generation;
    // If the thread cannot be created, started stays false and the next call tries again.
    if (!w.started && !w.stopping) {
        w.started = thread_create(w.thread, string_make("qm options"), writerMain, &w);
    }
    if (!w.started) {
        // No thread: written here, in the same order.
        lock.unlock();
        std::lock_guard<std::mutex> file(w.fileMutex);
        save_text(string_cstr(filepath_string(optionsPath)), text, generation, w.written, LOGLEVEL_Verbose);
        return;
    }
    // Replaces a text still waiting: if 8 and 9 arrive while 7 is being written, only 9 is written
    // afterwards. Nothing is lost, as each text is complete.
    w.pending = std::move(text);
    w.pendingPath = string_cstr(filepath_string(optionsPath));
    w.pendingGeneration = generation;
    w.hasPending = true;
    w.changed.notify_all();
}

} // namespace qm
