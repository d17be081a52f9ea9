// The Rating column's editor in a table view over a photo filter: the list's entries and values, the
// entry it opens on, a choice (the current one too) sent to the grid through the proxy with the
// editor closed at once, a refresh of the row leaving an open editor alone, and other editors.

#include "qm/app/gui/widget/photoratingdelegate.h"

#include "model_fixture.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "qm/app/gui/model/model_photogrid.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PhotoRatingDelegateTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Photo 1 unrated, 2 rated 4, 3 rated 9 (out of range), 4 hidden: the proxy shows 1 to 3.
        sqlite3Script(
            "INSERT INTO photos (id, uuid, rating, is_hidden) VALUES (1, 'p1', 0, 0), (2, 'p2', 4, 0),"
            " (3, 'p3', 9, 0), (4, 'p4', 2, 1);");
        gui().createModels();
        m_proxy = std::make_unique<FilteredPhotoModel>();
        m_proxy->showHidden(false);
        m_view = std::make_unique<QTableView>();
        m_view->setModel(m_proxy.get());
        m_delegate = new PhotoRatingDelegate(m_view.get());
        m_view->setItemDelegateForColumn(PHOTOGRIDCOLUMN_Rating, m_delegate);
        m_view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                QAbstractItemView::EditKeyPressed);
        m_view->resize(1200, 400);
        m_view->show();
    }
    void TearDown() override {
        m_view.reset();
        m_proxy.reset();
        ModelTest::TearDown();
    }
    QModelIndex ratingOf(s64 id) const {
        for (int row = 0; row < m_proxy->rowCount(); ++row) {
            const QModelIndex index = m_proxy->index(row, PHOTOGRIDCOLUMN_Rating);
            if (PhotoGridModel::idFromIndex(index).value == id) return index;
        }
        return QModelIndex();
    }
    // Opens the editor of the photo's Rating cell as the view does for an edit trigger.
    QComboBox* edit(s64 id) {
        const QModelIndex index = ratingOf(id);
        EXPECT_TRUE(index.isValid()) << "photo " << id << " is not shown";
        m_view->setCurrentIndex(index);
        m_view->edit(index);
        return qobject_cast<QComboBox*>(m_view->indexWidget(index));
    }
    // What a user's pick in the list does: the entry becomes current, then the box reports it.
    static void choose(QComboBox* combo, int entry) {
        combo->setCurrentIndex(entry);
        emit combo->activated(entry);
    }

    std::unique_ptr<FilteredPhotoModel> m_proxy;
    std::unique_ptr<QTableView> m_view;
    PhotoRatingDelegate* m_delegate = nullptr;
};

TEST_F(PhotoRatingDelegateTest, TheEditorListsClearAndTheRatingsWithTheirValues) {
    QComboBox* combo = edit(1);
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 6);
    const char* const texts[] = {"Clear", "1", "2", "3", "4", "5"};
    for (int entry = 0; entry < 6; ++entry) {
        EXPECT_EQ(combo->itemText(entry).toStdString(), texts[entry]);
        EXPECT_EQ(combo->itemData(entry, Qt::UserRole), QVariant(entry)) << texts[entry];
        EXPECT_TRUE(combo->itemIcon(entry).isNull());
    }
    EXPECT_EQ(combo->parentWidget(), m_view->viewport());
}

TEST_F(PhotoRatingDelegateTest, TheEditorOpensOnTheRatingWithItsListClosed) {
    struct Case {
        s64 photo;
        int entry;
    } cases[] = {{1, 0}, {2, 4}, {3, 5}};
    for (const Case& c : cases) {
        QComboBox* combo = edit(c.photo);
        ASSERT_NE(combo, nullptr) << "photo " << c.photo;
        EXPECT_EQ(combo->currentIndex(), c.entry) << "photo " << c.photo;
        EXPECT_FALSE(combo->view()->isVisible()) << "photo " << c.photo;
        emit m_delegate->closeEditor(combo, QAbstractItemDelegate::RevertModelCache);
        ASSERT_EQ(m_view->indexWidget(ratingOf(c.photo)), nullptr);
    }
    EXPECT_THAT(ActionRecorder::calls(), IsEmpty()) << "opening and reverting stores nothing";
}

TEST_F(PhotoRatingDelegateTest, AChoiceIsSentThroughTheProxyAndClosesTheEditorAtOnce) {
    struct Case {
        s64 photo;
        int entry;
        const char* call;
    } cases[] = {
        {2, 0, "set_photo_rating 1:2 0"}, // "Clear"
        {1, 3, "set_photo_rating 1:1 3"},
        {2, 4, "set_photo_rating 1:2 4"}, // the current entry
    };
    for (const Case& c : cases) {
        ActionRecorder::calls().clear();
        QPointer<QComboBox> combo = edit(c.photo);
        ASSERT_NE(combo, nullptr);
        choose(combo, c.entry);
        EXPECT_THAT(ActionRecorder::calls(), ElementsAre(c.call));
        EXPECT_EQ(m_view->indexWidget(ratingOf(c.photo)), nullptr) << c.call << ": the editor is still open";
        EXPECT_TRUE(!combo || !combo->isVisible()) << c.call << ": the editor is still shown";
    }
}

TEST_F(PhotoRatingDelegateTest, ARefreshOfTheEditedRowKeepsTheUsersEntry) {
    QComboBox* combo = edit(2);
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(1);
    write("UPDATE photos SET name = 'renamed', rating = 5 WHERE id = 2;");
    dispatch();
    ASSERT_EQ(m_view->indexWidget(ratingOf(2)), combo) << "the refresh closed the editor";
    EXPECT_EQ(combo->currentIndex(), 1);
    choose(combo, 1);
    EXPECT_THAT(ActionRecorder::calls(), ElementsAre("set_photo_rating 1:2 1"));
}

TEST_F(PhotoRatingDelegateTest, AnEditorThatIsNotAListIsLeftAlone) {
    QLineEdit line;
    line.setText("typed");
    const QModelIndex index = ratingOf(2);
    m_delegate->setEditorData(&line, index);
    EXPECT_EQ(line.text().toStdString(), "typed");
    m_delegate->setModelData(&line, m_proxy.get(), index);
    EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
}

} // namespace
} // namespace qm::test
