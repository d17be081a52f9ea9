// Notices: the saved notice, its date window and the user's choices, and the download thread that
// replaces the saved copy for the next start.

#include "qm/app/app_notice.h"

#include "qm/app/app_args.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/json.h"
#include "qm/core/log.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

// Keeps one notice in memory and fetches its successor on a worker thread. Notice::start reads the
// saved file into the fields and then launches notice_thread_main, which writes only to disk, so a
// download never alters the notice already loaded. The multi handle, the stop flag and the path
// are shared with that thread, and finish must join it before they go away. What isActive and
// shouldShow decide depends on the parsed dates, the clock and the choices markShown stored in
// Options.
notice_clock_fn s_clock = nullptr;
notice_multi_init_fn s_multiInit = nullptr;

void notice_now(datetime_t& now) {
    if (s_clock) {
        s_clock(now);
    } else {
        datetime_now(now);
    }
}

void* notice_multi_create() {
    if (s_multiInit) return s_multiInit();
    return curl_multi_init();
}

// The member's text when it is a non-empty string, else null.
const string_t* notice_member_text(const jsonvalue_t* object, const char* name) {
    const jsonvalue_t* value = json_member(object, string_make(name));
    if (json_type(value) != JSONTYPE_String || string_is_empty(json_string(value))) return nullptr;
    // The pointer leads into the parsed document, so callers copy the text before json_term.
    return &json_string(value);
}

// The day after `day`'s midnight plus `days` calendar days (across daylight-saving changes).
void notice_midnight_after(const datetime_t& day, s32 days, datetime_t& out) {
    datetime_set(out, day.year, day.month, day.day + days, 0, 0, 0, 0);
}

} // namespace

void notice_set_clock(notice_clock_fn clock) {
    s_clock = clock;
}

void notice_set_multi_init(notice_multi_init_fn init) {
    s_multiInit = init;
}

Notice::Notice() {
    thread_init(m_thread);
    filepath_init(m_path);
}

// An address given here marks the notice as fixed, so start() consults neither the environment nor
// the product information. Null strings become empty ones.
Notice::Notice(const char* address, const char* caFile, s32 timeoutSeconds) : Notice() {
    m_fixedAddress = true;
    m_address = address ? address : "";
    m_caFile = caFile ? caFile : "";
    m_timeoutSeconds = timeoutSeconds;
}

Notice::~Notice() {
    // A run that ended before the shutdown still ends the download.
    finish();
    // The worker reads m_path when it saves or deletes the file, so the path may only be released
    // after finish() has joined it.
    filepath_term(m_path);
    thread_term(m_thread);
}

void Notice::start() {
    if (!m_fixedAddress) {
        const productinfo_t* info = productinfo_get();
        // The environment variable wins over the product's address. Set but empty, it still wins,
        // and the check below then ends start() before a saved notice is loaded.
        const char* setting = getenv("ORVANTA_NOTICE_URL");
        if (setting) {
            m_address = setting;
        } else if (info) {
            m_address = info->notice_url;
        }
    }
    if (string_is_empty(m_address) || args_screenshot_dir()) return;
    QM_ASSERT(m_multi == nullptr);
    if (m_multi) return;

    const productinfo_t* info = productinfo_get();
    filepath_join_format(m_path, string_cstr(context_folder()), "%s_notice.json",
                         info ? string_cstr(info->short_name) : "orvanta6");

    String text;
    if (filesys_exists(filepath_string(m_path)) && file_load_string(filepath_string(m_path), text, nullptr)) {
        m_text = text;
        // The empty language keeps the root texts; translate() parses m_text again once a language
        // is wanted.
        parse(m_text, "");
        if (m_valid) log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "notice found: %s", string_cstr(m_id));
    }

    m_multi = notice_multi_create();
    if (!m_multi) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to check for notices");
        return;
    }
    // finish() leaves the flag set, so without this reset a later download would be cancelled
    // before its first transfer step.
    m_stop.store(false);
    if (!thread_create(m_thread, string_make("qm notice"), &notice_thread_main, this)) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to check for notices");
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
        // A null handle tells stop() and finish() that there is no thread to wake or join.
        m_multi = nullptr;
    }
}

