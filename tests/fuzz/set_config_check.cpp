// The SetConfig target: settings changed over the API (a JSON SetConfig request as the external
// endpoint and scripts send it), then read by the code that follows them: the simulated camera
// count and serial tag of the test transport, the photo cache switch and the largest texture size of
// the camera threads.
// Input: chunks in pairs (at most four pairs): a byte choosing the key among the program's settings
// (modulo their number), then the value's text (up to its first zero byte).
// Contract: the request is accepted; the camera count read is 0 to 1000 and the test transport
// offers exactly that many cameras, each with a serial number that ends in the serial tag (or
// "linux" when the tag is empty). Every setting is put back to its default after the input.

#include "fuzz/fuzz_targets.h"

#include "qm/app/app_api.h"
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/core/json.h"
#include "qm/mtp/mtpcontext.h"

#include <string>

namespace qm::test {

namespace {

constexpr size_t MAX_PAIRS = 4;

struct Setting {
    const char* key;
    const char* default_value;
};

const Setting SETTINGS[] = {
    {"qmcamera.num_test_devices", "0"},        {"qmcamera.test_serial_tag", ""},
    {"qmcamera.cache_images", "false"},        {"qmimage.max_texture_size", "8192"},
    {"qmcamera.usb_transfer_size", "1048576"}, {"qmcamera.usb_async_transfers", "8"},
    {"qmcamera.transport_backend", "USB"},     {"qm.resource_cache", "5"},
};

// The request text as a client writes it, the value escaped for JSON: the value's bytes are taken as
// characters U+0000 to U+00FF, so every input makes a request in UTF-8 (a text that is not UTF-8 is no
// JSON the API takes).
std::string request_of(const char* key, const std::string& value) {
    std::string escaped;
    for (const unsigned char c : value) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += char(c);
        } else if (c < 0x20 || c >= 0x80) {
            static const char hex[] = "0123456789abcdef";
            escaped += "\\u00";
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        } else {
            escaped += char(c);
        }
    }
    return std::string("{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"msg_seq_num\": 1, "
                       "\"msg_user_id\": 0, \"ConfigKey\": \"") +
           key + "\", \"ConfigValue\": \"" + escaped + "\"}";
}

// Puts every setting back to its default when the input ends.
class SettingsReset {
public:
    ~SettingsReset() {
        for (const Setting& setting : SETTINGS) {
            Config config;
            if (config.bind(string_make(setting.key), string_make(setting.default_value)))
                config.setValue(string_make(setting.default_value));
        }
    }
};

} // namespace

bool fuzz_set_config(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const SettingsReset reset;
    {
        Api api;
        // What the API keeps for the life of the thread is made by a first request, before any
        // input counts.
        if (size == 0)
            api.handleExternalRequest(string_make(request_of("qm.resource_cache", "\"\\\n").c_str()), true);
        for (size_t pair = 0; pair < MAX_PAIRS && input.remaining() > 0; ++pair) {
            const Setting& setting = SETTINGS[input.byte() % (sizeof(SETTINGS) / sizeof(SETTINGS[0]))];
            const String value = fuzz_text(input.chunk());
            const std::string text = request_of(setting.key, std::string(value.cstr, value.length));
            check.expect(api.handleExternalRequest(string_make(text.c_str()), true),
                         "a SetConfig request is refused: " + text);
        }
        api.shutdown();
    }

    testdriver_t driver;
    testdriver_init(driver);
    testdriver_open(driver);
    testdriver_update(driver);
    array_t<pnpid_t> ids;
    array_init(ids);
    check.expect(driver.count >= 0 && driver.count <= 1000, "the camera count is out of its range");
    if (testdriver_detect(driver, ids)) {
        check.expect(array_size(ids) == u64(driver.count),
                     "the test transport offers another count of cameras");
        String tag;
        if (!config_peek(string_make("qmcamera.test_serial_tag"), tag) || string_is_empty(tag))
            string_copy(tag, string_make("linux"));
        for (u64 i = 0; i < array_size(ids); ++i) {
            const string_t& uid = array_get(ids, i).uid;
            check.expect(string_length(uid) >= string_length(tag) &&
                             std::string(string_cstr(uid) + string_length(uid) - string_length(tag)) ==
                                 std::string(string_cstr(tag), string_length(tag)),
                         "a simulated camera's serial does not end in the tag");
        }
    }
    for (u64 i = 0; i < array_size(ids); ++i)
        pnpid_term(array_get(ids, i));
    array_term(ids);
    testdriver_close(driver);
    testdriver_term(driver);

    MtpContext camera(true);
    camera.cacheImages();
    camera.maxTextureSize();
    camera.close();
    return check.ok();
}

} // namespace qm::test
