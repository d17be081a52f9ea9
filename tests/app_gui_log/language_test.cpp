// The interface language: the translators the GUI application installs for a locale, and the
// language dialog that previews a language at once and switches back unless accepted.

#include "qm/app/gui/dialog/dialog_language.h"

#include "qm/app/app_options.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/gui/dialog_bench.h"
#include "support/logcapture.h"

#include "modal_helper.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace qm::test {
namespace {

using TranslatorsTest = DialogBench;
using LanguageDialogTest = DialogBench;

// The texts the test translation "qmlib_de" and Debian's Qt translation give.
const char kHeadingDe[] = "W\xC3\xA4hlen Sie Ihre bevorzugte Sprache:";
// Also the source text that translate looks up. Without a matching translation Qt hands the source
// text back, so getting this string means English.
const char kHeadingEn[] = "Choose your preferred language:";

// Turns the captured lines of the category "App" into "Level: message" and keeps their order, so a
// test can compare the whole sequence at once.
std::vector<std::string> app_messages(LogCapture& log) {
    std::vector<std::string> out;
    for (const LogCapture::Line& line : log.lines())
        if (line.category == "App") out.push_back(line.level + ": " + line.message);
    return out;
}

// The locale comes from the argument if there is one, then from the stored option, then from the
// system, and the log names which it was. The cases check the log lines, the resulting locale and
// two sample texts, one from the application and one from Qt.
TEST_F(TranslatorsTest, ChoosesTheLocaleLoadsTheAppAndQtTranslationsAndLogsEachStep) {
    const std::string dir = GUIApplication::translationsFolder().toStdString();
    const std::string system = QLocale::system().name().toStdString();
    struct Case {
        const char* argument;
        const char* option;
        std::string locale;
        const char* source;
        bool app;
        // A further value, 2, stands for the machine's own language, where a Qt translation is
        // tried but the outcome depends on what is installed.
        int qt; // 0: not attempted, 1: loaded, -1: missing
    };
    // The first case stores "fr" and passes "de_DE", so it shows that the argument wins. In the
    // last one both are empty, and what is expected is worked out from the system's locale.
    const Case cases[] = {
        {"de_DE", "fr", "de_DE", "override", true, 1},
        {"", "de", "de", "options", true, 1},
        {"en_GB", "", "en_GB", "override", false, 0},
        {"en", "", "en", "override", false, 0},
        {"_x", "", "_x", "override", false, -1},
        {"C", "", "C", "override", false, 0}, // a machine without a language: English, no warning
        {"", "", system, "system", system.rfind("de", 0) == 0,
         system.rfind("en", 0) == 0 || system == "C" ? 0 : 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Stored before the call, because installTranslators falls back to this option when its
        // argument is empty.
        string_set_cstr(AppContext().options().language, c.option);
        LogCapture log(LOGCATEGORY_App);
        gui().installTranslators(QString::fromUtf8(c.argument));
        EXPECT_EQ(gui().locale().toStdString(), c.locale);
        std::vector<std::string> expected = {"Info: installing translators: locale=" + c.locale +
                                             ", source=" + c.source + ", dir=" + dir};
        const bool english = c.locale.rfind("en", 0) == 0 || c.locale == "C";
        // One line about the application's texts is expected in each case: loaded, not needed for
        // English and "C", or a warning. The file name carries the full locale, so "de_DE" gives
        // qmlib_de_DE.qm in the log.
        expected.push_back(c.app     ? "Info: loaded app translation: qmlib_" + c.locale + ".qm"
                           : english ? "Info: English texts for locale '" + c.locale + "': no translation needed"
                                     : "Warning: no app translation for locale '" + c.locale +
                                           "' (falling back to English)");
        if (c.qt == 1) expected.push_back("Info: loaded Qt translation: qtbase_" + c.locale + ".qm");
        if (c.qt == -1)
            expected.push_back("Warning: no Qt translation for locale '" + c.locale +
                               "' (falling back to English)");
        std::vector<std::string> got = app_messages(log);
        // Three lines must be there, but the last may be a success or a warning. It is dropped
        // after the count, so the first two can still be compared exactly.
        if (c.qt == 2) {
            // The machine's own language: a Qt translation is attempted, found or not.
            ASSERT_EQ(got.size(), 3u) << log.text();
            got.pop_back();
        }
        EXPECT_EQ(got, expected) << log.text();
        EXPECT_EQ(QCoreApplication::translate("LanguageDialog", kHeadingEn).toStdString(),
                  c.app ? kHeadingDe : kHeadingEn);
        if (c.qt == 1) {
            EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
        }
        // Covers both the Qt translation that was not tried and the one that was missing: the text
        // stays English, and nothing from an earlier case may linger. For the value 2 no text is
        // checked.
        if (c.qt == 0 || c.qt == -1) {
            EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
        }
    }
}

TEST_F(TranslatorsTest, SwitchingBackToEnglishRemovesBothTranslators) {
    gui().installTranslators("de");
    // Without German in place first, the English text further down would prove nothing about
    // removal.
    ASSERT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
    gui().installTranslators("en");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
    EXPECT_EQ(QCoreApplication::translate("LanguageDialog", kHeadingEn), kHeadingEn);
}

// The table holds the expected rows in the order of the combo box, so a row number serves as an
// index into both.
TEST_F(LanguageDialogTest, ListsTheNineteenLanguagesAndPreselectsTheStoredOne) {
    // Some names are split after an escape because the next letter, a or e, is also a hexadecimal
    // digit and would be read as part of it.
    const std::pair<const char*, const char*> languages[] = {
        {"English", "en"},
        {"\xC4\x8C"
         "e\xC5\xA1tina (Czech)",
         "cs"},
        {"Dansk (Danish)", "da"},
        {"Deutsch (German)", "de"},
        {"Espa\xC3\xB1ol (Spanish)", "es"},
        {"Fran\xC3\xA7"
         "ais (French)",
         "fr"},
        {"Italiano (Italian)", "it"},
        {"Nederlands (Dutch)", "nl"},
        {"Norsk Nynorsk (Norwegian)", "nn"},
        {"Polski (Polish)", "pl"},
        {"Portugu\xC3\xAAs Brasil (Portuguese)", "pt_BR"},
        {"Suomi (Finnish)", "fi"},
        {"Svenska (Swedish)", "sv"},
        {"T\xC3\xBCrk\xC3\xA7"
         "e (Turkish)",
         "tr"},
        {"\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 (Russian)", "ru"},
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 (Korean)", "ko"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E (Japanese)", "ja"},
        {"\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87 (Chinese Simplified)", "zh_CN"},
        {"\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87 (Chinese Traditional)", "zh_TW"},
    };
    struct Case {
        const char* option;
        int row;
    };
    // The stored code must match an entry exactly. "DE" differs in case and "pt" is only the start
    // of "pt_BR", so both fall back to row 0, English, as do an unknown code and an empty one.
    const Case cases[] = {{"", 0}, {"de", 3}, {"pt_BR", 10}, {"zh_TW", 18}, {"xx", 0}, {"DE", 0}, {"pt", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        string_set_cstr(AppContext().options().language, c.option);
        LogCapture log(LOGCATEGORY_App);
        LanguageDialog dialog;
        QComboBox* combo = dialog.findChild<QComboBox*>("combo_language");
        ASSERT_EQ(combo->count(), 19);
        for (int i = 0; i < 19; ++i) {
            EXPECT_EQ(combo->itemText(i), QString::fromUtf8(languages[i].first)) << i;
            EXPECT_EQ(combo->itemData(i, Qt::UserRole).toString(), QString::fromUtf8(languages[i].second))
                << i;
        }
        EXPECT_EQ(combo->currentIndex(), c.row);
        EXPECT_EQ(dialog.language(), QString::fromUtf8(languages[c.row].second));
        EXPECT_EQ(dialog.windowTitle(), "Choose Language");
        EXPECT_FALSE(dialog.findChild<QLabel*>("label_logo")->pixmap().isNull());
        // Choosing the stored row while the dialog is being built must not count as a pick by the
        // user, or opening the dialog would already switch the language.
        EXPECT_EQ(log.text().find("installing translators"), std::string::npos)
            << "building the dialog installed a language";
    }
}

TEST_F(LanguageDialogTest, EachPickInstallsItsLanguageAndTheFormFollows) {
    string_set_cstr(AppContext().options().language, "en");
    // The empty argument makes the stored option "en" decide, so the test starts from English
    // whatever ran before.
    gui().installTranslators(QString());
    LanguageDialog dialog;
    QComboBox* combo = dialog.findChild<QComboBox*>("combo_language");
    QLabel* heading = dialog.findChild<QLabel*>("labelHeading");
    ASSERT_EQ(heading->text(), kHeadingEn);
    for (int row = 0; row < LANGUAGE_Count; ++row) {
        // Row 0 is already selected, and QComboBox reports no change for it; the locale is "en"
        // there from the call above. The later rows are real changes.
        combo->setCurrentIndex(row);
        // The language change reaches the widgets as Qt delivers it, in the event loop.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(gui().locale(), QString::fromUtf8(LANGUAGE_Entries[row].code));
        const bool german = std::string(LANGUAGE_Entries[row].code) == "de";
        // Only German has a test translation. The row after it must therefore bring the English
        // heading back, which shows that the form follows a language being removed as well as one
        // being added.
        EXPECT_EQ(heading->text().toStdString(), german ? kHeadingDe : kHeadingEn)
            << LANGUAGE_Entries[row].code;
    }
}

// Picking a language switches the application at once, so closing without OK has to undo that. The
// target is the stored option, or the system's language where the option is empty.
TEST_F(LanguageDialogTest, LeavingWithoutAcceptingSwitchesBackToTheSavedLanguage) {
    enum class Way { Cancel, Escape, Window, OK };
    const std::string system = QLocale::system().name().toStdString();
    struct Case {
        Way way;
        const char* option;
        std::string after;
    };
    const Case cases[] = {
        {Way::Cancel, "en", "en"}, {Way::Escape, "fr", "fr"}, {Way::Window, "en", "en"},
        {Way::Cancel, "", system}, {Way::OK, "en", "de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "way " << int(c.way) << " option " << c.option);
        string_set_cstr(AppContext().options().language, c.option);
        gui().installTranslators(QString());
        // Neither of the values expected from exec, so a result that was never set would fail
        // below.
        int result = -1;
        {
            // The dialog is destroyed at the end of this block. The locale is checked only
            // afterwards, so it also has to hold once the dialog is gone.
            LanguageDialog dialog;
            whenModal([&](QDialog* modal) {
                modal->findChild<QComboBox*>("combo_language")->setCurrentIndex(3);
                ASSERT_EQ(gui().locale(), "de");
                if (c.way == Way::Cancel) modal->findChild<QPushButton*>("buttonCancel")->click();
                if (c.way == Way::Escape) pressEscape(modal);
                if (c.way == Way::Window) modal->close();
                if (c.way == Way::OK) modal->findChild<QPushButton*>("buttonOK")->click();
            });
            result = dialog.exec();
            // language() goes on reporting the row picked, even after a cancel. A caller has to
            // look at the result of exec before using it.
            EXPECT_EQ(dialog.language(), "de");
            EXPECT_FALSE(dialog.restartRequested);
        }
        EXPECT_EQ(result, c.way == Way::OK ? 1 : 0);
        // After OK the previewed "de" stays in place although the option still says "en"; storing
        // the new choice is left to the caller.
        EXPECT_EQ(gui().locale().toStdString(), c.after);
        EXPECT_STREQ(string_cstr(AppContext().options().language), c.option)
            << "the dialog stores nothing itself";
    }
}

TEST_F(LanguageDialogTest, RestartIsOfferedOnlyWithAParentAndOnlyForAnotherLanguage) {
    string_set_cstr(AppContext().options().language, "fr");
    {
        LanguageDialog firstRun;
        // isVisibleTo asks whether the widget would be seen if the dialog were shown. The dialog
        // is never shown here, so isVisible would be false in any case.
        EXPECT_FALSE(firstRun.findChild<QPushButton*>("buttonRestart")->isVisibleTo(&firstRun));
        // Without a parent, even a pick that differs from the stored "fr" must not bring up the
        // button or the hint.
        firstRun.findChild<QComboBox*>("combo_language")->setCurrentIndex(3);
        EXPECT_FALSE(firstRun.findChild<QPushButton*>("buttonRestart")->isVisibleTo(&firstRun));
        EXPECT_FALSE(firstRun.findChild<QLabel*>("labelRestartHint")->isVisibleTo(&firstRun));
    }
    QWidget window;
    LanguageDialog dialog(&window);
    QPushButton* restart = dialog.findChild<QPushButton*>("buttonRestart");
    QLabel* hint = dialog.findChild<QLabel*>("labelRestartHint");
    QComboBox* combo = dialog.findChild<QComboBox*>("combo_language");
    struct Step {
        int row;
        bool offered;
    };
    // With a parent the button is there from the start but disabled, since the row selected first
    // is the stored language.
    EXPECT_TRUE(restart->isVisibleTo(&dialog));
    EXPECT_FALSE(restart->isEnabled());
    EXPECT_FALSE(hint->isVisibleTo(&dialog));
    // Row 5 is the stored "fr", rows 3 and 0 are other languages. Going back to row 5 withdraws
    // the offer, so the pick is compared with the stored language and not with the pick before it.
    for (const Step& step : {Step{3, true}, Step{5, false}, Step{0, true}, Step{5, false}}) {
        SCOPED_TRACE(step.row);
        combo->setCurrentIndex(step.row);
        EXPECT_TRUE(restart->isVisibleTo(&dialog));
        EXPECT_EQ(restart->isEnabled(), step.offered);
        EXPECT_EQ(hint->isVisibleTo(&dialog), step.offered);
    }
}

TEST_F(LanguageDialogTest, RestartSetsTheRequestAndAccepts) {
    string_set_cstr(AppContext().options().language, "en");
    QWidget window;
    LanguageDialog dialog(&window);
    whenModal([](QDialog* modal) {
        // The pick has to come first: the button is enabled only for a language other than the
        // stored one, and click() on a disabled button does nothing, which would leave the dialog
        // open.
        modal->findChild<QComboBox*>("combo_language")->setCurrentIndex(3);
        modal->findChild<QPushButton*>("buttonRestart")->click();
    });
    EXPECT_EQ(dialog.exec(), int(QDialog::Accepted));
    // Accepted alone is also what OK gives, so this flag is what tells the caller that a restart
    // was asked for.
    EXPECT_TRUE(dialog.restartRequested);
    EXPECT_EQ(dialog.language(), "de");
}

} // namespace
} // namespace qm::test
