#pragma once
// A Qt text as the program's own text, shared by the network service and node discovery.

#include "qm/core/string.h"

#include <QByteArray>
#include <QString>

namespace qm {

inline String to_string_qm(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return String(bytes.constData(), u64(bytes.size()));
}

} // namespace qm
