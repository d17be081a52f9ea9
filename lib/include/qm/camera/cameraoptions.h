#pragma once
// The user's camera options (folders, naming, barcode rules, defaults for new cameras), their
// message form (the object OptionsInfo), the naming-token table and the key/value lists that map
// photo metadata fields to naming tokens.
// - A cameraoptions_t owns its texts and vCard between _init and _free and takes no lock: the
//   process-wide copy lives behind qm::CameraContext, which guards it.

#include "qm/core/base.h"
#include "qm/core/vcard.h"

namespace qm {

struct msgbuilder_t;
struct msgdata_t;

struct cameraoptions_t {
    bool auto_connect = false;
    bool auto_synchronise_time = false;
    bool auto_import = false;
    bool auto_scan_barcode = false;
    bool auto_backup = false;
    bool overwrite_backup = false;
    bool add_metadata = false; // travels as AddBarcodeToMetadata and as AddMetadataToPhotos
    bool restrict_barcode_format = false;
    bool filter_barcode_scanning = false;
    bool reset_sequence_num_on_edit = false;
    bool reset_batch_num_on_edit = false;
    bool allow_spaces_in_filename = false;
    u32 session_num = 1;
    u32 node_timeout = 20;
    u32 default_liveview_fps = 20;
    u32 default_video_fps = 20;
    string_t filename_expression{};
    string_t session_name{};
    string_t unique_tag{};
    string_t barcode{};
    string_t barcode_format{};
    string_t photo_metadata_fields{}; // key/value list: metadata field name = naming token name
    string_t default_storage{};
    string_t default_focus_mode{};
    string_t default_control_mode{};
    string_t download_path{};
    string_t fallback_path{};
    string_t backup_path{};
    string_t application_name{};
    string_t barcode_camera_filter{}; // regular expression the camera name must match whole
    vcard_t vcard{};                  // parsed from `barcode`
};

// ---- life cycle ----

// Flags false, session number 1, node timeout 20, both default rates 20, texts and vCard empty.
void cameraoptions_init(cameraoptions_t& obj);
// Frees the texts and clears the vCard.
void cameraoptions_free(cameraoptions_t& obj);
// Copies every field, the vCard included. False when memory runs out (the copy is then partial).
bool cameraoptions_copy(cameraoptions_t& dst, const cameraoptions_t& src);

// ---- message form ----

// Adds the options to the object the builder has open, the four paths (download, fallback, backup,
// application name) only with `with_paths`. False at the first field the builder refuses.
bool cameraoptions_write(const cameraoptions_t& obj, msgbuilder_t& builder, bool with_paths);
// Stores every option the message holds with the right type (paths included); fields it lacks keep
// their values. When AddBarcodeToMetadata and AddMetadataToPhotos are both present the latter
// decides. NodeTimeout is clamped into 5 .. 300 s and the session number and default rates are taken
// only within 0 .. INT32_MAX (the options keep them signed), each with a Warning naming the value.
// The vCard is parsed again from the barcode text when anything changed. True only when at least one
// option changed; false for a null message.
bool cameraoptions_read(cameraoptions_t& obj, const msgdata_t* data);

// ---- naming tokens ----

struct filenametoken_t {
    const char* name;       // "None", "Barcode", ...
    const char* label;      // shown to the user
    const char* expression; // the template text it stands for ("[z]" ...); empty for None
};

// 6: None, Barcode, SessionName, UniqueTag, CameraName, CameraGroup.
u32 filename_token_count();
// The row's name or label; an index of 6 or more is reported and gives the empty string.
const string_t& filename_token_name(u32 index);
const string_t& filename_token_label(u32 index);
// The whole table, filename_token_count() rows.
const filenametoken_t* filename_tokens();

// ---- key/value lists ("key=value;key=value") ----

// The value of the first item that splits into exactly two parts at "=" and whose key equals `key`
// ignoring case; `value` is cleared first and stays empty when there is none.
void keyvalue_list_get(const string_t& list, const string_t& key, string_t& value);
// Rebuilds the list from its two-part items whose key differs from `key` (ignoring case), then
// appends "key=value" unless the value is empty or "None" (ignoring case). Nothing for an empty key.
void keyvalue_list_set(string_t& list, const string_t& key, const string_t& value);

} // namespace qm
