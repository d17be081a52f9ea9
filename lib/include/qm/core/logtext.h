#pragma once
// Outside text in log lines, and warnings that one sender could repeat without end.
// - loggable: text that came from outside (a peer's or an API client's fields, a camera's strings,
//   a file name from another computer) as a log line may show it. Every log line that shows such
//   text goes through it, so no sender can start a line of its own or make one without bound.
// - logthrottle_t: per sender, the first warning of a kind is written; the ones after it within the
//   same minute are only counted, and the count is written once the minute is over, before the next
//   warning of that sender. Each kind of warning (its `what`) counts apart. The record has its own
//   lock, so any thread may use it; it keeps at most LOGTHROTTLE_MaxSenders senders and kinds (beyond
//   that, new ones share one count per kind, shown as from "others").

#include "qm/core/base.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

// The most bytes of outside text a log line shows, "…" included.
constexpr u64 LOGTEXT_MaxBytes = 512;

// The text with control characters (C0, DEL and the two-byte C1 forms) and "\\" written as "\\xNN",
// cut at a character boundary to at most LOGTEXT_MaxBytes bytes, ending in "…" when cut.
std::string loggable(std::string_view text);
std::string loggable(const string_t& text);
// The same for a text many lines show (a camera's serial number as their prefix): the text itself
// when it needs no change, which costs no copy; otherwise its loggable form in a buffer of the calling
// thread, valid until the thread's next call.
const char* loggable_cstr(const char* text);

constexpr u32 LOGTHROTTLE_MaxSenders = 1024;

struct logthrottle_t {
    struct sender_t {
        u64 window_start = 0; // tick of the warning that opened the sender's minute
        u64 held = 0;         // warnings counted, not written, since then
    };
    std::mutex lock;
    std::unordered_map<std::string, sender_t> senders; // by kind, line feed, sender
};

// Whether the caller writes its warning from `sender` now. When the sender's minute is over and
// warnings were held back in it, first writes Warning "%s: %llu more from %s in the last minute"
// (what, count, sender) in the category. Both the sender and `what` are shown as loggable text.
bool logthrottle_pass(logthrottle_t& obj, std::string_view sender, u32 category, const char* what);
bool logthrottle_pass(logthrottle_t& obj, const string_t& sender, u32 category, const char* what);

} // namespace qm
