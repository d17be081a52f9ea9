/*
 * Keeps the camera options record: its life cycle, its message form, the filename tokens and the
 * "key=value;key=value" lists stored in some texts. Tables pair member pointers with field ids,
 * and the same tables drive init, copy, write and read. Writing and reading walk the fields in one
 * order, and a read that changes anything derives the vCard again from the barcode text. A record
 * must go through cameraoptions_init before it is read into or copied to, and through
 * cameraoptions_free at the end.
 */
#include "qm/camera/cameraoptions.h"

#include "qm/camera/camerafields.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"

#include <cstring>

namespace qm {

namespace {

// The options' texts with their field ids, in the order they travel (paths last).
struct textfield_t {
    // A pointer to member names the text without a record, so obj.*f.member reaches it in
    // whichever record a loop works on.
    string_t cameraoptions_t::*member;
    u16 field;
};

// The texts are split in two because the session number travels between session_name and
// unique_tag.
const textfield_t k_texts_before_session_num[] = {
    {&cameraoptions_t::filename_expression, CAMFIELD_FilenameExpression},
    {&cameraoptions_t::session_name, CAMFIELD_PhotoSessionName},
};
const textfield_t k_texts_after_session_num[] = {
    {&cameraoptions_t::unique_tag, CAMFIELD_UniqueTag},
    {&cameraoptions_t::barcode, CAMFIELD_Barcode},
    {&cameraoptions_t::barcode_format, CAMFIELD_PhotoBarcodeFormat},
    {&cameraoptions_t::photo_metadata_fields, CAMFIELD_PhotoMetadataFields},
    {&cameraoptions_t::default_storage, CAMFIELD_DefaultStorage},
    {&cameraoptions_t::default_focus_mode, CAMFIELD_DefaultFocusMode},
    {&cameraoptions_t::default_control_mode, CAMFIELD_DefaultControlMode},
};
// Written only when the caller of cameraoptions_write asks for paths; the application name goes
// with them.
const textfield_t k_path_texts[] = {
    {&cameraoptions_t::download_path, CAMFIELD_DownloadPath},
    {&cameraoptions_t::fallback_path, CAMFIELD_FallbackPath},
    {&cameraoptions_t::backup_path, CAMFIELD_BackupPath},
    {&cameraoptions_t::application_name, CAMFIELD_ApplicationName},
};

// The flag tables also drive init and copy, so a flag added to the record but to neither table
// would be neither reset, copied nor sent.
struct boolfield_t {
    bool cameraoptions_t::*member;
    u16 field;
};

// The flags in the order they travel; the add-metadata flag goes under two ids and is handled apart.
const boolfield_t k_flags_before_metadata[] = {
    {&cameraoptions_t::auto_connect, CAMFIELD_AutoConnect},
    {&cameraoptions_t::auto_synchronise_time, CAMFIELD_AutoSynchroniseTime},
    {&cameraoptions_t::auto_import, CAMFIELD_AutoImport},
    {&cameraoptions_t::auto_scan_barcode, CAMFIELD_AutoScanBarcode},
    {&cameraoptions_t::auto_backup, CAMFIELD_AutoBackup},
    {&cameraoptions_t::overwrite_backup, CAMFIELD_OverwriteBackup},
};
const boolfield_t k_flags_after_metadata[] = {
    {&cameraoptions_t::restrict_barcode_format, CAMFIELD_RestrictBarcodeFormat},
    {&cameraoptions_t::filter_barcode_scanning, CAMFIELD_FilterBarcodeScanning},
    {&cameraoptions_t::reset_sequence_num_on_edit, CAMFIELD_ResetSequenceNumOnEdit},
    {&cameraoptions_t::reset_batch_num_on_edit, CAMFIELD_ResetBatchNumOnEdit},
    {&cameraoptions_t::allow_spaces_in_filename, CAMFIELD_AllowSpacesInFilename},
};

// Holds the texts of the three tables above plus barcode_camera_filter, which write and read
// handle by itself. A new text must be listed here too, or it would not be initialised, copied or
// freed.
string_t cameraoptions_t::*const k_all_texts[] = {
    &cameraoptions_t::filename_expression,  &cameraoptions_t::session_name,
    &cameraoptions_t::unique_tag,           &cameraoptions_t::barcode,
    &cameraoptions_t::barcode_format,       &cameraoptions_t::photo_metadata_fields,
    &cameraoptions_t::default_storage,      &cameraoptions_t::default_focus_mode,
    &cameraoptions_t::default_control_mode, &cameraoptions_t::download_path,
    &cameraoptions_t::fallback_path,        &cameraoptions_t::backup_path,
    &cameraoptions_t::application_name,     &cameraoptions_t::barcode_camera_filter,
};

// The vCard that a barcode text carries; a text that is no vCard gives an empty one without a log
// line (most barcodes are plain text).
void parse_vcard(cameraoptions_t& obj) {
    static const char prefix[] = "BEGIN:VCARD";
    // sizeof counts the closing NUL, so the prefix is 12 - 1 = 11 characters. Testing the length
    // first keeps memcmp inside the barcode text. The comparison is case-sensitive.
    if (string_length(obj.barcode) >= sizeof(prefix) - 1 &&
        std::memcmp(string_cstr(obj.barcode), prefix, sizeof(prefix) - 1) == 0) {
        vcard_parse(obj.vcard, obj.barcode);
        return;
    }
    // Ending and starting the vCard again drops the details of an earlier barcode, which would
    // otherwise still be used for a plain one.
    vcard_term(obj.vcard);
    vcard_init(obj.vcard);
}

} // namespace

// ---- life cycle ----

void cameraoptions_init(cameraoptions_t& obj) {
    // Expects a record that holds no texts yet; CameraContext runs it only while the options are
    // closed.
    for (const boolfield_t& f : k_flags_before_metadata)
        obj.*f.member = false;
    for (const boolfield_t& f : k_flags_after_metadata)
        obj.*f.member = false;
    obj.add_metadata = false;
    obj.session_num = 1;
    obj.node_timeout = 20;
    // Getters on closed options take their values from cameraoptions_t{} and not from here, so a
    // changed default must be changed in the record's declaration as well.
    obj.default_liveview_fps = 20;
    obj.default_video_fps = 20;
    for (string_t cameraoptions_t::*member : k_all_texts)
        string_init(obj.*member);
    vcard_init(obj.vcard);
}

// Flags and numbers keep their values, but the texts and the vCard need cameraoptions_init before
// the record is used again.
void cameraoptions_free(cameraoptions_t& obj) {
    for (string_t cameraoptions_t::*member : k_all_texts)
        string_term(obj.*member);
    vcard_term(obj.vcard);
}

bool cameraoptions_copy(cameraoptions_t& dst, const cameraoptions_t& src) {
    if (&dst == &src) return true;
    for (const boolfield_t& f : k_flags_before_metadata)
        dst.*f.member = src.*f.member;
    for (const boolfield_t& f : k_flags_after_metadata)
        dst.*f.member = src.*f.member;
    dst.add_metadata = src.add_metadata;
    dst.session_num = src.session_num;
    dst.node_timeout = src.node_timeout;
    dst.default_liveview_fps = src.default_liveview_fps;
    dst.default_video_fps = src.default_video_fps;
    bool ok = true;
    for (string_t cameraoptions_t::*member : k_all_texts)
        ok = string_copy(dst.*member, src.*member) && ok;
    return vcard_copy(dst.vcard, src.vcard) && ok;
}

// ---- message form ----

bool cameraoptions_write(const cameraoptions_t& obj, msgbuilder_t& b, bool with_paths) {
    // Stops at the first field that can't be added and leaves the earlier ones in the builder, so
    // after false the message is incomplete.
    for (const boolfield_t& f : k_flags_before_metadata) {
        if (!msgbuilder_add_bool(b, f.field, obj.*f.member)) return false;
    }
    // The one flag goes out under both ids with the same value, so a receiver that looks for
    // either id finds it.
    if (!msgbuilder_add_bool(b, CAMFIELD_AddBarcodeToMetadata, obj.add_metadata) ||
        !msgbuilder_add_bool(b, CAMFIELD_AddMetadataToPhotos, obj.add_metadata)) {
        return false;
    }
    for (const boolfield_t& f : k_flags_after_metadata) {
        if (!msgbuilder_add_bool(b, f.field, obj.*f.member)) return false;
    }
    if (!msgbuilder_add_u32(b, CAMFIELD_NodeTimeout, obj.node_timeout)) return false;
    for (const textfield_t& f : k_texts_before_session_num) {
        if (!msgbuilder_add_str(b, f.field, obj.*f.member)) return false;
    }
    if (!msgbuilder_add_u32(b, CAMFIELD_PhotoSessionNum, obj.session_num)) return false;
    for (const textfield_t& f : k_texts_after_session_num) {
        if (!msgbuilder_add_str(b, f.field, obj.*f.member)) return false;
    }
    if (!msgbuilder_add_u32(b, CAMFIELD_DefaultLiveviewFPS, obj.default_liveview_fps) ||
        !msgbuilder_add_u32(b, CAMFIELD_DefaultVideoFPS, obj.default_video_fps) ||
        !msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, obj.barcode_camera_filter)) {
        return false;
    }
    // cameraoptions_read has no such switch and looks for the path fields in every message.
    if (with_paths) {
        for (const textfield_t& f : k_path_texts) {
            if (!msgbuilder_add_str(b, f.field, obj.*f.member)) return false;
        }
    }
    return true;
}