// Clears every field before reading, so no text of an earlier language survives a new parse.
// `text` may be m_text itself, because that member is not among those cleared.
void Notice::parse(const string_t& text, const char* language) {
    m_valid = false;
    for (String* field : {&m_id, &m_title, &m_message, &m_link, &m_linkText, &m_menuText, &m_start, &m_end})
        string_clear(*field);
    if (string_is_empty(text)) return;

    array_t<jsonvalue_t> document;
    json_init(document);
    if (!json_parse(document, text) || json_type(json_root(document)) != JSONTYPE_Object) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to read notice");
        json_term(document);
        return;
    }
    const jsonvalue_t* root = json_root(document);
    struct {
        const char* key;
        String* field;
    } const rootKeys[] = {{"id", &m_id},
                          {"title", &m_title},
                          {"message", &m_message},
                          {"link", &m_link},
                          {"link_text", &m_linkText},
                          {"menu_text", &m_menuText},
                          {"start", &m_start},
                          {"end", &m_end}};
    for (const auto& key : rootKeys) {
        if (const string_t* value = notice_member_text(root, key.key)) *key.field = *value;
    }
    // Id, title and message are required, the rest optional. This is settled from the root texts
    // before any translation, so a translation cannot complete an unfinished notice.
    m_valid = !string_is_empty(m_id) && !string_is_empty(m_title) && !string_is_empty(m_message);

    if (m_valid && language && language[0]) {
        const jsonvalue_t* translations = json_member(root, string_make("translations"));
        const jsonvalue_t* translation = json_member(translations, string_make(language));
        if (json_type(translation) != JSONTYPE_Object) translation = nullptr;
        // The exact language is tried first, then the part before the underscore: "de_AT" looks up
        // "de_AT", and failing that its first 2 characters, "de".
        const char* underscore = strchr(language, '_');
        if (!translation && underscore) {
            String base(language, u64(underscore - language));
            translation = json_member(translations, base);
            if (json_type(translation) != JSONTYPE_Object) translation = nullptr;
        }
        if (translation) {
            for (const auto& key : rootKeys) {
                // The id and the dates come from the root in every language, so the user's stored
                // choice and the date window do not change with a translation.
                if (key.field == &m_id || key.field == &m_start || key.field == &m_end) continue;
                // A member the translation lacks or leaves empty keeps its root text, so a partial
                // translation shows mixed languages.
                if (const string_t* value = notice_member_text(translation, key.key)) *key.field = *value;
            }
        }
    }
    json_term(document);
}

void Notice::translate(const char* language) {
    if (m_valid) parse(m_text, language);
}

// Reads year, month and day and ignores text after them, so "2024-03-10T08:00" gives midnight of
// 10 March 2024. `out` is written only on success.
bool notice_parse_date(const string_t& text, datetime_t& out) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (sscanf(string_cstr(text), "%d-%d-%d", &year, &month, &day) != 3) return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    datetime_t midnight;
    datetime_set(midnight, year, month, day, 0, 0, 0, 0);
    if (!datetime_is_valid(midnight)) return false;
    out = midnight;
    return true;
}

bool Notice::isActive() const {
    if (!m_valid) return false;
    datetime_t now;
    notice_now(now);
    datetime_t bound;
    // A missing or unreadable date sets no limit on its side.
    if (notice_parse_date(m_start, bound) && datetime_less(now, bound)) return false;
    if (notice_parse_date(m_end, bound)) {
        datetime_t over;
        // The end day counts in full: an end of 2024-03-10 gives a limit of 2024-03-11 00:00, and
        // the notice is active until the clock passes it.
        notice_midnight_after(bound, 1, over);
        if (datetime_less(over, now)) return false;
    }
    return true;
}

bool Notice::shouldShow(const Options& options) const {
    const productinfo_t* info = productinfo_get();
    if (info && info->notices_disabled) return false;
    if (!isActive()) return false;
    // A new id outranks the stored dismissal and date, which belong to the earlier notice.
    if (!string_eq(options.noticeID, m_id)) return true;
    if (options.noticeDismissed) return false;
    datetime_t shown;
    if (notice_parse_date(options.noticeShownDate, shown)) {
        datetime_t again;
        // Whole calendar days are counted from midnight, not from the hour of showing: shown at
        // any time on 2024-03-10, the notice returns on 2024-03-13 at 00:00.
        notice_midnight_after(shown, 3, again);
        datetime_t now;
        notice_now(now);
        if (datetime_less(now, again)) return false;
    }
    return true;
}

