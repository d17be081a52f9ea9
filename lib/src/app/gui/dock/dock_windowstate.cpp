// The inner QMainWindow's saved layout, read as far as the entries at one side. The layout is a
// stream (QDataStream, big-endian) of: the version marker 0xff and the caller's version (int32
// each); the dock marker 0xfd and the count of sides holding docks (int32); per side its position
// (int32: left 0, right 1, top 2, bottom 3), its size (two int32) and its sequence. A sequence is
// the marker 0xfc (or 0xfa and the front tab's index for a tabbed one), the orientation (byte) and
// the entry count (int32); an entry is either a dock (0xfb, its object name, a flags byte and four
// int32: place and sizes, or a floating window's geometry) or a nested sequence (0xfc, four int32,
// then the sequence). What follows the sides is kept as it is.

#include "dock_private.h"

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

} // namespace qm
