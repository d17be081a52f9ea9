// The assertion handler: report and return.
#include "qm/core/base.h"

#include "qm/core/log.h"

#include <cstdio>
#include <cstring>

namespace qm {

namespace {
thread_local bool t_inside = false;
thread_local u32 t_count = 0;
thread_local const char* t_last = "";
} // namespace

void assert_failed(const string_t& record) {
    t_count++;
    t_last = record.cstr ? record.cstr : "";
    {
        ConsoleScope console;
        std::fwrite(t_last, 1, std::strlen(t_last), stdout);
    }
    // An assertion raised inside the logging of another one on this thread goes to standard
    // output only.
    if (t_inside) return;
    t_inside = true;
    log_print_string(LOGLEVEL_Error, LOGCATEGORY_General, record);
    log_flush();
    t_inside = false;
}

u32 assert_thread_count() {
    return t_count;
}

const char* assert_thread_last() {
    return t_last;
}

void assert_thread_reset() {
    t_count = 0;
    t_last = "";
}

} // namespace qm
