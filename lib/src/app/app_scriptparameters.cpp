// Script parameters: the sorted record list, its keys and its file.

#include "qm/app/app_scriptparameters.h"

#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"

namespace qm {

namespace {

// "<file name of the script>|<parameter name>".
void make_key(String& key, const string_t& scriptPath, const string_t& name) {
    // Only the file name enters the key, so "/a/run.sh" and "/b/run.sh" share their parameters:
    // with the name "speed" both give "run.sh|speed".
    FilepathScope path;
    filepath_set(path, scriptPath);
    string_format(key, "%s|%s", string_cstr(filepath_name(path)), string_cstr(name));
}

} // namespace

ScriptParameters::~ScriptParameters() {
    // The list holds plain pointers to records made with memory_new, so each must be freed here
    // before the list is emptied.
    for (auto it = m_parameters.rbegin(); it != m_parameters.rend(); ++it)
        memory_free(*it);
    m_parameters.clear();
}

// Binary search for the first record whose key is not less than the given one; the size of the
// list when there is none. With keys a, c, e, looking for d gives 2, which is where d would be
// inserted. It relies on the list being sorted by string_compare().
size_t ScriptParameters::lowerBound(const string_t& key) const {
    size_t low = 0, high = m_parameters.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (string_compare(m_parameters[mid]->key, key) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Returns the record with this key, or inserts a new one at the position the search gave, which
// keeps the list sorted. Null means an empty key or failed memory, so each caller checks it. The
// list owns the record.
ScriptParameters::Parameter* ScriptParameters::findOrCreate(const string_t& key) {
    if (string_is_empty(key)) return nullptr;
    const size_t at = lowerBound(key);
    if (at < m_parameters.size() && string_eq(m_parameters[at]->key, key)) return m_parameters[at];
    Parameter* parameter = memory_new<Parameter>(make_tag("spw"), 0);
    if (!parameter) return nullptr;
    // The key is copied before the record joins the list, so a failed copy cannot leave a record
    // with a wrong key among the sorted ones.
    if (!string_copy(parameter->key, key)) {
        memory_free(parameter);
        return nullptr;
    }
    m_parameters.insert(m_parameters.begin() + std::ptrdiff_t(at), parameter);
    return parameter;
}

void ScriptParameters::setParameter(const string_t& scriptPath, const string_t& name, bool isEnabled,
                                    const string_t& value) {
    String key;
    make_key(key, scriptPath, name);
    Parameter* parameter = findOrCreate(key);
    if (!parameter) return;
    string_copy(parameter->value, value);
    parameter->is_enabled = isEnabled;
}

// When the key is not found, isEnabled and value are left untouched, so a caller can fill in
// defaults beforehand.
bool ScriptParameters::getParameter(const string_t& scriptPath, const string_t& name, bool& isEnabled,
                                    string_t& value) const {
    String key;
    make_key(key, scriptPath, name);
    const size_t at = lowerBound(key);
    if (at >= m_parameters.size() || !string_eq(m_parameters[at]->key, key)) return false;
    string_copy(value, m_parameters[at]->value);
    isEnabled = m_parameters[at]->is_enabled;
    return true;
}

// Merges the file into the list instead of replacing it: records that the file does not name stay
// as they are.
void ScriptParameters::load(const string_t& path) {
    TextfileScope file;
    if (string_is_empty(path) || !textfile_load(file, path)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "unable to load script parameters");
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters loaded from: %s", string_cstr(path));
    JsonDocument document;
    if (!json_parse(document, textfile_string(file))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "unable to read script parameters");
        return;
    }
    const jsonvalue_t* root = json_root(document);
    const jsonvalue_t* list =
        json_type(root) == JSONTYPE_Object ? json_member(root, string_make("scriptparameters")) : nullptr;
    if (json_type(list) != JSONTYPE_Array) return;
    for (const jsonvalue_t* element = json_next(list, nullptr); element; element = json_next(list, element)) {
        if (json_type(element) != JSONTYPE_Object) continue;
        // Going through findOrCreate() sorts the records whatever their order in the file, and a
        // key that appears twice ends up with the values of its later element. Elements with no
        // usable key are skipped.
        Parameter* parameter = findOrCreate(json_string(json_member(element, string_make("key"))));
        if (!parameter) continue;
        // A missing member leaves the field of the record as it was, so a partial element changes
        // only what it names.
        if (const jsonvalue_t* value = json_member(element, string_make("value")))
            string_copy(parameter->value, json_string(value));
        if (const jsonvalue_t* enabled = json_member(element, string_make("is_enabled")))
            parameter->is_enabled = json_bool(enabled);
    }
}

void ScriptParameters::save(const string_t& path) {
    // An empty list is stored as no file at all. Without the deletion, the parameters of an
    // earlier save would come back at the next load.
    if (m_parameters.empty()) {
        if (!filesys_exists(path)) return;
        if (filesys_delete(path))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters file deleted: %s",
                       string_cstr(path));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to delete script parameters file: %s",
                       string_cstr(path));
        return;
    }
    JsonWriter writer;
    jsonwriter_lock(writer);
    jsonblock_t root, list;
    if (!jsonwriter_begin(writer, JSONTYPE_Object, root, true) ||
        !jsonwriter_begin_named(writer, JSONTYPE_Array, list, string_make("scriptparameters"), true)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to write script parameters");
        jsonwriter_unlock(writer);
        return;
    }
    bool written = true;
    for (const Parameter* parameter : m_parameters) {
        jsonblock_t item;
        if (!jsonwriter_begin_named(writer, JSONTYPE_Object, item, string_make(""), true)) {
            written = false;
            continue;
        }
        // The earlier result stands last in the chain, so this item's fields are still written
        // after another item has failed, while one failure keeps written false to the end.
        written = jsonwriter_add_string_field(writer, string_make("key"), parameter->key) &&
                  jsonwriter_add_string_field(writer, string_make("value"), parameter->value) &&
                  jsonwriter_add_bool_field(writer, string_make("is_enabled"), parameter->is_enabled) &&
                  written;
        jsonwriter_end(writer);
    }
    // The first call closes the array, the second closes the root object and gives the finished
    // text. That text is a reference, so it is used before the writer is unlocked.
    jsonwriter_end(writer);
    const string_t& text = jsonwriter_end(writer);
    // Nothing is written to the path unless each item succeeded, so a half-built text never
    // replaces an existing file.
    if (written && string_not_empty(text) &&
        file_save_string(path, text, FILEFLAG_SafeSave | FILEFLAG_Utf8Bom))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters saved to: %s", string_cstr(path));
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save script parameters");
    jsonwriter_unlock(writer);
}

} // namespace qm
