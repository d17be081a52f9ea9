/*
 * Puts one process-wide record of camera options, counters and a metadata reader behind the
 * CameraContext methods, which lock its mutex before they touch it. A context constructed with
 * open set prepares the options, setOptions merges messages into them, and the getters copy values
 * out until close frees the texts. The counters and the reader don't depend on the options being
 * open and survive close. Barcode settings also pass through a regular expression on the camera's
 * name, compiled when first needed.
 */
#include "qm/camera/cameracontext.h"

#include "cameracontext_state.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

// A function-local static is built on the first call, and the language makes that first call
// thread-safe.
camerastate_t& camerastate() {
    static camerastate_t state;
    return state;
}

void camerastate_read_metadata(camerastate_t& state, const string_t& camera_key, string_t& name,
                               string_t& group) {
    string_clear(name);
    string_clear(group);
    // A reader that fails may already have written one of the texts, so both are cleared again and
    // the caller never sees half a result.
    if (state.metadata_reader == nullptr || !state.metadata_reader(camera_key, name, group)) {
        string_clear(name);
        string_clear(group);
    }
}

// The reader runs with the state's mutex held, and std::mutex is not recursive, so it must not
// call back into CameraContext methods that lock. A null reader gives empty names and groups.
void cameracontext_set_metadata_reader(camerametadata_reader_fn reader) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.metadata_reader = reader;
}

namespace {

void free_filter(camerastate_t& state) {
    // regfree may only be given an expression that regcomp accepted; clearing the flag keeps a
    // second call from freeing it twice.
    if (state.filter_compiled) regfree(&state.filter);
    state.filter_compiled = false;
    state.filter_ok = false;
}

// Compiles the filter again when its text changed. Called with the state locked.
void update_filter(camerastate_t& state) {
    const string_t& text = state.options.barcode_camera_filter;
    if (string_eq(text, state.filter_text)) return;
    // The text is stored before compiling, so a broken expression is also remembered: it is logged
    // once, not at each barcode query, and filter_ok stays false until the text changes.
    string_copy(state.filter_text, text);
    free_filter(state);
    // Without REG_NOSUB, regexec reports the match offsets that filter_matches_whole needs.
    // Matching is case-sensitive.
    const int error = regcomp(&state.filter, string_cstr(text), REG_EXTENDED);
    if (error != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to compile barcode filter expression: %s",
                   string_cstr(text));
        return;
    }
    state.filter_compiled = true;
    state.filter_ok = true;
}

// Whether the whole name matches: the leftmost-longest match starts at 0 and ends at the end.
bool filter_matches_whole(const regex_t& filter, const string_t& name) {
    regmatch_t match[1];
    if (regexec(&filter, string_cstr(name), 1, match, 0) != 0) return false;
    // With the filter "cam", the name "cam12" matches from 0 to 3 but has length 5, so it fails;
    // "cam[0-9]+" matches from 0 to 5 and passes.
    return match[0].rm_so == 0 && u64(match[0].rm_eo) == string_length(name);
}

} // namespace

CameraContext::CameraContext(bool open) {
    if (!open) return;
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Opens are not counted: a second one keeps the current options, and a single close ends them
    // for every context.
    if (state.options_open) return;
    cameraoptions_init(state.options);
    string_init(state.filter_text);
    state.options_open = true;
}

// Destroying a context leaves the shared options open; they are freed by close.
CameraContext::~CameraContext() = default;

void CameraContext::close() {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_open) return;
    state.options_open = false;
    cameraoptions_free(state.options);
    string_term(state.filter_text);
    // Dropped together with filter_text, so that the next open doesn't pair an empty text with an
    // old expression.
    free_filter(state);
}

void CameraContext::setSequenceNum(s32 value) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.next_sequence_num = value;
}

void CameraContext::setBatchNum(s32 value) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.next_batch_num = value;
}

s32 CameraContext::getBatchNum() const {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.next_batch_num;
}

bool CameraContext::setOptions(const msgdata_t* data) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    QM_ASSERT_AS(state.options_open, "options_open");
    // Texts read into a closed record would not be freed by close, which returns early in that
    // state.
    if (!state.options_open) return false;
    // True means that at least one option changed, not merely that the message was read.
    return cameraoptions_read(state.options, data);
}

// While the options are closed the getters answer the options record's defaults (live view at 20
// frames a second, flags off), so a device that connects before the options open still works.
#define QM_CAMERA_OPTION_GETTER(type, method, member)                                                        \
    type CameraContext::method() const {                                                                     \
        camerastate_t& state = camerastate();                                                                \
        std::lock_guard<std::mutex> lock(state.mutex);                                                       \
        return state.options_open ? state.options.member : cameraoptions_t{}.member;                         \
    }

QM_CAMERA_OPTION_GETTER(bool, getAutoConnect, auto_connect)
QM_CAMERA_OPTION_GETTER(bool, getAutoSynchroniseTime, auto_synchronise_time)
QM_CAMERA_OPTION_GETTER(bool, getAutoImport, auto_import)
QM_CAMERA_OPTION_GETTER(bool, getAddMetadataToPhotos, add_metadata)
QM_CAMERA_OPTION_GETTER(u32, getDefaultLiveviewFPS, default_liveview_fps)
QM_CAMERA_OPTION_GETTER(u32, getDefaultVideoFPS, default_video_fps)

#undef QM_CAMERA_OPTION_GETTER

void CameraContext::getDownloadPath(string_t& out) const {
    // The path is copied out under the lock, since a later setOptions may replace the stored text.
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.options_open)
        string_copy(out, state.options.download_path);
    else
        string_clear(out);
}

void CameraContext::getFallbackPath(string_t& out) const {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.options_open)
        string_copy(out, state.options.fallback_path);
    else
        string_clear(out);
}

void CameraContext::getDefaultPropertyValue(CameraPropertyType type, string_t& out) const {
    QM_ASSERT_AS(CameraPropertyType_is_valid(type), "CameraPropertyType_is_valid(propType)");
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Cleared first, so closed options and property types without a default both give an empty
    // text.
    string_clear(out);
    if (!state.options_open) return;
    switch (type) {
    case CAMERAPROPERTYTYPE_FocusMode:
        string_copy(out, state.options.default_focus_mode);
        break;
    case CAMERAPROPERTYTYPE_Storage:
        string_copy(out, state.options.default_storage);
        break;
    case CAMERAPROPERTYTYPE_ControlMode:
        string_copy(out, state.options.default_control_mode);
        break;
    default:
        break;
    }
}

void CameraContext::getMetadataFieldToken(const string_t& field_name, string_t& token) const {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_open) {
        string_clear(token);
        return;
    }
    // With the list "Title=CameraName", the field "title" gives "CameraName", a token name that
    // expandMetadataField understands.
    keyvalue_list_get(state.options.photo_metadata_fields, field_name, token);
}

bool CameraContext::getBarcodeScanSettings(const string_t& camera_key, bool& restrict_format,
                                           string_t& format) const {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    // On false neither output is written, so callers may use them only after true.
    if (!state.options_open || !state.options.auto_scan_barcode) return false;
    if (state.options.filter_barcode_scanning) {
        // Compiled here and not in setOptions, so a bad expression is reported only once filtering
        // is really used.
        update_filter(state);
        if (!state.filter_ok) return false;
        String name, group;
        camerastate_read_metadata(state, camera_key, name, group);
        if (!filter_matches_whole(state.filter, name)) return false;
    }
    restrict_format = state.options.restrict_barcode_format;
    string_copy(format, state.options.barcode_format);
    return true;
}

} // namespace qm