namespace {

// The node timeout the Network panel offers, in seconds.
constexpr u32 k_min_node_timeout = 5;
// Both limits are themselves allowed values.
constexpr u32 k_max_node_timeout = 300;
// The options keep these numbers signed.
constexpr u32 k_max_s32 = 0x7FFFFFFF;

// NodeTimeout, clamped into the panel's range with one Warning naming the value received: a timeout
// of 0 would drop every peer at every look.
void sync_node_timeout(const msgdata_t* data, const msgdata_t** cursor, bool& changed, u32& column) {
    u32 value = 0;
    if (!msgdata_find_u32(data, cursor, CAMFIELD_NodeTimeout, value)) return;
    // A received 2 becomes 5, 1000 becomes 300, and 20 is taken as it is.
    if (value < k_min_node_timeout || value > k_max_node_timeout) {
        const u32 clamped = value < k_min_node_timeout ? k_min_node_timeout : k_max_node_timeout;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "node timeout out of range: %u (%u used)",
                   unsigned(value), unsigned(clamped));
        value = clamped;
    }
    // Compared after clamping: when 1000 arrives again and 300 is already stored, the warning is
    // repeated but no change is reported.
    if (value != column) {
        column = value;
        changed = true;
    }
}

// A number the options keep signed: taken only within 0 .. INT32_MAX (logged otherwise).
void sync_s32_number(const msgdata_t* data, const msgdata_t** cursor, u16 field, const char* what,
                     bool& changed, u32& column) {
    u32 value = 0;
    if (!msgdata_find_u32(data, cursor, field, value)) return;
    // 2147483647 is still taken, while 2147483648 would turn negative as a signed number. Unlike
    // the node timeout, a bad value is not clamped: the stored number stays and no change is
    // reported.
    if (value > k_max_s32) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s out of range: %u", what, unsigned(value));
        return;
    }
    if (value != column) {
        column = value;
        changed = true;
    }
}

} // namespace

