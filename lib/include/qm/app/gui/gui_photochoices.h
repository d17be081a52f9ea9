#pragma once
// qm::PhotoChoiceRefill: when the photo panels (the Photos panel, the filmstrip) fill their camera,
// group and session lists from the catalogue again. The session list's query reads every photo's
// session name, so a shoot that brings new photos at every tick must not run it for each of them.
// - The lists are filled once per tick that inserted or deleted a camera or changed a camera's
//   metadata.
// - A tick that inserted photos fills them only when one of those photos has a session name that the
//   session list does not hold, or photos were deleted since the lists were last filled (the rows
//   gone may have taken a name with them). The names are read by id at the tick's end; a photo whose
//   row cannot be read yet (written by a transaction not committed then) is read again at the next
//   tick that inserts photos.
// - Owned by the panel (its Qt child). GUI thread only.

#include "qm/schema/recordid.h"

#include <QObject>

#include <functional>
#include <vector>

class QComboBox;

namespace qm {

class OncePerTick;

class PhotoChoiceRefill : public QObject {
    Q_OBJECT
public:
    // `refill` fills the owner's three lists and calls filled(); `sessions` is its session list
    // ("ALL", then one entry per name with the name as its data). Follows the GUI application's row
    // signals when one exists.
    PhotoChoiceRefill(QObject* owner, const QComboBox* sessions, std::function<void()> refill);

    // The lists were filled now: a refill asked for is dropped, and deleted photos are forgotten.
    void filled();

private:
    void checkInsertedPhotos();
    // Whether every session name of the photos noted is in the session list; the photos whose row
    // could not be read stay noted.
    bool sessionNamesListed();

    const QComboBox* m_sessions;
    std::function<void()> m_refill;
    OncePerTick* m_cameras = nullptr;
    OncePerTick* m_photos = nullptr;
    std::vector<PhotoId> m_inserted;
    bool m_photosDeleted = false;
};

} // namespace qm
