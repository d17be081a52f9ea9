// The backup service: the backup thread behind the grid's backup node.

#include "qm/app/app_backup.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

const string_t k_node_address = QM_STATIC_STRING("backup");
const string_t k_backup_node_name = QM_STATIC_STRING("BACKUP");

// Photos saved here that wait for their backup.
const string_t k_waiting_sql =
    QM_STATIC_STRING("SELECT 1 FROM photos WHERE backup_status = 'Pending' AND is_saved = 1 LIMIT 1");

bool backup_queue_waiting() {
    SchemaContext schema;
    if (!schema.isOpen()) return false;
    DbStatement statement(schema.connection(), k_waiting_sql);
    if (!statement.isPrepared()) return false;
    DbOperation operation(statement);
    const Result<DbOperation::State> step = operation.step();
    return step.ok && step.value == DbOperation::RowReady;
}

} // namespace

Backup::~Backup() = default;

void Backup::start() {
    if (m_started) return;
    AppContext app;
    msgnode_t& thread = app.logic().startBackupThread();
    grid_t& grid = app.grid();
    if (!m_gridNode) {
        m_gridNode = grid_add_manual_node(grid, k_node_address, k_backup_node_name);
        if (!m_gridNode) return;
    }
    grid_set_backup_node(grid, m_gridNode);
    grid_node_connect(grid, m_gridNode, k_node_address, msgnode_id(thread), nullptr, nullptr, nullptr);
    m_started = true;
}

void Backup::stop() {
    if (!m_started) return;
    if (m_gridNode) grid_node_disconnect(AppContext().grid(), m_gridNode);
    m_gridNode = nullptr;
    m_started = false;
}

void Backup::configure() {
    // A queue left by an earlier run (a backup of many photos ended by a quit or a crash) is the
    // catalogue's: it goes on, also without automatic backup, once there is a backup folder.
    const Options& options = AppContext().options();
    if (options.autoBackup || (folder_not_empty(options.backupPath) && backup_queue_waiting())) start();
}

} // namespace qm
