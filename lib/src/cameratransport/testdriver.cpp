// Detection of the simulated test cameras: their number follows "qmcamera.num_test_devices", the
// end of their serial numbers "qmcamera.test_serial_tag".
#include "qm/cameratransport/testtransport.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

namespace {

const string_t k_count_key = QM_STATIC_STRING("qmcamera.num_test_devices");
const string_t k_count_default = QM_STATIC_STRING("0");
// Simulated cameras of several computers in one grid are told apart by their serial numbers, so each
// computer can give its own the end of theirs; by default it is the platform's name.
const string_t k_tag_key = QM_STATIC_STRING("qmcamera.test_serial_tag");
const string_t k_tag_default = QM_STATIC_STRING("linux");

// Simulated cameras spread over this many download pools.
constexpr s32 k_num_ports = 6;
// More simulated cameras than this is a typing error: each detection would open every one of them.
constexpr s64 k_max_count = 1000;

// The key's text as a count: decimal digits only; anything else, or a number above 1000, is logged
// and counts as 0. An empty text is 0 without a message.
s32 parse_count(const string_t& text) {
    const u64 length = string_length(text);
    if (length == 0) return 0;
    s64 value = 0;
    bool valid = true;
    for (u64 i = 0; i < length && valid; ++i) {
        const char c = text.cstr[i];
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + (c - '0');
        if (value > k_max_count) valid = false;
    }
    if (!valid) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "invalid number of test cameras: %s", text.cstr);
        return 0;
    }
    return s32(value);
}

// Reads the key when it changed (or was never read); the new count.
s32 read_count(testdriver_t& obj) {
    if (!obj.count_key.isBound()) return obj.count;
    if (obj.count_key.isChanged()) obj.count = parse_count(obj.count_key.value());
    return obj.count;
}

} // namespace

void testdriver_init(testdriver_t& obj) {
    obj.count = 0;
}

void testdriver_term(testdriver_t& obj) {
    if (obj.count_key.isBound()) obj.count_key.unbind();
    obj.count = 0;
}

bool testdriver_open(testdriver_t& obj) {
    if (!obj.count_key.isBound()) obj.count_key.bind(k_count_key, k_count_default);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: Test");
    return true;
}

void testdriver_close(testdriver_t& obj) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: Test");
    if (obj.count_key.isBound()) obj.count_key.unbind();
}

u32 testdriver_update(testdriver_t& obj) {
    const s32 before = obj.count;
    const s32 after = read_count(obj);
    if (after > before) return 1;
    if (after < before) return 2;
    return 0;
}

bool testdriver_detect(testdriver_t& obj, array_t<pnpid_t>& out) {
    const s32 count = read_count(obj);
    String tag;
    if ((!config_peek(k_tag_key, tag) || string_is_empty(tag)) && !string_copy(tag, k_tag_default)) return false;
    for (s32 i = 0; i < count; ++i) {
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        id.port = u32(i % k_num_ports);
        const bool ok = string_format(id.path, "test%02d", i) &&
                        string_format(id.uid, "TEST_%d_%d_%s", i % k_num_ports, i, tag.cstr) &&
                        array_append(out, id);
        if (!ok) {
            pnpid_term(id);
            return false;
        }
    }
    return true;
}

bool testdriver_accept(testdriver_t& obj, const pnpid_t& id) {
    (void)obj;
    (void)id;
    return true;
}

} // namespace qm
