// Outside text made fit for a log line, and the per-sender rate limit of repeated warnings.
#include "qm/core/logtext.h"

#include "qm/core/log.h"
#include "qm/core/time.h"

#include <cstdio>

namespace qm {

namespace {

const char k_ellipsis[] = "\xE2\x80\xA6"; // "…"
constexpr u64 k_ellipsis_bytes = sizeof(k_ellipsis) - 1;

// The bytes of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
u64 sequence_bytes(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8) return 4;
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

void put_escaped(std::string& out, unsigned char c) {
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", unsigned(c));
    out += escaped;
}

} // namespace

std::string loggable(std::string_view text) {
    std::string out;
    out.reserve(std::min<u64>(text.size(), LOGTEXT_MaxBytes) + 4);
    const u64 room = LOGTEXT_MaxBytes - k_ellipsis_bytes;
    u64 fits = 0;
    u64 i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // One piece: an escape, a character of one or more bytes, or a stray byte escaped.
        std::string piece;
        u64 used = 1;
        const u64 n = sequence_bytes(c);
        if (c < 0x20 || c == 0x7f || c == '\\' || (c >= 0x80 && c < 0xC0)) {
            put_escaped(piece, c);
        } else if (n > 1) {
            bool whole = i + n <= text.size();
            for (u64 k = 1; whole && k < n; ++k)
                whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            // A C1 control (U+0080 .. U+009F) acts on a terminal as its C0 cousins do.
            const bool control = whole && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (!whole || control) {
                put_escaped(piece, c);
                if (control) {
                    put_escaped(piece, static_cast<unsigned char>(text[i + 1]));
                    used = 2;
                }
            } else {
                piece.assign(text.data() + i, n);
                used = n;
            }
        } else {
            piece = char(c);
        }
        out += piece;
        i += used;
        // Cut text keeps the pieces that leave room for the ellipsis.
        if (out.size() <= room) fits = out.size();
        if (out.size() > LOGTEXT_MaxBytes) {
            out.resize(fits);
            out += k_ellipsis;
            return out;
        }
    }
    return out;
}

std::string loggable(const string_t& text) {
    const char* p = text.cstr ? text.cstr : "";
    return loggable(std::string_view(p, text.cstr ? text.length : 0));
}

const char* loggable_cstr(const char* text) {
    if (!text) return "";
    u64 n = 0;
    bool plain = true;
    for (; text[n] && plain; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        plain = c >= 0x20 && c < 0x7f && c != '\\';
    }
    if (plain && n <= LOGTEXT_MaxBytes) return text;
    thread_local std::string shown;
    shown = loggable(std::string_view(text));
    return shown.c_str();
}

bool logthrottle_pass(logthrottle_t& obj, std::string_view sender, u32 category, const char* what) {
    const u64 now = time_ticks();
    const u64 minute = time_to_ticks(1, TimeUnit::Minutes);
    // One entry per kind and sender: the kind, a line feed (which no kind holds), the sender.
    std::string key = std::string(what) + '\n';
    const u64 senderAt = key.size();
    key.append(sender);
    u64 held = 0;
    {
        std::lock_guard<std::mutex> guard(obj.lock);
        auto it = obj.senders.find(key);
        if (it == obj.senders.end()) {
            if (obj.senders.size() >= LOGTHROTTLE_MaxSenders) {
                // Room is made by the senders whose minute is over with nothing held back.
                for (auto e = obj.senders.begin(); e != obj.senders.end();)
                    e = e->second.held == 0 && now - e->second.window_start >= minute ? obj.senders.erase(e)
                                                                                      : std::next(e);
            }
            if (obj.senders.size() >= LOGTHROTTLE_MaxSenders)
                key.replace(senderAt, std::string::npos, "others");
            auto [added, fresh] = obj.senders.try_emplace(key);
            if (fresh) {
                added->second.window_start = now;
                return true;
            }
            it = added;
        }
        logthrottle_t::sender_t& entry = it->second;
        if (now - entry.window_start < minute) {
            ++entry.held;
            return false;
        }
        held = entry.held;
        entry.held = 0;
        entry.window_start = now;
        key = it->first;
    }
    if (held > 0)
        log_printf(LOGLEVEL_Warning, category, "%s: %llu more from %s in the last minute",
                   loggable(std::string_view(what)).c_str(), (unsigned long long)held,
                   loggable(std::string_view(key).substr(senderAt)).c_str());
    return true;
}

bool logthrottle_pass(logthrottle_t& obj, const string_t& sender, u32 category, const char* what) {
    const char* p = sender.cstr ? sender.cstr : "";
    return logthrottle_pass(obj, std::string_view(p, sender.cstr ? sender.length : 0), category, what);
}

} // namespace qm
