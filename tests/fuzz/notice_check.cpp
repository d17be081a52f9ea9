// The notice target: the notice document as the maker's server sends it over HTTPS, parsed in a
// language, its date window read and checked against a fixed day.
// Input: one byte choosing the language ("", "de", "fr_CA", "pt_BR" modulo four), then the document
// text (up to its first zero byte).
// Contract: the notice is valid exactly when it has an id, a title and a message; a date that is
// read is a day from 1970 on.

#include "fuzz/fuzz_targets.h"

#include "qm/app/app_notice.h"
#include "qm/core/time.h"

namespace qm::test {

namespace {

// A fixed day, so that the window check does not depend on when the input runs.
void fixed_now(datetime_t& now) {
    datetime_set(now, 2024, 6, 15, 12, 0, 0, 0);
}

void check_date(FuzzCheck& check, const String& text) {
    datetime_t date;
    if (!notice_parse_date(text, date)) return;
    check.expect(datetime_is_valid(date) && date.year >= 1970 && date.month >= 1 && date.month <= 12,
                 "a date read is no day from 1970 on");
}

} // namespace

bool fuzz_notice(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    static const char* const languages[] = {"", "de", "fr_CA", "pt_BR"};
    const char* language = languages[input.byte() % 4];
    const String text = fuzz_text(input.rest());

    notice_set_clock(fixed_now);
    {
        Notice notice("https://127.0.0.1:9/appnotice.json", nullptr, 1);
        notice.parse(text, language);
        check.expect(notice.m_valid == (string_not_empty(notice.m_id) && string_not_empty(notice.m_title) &&
                                        string_not_empty(notice.m_message)),
                     "the notice is valid without an id, a title and a message, or not valid with them");
        check_date(check, notice.m_start);
        check_date(check, notice.m_end);
        notice.isActive();
        notice.m_text = text;
        notice.translate("de");
    }
    notice_set_clock(nullptr);
    return check.ok();
}

} // namespace qm::test