// Records the choice under the current id, which is what ties it to this notice in shouldShow.
// With neither flag set, the date is cleared and the notice may show again at the next check.
void Notice::markShown(Options& options, bool dismissed, bool remindLater) {
    string_copy(options.noticeID, m_id);
    options.noticeDismissed = dismissed;
    if (remindLater) {
        datetime_t now;
        notice_now(now);
        string_format(options.noticeShownDate, "%04d-%02d-%02d", now.year, now.month, now.day);
    } else {
        string_clear(options.noticeShownDate);
    }
    options.apply();
}

// Asks the download to end without waiting for it. The handle stays set, so finish() must still
// follow to join the thread and free it.
void Notice::stop() {
    if (!m_multi) return;
    m_stop.exchange(true);
    // The flag is set before the wakeup, so the worker sees it when its poll returns. libcurl
    // allows this call from another thread, and a wakeup sent outside a poll ends the next one at
    // once.
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void Notice::finish() {
    if (!m_multi) return;
    m_stop.exchange(true);
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    // The worker uses the multi handle until it returns, so the join has to come before the
    // cleanup.
    thread_join(m_thread, 0, TimeUnit::Infinite);
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    m_multi = nullptr;
}

size_t notice_write(char* data, size_t size, size_t count, void* response) {
    String* text = static_cast<String*>(response);
    const u64 bytes = u64(size) * u64(count);
    // Testing `bytes` alone first keeps the sum from wrapping. With a limit of 100, 90 held and 20
    // arriving make 110 and are refused; returning fewer bytes than offered makes libcurl fail the
    // transfer.
    if (bytes > NOTICE_MaxBytes || string_length(*text) + bytes > NOTICE_MaxBytes) return 0;
    if (!string_append_cstrn(*text, data, bytes)) return 0;
    return bytes;
}

void notice_thread_main(void* ctx) {
    QM_ASSERT(ctx != nullptr);
    if (!ctx) return;
    Notice& notice = *static_cast<Notice*>(ctx);
    CURLM* multi = static_cast<CURLM*>(notice.m_multi);
    CURL* easy = curl_easy_init();
    // The multi handle belongs to the Notice, so it is left for finish() even on this early
    // return.
    if (!easy) return;

    String response;
    curl_easy_setopt(easy, CURLOPT_URL, string_cstr(notice.m_address));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // The first request and any redirect are both held to https; another scheme fails the
    // transfer.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!string_is_empty(notice.m_caFile))
        curl_easy_setopt(easy, CURLOPT_CAINFO, string_cstr(notice.m_caFile));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(notice.m_timeoutSeconds));
    // Keeps libcurl from using signals for timeouts, which would be unsuitable on a worker thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &notice_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    curl_multi_add_handle(multi, easy);

    // A stop may arrive before the thread gets this far.
    bool cancelled = notice.m_stop.load();
    CURLcode result = CURLE_OK;
    while (!cancelled) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running) {
            // Waits for network activity, a wakeup or at most 1000 ms, then looks at the stop flag
            // again.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            cancelled = notice.m_stop.load();
            continue;
        }
        int queued = 0;
        // With a single transfer added, no running transfers means its one completion message is
        // due. The result is copied because the message does not outlive the handle's removal.
        const CURLMsg* message = curl_multi_info_read(multi, &queued);
        result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
        break;
    }

    long status = 0;
    // The status must be read before the handle is freed; it stays 0 if no response came.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);

    // Tested first because a cancelled transfer leaves `result` at CURLE_OK.
    if (cancelled) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "cancelled checking for notices");
    } else if (result != CURLE_OK) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "unable to check for notices: %d - %s", int(result),
                   curl_easy_strerror(result));
    } else if (status == 200) {
        array_t<jsonvalue_t> document;
        json_init(document);
        // Parsed only to check the syntax before the saved copy is replaced. The object and its
        // required members are checked by parse() when the file is next loaded.
        const bool parsed = json_parse(document, response);
        json_term(document);
        if (!parsed) {
            log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to read downloaded notice");
        } else if (!file_save_string(filepath_string(notice.m_path), response,
                                     FILEFLAG_SafeSave | FILEFLAG_CreateFolders)) {
            log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to save notice");
        }
    } else if (status == 404 || status == 410) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "no notices published");
        // These two statuses withdraw the notice, so the next start finds none. Other failures,
        // such as a 500, keep the saved copy.
        if (filesys_exists(filepath_string(notice.m_path))) filesys_delete(filepath_string(notice.m_path));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "unable to check for notices: http %ld", status);
    }
}

} // namespace qm
