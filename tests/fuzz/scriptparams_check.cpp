// The script-parameters target: the file of the values users gave to their scripts' parameters, as
// the user's data folder holds it (hand-edited, cut short, from another version), read over a list
// that already holds one record.
// Input: the file's bytes.
// Contract: the records stay sorted by key without duplicates or empty keys, the record held before
// stays unless the file names its key, and the list written and read again into an empty list gives
// the same records.

#include "fuzz/fuzz_memory_folder.h"
#include "fuzz/fuzz_targets.h"

#include "qm/app/app_scriptparameters.h"

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace qm::test {

namespace {

const TempDir& parameters_folder() {
    static const std::unique_ptr<TempDir> folder = fuzz_make_memory_folder();
    return *folder;
}

using Record = std::tuple<std::string, std::string, bool>;

std::vector<Record> records_of(const ScriptParameters& list) {
    std::vector<Record> out;
    for (const ScriptParameters::Parameter* p : list.parameters())
        out.emplace_back(std::string(p->key.cstr, p->key.length), std::string(p->value.cstr, p->value.length),
                         p->is_enabled);
    return out;
}

} // namespace

bool fuzz_scriptparams(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    const std::string path = parameters_folder().file("scriptparameters.json");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    ScriptParameters list;
    list.setParameter(string_make("/scripts/held.py"), string_make("count"), true, string_make("3"));
    list.load(String(path.c_str()));

    const std::vector<Record> records = records_of(list);
    for (size_t i = 0; i < records.size(); ++i) {
        check.expect(!std::get<0>(records[i]).empty(), "a record has an empty key");
        check.expect(i == 0 || std::get<0>(records[i - 1]) < std::get<0>(records[i]),
                     "the records are not sorted by key without duplicates");
    }
    bool held = false;
    String value;
    check.expect(list.getParameter(string_make("/other/held.py"), string_make("count"), held, value),
                 "the record held before the read is gone");

    list.save(String(path.c_str()));
    ScriptParameters again;
    again.load(String(path.c_str()));
    check.expect(records_of(again) == records, "the records written do not read back the same");
    return check.ok();
}

} // namespace qm::test