// Merges a message into the record and returns true only if a value became different. A null
// message changes nothing and gives false.
bool cameraoptions_read(cameraoptions_t& obj, const msgdata_t* data) {
    if (data == nullptr) return false;
    bool changed = false;
    // One cursor is handed through all the lookups, which ask for the fields in the order
    // cameraoptions_write adds them. A new field belongs at the same place in both functions.
    const msgdata_t* cursor = nullptr;
    for (const boolfield_t& f : k_flags_before_metadata)
        msgdata_sync_bool(data, &cursor, f.field, changed, obj.*f.member);
    // One flag under two ids: AddMetadataToPhotos, when present, decides.
    bool add_metadata = obj.add_metadata;
    bool found_metadata = msgdata_find_bool(data, &cursor, CAMFIELD_AddBarcodeToMetadata, add_metadata);
    // The lookup stands before the "||" so that it runs even when the first id was found;
    // otherwise AddBarcodeToMetadata would win. If that one says true and AddMetadataToPhotos says
    // false, the result is false.
    found_metadata =
        msgdata_find_bool(data, &cursor, CAMFIELD_AddMetadataToPhotos, add_metadata) || found_metadata;
    // Only the final value is compared, so two ids that disagree don't count as a change by
    // themselves.
    if (found_metadata && add_metadata != obj.add_metadata) {
        obj.add_metadata = add_metadata;
        changed = true;
    }
    for (const boolfield_t& f : k_flags_after_metadata)
        msgdata_sync_bool(data, &cursor, f.field, changed, obj.*f.member);
    sync_node_timeout(data, &cursor, changed, obj.node_timeout);
    for (const textfield_t& f : k_texts_before_session_num)
        msgdata_sync_str(data, &cursor, f.field, changed, obj.*f.member);
    sync_s32_number(data, &cursor, CAMFIELD_PhotoSessionNum, "session number", changed, obj.session_num);
    for (const textfield_t& f : k_texts_after_session_num)
        msgdata_sync_str(data, &cursor, f.field, changed, obj.*f.member);
    sync_s32_number(data, &cursor, CAMFIELD_DefaultLiveviewFPS, "default live view rate", changed,
                    obj.default_liveview_fps);
    sync_s32_number(data, &cursor, CAMFIELD_DefaultVideoFPS, "default video rate", changed,
                    obj.default_video_fps);
    msgdata_sync_str(data, &cursor, CAMFIELD_BarcodeCameraFilter, changed, obj.barcode_camera_filter);
    for (const textfield_t& f : k_path_texts)
        msgdata_sync_str(data, &cursor, f.field, changed, obj.*f.member);
    // Runs after all texts are read, so it sees the new barcode. With nothing changed, the vCard
    // already fits the stored barcode and the parse is saved.
    if (changed) parse_vcard(obj);
    return changed;
}

