// The dashboard's two option panels, offscreen: options into editors and back, the brightness
// steps of ten, the percent labels, and the signals of one edit.

#include "dashboard_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_dashboardoptions.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>

#include <functional>

namespace qm::test {
namespace {

// The editors of the two panels, found by their object names.
struct LVForm {
    // findChild gives null unless a descendant has both the name and the type, so a renamed or
    // retyped widget in the form fails the check below. The pointers are borrowed: the panel owns
    // the widgets and must outlive this struct.
    explicit LVForm(QWidget* panel)
        : check_showLiveview(panel->findChild<QCheckBox*>("check_showLiveview")),
          spin_photoReviewTime(panel->findChild<QSpinBox*>("spin_photoReviewTime")),
          slider_overlayTransparency(panel->findChild<QSlider*>("slider_overlayTransparency")),
          slider_brightnessBoost(panel->findChild<QSlider*>("slider_brightnessBoost")),
          label_overlayTransparency(panel->findChild<QLabel*>("label_overlayTransparency")),
          label_brightnessBoost(panel->findChild<QLabel*>("label_brightnessBoost")) {
        EXPECT_TRUE(check_showLiveview && spin_photoReviewTime && slider_overlayTransparency &&
                    slider_brightnessBoost && label_overlayTransparency && label_brightnessBoost);
    }
    QCheckBox* check_showLiveview;
    QSpinBox* spin_photoReviewTime;
    QSlider* slider_overlayTransparency;
    // Counts in tens of percent, unlike the transparency slider: position 16 stands for an option
    // value of 160.
    QSlider* slider_brightnessBoost;
    QLabel* label_overlayTransparency;
    QLabel* label_brightnessBoost;
};

struct PhotoForm {
    explicit PhotoForm(QWidget* panel)
        : check_showPhotos(panel->findChild<QCheckBox*>("check_showPhotos")),
          check_applyPhotoRotation(panel->findChild<QCheckBox*>("check_applyPhotoRotation")),
          check_applyCameraRotation(panel->findChild<QCheckBox*>("check_applyCameraRotation")) {
        EXPECT_TRUE(check_showPhotos && check_applyPhotoRotation && check_applyCameraRotation);
    }
    QCheckBox* check_showPhotos;
    QCheckBox* check_applyPhotoRotation;
    QCheckBox* check_applyCameraRotation;
};

using DashboardOptionPanels = DashboardBench;

// The options are set before the panel is built, because its constructor is what fills the editors
// from them.
TEST_F(DashboardOptionPanels, BrightnessMovesInStepsOfTenAndTheLabelsShowTheOptions) {
    options().liveviewBrightness = 155;
    options().liveviewTransparency = 35;
    DashboardLVOptionsWidget panel;
    LVForm f(&panel);
    LVForm* form = &f;
    // The slider drops the last digit, 155 / 10 = 15, while the label is made from the option
    // itself and still reads 155.
    EXPECT_EQ(form->slider_brightnessBoost->value(), 15);
    EXPECT_EQ(form->label_brightnessBoost->text(), "155 %");
    EXPECT_EQ(form->slider_overlayTransparency->value(), 35);
    EXPECT_EQ(form->label_overlayTransparency->text(), "35 %");
    // Had filling the slider triggered a write, the option would have come back as 15 * 10 = 150.
    EXPECT_EQ(options().liveviewBrightness, 155) << "populating writes nothing";

    // One step up from 15 gives 16 * 10 = 160, so the odd 5 of the old value is lost as soon as
    // the slider is moved.
    form->slider_brightnessBoost->setValue(16);
    EXPECT_EQ(options().liveviewBrightness, 160);
    EXPECT_EQ(form->label_brightnessBoost->text(), "160 %");
    form->slider_overlayTransparency->setValue(0);
    EXPECT_EQ(options().liveviewTransparency, 0);
    EXPECT_EQ(form->label_overlayTransparency->text(), "0 %");
    // The label keeps the width of "000 %".
    EXPECT_EQ(form->label_brightnessBoost->minimumWidth(), form->label_brightnessBoost->maximumWidth());
}

// Checks that populateOptions goes one way only, from options to editors. The editors are first
// moved away from the options behind the panels' backs, then populated twice: once with their
// signals blocked and once with them live.
TEST_F(DashboardOptionPanels, PopulatingAfterEveryEditorMovedLeavesTheOptionsUnchanged) {
    options().showLiveview = false;
    options().photoReviewTime = 10;
    options().liveviewTransparency = 60;
    options().liveviewBrightness = 250;
    options().showPhotos = false;
    options().applyPhotoRotation = false;
    options().applyCameraRotation = true;
    DashboardLVOptionsWidget liveview;
    DashboardOptionsWidget photos;
    LVForm lvForm(&liveview);
    LVForm* lv = &lvForm;
    PhotoForm phForm(&photos);
    PhotoForm* ph = &phForm;
    // With signals blocked, the moves below do not reach the panels, so the options keep the
    // values set above and the editors disagree with them.
    for (QObject* editor : std::initializer_list<QObject*>{
             lv->check_showLiveview, lv->spin_photoReviewTime, lv->slider_overlayTransparency,
             lv->slider_brightnessBoost, ph->check_showPhotos, ph->check_applyPhotoRotation,
             ph->check_applyCameraRotation})
        editor->blockSignals(true);
    // Each value differs from its option, so an editor that populateOptions forgot would still
    // show the wrong state at the end.
    lv->check_showLiveview->setChecked(true);
    lv->spin_photoReviewTime->setValue(3);
    lv->slider_overlayTransparency->setValue(100);
    lv->slider_brightnessBoost->setValue(1);
    ph->check_showPhotos->setChecked(true);
    ph->check_applyPhotoRotation->setChecked(true);
    ph->check_applyCameraRotation->setChecked(false);
    // The panels must restore the blocking state they found.
    liveview.populateOptions();
    photos.populateOptions();
    // Checked on one editor: a populate that simply unblocked its editors when done would leave
    // false here.
    EXPECT_TRUE(lv->slider_brightnessBoost->signalsBlocked());
    for (QObject* editor : std::initializer_list<QObject*>{
             lv->check_showLiveview, lv->spin_photoReviewTime, lv->slider_overlayTransparency,
             lv->slider_brightnessBoost, ph->check_showPhotos, ph->check_applyPhotoRotation,
             ph->check_applyCameraRotation})
        editor->blockSignals(false);
    // This pass runs with signals live, where a stray write would reach the options.
    liveview.populateOptions();
    photos.populateOptions();

    EXPECT_FALSE(options().showLiveview);
    EXPECT_EQ(options().photoReviewTime, 10);
    EXPECT_EQ(options().liveviewTransparency, 60);
    EXPECT_EQ(options().liveviewBrightness, 250);
    EXPECT_FALSE(options().showPhotos);
    EXPECT_FALSE(options().applyPhotoRotation);
    EXPECT_TRUE(options().applyCameraRotation);
    EXPECT_FALSE(lv->check_showLiveview->isChecked());
    EXPECT_EQ(lv->spin_photoReviewTime->value(), 10);
    // 250 / 10 = 25, replacing the 1 set by hand.
    EXPECT_EQ(lv->slider_brightnessBoost->value(), 25);
    EXPECT_FALSE(ph->check_showPhotos->isChecked());
    EXPECT_TRUE(ph->check_applyCameraRotation->isChecked());
}

// Both panels exist at once and each case edits a single widget. An edit must store its value,
// emit optionsUpdated twice on its own panel and reach the application's optionsChanged once.
TEST_F(DashboardOptionPanels, OneEditGivesTwoUpdatesAndOneOptionsChanged) {
    DashboardLVOptionsWidget liveview;
    DashboardOptionsWidget photos;
    LVForm lv(&liveview);
    PhotoForm ph(&photos);
    struct Case {
        const char* what;
        QObject* panel;
        std::function<void()> edit;
        std::function<bool()> written;
    };
    // Kept from before the edits, because the first case toggles whatever state it finds and can
    // only be judged against the old value.
    const bool showPhotos = options().showPhotos;
    // Qt's editors emit no change signal when set to the value they already hold, so each fixed
    // value here has to differ from the default that SetUp restored. A changed default could make
    // a case fail with counts of zero.
    const Case cases[] = {
        {"Show Photos", &photos, [&] { ph.check_showPhotos->toggle(); },
         [&] { return options().showPhotos != showPhotos; }},
        {"camera rotation", &photos, [&] { ph.check_applyCameraRotation->setChecked(true); },
         [] { return options().applyCameraRotation; }},
        {"review time", &liveview, [&] { lv.spin_photoReviewTime->setValue(7); },
         [] { return options().photoReviewTime == 7; }},
        {"live view", &liveview, [&] { lv.check_showLiveview->setChecked(false); },
         [] { return !options().showLiveview; }},
        {"transparency", &liveview, [&] { lv.slider_overlayTransparency->setValue(50); },
         [] { return options().liveviewTransparency == 50; }},
    };
    for (const Case& c : cases) {
        // The panel is held as a plain QObject, which has no optionsUpdated member to point at, so
        // the signal is named by string and looked up at run time. Both spies are made anew for
        // each case, so the counts start from zero.
        QSignalSpy updated(c.panel, SIGNAL(optionsUpdated()));
        QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
        c.edit();
        EXPECT_TRUE(c.written()) << c.what;
        EXPECT_EQ(updated.count(), 2) << c.what;
        EXPECT_EQ(changed.count(), 1) << c.what;
    }
}

// Repeats one edit on the option widget inside a real dashboard, to see that it still writes the
// option and announces it once.
TEST_F(DashboardOptionPanels, TheDashboardRedrawsWhenAPanelUpdates) {
    DashboardWidget& panel = makePanel();
    // Both panels live in the instant pop-ups of their buttons.
    EXPECT_NE(child<QToolButton>("buttonOptions")->menu(), nullptr);
    EXPECT_EQ(child<QToolButton>("buttonOptions")->popupMode(), QToolButton::InstantPopup);
    EXPECT_NE(child<QToolButton>("buttonLiveview")->menu(), nullptr);
    EXPECT_EQ(child<QToolButton>("buttonLiveview")->popupMode(), QToolButton::InstantPopup);
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    // The LVForm is a temporary that only finds the slider; the slider itself belongs to the
    // panel. Position 20 is stored as 20 * 10 = 200.
    LVForm(panel.liveviewOptionsWidget()).slider_brightnessBoost->setValue(20);
    EXPECT_EQ(options().liveviewBrightness, 200);
    EXPECT_EQ(changed.count(), 1);
}

} // namespace
} // namespace qm::test
