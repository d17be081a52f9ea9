#pragma once
// qm::BackupWidget: the "Backup" panel: the photos that have a backup state (queued, running, done
// or failed) as a table of their Backup status and Name ordered by the date added, how many there
// are, "Backup Now" and "Cancel Backup", the backup folder shown in the file manager, and an Options
// drop-down with automatic backup, overwriting and the backup folder.
// - Commands go through the panel's own qm::Actions; the copying is the backup service's.
// - The check boxes are written and applied at once; the backup folder only when its editing is
//   finished (Return or leaving the field) or a folder was chosen with "Select ...", so a
//   half-typed folder never becomes the place where photos are copied.
// - The controls are filled from the options only when the options' change stamp moved since the
//   last fill, so an unrelated options change leaves what the user is editing.
// GUI thread only.

#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "qm/core/config.h"

#include <QWidget>

#include <unordered_map>

namespace Ui {
class BackupWidget;
}

namespace qm {

class OncePerTick;

class BackupWidget : public QWidget {
    Q_OBJECT
public:
    // Builds the form, the filter (photos not hidden, saved, on the camera or the local disk, with a
    // backup status other than None or Unknown), the table, the drop-down and every connection, then
    // fills the options and counts the rows. The GUI application must exist (asserted).
    explicit BackupWidget(QWidget* parent = nullptr);
    ~BackupWidget() override;

    Actions* actions() { return &m_actions; }
    FilteredPhotoModel* filterModel() { return &m_filterModel; }

public slots:
    // Fills the three option controls when the options' change stamp moved; writes nothing.
    void populateOptions();
    // Copies the controls into the options and applies them.
    void commitOptions();
    // "No photos backed up", "1 photo backed up" or "%1 photos backed up", counting the listed rows
    // whose backup is Complete, followed by ", %1 failed" while some failed: every listed row is
    // counted again and the label written now (at construction and at every reset of the list).
    // Between resets the count follows the rows inserted, changed and removed, reading only those,
    // and the label is written once per tick.
    void checkStatus();
    // "Backup Now": without a backup folder, asks for one first (nothing when none is chosen); then
    // backs up every photo.
    void backupNow();
    // Shows the typed backup folder in the file manager, creating it first when it is missing;
    // nothing for an empty field.
    void browseBackupPath();
    // Asks for a folder (starting in the typed one, else the download folder); a chosen one becomes
    // the backup folder and is committed; the process's working folder is kept.
    void selectBackupPath();

private:
    // What a listed row counts towards in the label.
    enum class Counted : u8 { Neither, Done, Failed };
    // Counts the listed rows first to last (inclusive) as their Backup cell reads now, in place of
    // what they were counted as; Neither forgets them.
    void countRows(int first, int last);
    void forgetRows(int first, int last);
    void setCounted(s64 photoId, Counted counted);
    void writeStatus();

    Ui::BackupWidget* ui = nullptr;
    FilteredPhotoModel m_filterModel;
    Actions m_actions;
    Version m_optionsVersion;
    // The listed rows counted as done or failed, by photo id, and the numbers the label shows; the
    // number of listed rows the count has seen.
    std::unordered_map<s64, Counted> m_counted;
    int m_done = 0;
    int m_failed = 0;
    int m_listed = 0;
    OncePerTick* m_statusRefresh = nullptr;
};

} // namespace qm
