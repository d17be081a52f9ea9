/*
 * Turns a docking arrangement into bytes and back. Encoding writes the payload first, since the
 * header in front of it carries its length and checksum. Decoding goes from the outside in:
 * header, length and checksum, then the areas with their docks, checked against each other while
 * they are read. The caller's dockstate_t is assigned only after all checks pass, so a refused
 * state leaves it as it was.
 */
#include "dock_private.h"

#include "qm/core/log.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QSet>

namespace qm {

namespace {

constexpr quint32 STATE_MARKER = 0x514D444B; // "QMDK"
constexpr quint16 STATE_FORMAT = 1;
// Marker, format, version, length and checksum, 22 bytes in all; it must match what
// dockstate_encode writes before the payload.
constexpr int STATE_HEADER = 4 + 2 + 4 + 4 + 8;
// These limits keep a wrong count or length from being followed far: decoding stops at the first
// value above them.
constexpr quint32 STATE_MAX_AREAS = 1024;
constexpr quint32 STATE_MAX_DOCKS = 4096;
constexpr int STATE_MAX_TEXT = 1024;

QByteArray payload_checksum(const QByteArray& payload) {
    // The first 8 of the 32 hash bytes, enough to notice accidental damage.
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).left(8);
}

// Always false, so a check can log and leave in one statement.
bool refuse(const char* why) {
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "docking state refused: %s", why);
    return false;
}

bool read_text(QDataStream& in, QString* text) {
    in >> *text;
    return in.status() == QDataStream::Ok && text->size() <= STATE_MAX_TEXT;
}

} // namespace

QByteArray dockstate_encode(const dockstate_t& state, int version) {
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        // Pinned, and the same in dockstate_decode, so the bytes do not change with the Qt version
        // in use.
        out.setVersion(QDataStream::Qt_6_0);
        out << state.window << quint32(state.areas.size());
        for (const auto& area : state.areas) {
            out << area.holder << area.central << area.current << quint32(area.titles.size());
            // A closed list shorter than the titles counts as open for the rest, as value(i) gives
            // false past the end.
            for (int i = 0; i < area.titles.size(); ++i)
                out << area.titles[i] << area.closed.value(i);
        }
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << STATE_MARKER << STATE_FORMAT << qint32(version) << quint32(payload.size());
    // Raw, without the length prefix that streaming a QByteArray would add; the header size counts
    // on that.
    out.writeRawData(payload_checksum(payload).constData(), 8);
    out.writeRawData(payload.constData(), int(payload.size()));
    return bytes;
}

bool dockstate_decode(const QByteArray& bytes, int version, dockstate_t* state) {
    if (bytes.isEmpty()) return refuse("empty");
    if (bytes.size() < STATE_HEADER) return refuse("shorter than its header");
    QDataStream head(bytes);
    head.setVersion(QDataStream::Qt_6_0);
    quint32 marker = 0, length = 0;
    quint16 format = 0;
    qint32 saved_version = 0;
    head >> marker >> format >> saved_version >> length;
    if (marker != STATE_MARKER) return refuse("not a state of this docking layer");
    if (format != STATE_FORMAT) return refuse("unknown format");
    if (saved_version != version) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "docking state refused: saved with version %d, expected %d", int(saved_version), version);
        return false;
    }
    // Must match exactly: a state of 122 bytes has to announce a payload of 100.
    if (qint64(length) != bytes.size() - STATE_HEADER) return refuse("truncated or too long");
    QByteArray payload = bytes.mid(STATE_HEADER);
    // The checksum is the last field of the header, bytes 14 to 21.
    if (payload_checksum(payload) != bytes.mid(STATE_HEADER - 8, 8)) return refuse("checksum mismatch");

    dockstate_t decoded;
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 area_count = 0;
    in >> decoded.window >> area_count;
    if (in.status() != QDataStream::Ok || area_count > STATE_MAX_AREAS) return refuse("bad area count");
    QSet<QString> titles, holders;
    bool central_seen = false;
    for (quint32 a = 0; a < area_count; ++a) {
        dockstate_t::Area area;
        quint32 dock_count = 0;
        if (!read_text(in, &area.holder)) return refuse("bad area name");
        in >> area.central;
        if (!read_text(in, &area.current)) return refuse("bad front dock");
        in >> dock_count;
        if (in.status() != QDataStream::Ok || dock_count > STATE_MAX_DOCKS) return refuse("bad dock count");
        // Refuses both mismatches: a central area with a holder name, and any other area without
        // one.
        if (area.central == !area.holder.isEmpty()) return refuse("area without a place");
        if (area.central && central_seen) return refuse("two central areas");
        central_seen = central_seen || area.central;
        if (!area.central && holders.contains(area.holder)) return refuse("area named twice");
        holders.insert(area.holder);
        for (quint32 d = 0; d < dock_count; ++d) {
            QString title;
            bool closed = false;
            if (!read_text(in, &title)) return refuse("bad dock title");
            in >> closed;
            if (in.status() != QDataStream::Ok) return refuse("truncated dock entry");
            // The set spans all areas, because a dock can be in only one place.
            if (title.isEmpty() || titles.contains(title)) return refuse("dock named twice or without title");
            titles.insert(title);
            area.titles << title;
            area.closed << closed;
        }
        if (!area.current.isEmpty() && !area.titles.contains(area.current))
            return refuse("front dock not in its area");
        decoded.areas << area;
    }
    if (!in.atEnd()) return refuse("trailing bytes");
    *state = decoded;
    return true;
}

} // namespace qm
