#pragma once
// qm::FilteredPhotoModel: a sort-filter proxy over the application's photo table model that hides
// photos by twelve independent criteria: hidden, not saved to local disk, not an image, not backed
// up, camera name, camera group, format, session name, rating, location, batch and session number.
// The photo browser, the backup panel and the filmstrip each own one. GUI thread only.
// - A new proxy shows every photo. An empty text, an empty set and a negative number each switch
//   their criterion off. Texts compare exactly (case-sensitive, untrimmed).
// - Every test reads the cell the photo model shows (its row cache), except the camera group, which
//   is looked up in the catalogue for each row tested while a group is set.
// - Sorting compares the source's values as a plain sort-filter proxy does (texts as text, numbers
//   as numbers, with the proxy's case sensitivity and locale setting).
// - Every slot stores its value and filters the whole source again, also when it is unchanged;
//   between changes the proxy follows the photo model's rows as a dynamic sort-filter proxy does
//   (a refreshed row is tested again). setCriteria hands the slots only the values that changed.

#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>

namespace qm {

class FilteredPhotoModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // Every criterion off; the source is the GUI application's photo model (the application must
    // exist: asserted by its accessor; without it the proxy stays empty).
    explicit FilteredPhotoModel(QObject* parent = nullptr);
    ~FilteredPhotoModel() override;

    // The criteria a panel's filter bar sets, as the slots below take them.
    struct Criteria {
        QString camera;
        QString group;
        QSet<QString> formats;
        QString sessionName;
        QSet<int> ratings;
        QSet<QString> locations;
        int batchNum = -1;
        int sessionNum = -1;
    };
    // The criteria held now (a new proxy: every one off).
    const Criteria& criteria() const { return m_criteria; }
    // Hands each criterion that differs from the one held to its slot, in the slots' order; an
    // unchanged one filters nothing again (a panel refilling its lists after every batch of new
    // photos would otherwise filter the whole source again eight times for the same rows).
    void setCriteria(const Criteria& criteria);

public slots:
    // Whether hidden photos, photos not saved to local disk, photos that are not images, and photos
    // whose backup reads "None" or "Unknown" pass.
    void showHidden(bool show);
    void showOnCard(bool show);
    void showVideos(bool show);
    void showNotBackedUp(bool show);
    // The Camera cell must equal the name.
    void setFilterCamera(QString cameraName);
    // The group of the photo's camera (its camera_metadata row) must equal the name; a photo whose
    // camera has no metadata fails.
    void setFilterGroup(QString group);
    // The Format cell must be one of the texts ("JPEG", "Raw" ...).
    void setFilterImageTypes(QSet<QString> formats);
    void setFilterSessionName(QString sessionName);
    // The rating must be one of them; an unrated photo counts as 0.
    void setFilterRatings(QSet<int> ratings);
    // The Location cell must be one of the texts ("Camera", "Local Disk" ...).
    void setFilterLocations(QSet<QString> locations);
    // The Batch / Session Number cell must equal it (a NULL number shows, and counts, as 0).
    void setFilterBatchNum(int batchNum);
    void setFilterSessionNum(int sessionNum);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    // The item model's order; two texts of the photo model's display role are compared where the
    // model holds them, without copies.
    bool lessThan(const QModelIndex& sourceLeft, const QModelIndex& sourceRight) const override;

private:
    bool m_showHidden = true;
    bool m_showOnCard = true;
    bool m_showVideos = true;
    bool m_showNotBackedUp = true;
    Criteria m_criteria;
};

} // namespace qm
