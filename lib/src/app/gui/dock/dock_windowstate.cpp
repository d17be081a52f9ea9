// The inner QMainWindow's saved layout, read as far as the entries at one side. The layout is a
// stream (QDataStream, big-endian) of: the version marker 0xff and the caller's version (int32
// each); the dock marker 0xfd and the count of sides holding docks (int32); per side its position
// (int32: left 0, right 1, top 2, bottom 3), its size (two int32) and its sequence. A sequence is
// the marker 0xfc (or 0xfa and the front tab's index for a tabbed one), the orientation (byte) and
// the entry count (int32); an entry is either a dock (0xfb, its object name, a flags byte and four
// int32: place and sizes, or a floating window's geometry) or a nested sequence (0xfc, four int32,
// then the sequence). What follows the sides is kept as it is.
// The window keeps an entry for every dock it ever held (a placeholder, so that a dock put back
// returns to its place); the layer's areas come and go, so those entries are dropped when saving.

#include "dock_private.h"

#include <QDataStream>
#include <QIODevice>
#include <QSet>

namespace qm {

namespace {

constexpr qint32 VERSION_MARKER = 0xff;
constexpr uchar DOCK_MARKER = 0xfd;
constexpr uchar SEQUENCE_MARKER = 0xfc;
constexpr uchar WIDGET_MARKER = 0xfb;
constexpr uchar TAB_MARKER = 0xfa;
constexpr int MAX_DEPTH = 64;
constexpr qint32 MAX_ENTRIES = 4096;

// Reads the stream; any read past the end (or a bad value) clears ok, and reads then give 0.
struct Reader {
    const QByteArray& bytes;
    qsizetype at = 0;
    bool ok = true;

