#pragma once
// What the docking layer's files share among themselves.

#include "qm/app/gui/dock/dock_manager.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace qm {

// Counts the live managers, so the configuration refuses changes while one exists.
void dockconfig_manager_added();
void dockconfig_manager_removed();

// A saved arrangement, decoded. Areas are named by the QDockWidget of the inner window that holds
// them (empty for the central area); the inner window's own state places those.
struct dockstate_t {
    struct Area {
        QString holder;
        bool central = false;
        QString current; // the front dock's title ("" when every dock was closed)
        QStringList titles;
        QList<bool> closed;
    };
    QByteArray window;
    QList<Area> areas;
};

// The state as bytes: a marker, the format, the caller's version, the payload's length and
// checksum, then the payload.
QByteArray dockstate_encode(const dockstate_t& state, int version);
// Decodes and checks a state whole; false with a Warning line saying why.
bool dockstate_decode(const QByteArray& bytes, int version, dockstate_t* state);

// What windowstate_move_last_first did.
enum WindowStateEdit { WINDOWSTATE_Moved, WINDOWSTATE_Unchanged, WINDOWSTATE_Unreadable };
// In a state saved by the inner QMainWindow (QMainWindow::saveState), moves the last entry at the
// top level of one side (the one that window's addDockWidget has just appended) to the front of
// that side, where the window's own calls cannot put it. Unchanged when the side holds fewer than
// two entries; Unreadable (state untouched) when the bytes do not read as such a state.
WindowStateEdit windowstate_move_last_first(QByteArray* state, Qt::DockWidgetArea side);
// Drops from such a state every dock entry whose name is not in names (the places the window keeps
// for docks it no longer holds), and the nested sequences and sides left empty. False (state
// untouched) when the bytes do not read as such a state.
bool windowstate_keep_docks(QByteArray* state, const QStringList& names);

} // namespace qm