// ---- naming tokens ----

namespace {

// Row numbers matter: expandMetadataField searches from row 1 and uses 0 for "not found", so None
// must stay first. The name "CameraName", for example, is row 4 and gives the expression "[c]".
const filenametoken_t k_tokens[] = {
    {"None", "None", ""},
    {"Barcode", "Barcode", "[z]"},
    {"SessionName", "Session Name", "[n]"},
    {"UniqueTag", "Unique Tag", "[u]"},
    {"CameraName", "Camera Name", "[c]"},
    {"CameraGroup", "Camera Group", "[g]"},
};
// Counted from k_tokens alone; the two arrays below must have one entry for each row, in the same
// order, or an index within this count would read a wrong entry or past their end.
constexpr u32 k_num_tokens = sizeof(k_tokens) / sizeof(k_tokens[0]);

// The names again as string_t, so that filename_token_name can return a reference without building
// a text.
const string_t k_token_names[] = {QM_STATIC_STRING("None"),        QM_STATIC_STRING("Barcode"),
                                  QM_STATIC_STRING("SessionName"), QM_STATIC_STRING("UniqueTag"),
                                  QM_STATIC_STRING("CameraName"),  QM_STATIC_STRING("CameraGroup")};
const string_t k_token_labels[] = {QM_STATIC_STRING("None"),         QM_STATIC_STRING("Barcode"),
                                   QM_STATIC_STRING("Session Name"), QM_STATIC_STRING("Unique Tag"),
                                   QM_STATIC_STRING("Camera Name"),  QM_STATIC_STRING("Camera Group")};
// Gives the accessors something lasting to refer to when the index is out of range.
const string_t k_empty = QM_STATIC_STRING("");

} // namespace

u32 filename_token_count() {
    return k_num_tokens;
}

