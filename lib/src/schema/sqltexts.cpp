// The built-in SQL texts over the byte arrays generated from the resources folder at build time.

#include "qm/schema/sqltexts.h"

namespace qm {

// Each array comes with its own size, so the length never has to be found by scanning for a
// terminator.
extern const char sqltext_db_schema_bytes[];
extern const unsigned long long sqltext_db_schema_size;
extern const char sqltext_db_diff_v2_bytes[];
extern const unsigned long long sqltext_db_diff_v2_size;
extern const char sqltext_db_data_bytes[];
extern const unsigned long long sqltext_db_data_size;

namespace {

// Builds a string that refers to the given bytes with an explicit length, so the bytes must
// outlive it; the arrays passed here have static storage.
string_t constant_text(const char* bytes, u64 size) {
    return string_t{bytes, nullptr, size, 0, 0, 0, 0, STRINGSTORAGE_Reference};
}

} // namespace

const string_t& sqltext_schema() {
    // Built on the first call and shared by later ones, so the returned reference stays good until
    // static destruction.
    static const string_t text = constant_text(sqltext_db_schema_bytes, sqltext_db_schema_size);
    return text;
}

const string_t& sqltext_diff_v2() {
    static const string_t text = constant_text(sqltext_db_diff_v2_bytes, sqltext_db_diff_v2_size);
    return text;
}

const string_t& sqltext_data() {
    static const string_t text = constant_text(sqltext_db_data_bytes, sqltext_db_data_size);
    return text;
}

} // namespace qm
