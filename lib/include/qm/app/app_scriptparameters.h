#pragma once
// qm::ScriptParameters: the values a user gave to the parameters of each script, kept across runs
// in "<short name>_scriptparameters.json". One record per key "<script file name>|<parameter>"
// (the script's folder is not part of it, so same-named scripts share their values), sorted by key
// without duplicates. A member of the application context; GUI/logic thread only.

#include "qm/core/base.h"
#include "qm/core/string.h"

#include <vector>

namespace qm {

class ScriptParameters {
public:
    // One parameter's state: a block with tag "spw", owned by the list.
    struct Parameter {
        String key;
        String value;
        bool is_enabled = false;
    };

    ScriptParameters() = default;
    ScriptParameters(const ScriptParameters&) = delete;
    ScriptParameters& operator=(const ScriptParameters&) = delete;
    // Releases every record.
    virtual ~ScriptParameters();

    // Reads the file over the list (records it names are created or updated; others stay). A
    // missing file logs Info "unable to load script parameters", a file that is not JSON logs Error
    // "unable to read script parameters"; the list is then unchanged. Elements without a string key
    // are skipped.
    void load(const string_t& path);
    // Writes every record in key order (safe save, UTF-8 byte order mark). Without records an
    // existing file is deleted instead ("script parameters file deleted: %s").
    void save(const string_t& path);

    // Stores one parameter's state under the script's file name and the parameter's name.
    void setParameter(const string_t& scriptPath, const string_t& name, bool isEnabled,
                      const string_t& value);
    // The stored state; false, with the out arguments untouched, when the parameter has no record.
    bool getParameter(const string_t& scriptPath, const string_t& name, bool& isEnabled,
                      string_t& value) const;
    // The record of a key, created (empty value, disabled) when missing; null for an empty key or when
    // memory runs out.
    Parameter* findOrCreate(const string_t& key);

    // The records in key order.
    const std::vector<Parameter*>& parameters() const { return m_parameters; }

private:
    // The index of the first record whose key does not order before `key`.
    size_t lowerBound(const string_t& key) const;

    std::vector<Parameter*> m_parameters;
};

} // namespace qm