    bool need(qsizetype n) {
        if (ok && (n < 0 || bytes.size() - at < n)) ok = false;
        return ok;
    }
    uchar byte() { return need(1) ? uchar(bytes[at++]) : 0; }
    qint32 int32() {
        if (!need(4)) return 0;
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | uchar(bytes[at++]);
        return qint32(value);
    }
    void text() {
        quint32 length = quint32(int32());
        if (length == 0xffffffffu) return; // a null text
        if (length % 2 || !need(qsizetype(length))) {
            ok = false;
            return;
        }
        at += qsizetype(length);
    }
};

void append_int32(QByteArray* out, qint32 value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->append(char((quint32(value) >> shift) & 0xff));
}

bool read_sequence_head(Reader& in, qint32* count) {
    uchar marker = in.byte();
    if (marker == TAB_MARKER) {
        in.int32();
    } else if (marker != SEQUENCE_MARKER) {
        return false;
    }
    in.byte();
    *count = in.int32();
    return in.ok && *count >= 0 && *count <= MAX_ENTRIES;
}

bool skip_sequence(Reader& in, int depth);

bool skip_entry(Reader& in, int depth) {
    uchar marker = in.byte();
    if (marker == WIDGET_MARKER) {
        in.text();
        in.byte();
    } else if (marker != SEQUENCE_MARKER) {
        return false;
    }
    for (int i = 0; i < 4; ++i)
        in.int32();
    if (marker == SEQUENCE_MARKER) return skip_sequence(in, depth + 1);
    return in.ok;
}

bool skip_sequence(Reader& in, int depth) {
    qint32 count = 0;
    if (depth > MAX_DEPTH || !read_sequence_head(in, &count)) return false;
    for (qint32 i = 0; i < count; ++i) {
        if (!skip_entry(in, depth)) return false;
    }
    return true;
}

// Copies the sequence at the reader into out with only the docks whose stored names are in kept,
// dropping nested sequences left empty. The number of entries written; -1 when unreadable.
int copy_kept(Reader& in, QByteArray* out, const QSet<QByteArray>& kept, int depth) {
    if (depth > MAX_DEPTH) return -1;
    const uchar marker = in.byte();
    const qint32 tab = marker == TAB_MARKER ? in.int32() : 0;
    if (marker != TAB_MARKER && marker != SEQUENCE_MARKER) return -1;
    const uchar orientation = in.byte();
    const qint32 count = in.int32();
    if (!in.ok || count < 0 || count > MAX_ENTRIES) return -1;
    QByteArray entries;
    int written = 0;
    for (qint32 i = 0; i < count; ++i) {
        const qsizetype start = in.at;
        const uchar entry = in.byte();
        if (entry == WIDGET_MARKER) {
            const qsizetype name = in.at;
            in.text();
            const qsizetype nameEnd = in.at;
            in.byte();
            for (int k = 0; k < 4; ++k)
                in.int32();
            if (!in.ok) return -1;
            if (kept.contains(in.bytes.mid(name, nameEnd - name))) {
                entries += in.bytes.mid(start, in.at - start);
                ++written;
            }
        } else if (entry == SEQUENCE_MARKER) {
            for (int k = 0; k < 4; ++k)
                in.int32();
            const qsizetype nestedStart = in.at;
            QByteArray nested;
            const int n = copy_kept(in, &nested, kept, depth + 1);
            if (n < 0) return -1;
            if (n > 0) {
                entries += in.bytes.mid(start, nestedStart - start);
                entries += nested;
                ++written;
            }
        } else {
            return -1;
        }
    }
    out->append(char(marker));
    if (marker == TAB_MARKER) append_int32(out, tab < written ? tab : 0);
    out->append(char(orientation));
    append_int32(out, written);
    out->append(entries);
    return written;
}

qint32 side_position(Qt::DockWidgetArea side) {
    switch (side) {
    case Qt::LeftDockWidgetArea:
        return 0;
    case Qt::RightDockWidgetArea:
        return 1;
    case Qt::TopDockWidgetArea:
        return 2;
    case Qt::BottomDockWidgetArea:
        return 3;
    default:
        return -1;
    }
}

} // namespace

WindowStateEdit windowstate_move_last_first(QByteArray* state, Qt::DockWidgetArea side) {
    const qint32 wanted = side_position(side);
    Reader in{*state};
    if (wanted < 0 || in.int32() != VERSION_MARKER) return WINDOWSTATE_Unreadable;
    in.int32();
    if (in.byte() != DOCK_MARKER) return WINDOWSTATE_Unreadable;
    qint32 sides = in.int32();
    if (!in.ok || sides < 0 || sides > 4) return WINDOWSTATE_Unreadable;
    for (qint32 s = 0; s < sides; ++s) {
        qint32 position = in.int32();
        in.int32(); // the side's width and height
        in.int32();
        if (position != wanted) {
            if (!skip_sequence(in, 0)) return WINDOWSTATE_Unreadable;
            continue;
        }
        qint32 count = 0;
        if (!read_sequence_head(in, &count)) return WINDOWSTATE_Unreadable;
        QList<qsizetype> starts;
        for (qint32 i = 0; i < count; ++i) {
            starts << in.at;
            if (!skip_entry(in, 0)) return WINDOWSTATE_Unreadable;
        }
        if (count < 2) return WINDOWSTATE_Unchanged;
        const qsizetype from = starts.last(), length = in.at - from;
        QByteArray last = state->mid(from, length);
        state->remove(from, length);
        state->insert(starts.first(), last);
        return WINDOWSTATE_Moved;
    }
    return WINDOWSTATE_Unreadable;
}

bool windowstate_keep_docks(QByteArray* state, const QStringList& names) {
    QSet<QByteArray> kept;
    for (const QString& name : names) {
        QByteArray stored;
        QDataStream out(&stored, QIODevice::WriteOnly);
        out << name;
        kept.insert(stored);
    }
    Reader in{*state};
    QByteArray out;
    if (in.int32() != VERSION_MARKER) return false;
    const qint32 version = in.int32();
    if (in.byte() != DOCK_MARKER) return false;
    const qint32 sides = in.int32();
    if (!in.ok || sides < 0 || sides > 4) return false;
    QByteArray kept_sides;
    qint32 written = 0;
    for (qint32 s = 0; s < sides; ++s) {
        const qsizetype start = in.at;
        for (int k = 0; k < 3; ++k) // position, width, height
            in.int32();
        if (!in.ok) return false;
        QByteArray sequence;
        const int n = copy_kept(in, &sequence, kept, 0);
        if (n < 0) return false;
        if (n == 0) continue;
        kept_sides += state->mid(start, 12);
        kept_sides += sequence;
        ++written;
    }
    append_int32(&out, VERSION_MARKER);
    append_int32(&out, version);
    out.append(char(DOCK_MARKER));
    append_int32(&out, written);
    out += kept_sides;
    out += state->mid(in.at);
    *state = out;
    return true;
}

} // namespace qm
