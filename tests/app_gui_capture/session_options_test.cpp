// The session options pop-up inside the session panel, the panel's end with the pop-up used, and
// pictures of both panels of this folder's session and trigger controls.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_style.h"
#include "support/gui/picture_check.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QTest>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// The nine boxes and their options, in the pop-up's order.
struct Switch {
    const char* box;
    bool Options::*option;
};
const Switch k_switches[] = {
    {"check_resetSequenceNum", &Options::resetSequenceNum},
    {"check_resetSequenceNumOnEdit", &Options::resetSequenceNumOnEdit},
    {"check_resetBatchNum", &Options::resetBatchNum},
    {"check_resetBatchNumOnEdit", &Options::resetBatchNumOnEdit},
    {"check_clearTextFields", &Options::clearTextFields},
    {"check_clearTextFieldsOnEdit", &Options::clearTextFieldsOnEdit},
    {"check_autofillSessionName", &Options::autofillSessionName},
    {"check_autofillUniqueTag", &Options::autofillUniqueTag},
    {"check_allowSpacesInFilename", &Options::allowSpacesInFilename},
};

class SessionOptionsTest : public SessionTest {
protected:
    QCheckBox* box(const char* name) { return child<QCheckBox>(*m_panel->sessionOptions(), name); }
    // Opens the Options pop-up without waiting in its event loop.
    QMenu* openPopup() {
        QMenu* menu = tool("buttonOptions")->menu();
        EXPECT_NE(menu, nullptr);
        if (!menu) return nullptr;
        menu->popup(tool("buttonOptions")->mapToGlobal(QPoint(0, tool("buttonOptions")->height())));
        EXPECT_TRUE(m_panel->sessionOptions()->isVisible()) << "the pop-up shows the session options";
        return menu;
    }
};

TEST_F(SessionOptionsTest, ToggleWritesAllNineSwitchesAndAppliesWithoutSavingTheFile) {
    makePanel();
    options().save();
    const std::string file = optionsFileBytes();
    ASSERT_FALSE(file.empty());
    ASSERT_NE(openPopup(), nullptr);
    for (const Switch& s : k_switches)
        EXPECT_EQ(box(s.box)->isChecked(), options().*s.option) << s.box;

    // Each box toggled in turn: every option is written from the boxes' states.
    for (const Switch& toggled : k_switches) {
        SCOPED_TRACE(toggled.box);
        // Options out of step with the boxes (changed behind the panel's back, no refresh).
        for (const Switch& s : k_switches)
            options().*s.option = !box(s.box)->isChecked();
        const Version before = options().version;
        box(toggled.box)->click();
        for (const Switch& s : k_switches)
            EXPECT_EQ(options().*s.option, box(s.box)->isChecked()) << s.box;
        EXPECT_NE(options().version, before) << "the options were applied";
    }
    EXPECT_EQ(optionsFileBytes(), file) << "a toggle does not write the options file";
}

TEST_F(SessionOptionsTest, ARefreshWhileThePopupIsOpenSetsTheBoxesAndCommitsNothing) {
    makePanel();
    ASSERT_NE(openPopup(), nullptr);
    for (const Switch& s : k_switches)
        options().*s.option = true;
    options().apply();
    const Version applied = options().version;
    tick();
    for (const Switch& s : k_switches)
        EXPECT_TRUE(box(s.box)->isChecked()) << s.box;
    EXPECT_EQ(options().version, applied) << "the refresh applied nothing";
    for (const Switch& s : k_switches)
        options().*s.option = false;
    emit gui().optionsChanged(); // the pop-up refreshes at every optionsChanged
    for (const Switch& s : k_switches)
        EXPECT_FALSE(box(s.box)->isChecked()) << s.box;
    EXPECT_EQ(options().version, applied);
}

TEST_F(SessionOptionsTest, TheSequenceResetOnEditActsAtTheNextSessionEdit) {
    makePanel();
    options().save();
    const std::string file = optionsFileBytes();
    QTest::keyClicks(text("textSessionName"), "a");
    QTest::keyClick(text("textSessionName"), Qt::Key_Return);
    EXPECT_TRUE(sentNumbers().empty());
    ASSERT_NE(openPopup(), nullptr);
    box("check_resetSequenceNumOnEdit")->click();
    EXPECT_TRUE(options().resetSequenceNumOnEdit);
    QTest::keyClicks(text("textSessionName"), "b");
    QTest::keyClick(text("textSessionName"), Qt::Key_Return);
    EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{"SetSequenceNum", 1}));
    EXPECT_EQ(optionsFileBytes(), file);
}

TEST_F(SessionOptionsTest, ThePanelEndsCleanlyAfterItsPopupWasOpened) {
    makePanel();
    QMenu* menu = openPopup();
    ASSERT_NE(menu, nullptr);
    box("check_clearTextFields")->click();
    menu->hide();
    tick();
    m_panel.reset(); // AddressSanitizer reports a double or missing free
    // And once with the pop-up still open.
    makePanel();
    ASSERT_NE(openPopup(), nullptr);
    m_panel.reset();
    // And once with a field being typed in: closing the window takes its focus.
    makePanel();
    QApplication::setActiveWindow(m_panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_panel.get(), 30000));
    spin("spinSequenceNum")->setFocus();
    QTest::keyClicks(spin("spinSequenceNum"), "9");
    m_panel.reset();
}

TEST_F(SessionOptionsTest, PicturesOfTheSessionPanelAndItsOpenPopup) {
    style_apply();
    SessionValues values;
    values.sessionName = "Spring Catalogue";
    values.uniqueTag = "Look 12";
    values.barcode = "4006381333931";
    makePanel(values);
    options().resetSequenceNumOnEdit = true;
    options().addPhotoPathHistory(String("/srv/photos/spring"));
    options().apply();
    tick();
    gridwarnings_t warnings;
    warnings.flags[GRIDWARNING_BatchNumMismatch] = 1;
    emit gui().warningsUpdated(warnings);
    m_panel->resize(300, 380);
    EXPECT_EQ(texts_not_drawn(m_panel.get(), picture(m_panel.get(), "session_panel")), std::vector<std::string>{});
    ASSERT_NE(openPopup(), nullptr);
    EXPECT_TRUE(box("check_resetSequenceNumOnEdit")->isChecked());
    QWidget* popup = m_panel->sessionOptions();
    EXPECT_EQ(texts_not_drawn(popup, picture(popup, "session_options_popup")), std::vector<std::string>{});
}

} // namespace
} // namespace qm::test
