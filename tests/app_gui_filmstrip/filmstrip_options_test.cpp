// The filmstrip's options panel: the inverted thumbnail-size slider, the enable rule, a refill that
// writes nothing, and an edit that writes all five options.

#include "qm/app/gui/widget/widget_filmstripoptions.h"

#include "filmstrip_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>

namespace qm::test {
namespace {

// Drives the real options panel against the application's shared filmstrip options. Tests go both
// ways: they set options and call populateOptions() to see what the controls show, or they operate
// a control and read the options back. The panel is built at first use and controls are found by
// object name, so renaming one in the panel breaks these tests. Since the options are shared, each
// test sets up the values it depends on.
class FilmstripOptionsTest : public FilmstripFixture {
protected:
    FilmstripOptionsWidget& widget() {
        if (!m_widget) m_widget = std::make_unique<FilmstripOptionsWidget>();
        return *m_widget;
    }
    // Goes through widget(), so asking for a control also builds the panel if there is none yet.
    template <typename T> T* control(const char* name) {
        T* found = widget().findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void TearDown() override {
        // The panel goes first, while the application that the bench started still exists.
        m_widget.reset();
        FilmstripFixture::TearDown();
    }
    std::unique_ptr<FilmstripOptionsWidget> m_widget;
};

TEST_F(FilmstripOptionsTest, TheSliderShowsColumnsTheOtherWayRoundAndKeepsAnOutOfRangeOption) {
    struct Case {
        s32 columns;
        int slider;
    };
    // The slider shows 17 - columns, with columns held to 1..16 first: 8 gives 9, 0 counts as 1
    // and gives 16, 20 counts as 16 and gives 1.
    const Case cases[] = {{8, 9}, {1, 16}, {16, 1}, {0, 16}, {20, 1}};
    for (const Case& c : cases) {
        options().gridColumns = c.columns;
        widget().populateOptions();
        EXPECT_EQ(control<QSlider>("slider_gridColumns")->value(), c.slider) << c.columns << " columns";
        EXPECT_EQ(options().gridColumns, c.columns) << "a refill keeps the option";
    }
    // Moving the slider to the right end stores one column.
    control<QSlider>("slider_gridColumns")->setValue(16);
    // The last case left the slider at 1, so 16 is a real change; a QSlider signals nothing when
    // set to the value it already has.
    EXPECT_EQ(options().gridColumns, 1);
    control<QSlider>("slider_gridColumns")->setValue(3);
    EXPECT_EQ(options().gridColumns, 14);
}

TEST_F(FilmstripOptionsTest, TheSliderIsOnlyEnabledForLayoutsWithAGrid) {
    QComboBox* combo = control<QComboBox>("combo_layoutMode");
    ASSERT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(0), "Automatic");
    EXPECT_EQ(combo->itemText(3), "Grid");
    QSlider* slider = control<QSlider>("slider_gridColumns");
    slider->setValue(5);
    struct Case {
        int index;
        bool enabled;
    };
    // Ends on a layout without a grid, so the slider is disabled when the refill below has to
    // enable it again.
    const Case cases[] = {{1, false}, {2, false}, {0, true}, {3, true}, {2, false}};
    for (const Case& c : cases) {
        combo->setCurrentIndex(c.index);
        // The item index is stored as the LayoutMode value, so the combo's items must keep the
        // order of the enum.
        EXPECT_EQ(int(options().layoutMode), c.index);
        EXPECT_EQ(slider->isEnabled(), c.enabled) << combo->itemText(c.index).toStdString();
        EXPECT_EQ(control<QLabel>("label_gridColumns")->isEnabled(), c.enabled);
        EXPECT_EQ(slider->value(), 5) << "the slider keeps its value";
    }
    // Repopulating applies the rule too.
    options().layoutMode = LAYOUTMODE_Grid;
    widget().populateOptions();
    EXPECT_TRUE(slider->isEnabled());
}

TEST_F(FilmstripOptionsTest, ARefillWritesNothingAndAnEditWritesAllFive) {
    options().layoutMode = LAYOUTMODE_Vertical;
    // Out of the slider's range on purpose: a refill that wrote back would turn 20 into 16.
    options().gridColumns = 20;
    options().showDetails = true;
    options().applyPhotoRotation = false;
    options().applyCameraRotation = true;
    QSignalSpy updated(&widget(), &FilmstripOptionsWidget::optionsUpdated);
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);

    widget().populateOptions();
    // A refill does announce itself to the panel's own listeners, but not to the application.
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(options().gridColumns, 20);
    EXPECT_EQ(options().layoutMode, LAYOUTMODE_Vertical);
    EXPECT_TRUE(control<QCheckBox>("check_applyCameraRotation")->isChecked());
    EXPECT_FALSE(control<QSlider>("slider_gridColumns")->isEnabled());

    // Options changed behind the panel's back are overwritten by the next edit from its controls.
    options().applyCameraRotation = false;
    options().gridColumns = 3;
    updated.clear();
    control<QCheckBox>("check_applyPhotoRotation")->click();
    EXPECT_TRUE(options().applyPhotoRotation);
    EXPECT_TRUE(options().applyCameraRotation) << "every edit writes all five";
    EXPECT_EQ(options().gridColumns, 16) << "20 columns showed the slider at 1, which stores 16";
    EXPECT_EQ(options().layoutMode, LAYOUTMODE_Vertical);
    EXPECT_TRUE(options().showDetails);
    EXPECT_EQ(updated.count(), 2) << "the edit, then the refill through the application's optionsChanged";
    // Still one: the refill that answers optionsChanged does not emit it again, which would
    // otherwise loop.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(FilmstripOptionsTest, AnUnknownLayoutShowsAutomaticSoAnEditNeverStoresMinusOne) {
    options().layoutMode = LayoutMode(4);
    widget().populateOptions();
    EXPECT_EQ(control<QComboBox>("combo_layoutMode")->currentText(), "Automatic");
    EXPECT_EQ(int(options().layoutMode), 4) << "a refill keeps the option";
    // Clicking an unrelated checkbox is enough, since the edit also stores the combo's index, now
    // 0 in place of 4.
    control<QCheckBox>("check_showDetails")->click();
    EXPECT_EQ(options().layoutMode, LAYOUTMODE_Automatic);
}

} // namespace
} // namespace qm::test
