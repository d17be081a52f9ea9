// The preview's two drop-downs: what each control stores, how they refill, the colour dialogs and
// the canvases' background.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_previewoptions.h"
#include "view_bench.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <functional>

namespace qm::test {
namespace {

// Answers the next colour dialog from a zero timer re-armed until the dialog is there (its own event
// loop runs the timer); gives up after 60 s by the clock.
class ColourDialogAnswer : public QObject {
public:
    // Must be constructed before the click that opens the dialog: the click returns only once the
    // dialog has closed, so nothing placed after it could answer. The 60 seconds also count from
    // here.
    explicit ColourDialogAnswer(std::function<void(QColorDialog*)> answer) : m_answer(std::move(answer)) {
        m_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        arm();
    }
    bool answered() const { return m_answered; }
    QColor shownColour() const { return m_shown; }
    QString title() const { return m_title; }

private:
    void arm() {
        // Each shot fires once and lets the event loop run before the next look. Passing this as
        // the context cancels a pending shot when the object is destroyed, so the lambda cannot
        // run on a dead answer.
        QTimer::singleShot(0, this, [this] {
            auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                if (std::chrono::steady_clock::now() < m_limit) arm();
                return;
            }
            // Colour and title are copied before the callback runs, because the callback may pick
            // another colour or close the dialog.
            m_shown = dialog->currentColor();
            m_title = dialog->windowTitle();
            m_answered = true;
            m_answer(dialog);
        });
    }
    std::function<void(QColorDialog*)> m_answer;
    std::chrono::steady_clock::time_point m_limit;
    bool m_answered = false;
    QColor m_shown;
    QString m_title;
};

class PreviewOptionsTest : public ViewBench {
protected:
    // Both the object name and the widget type have to match. A miss records a failure naming the
    // control but does not stop the test, and null is returned.
    template <typename T> static T* child(QWidget* form, const char* name) {
        T* found = form->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST_F(PreviewOptionsTest, OptionsFormWritesEveryControlAndAnnounces) {
    // Set before the form is built, since the form takes its values from the options on
    // construction. Rows and columns differ, so a swapped pair of spin boxes would show.
    opts().gridRows = 6;
    opts().gridColumns = 9;
    opts().autoViewPhoto = false;
    opts().applyPhotoRotation = false;
    opts().applyCameraRotation = true;
    opts().gridColour = colour_t{1.0f, 0.0f, 0.0f, 1.0f};
    PreviewOptionsWidget form;
    EXPECT_EQ(form.windowTitle(), QString("Form"));
    auto* rows = child<QSpinBox>(&form, "spin_gridRows");
    auto* columns = child<QSpinBox>(&form, "spin_gridColumns");
    auto* autoView = child<QCheckBox>(&form, "check_autoViewPhoto");
    auto* photoRotation = child<QCheckBox>(&form, "check_applyPhotoRotation");
    auto* cameraRotation = child<QCheckBox>(&form, "check_applyCameraRotation");
    EXPECT_EQ(rows->value(), 6);
    EXPECT_EQ(columns->value(), 9);
    EXPECT_FALSE(autoView->isChecked());
    EXPECT_FALSE(photoRotation->isChecked());
    EXPECT_TRUE(cameraRotation->isChecked());
    // The colour a button shows is readable only through its style sheet: a red channel of 1.0
    // becomes ff, the others 00.
    EXPECT_EQ(child<QToolButton>(&form, "button_selectGridColour")->styleSheet(),
              QString("background-color: #ff0000"));
    EXPECT_EQ(child<QToolButton>(&form, "button_selectBackgroundColour")->styleSheet(),
              QString("background-color: #000000"));

    // The spies are attached after construction, so signals sent while the form first fills itself
    // are not counted.
    QSignalSpy updated(&form, &PreviewOptionsWidget::optionsUpdated);
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    autoView->click();
    EXPECT_TRUE(opts().autoViewPhoto);
    photoRotation->click();
    EXPECT_TRUE(opts().applyPhotoRotation);
    cameraRotation->click();
    EXPECT_FALSE(opts().applyCameraRotation);
    // Every change announces itself to the preview and then to the application, whose refill of
    // this form writes nothing back.
    EXPECT_EQ(changed.count(), 3);
    // A lower bound, so extra announcements to the preview pass. The exact count of 3 for the
    // application is what would catch a refill that announced itself again.
    EXPECT_GE(updated.count(), 3);

    // Rows accept 1000, columns stop at 100; 1 is corrected to 2 in both.
    struct Case {
        QSpinBox* spin;
        const char* typed;
        // A pointer to member lets one loop check whichever option belongs to the spin box of the
        // case.
        s32 PreviewOptions::*option;
        s32 expected;
    };
    // The cases run in order on one form, each starting from what the last one left: rows go 6,
    // 1000, 2 and columns go 9, 100, 2, 12. Every case therefore changes its option, and a write
    // that never happened cannot pass.
    const Case cases[] = {
        {rows, "1000", &PreviewOptions::gridRows, 1000},
        {columns, "1000", &PreviewOptions::gridColumns, 100},
        {rows, "1", &PreviewOptions::gridRows, 2},
        {columns, "1", &PreviewOptions::gridColumns, 2},
        {columns, "12", &PreviewOptions::gridColumns, 12},
    };
    for (const Case& c : cases) {
        typeAndReturn(c.spin, c.typed);
        EXPECT_EQ(c.spin->value(), c.expected) << c.typed;
        // The corrected number must reach the option as well, not just the spin box's display.
        EXPECT_EQ(opts().*c.option, c.expected) << c.typed;
    }
}

TEST_F(PreviewOptionsTest, ColourDialogStartsFromTheButtonAndCancelChangesNothing) {
    opts().backgroundColour = colour_t{0.0f, 0.0f, 1.0f, 1.0f};
    PreviewOptionsWidget form;
    form.show();
    auto* select = child<QToolButton>(&form, "button_selectBackgroundColour");
    QSignalSpy updated(&form, &PreviewOptionsWidget::optionsUpdated);
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    {
        // The answer lives in its own block, so it is gone before the next dialog gets a different
        // one.
        ColourDialogAnswer answer([](QColorDialog* dialog) { dialog->reject(); });
        select->click();
        ASSERT_TRUE(answer.answered()) << "no colour dialog opened";
        EXPECT_EQ(answer.shownColour(), QColor(0, 0, 255)) << "it opens with the colour the button shows";
        EXPECT_EQ(answer.title(), QString("Choose the colour for the display background"));
    }
    EXPECT_EQ(select->styleSheet(), QString("background-color: #0000ff"));
    EXPECT_FLOAT_EQ(opts().backgroundColour.blue, 1.0f);
    // Both spies start after the form is built, so zero here means that cancelling sent nothing to
    // the preview or the application.
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(changed.count(), 0);

    auto* grid = child<QToolButton>(&form, "button_selectGridColour");
    {
        ColourDialogAnswer answer([](QColorDialog* dialog) {
            dialog->setCurrentColor(QColor(0, 128, 0));
            dialog->accept();
        });
        grid->click();
        ASSERT_TRUE(answer.answered());
        EXPECT_EQ(answer.shownColour(), QColor(255, 255, 255));
        EXPECT_EQ(answer.title(), QString("Choose the colour for the grid overlay"));
    }
    EXPECT_EQ(grid->styleSheet(), QString("background-color: #008000"));
    // The dialog works in 0 to 255 and the option in 0 to 1, so 128 is stored as about 0.502. The
    // tolerance of 0.001 is smaller than one colour step, about 0.004, so a neighbouring value
    // would fail.
    EXPECT_NEAR(opts().gridColour.green, 128.0f / 255.0f, 1e-3f);
    EXPECT_FLOAT_EQ(opts().gridColour.red, 0.0f);
    // The same spy has been counting since before the cancelled dialog, so the 1 belongs to the
    // accepted one alone.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(PreviewOptionsTest, ResetAfterRedClearsEveryCanvasToBlack) {
    PreviewOptionsWidget form;
    form.show();
    // Another canvas: a loupe with no photo shows only the background.
    LoupeWidget loupe(0);
    // With the canvas fixed at 200 by 150, the pixel sampled below, (100, 75), is its middle.
    loupe.canvas()->setFixedSize(200, 150);
    loupe.adjustSize();
    loupe.show();
    {
        ColourDialogAnswer answer([](QColorDialog* dialog) {
            dialog->setCurrentColor(QColor(255, 0, 0));
            dialog->accept();
        });
        child<QToolButton>(&form, "button_selectBackgroundColour")->click();
        ASSERT_TRUE(answer.answered());
    }
    // Red has to be seen first; otherwise a canvas that had been black all along would pass the
    // check after the reset.
    EXPECT_TRUE(near_colour(loupe.canvas()->grabFramebuffer(), 100, 75, QColor(255, 0, 0), 0));

    child<QPushButton>(&form, "button_resetBackgroundColour")->click();
    EXPECT_EQ(child<QToolButton>(&form, "button_selectBackgroundColour")->styleSheet(),
              QString("background-color: #000000"));
    EXPECT_FLOAT_EQ(opts().backgroundColour.red, 0.0f);
    // Alpha is checked too, because a reset that merely zeroed the colour would leave the
    // background transparent instead of opaque black.
    EXPECT_FLOAT_EQ(opts().backgroundColour.alpha, 1.0f);
    EXPECT_TRUE(near_colour(loupe.canvas()->grabFramebuffer(), 100, 75, QColor(0, 0, 0), 0));

    // This start differs from the expected result in both red and alpha, so each check below
    // depends on the button having written its part.
    opts().gridColour = colour_t{0.0f, 0.0f, 0.0f, 0.5f};
    child<QPushButton>(&form, "button_resetGridColour")->click();
    EXPECT_FLOAT_EQ(opts().gridColour.red, 1.0f);
    EXPECT_FLOAT_EQ(opts().gridColour.alpha, 1.0f);
}

TEST_F(PreviewOptionsTest, LiveviewFormScalesBrightnessAndAnnouncesOnlyToThePreview) {
    // The slider counts in tens of percent, and 255 is not a multiple of ten: it loads as 25,
    // rounded down, while the option and the label keep 255 until the slider moves.
    opts().liveviewBrightness = 255; // edited in the file
    opts().liveviewTransparency = 40;
    opts().photoReviewTime = 7;
    opts().showLiveview = false;
    PreviewLVOptionsWidget form;
    // A second form over the same options, used at the end to tell a change sent to the preview
    // from one sent to the whole application.
    PreviewLVOptionsWidget other;
    EXPECT_EQ(form.windowTitle(), QString("Form"));
    auto* brightness = child<QSlider>(&form, "slider_brightnessBoost");
    auto* brightnessLabel = child<QLabel>(&form, "label_brightnessBoost");
    auto* transparency = child<QSlider>(&form, "slider_overlayTransparency");
    auto* transparencyLabel = child<QLabel>(&form, "label_overlayTransparency");
    auto* review = child<QSpinBox>(&form, "spin_photoReviewTime");
    EXPECT_EQ(brightness->value(), 25);
    EXPECT_EQ(brightnessLabel->text(), QString("255 %")) << "the stored percent, not the slider";
    EXPECT_EQ(transparency->value(), 40);
    EXPECT_EQ(transparencyLabel->text(), QString("40 %"));
    EXPECT_EQ(review->value(), 7);
    EXPECT_EQ(review->suffix(), QString(" seconds"));
    EXPECT_FALSE(child<QCheckBox>(&form, "check_showLiveview")->isChecked());
    const QSize labelSize = brightnessLabel->size();

    QSignalSpy updated(&form, &PreviewLVOptionsWidget::optionsUpdated);
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    // The slider already stands at 25, and a Qt slider sends no change signal when set to its
    // present value. Going to 26 and back makes 25 a real change, which stores 25 * 10 = 250.
    brightness->setValue(26);
    brightness->setValue(25);
    EXPECT_EQ(opts().liveviewBrightness, 250);
    EXPECT_EQ(brightnessLabel->text(), QString("250 %"));
    // Equal minimum and maximum sizes are how Qt fixes a widget's size, so the label keeps its
    // width when its text changes.
    EXPECT_EQ(brightnessLabel->minimumSize(), brightnessLabel->maximumSize()) << "fixed to its size hint";
    EXPECT_EQ(brightnessLabel->size(), labelSize);
    transparency->setValue(0);
    EXPECT_EQ(opts().liveviewTransparency, 0);
    EXPECT_EQ(transparencyLabel->text(), QString("0 %"));
    typeAndReturn(review, "2");
    EXPECT_EQ(opts().photoReviewTime, 2);
    child<QCheckBox>(&form, "check_showLiveview")->click();
    EXPECT_TRUE(opts().showLiveview);

    // Two brightness moves, one transparency move, one typed review time and one click on the
    // check box make the five.
    EXPECT_GE(updated.count(), 5);
    EXPECT_EQ(changed.count(), 0) << "only the preview hears of it";
    EXPECT_EQ(child<QSpinBox>(&other, "spin_photoReviewTime")->value(), 7)
        << "other panels are not refreshed";

    // An application-wide change refills every form without writing back.
    emit gui().optionsChanged();
    // The refill reads the options as they stand now: the review time 2 that the first form
    // stored, and 250 / 10 = 25 for the slider.
    EXPECT_EQ(child<QSpinBox>(&other, "spin_photoReviewTime")->value(), 2);
    EXPECT_EQ(child<QSlider>(&other, "slider_brightnessBoost")->value(), 25);
    EXPECT_EQ(opts().liveviewBrightness, 250);
}

} // namespace
} // namespace qm::test
