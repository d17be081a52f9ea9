// When the photo panels fill their camera, group and session lists again.

#include "qm/app/gui/gui_photochoices.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <QComboBox>
#include <QSet>

#include <string_view>

namespace qm {

namespace {

// Decides when a photo panel must refill its choice lists, and does so at most once for a burst of
// changes. Camera signals ask for a refill outright. Inserted photos are collected in m_inserted,
// and their session names are then checked together: the refill runs only if a name is absent from
// the combo box, a read failed or a photo was deleted before.
const char* const kSelectSessionNameById = "SELECT session_name FROM photos WHERE id = ?1";

} // namespace

PhotoChoiceRefill::PhotoChoiceRefill(QObject* owner, const QComboBox* sessions, std::function<void()> refill)
    : QObject(owner), m_sessions(sessions), m_refill(std::move(refill)) {
    m_cameras = new OncePerTick(this, [this] { m_refill(); });
    m_photos = new OncePerTick(this, [this] { checkInsertedPhotos(); });
    GUIApplication* gui = AppContext().gui();
    if (gui == nullptr) return;
    connect(gui, &GUIApplication::cameraInserted, m_cameras, &OncePerTick::ask);
    connect(gui, &GUIApplication::cameraDeleted, m_cameras, &OncePerTick::ask);
    connect(gui, &GUIApplication::cameraMetadataUpdated, m_cameras, &OncePerTick::ask);
    connect(gui, &GUIApplication::photoInserted, this, [this](PhotoId photoId) {
        m_inserted.push_back(photoId);
        m_photos->ask();
    });
    // A deletion alone asks for no refill; the flag takes effect at the next check of inserted
    // photos.
    connect(gui, &GUIApplication::photoDeleted, this, [this] { m_photosDeleted = true; });
}

void PhotoChoiceRefill::filled() {
    m_cameras->drop();
    m_photosDeleted = false;
}

void PhotoChoiceRefill::checkInsertedPhotos() {
    // Read also after a deletion or a refill this tick: the photos read are forgotten.
    if (!sessionNamesListed() || m_photosDeleted) m_refill();
}

bool PhotoChoiceRefill::sessionNamesListed() {
    std::vector<PhotoId> unread;
    bool listed = true;
    SchemaContext schema;
    DbStatement statement;
    if (!schema.isOpen() || !statement.prepare(schema.connection(), String(kSelectSessionNameById))) {
        // Without a catalogue to read, the names cannot be checked: the collected ids are dropped
        // and false makes the caller refill.
        m_inserted.clear();
        return false;
    }
    QSet<QString> seen;
    for (const PhotoId photoId : m_inserted) {
        DbOperation operation(statement);
        if (!operation.bindInt64(1, photoId.value)) {
            listed = false;
            continue;
        }
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok) {
            listed = false;
            continue;
        }
        if (step.value != DbOperation::RowReady) {
            // The row is not there yet, so the id is kept for the next check and does not force a
            // refill.
            unread.push_back(photoId);
            continue;
        }
        const Result<std::string_view> text = operation.getText(0);
        if (!text.ok) {
            listed = false;
            continue;
        }
        if (text.value.empty()) continue;
        const QString name = QString::fromUtf8(text.value.data(), qsizetype(text.value.size()));
        // A shot of many cameras usually shares one session name, so the combo box is searched
        // once per name.
        if (seen.contains(name)) continue;
        seen.insert(name);
        // findData gives -1 for a missing name; a match at entry 0 counts as not listed too.
        if (m_sessions->findData(name, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive) < 1)
            listed = false;
    }
    m_inserted = std::move(unread);
    return listed;
}

} // namespace qm
