#pragma once
// Notices: the maker publishes short announcements (a title, a message and an optional link) as one
// JSON document on its web server. The windowed application fetches that document once per start on
// the thread "qm notice" and keeps the last good copy in "<short name>_notice.json" in the data
// folder; the notice shown in a run is the one an earlier run saved.
// - The fields, the valid flag and the options are touched on the GUI thread alone; the thread
//   reads only the address and writes only the notice file.
// - Only HTTPS is spoken, for the address and for every redirect, and the server's certificate is
//   verified. A document above NOTICE_MaxBytes aborts the download.
// - The address is the product record's, unless the environment variable ORVANTA_NOTICE_URL names
//   another (an empty value switches the download off).

#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"

#include <atomic>

namespace qm {

class Options;

// The largest notice document accepted.
constexpr u64 NOTICE_MaxBytes = 1048576;

class Notice {
public:
    // The product's address, the system's certificate authorities, a 10 second time-out.
    Notice();
    // For tests: the address (replacing the product's and the environment's), a file of trusted
    // certificate authorities (null: the system's) and the whole-transfer time-out in seconds.
    Notice(const char* address, const char* caFile, s32 timeoutSeconds);
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    virtual ~Notice();

    // Loads and parses the saved notice and starts the download thread. Nothing without an address
    // or in screenshot mode (-s). GUI thread, once.
    void start();
    // Fills the eight fields and the valid flag from a document; language "" takes no translation.
    void parse(const string_t& text, const char* language);
    // Parses the saved text again with the language when the notice is valid.
    void translate(const char* language);
    // Valid, and today lies within its date window (the last day counts completely).
    bool isActive() const;
    // Whether the GUI's first tick shows the notice dialog.
    bool shouldShow(const Options& options) const;
    // Remembers what the user chose in the dialog and applies the options.
    void markShown(Options& options, bool dismissed, bool remindLater);
    // Asks the download to stop; a waiting poll returns at once.
    void stop();
    // Stops the download, waits for the thread and frees the transfer.
    void finish();

    thread_t m_thread;
    void* m_multi = nullptr; // the libcurl multi handle; null until start creates it
    std::atomic<bool> m_stop{false};
    filepath_t m_path;
    String m_address;
    String m_text; // the notice file's text as loaded at start
    String m_id;
    String m_title;
    String m_message;
    String m_link;
    String m_linkText;
    String m_menuText;
    String m_start;
    String m_end;
    bool m_valid = false;

    // Set by the test constructor.
    bool m_fixedAddress = false;
    String m_caFile;
    s32 m_timeoutSeconds = 10;
};

// The thread's entry (the Notice as user pointer).
void notice_thread_main(void* ctx);
// libcurl's write callback: appends to the response (a String); 0 aborts beyond NOTICE_MaxBytes or
// when the text cannot grow.
size_t notice_write(char* data, size_t size, size_t count, void* response);
// Parses "%d-%d-%d" into local midnight of that day; false (and `out` untouched) for anything but a
// year from 1970, a month 1 to 12 and a day 1 to 31 that the platform can convert.
bool notice_parse_date(const string_t& text, datetime_t& out);

// For tests: the local time the notice compares its dates with (null: the real clock), and the
// maker of the multi handle (null: libcurl's).
using notice_clock_fn = void (*)(datetime_t& now);
void notice_set_clock(notice_clock_fn clock);
using notice_multi_init_fn = void* (*)();
void notice_set_multi_init(notice_multi_init_fn init);

} // namespace qm
