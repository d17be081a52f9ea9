#pragma once
// The backup service: makes the backup thread reachable through the grid. When started it starts
// the backup thread and connects a manual grid node ("backup", named "BACKUP") to the thread's
// node as the grid's backup node, so the grid's backup queue sends its Backup requests there.
// Every method runs on the thread that runs the application logic.

#include "qm/core/base.h"

namespace qm {

struct gridnode_t;

class Backup {
public:
    Backup() = default;
    virtual ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Starts the backup thread and connects the grid's backup node to it; nothing when started
    // already. When the grid node cannot be made the service stays stopped (the thread runs on).
    void start();
    // Disconnects the backup node from the grid; the thread runs until the logic's shutdown.
    void stop();
    // Starts the service when the option autoBackup is on; switching it off stops nothing.
    void configure();

    bool isStarted() const { return m_started; }
    // The grid node that stands for the backup thread; null while stopped.
    gridnode_t* gridNode() const { return m_gridNode; }

private:
    bool m_started = false;
    gridnode_t* m_gridNode = nullptr;
};

} // namespace qm
