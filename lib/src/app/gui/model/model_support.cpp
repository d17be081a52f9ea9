// Small helpers the table models share.

#include "app/gui/model/model_support.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/core/time.h"

#include <QIcon>

#include <cstring>

namespace qm {

// Finds a shared icon by its resource file, gathers the ids a query yields and formats a shifted
// clock. The functions keep no state between calls and report no errors: a failure shows only as
// an invalid value or a shorter list.
QVariant model_icon(const char* file) {
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        if (std::strcmp(Resources::slotFile(slot), file) != 0) continue;
        const QIcon* icon = AppContext().resources().icon(slot);
        return icon ? QVariant(*icon) : QVariant();
    }
    return QVariant();
}

void model_collect_ids(DbStatement& statement, const std::vector<s64>& ids, std::vector<s64>& out) {
    if (!statement.isPrepared()) return;
    for (const s64 id : ids) {
        // A new operation for each id ends with its loop pass, before the next one binds the same
        // statement.
        DbOperation operation(statement);
        if (!operation.bindInt64(1, id)) continue;
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            // The end of the rows and a failed step both end this id only; the ids after it still
            // run.
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<long long> own = operation.getInt64(0);
            if (own.ok) out.push_back(own.value);
        }
    }
}

QString model_format_clock(s64 offsetMs) {
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    // The offset is signed: -3600000 shows a clock one hour behind the local one.
    datetime_add(now, offsetMs, TimeUnit::Milliseconds);
    const QString text =
        QString::asprintf("%02u.%02u.%04u %02u:%02u:%02u", unsigned(now.day), unsigned(now.month),
                          unsigned(now.year), unsigned(now.hour), unsigned(now.minute), unsigned(now.second));
    datetime_term(now);
    return text;
}

} // namespace qm