const string_t& filename_token_name(u32 index) {
    QM_ASSERT(index < filename_token_count());
    // The index is tested again so that a bad one gives the empty text wherever the assertion
    // doesn't stop the program.
    return index < k_num_tokens ? k_token_names[index] : k_empty;
}

const string_t& filename_token_label(u32 index) {
    QM_ASSERT(index < filename_token_count());
    return index < k_num_tokens ? k_token_labels[index] : k_empty;
}

// The table has no closing row; callers take its length from filename_token_count.
const filenametoken_t* filename_tokens() {
    return k_tokens;
}

// ---- key/value lists ----

namespace {

// Calls fn(key, value) for every item of the list that is a non-empty key and a non-empty value
// joined by exactly one "="; stops when fn returns false. Empty items are skipped.
template <typename Fn> void keyvalue_each(const string_t& list, Fn fn) {
    // The list "a=1;;b=2=3;=x;c=4" gives a/1 and c/4: the second item is empty, the third has two
    // equals signs and the fourth has no key. Spaces are not trimmed.
    const char* text = string_cstr(list);
    const u64 length = string_length(list);
    u64 start = 0;
    while (start < length) {
        u64 end = start;
        u64 equals = length;
        u32 num_equals = 0;
        for (; end < length && text[end] != ';'; ++end) {
            if (text[end] == '=') {
                equals = end;
                ++num_equals;
            }
        }
        // For "a=1" at the start of the list, equals is 1 and end is 3, so key and value each have
        // length 1. For "a=", equals + 1 is 2 and so is end, so the item is skipped.
        if (num_equals == 1 && equals > start && equals + 1 < end) {
            String key, value;
            string_copy_cstrn(key, text + start, equals - start);
            string_copy_cstrn(value, text + equals + 1, end - equals - 1);
            // Key and value live only for this round, so fn must copy what it wants to keep.
            if (!fn(key, value)) return;
        }
        // Steps over the ";". After the last item start becomes length + 1, which ends the loop,
        // so no closing ";" is needed.
        start = end + 1;
    }
}

} // namespace

void keyvalue_list_get(const string_t& list, const string_t& key, string_t& value) {
    // Cleared before the search, so a missing key gives an empty value. For the same reason value
    // must not be the same object as list or key.
    string_clear(value);
    if (string_is_empty(list) || string_is_empty(key)) return;
    keyvalue_each(list, [&](const string_t& k, const string_t& v) {
        if (!string_eq_nocase(k, key)) return true;
        string_copy(value, v);
        // Returning false ends the walk, so the first of several equal keys wins.
        return false;
    });
}

// Rebuilds the list without the key and then adds the new pair at the end: "a=1;b=2;A=3" with key
// "a" and value "9" becomes "b=2;a=9". Neither key nor value may contain "=" or ";", since
// keyvalue_each would not read the pair back as one item.
void keyvalue_list_set(string_t& list, const string_t& key, const string_t& value) {
    if (string_is_empty(key)) return;
    String rebuilt;
    keyvalue_each(list, [&](const string_t& k, const string_t& v) {
        // Leaves the item out but goes on, so duplicates of the key disappear as well. Malformed
        // items don't reach this point and are dropped from the list too.
        if (string_eq_nocase(k, key)) return true;
        if (string_not_empty(rebuilt)) string_append_char(rebuilt, ';');
        string_append_format(rebuilt, "%s=%s", string_cstr(k), string_cstr(v));
        return true;
    });
    static const string_t none = QM_STATIC_STRING("None");
    // An empty value or "None" in any letter case removes the key: "a=1;b=2" with "b" set to
    // "none" becomes "a=1".
    if (string_not_empty(value) && !string_eq_nocase(value, none)) {
        if (string_not_empty(rebuilt)) string_append_char(rebuilt, ';');
        string_append_format(rebuilt, "%s=%s", string_cstr(key), string_cstr(value));
    }
    // Written back only at the end, because the walk above still reads the old list.
    string_copy(list, rebuilt);
}

} // namespace qm
