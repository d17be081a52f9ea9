// The script area: the markup block of a script becomes one editor per parameter; values move to
// and from the script parameter store.

#include "script_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_scriptparameters.h"
#include "qm/core/log.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLayout>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>

#include <climits>
#include <functional>
#include <unistd.h>

namespace qm::test {
namespace {

using ScriptUITest = ScriptBench;

// One parameter description, the editor it must get and the value text it must give.
struct EditorCase {
    // Goes to SCOPED_TRACE, so a failed check inside the shared loop names the case it belongs to.
    const char* what;
    const char* description; // the JSON object of the parameter "p"
    // Compared with the exact class name from the meta object, so an editor of a subclass with its
    // own Q_OBJECT name would not pass.
    const char* editorClass;
    // The plain value as valueText() gives it: no prefix, suffix or padding. An editor may show
    // "x9 s" while this text is "9".
    const char* valueText;
    // Further checks for this case, run after the class and the value text were compared. nullptr
    // when those two say enough.
    std::function<void(ScriptParameterWidget*)> check;
};

// Each case is wrapped into a markup of one parameter, written to a script and parsed into a fresh
// area. Editor class, value text and enabled state are then compared the same way for all cases,
// and the lambda adds what is special to one.
TEST_F(ScriptUITest, EachParameterDescriptionGetsItsEditorAndValueText) {
    const EditorCase cases[] = {
        {"integer alone", R"({"name":"p","type":"integer"})", "QSpinBox", "0",
         [](ScriptParameterWidget* w) {
             // Without min, max and step the spin box gets the range 0 to 999999999 in steps of 1,
             // and the value starts at 0.
             auto* spin = qobject_cast<QSpinBox*>(w->editor());
             EXPECT_EQ(spin->minimum(), 0);
             EXPECT_EQ(spin->maximum(), 999999999);
             EXPECT_EQ(spin->singleStep(), 1);
         }},
        {"integer with range and texts",
         R"({"name":"p","type":"integer","min":2,"max":9,"step":3,"value":20,"prefix":"x","suffix":" s"})",
         "QSpinBox", "9",
         [](ScriptParameterWidget* w) {
             // The value 20 lies above max 9 and ends at 9. The step does not snap it: counting
             // from 2 by 3 gives 2, 5, 8, yet 9 stays.
             auto* spin = qobject_cast<QSpinBox*>(w->editor());
             EXPECT_EQ(spin->singleStep(), 3);
             // text() includes prefix and suffix, while the value text of the same editor is the
             // bare "9".
             EXPECT_EQ(spin->text(), QString("x9 s"));
         }},
        {"decimal 0.1 with two decimals", R"({"name":"p","type":"decimal","value":0.1,"decimals":2})",
         "QDoubleSpinBox", "0.1",
         [](ScriptParameterWidget* w) {
             // The display is padded to two decimals, but the value text drops the trailing zero
             // and stays "0.1".
             EXPECT_EQ(qobject_cast<QDoubleSpinBox*>(w->editor())->text(), "0.10");
         }},
        {"decimal 0.125 with three decimals keeps its digits",
         R"({"name":"p","type":"decimal","value":0.125,"decimals":3})", "QDoubleSpinBox", "0.125",
         [](ScriptParameterWidget* w) {
             // A QDoubleSpinBox rounds a value to the decimals it has at that moment, two by
             // default. The decimals must therefore be set before the value, or 0.125 would lose
             // its last digit.
             EXPECT_EQ(qobject_cast<QDoubleSpinBox*>(w->editor())->text(), "0.125");
         }},
        {"a minimum of 0.125 with three decimals stays 0.125",
         R"({"name":"p","type":"decimal","min":0.125,"decimals":3})", "QDoubleSpinBox", "0.125",
         [](ScriptParameterWidget* w) {
             // setMinimum() rounds to the current decimals too, so the same order holds for the
             // bounds. 0.125 is 1/8 and exact in binary, which allows the plain comparison. With
             // no value given, the editor starts at this minimum.
             EXPECT_EQ(qobject_cast<QDoubleSpinBox*>(w->editor())->minimum(), 0.125);
         }},
        {"decimal asking for a dial keeps the spin box",
         R"({"name":"p","type":"decimal","ui":"dial","value":2.5})", "QDoubleSpinBox", "2.5", nullptr},
        {"decimal asking for text", R"({"name":"p","type":"decimal","ui":"text","value":"1.5"})", "QLineEdit",
         "1.5", nullptr},
        {"boolean asking for text", R"({"name":"p","type":"boolean","ui":"text"})", "QCheckBox", "0",
         [](ScriptParameterWidget* w) {
             // A boolean keeps its check box even when the markup asks for text, and the caption
             // is fixed rather than taken from the parameter's name.
             EXPECT_EQ(qobject_cast<QCheckBox*>(w->editor())->text(), "Enable");
         }},
        {"boolean true", R"({"name":"p","type":"boolean","value":true})", "QCheckBox", "1", nullptr},
        {"boolean 1 is not true", R"({"name":"p","type":"boolean","value":1})", "QCheckBox", "0", nullptr},
        {"time", R"({"name":"p","type":"time","value":"01:01:01"})", "QTimeEdit", "3661",
         [](ScriptParameterWidget* w) {
             // The value text of a time is its seconds since midnight: 01:01:01 is 3600 + 60 + 1 =
             // 3661.
             EXPECT_EQ(qobject_cast<QTimeEdit*>(w->editor())->displayFormat(), "hh:mm:ss");
             EXPECT_EQ(w->editor()->toolTip(), "Time in Hour:Minute:Second");
         }},
        {"time that does not read keeps midnight", R"({"name":"p","type":"time","value":"25:99"})",
         "QTimeEdit", "0", nullptr},
        {"string asking for a slider", R"({"name":"p","type":"string","ui":"slider","value":"abc"})",
         "QLineEdit", "abc", nullptr},
        {"no type asking for a list", R"({"name":"p","ui":"list","items":["a","b","c"],"value":"b"})",
         "QComboBox", "b", nullptr},
        {"list value that is no item", R"({"name":"p","ui":"list","items":["a","b"],"value":"zz"})",
         "QComboBox", "a", nullptr},
        {"integer asking for a check box", R"({"name":"p","type":"integer","ui":"checkbox","value":true})",
         "QCheckBox", "1", nullptr},
        {"integer asking for a button", R"({"name":"p","type":"integer","ui":"button","value":"Go"})",
         "QPushButton", "Go", nullptr},
        {"unknown ui text", R"({"name":"p","type":"integer","ui":"Slider"})", "QSpinBox", "0", nullptr},
        {"slider reads every key as an integer",
         R"({"name":"p","type":"integer","ui":"slider","min":"5","max":50.7,"step":2,"value":20})", "QSlider",
         "20",
         [](ScriptParameterWidget* w) {
             // The minimum "5" is a JSON text, not a number, and counts as 0. The maximum 50.7
             // loses its fraction and becomes 50. The value 20 lies within 0 to 50 and stays.
             auto* slider = qobject_cast<QSlider*>(w->editor());
             EXPECT_EQ(slider->minimum(), 0);
             EXPECT_EQ(slider->maximum(), 50);
             EXPECT_EQ(slider->singleStep(), 2);
             // The slider shares its parent widget with a label showing the number, so the label
             // is looked up from the parent and not from the slider.
             auto* label = slider->parentWidget()->findChild<QLabel*>();
             ASSERT_NE(label, nullptr);
             EXPECT_EQ(label->text(), "20");
             // Moving the slider from code must update the label as well, so the label follows the
             // slider's value and is not just filled once at the start.
             slider->setValue(33);
             EXPECT_EQ(label->text(), "33");
         }},
        {"slider with a text max", R"({"name":"p","type":"integer","ui":"slider","max":"7","value":3})",
         "QSlider", "0",
         [](ScriptParameterWidget* w) { EXPECT_EQ(qobject_cast<QSlider*>(w->editor())->maximum(), 0); }},
        {"dial reads only numbers", R"({"name":"p","type":"integer","ui":"dial","max":"7","value":30})",
         "QDial", "30",
         [](ScriptParameterWidget* w) { EXPECT_EQ(qobject_cast<QDial*>(w->editor())->maximum(), 100); }},
        {"huge bounds clamp to 32 bits",
         R"({"name":"p","type":"integer","min":-1e12,"max":1e12,"value":3000000000})", "QSpinBox",
         "2147483647",
         [](ScriptParameterWidget* w) {
             // Neither bound of 1e12 fits an int, so each must be clamped while still a wide
             // number. The value 3000000000 goes the same way and ends at 2147483647.
             auto* spin = qobject_cast<QSpinBox*>(w->editor());
             EXPECT_EQ(spin->minimum(), INT_MIN);
             EXPECT_EQ(spin->maximum(), INT_MAX);
         }},
        {"huge slider bound clamps",
         R"({"name":"p","type":"integer","ui":"slider","max":1e12,"value":-5000000000})", "QSlider", "0",
         [](ScriptParameterWidget* w) {
             // Only max is given here, so the minimum is 0, and the value -5000000000 ends there,
             // not at INT_MIN.
             EXPECT_EQ(qobject_cast<QSlider*>(w->editor())->maximum(), INT_MAX);
         }},
        {"action", R"({"name":"p","type":"action","ui":"text","value":"Shoot now"})", "QPushButton",
         "Shoot now", nullptr},
        {"label, description", R"({"name":"p","label":"Count","description":"how many"})", "QLineEdit", "",
         [](ScriptParameterWidget* w) {
             // The label takes the place of the name "p" as the title.
             EXPECT_EQ(w->title(), "Count");
             QStringList texts;
             // findChildren() searches the whole widget tree below the parameter, so the check
             // does not depend on where in the layout the description sits.
             for (QLabel* l : w->findChildren<QLabel*>())
                 texts << l->text();
             EXPECT_TRUE(texts.contains("<i>how many</i>")) << texts.join("|").toStdString();
         }},
    };
    // Numbers the script files: editor1.py, editor2.py and so on.
    int n = 0;
    for (const EditorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A file name of its own per case: values are stored per file name.
        const std::string path = writeMarked("editor" + std::to_string(++n) + ".py",
                                             std::string(R"({"ui":[)") + c.description + "]}");
        // Built anew for each case and destroyed at the end of the round, so no parameter widget
        // of one case reaches the next.
        ScriptUIWidget area;
        ASSERT_TRUE(parse(area, path));
        ScriptParameterWidget* w = param(area, "p");
        // A failed ASSERT leaves the whole test, so the remaining cases are not run. It is used
        // where the lines below would dereference a null pointer.
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->editor(), nullptr);
        EXPECT_STREQ(w->editor()->metaObject()->className(), c.editorClass);
        EXPECT_EQ(w->valueText(), QString(c.valueText));
        // None of the cases has an "enable" key, and a parameter without one counts as enabled.
        EXPECT_TRUE(w->isParameterEnabled());
        if (c.check) c.check(w);
    }
}

// Parameter "a" has no value and must start at the current hour with minutes and seconds at zero;
// "b" must read the date text of its markup.
TEST_F(ScriptUITest, DateTimeStartsAtTheHourAndReadsItsValue) {
    const std::string path = writeMarked("dt.py", R"({"ui":[{"name":"a","type":"datetime"},
        {"name":"b","type":"datetime","value":"Mon Dec 14 10:20:30 2026"}]})");
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, path));
    const QDateTime now = QDateTime::currentDateTime();
    // The clock is read after the parse. If the parse ran at 10:59:59 and this at 11:00:00, the
    // editor holds 10:00 and this 11:00, which are 3600 seconds apart and just within the bound.
    const QDateTime hour(now.date(), QTime(now.time().hour(), 0));
    auto* a = qobject_cast<QDateTimeEdit*>(param(area, "a")->editor());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->displayFormat(), "d MMM yy hh:mm:ss");
    // The hour may turn between the two readings.
    EXPECT_LE(std::abs(a->dateTime().secsTo(hour)), 3600);
    EXPECT_EQ(a->dateTime().time().minute(), 0);
    EXPECT_EQ(a->dateTime().time().second(), 0);
    // Built as local time, like the expected seconds derived from it, so the test does not depend
    // on the time zone of the machine.
    const QDateTime b(QDate(2026, 12, 14), QTime(10, 20, 30));
    EXPECT_EQ(param(area, "b")->valueText(), QString::number(b.toSecsSinceEpoch()));
}

// The mere presence of "enable" makes the box checkable. Only JSON false unchecks it: the number 0
// leaves it checked.
TEST_F(ScriptUITest, EnableMakesTheBoxCheckableAndOnlyFalseUnchecksIt) {
    const std::string path =
        writeMarked("enable.py", R"({"ui":[{"name":"off","type":"integer","enable":false},
        {"name":"on","type":"integer","enable":0},{"name":"plain","type":"integer"}]})");
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, path));
    ScriptParameterWidget* off = param(area, "off");
    EXPECT_TRUE(off->isCheckable());
    EXPECT_FALSE(off->isChecked());
    EXPECT_FALSE(off->isParameterEnabled());
    // An unchecked box also disables its editor, not just the flag that isParameterEnabled()
    // reports.
    EXPECT_FALSE(off->editor()->isEnabled());
    EXPECT_TRUE(param(area, "on")->isCheckable());
    EXPECT_TRUE(param(area, "on")->isParameterEnabled());
    EXPECT_FALSE(param(area, "plain")->isCheckable());
    // Checking the box later, as a user would, turns the parameter on again in spite of the
    // markup's false.
    off->setChecked(true);
    EXPECT_TRUE(off->isParameterEnabled());
}

// What a parse shows, logs and returns for each kind of markup.
TEST_F(ScriptUITest, MarkupOutcomes) {
    struct Case {
        const char* what;
        std::string text; // the script file's text; empty: no file at all
        // The result expected from parse(). It depends on whether a block was found, not on its
        // content: an empty block and one with invalid JSON both give true.
        bool runnable;
        // The parameters expected, in layout order; entries without a usable name are left out.
        QStringList names;
        // An empty text is a check too: no warning at all may then be logged.
        const char* warning; // a Warning expected once ("" none)
        // Unlike the warning, an empty text here checks nothing.
        const char* error;   // an Error of the App category expected ("" none)
    };
    const Case cases[] = {
        {"two of one name",
         "\"\"\"{\"ui\":[{\"name\":\"a\",\"label\":\"first\"},{\"name\":\"b\"},{\"name\":\"a\",\"label\":"
         "\"second\"}]}\"\"\"",
         true,
         {"a", "b"},
         "script parameter already defined: a",
         ""},
        {"unnamed entries",
         "\"\"\"{\"ui\":[{\"type\":\"integer\"},{\"name\":\"\"},{\"name\":5},{\"name\":\"x\"}]}\"\"\"",
         true,
         {"x"},
         "",
         ""},
        {"ui as an object",
         "\"\"\"{\"ui\":{\"one\":{\"name\":\"u\"},\"two\":{\"name\":\"v\"}}}\"\"\"",
         true,
         {"u", "v"},
         "",
         ""},
        {"empty block", "\"\"\"\"\"\"\nprint(1)\n", true, {}, "", ""},
        {"invalid JSON", "\"\"\"{\"ui\": [\"\"\"\n", true, {}, "", "failed to load script UI:"},
        {"no block", "print('hello')\n", false, {}, "", ""},
        {"no file", "", false, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case without text uses a path that is not written. The others overwrite one
        // outcome.py, which does no harm because names, titles and logs are compared here, not
        // values.
        const std::string path =
            c.text.empty() ? m_scripts.file("missing.py") : writeScript("outcome.py", c.text);
        ScriptUIWidget area;
        // Must exist before parse() runs, since the messages are logged during the parse.
        LogCapture log(LOGCATEGORY_App);
        EXPECT_EQ(parse(area, path), c.runnable);
        EXPECT_EQ(names(area), c.names);
        // Tests the first character, so "" selects the branch that expects silence.
        if (*c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
        } else {
            EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
        }
        if (*c.error) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error), 1u) << log.text();
        }
        // Of two entries with one name the first is kept, so the title is "first" and not
        // "second".
        if (c.names.contains("a")) {
            EXPECT_EQ(param(area, "a")->title(), "first");
        }
        // The layout holds the parameters in order and one stretch after them.
        ASSERT_EQ(area.layout()->count(), int(c.names.size()) + 1);
        EXPECT_NE(area.layout()->itemAt(int(c.names.size()))->spacerItem(), nullptr);
    }
}

// One area parses three paths in a row, so anything left over from an earlier script would show up
// in the later checks.
TEST_F(ScriptUITest, NameDescriptionAndAutorunComeFromTheMarkupAndAreClearedBeforeEachParse) {
    const std::string full =
        writeMarked("full.py", R"({"name":"Full","description":"Does it all","autorun":true})");
    // The number 1 is not JSON true, so autorun stays off. Name and description are missing on
    // purpose, to show that "Full" does not linger.
    const std::string one = writeMarked("one.py", R"({"autorun":1})");
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, full));
    EXPECT_EQ(area.name(), "Full");
    EXPECT_EQ(area.description(), "Does it all");
    EXPECT_TRUE(area.autorun());
    EXPECT_EQ(std::string(filepath_cstr(area.scriptPath())), full);
    ASSERT_TRUE(parse(area, one));
    EXPECT_EQ(area.name(), "");
    EXPECT_EQ(area.description(), "");
    EXPECT_FALSE(area.autorun());
    // A parse that fails clears the script path too, so the area does not go on pointing at
    // one.py.
    EXPECT_FALSE(parse(area, m_scripts.file("gone.py")));
    EXPECT_STREQ(filepath_cstr(area.scriptPath()), "");
}

TEST_F(ScriptUITest, ActionButtonLogsAndEmitsItsName) {
    const std::string path =
        writeMarked("action.py", R"({"ui":[{"name":"shoot","type":"action","value":"Shoot now"}]})");
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, path));
    // A list rather than a single string, so a second emission for one click would fail the
    // comparison.
    std::vector<std::string> emitted;
    QObject::connect(&area, &ScriptUIWidget::runAction,
                     [&](const string_t& name) { emitted.push_back(string_cstr(name)); });
    LogCapture log(LOGCATEGORY_App);
    // click() runs the connected slots before it returns, so the results can be checked at once
    // without an event loop.
    qobject_cast<QPushButton*>(param(area, "shoot")->editor())->click();
    // The signal carries the parameter's name "shoot", not the button text "Shoot now".
    EXPECT_EQ(emitted, std::vector<std::string>{"shoot"});
    EXPECT_EQ(log.count(LOGLEVEL_Info, "script action triggered: shoot"), 1u) << log.text();
}

// ---- stored values ----

const char* const k_stored_markup = R"({"ui":[
    {"name":"count","type":"integer","min":1,"max":50,"value":5},
    {"name":"ratio","type":"decimal","max":2,"value":0.5},
    {"name":"flag","type":"boolean"},
    {"name":"mode","ui":"list","items":["fast","slow"],"value":"fast"},
    {"name":"at","type":"time","value":"00:00:10"},
    {"name":"title","value":"a"},
    {"name":"when","type":"datetime","value":"Mon Dec 14 10:20:30 2026"},
    {"name":"go","type":"action","value":"Go"},
    {"name":"opt","type":"integer","enable":false}]})";

// Stored texts applied to each editor, and what the editor then gives back.
TEST_F(ScriptUITest, StoredValuesAreAppliedAsEachEditorReadsThem) {
    // One stored text for one parameter of the markup above, and the value text expected after the
    // parse.
    struct Case {
        const char* name;
        const char* stored;
        const char* expected;
    };
    // Numbers are clamped to the markup's range: "500" gives 50, and "x" reads as 0 and gives the
    // minimum 1. A flag is set by "1" alone. An unknown list item leaves the markup's "fast", but
    // an unreadable time gives 0, not the markup's 10 seconds. The action button keeps its text.
    const Case cases[] = {
        {"count", "7", "7"},
        {"count", "500", "50"},
        {"count", "x", "1"},
        {"count", "99999999999", "50"},
        {"ratio", "1.25", "1.25"},
        {"ratio", "9", "2"},
        {"ratio", "no", "0"},
        {"flag", "1", "1"},
        {"flag", "2", "0"},
        {"flag", "true", "0"},
        {"mode", "slow", "slow"},
        {"mode", "other", "fast"},
        {"at", "3661", "3661"},
        {"at", "junk", "0"},
        {"title", "text here", "text here"},
        {"go", "Other", "Go"},
    };
    const std::string path = writeMarked("stored.py", k_stored_markup);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + c.stored);
        // Written anew in each round, just before the parse that reads it. The area of the round
        // before is already destroyed by then, so what it saved on its way out cannot overwrite
        // this text.
        AppContext().scriptParameters().setParameter(String(path.c_str()), String(c.name), true,
                                                     String(c.stored));
        ScriptUIWidget area;
        ASSERT_TRUE(parse(area, path));
        EXPECT_EQ(param(area, c.name)->valueText(), QString(c.expected));
    }
    // A date-time keeps its markup value.
    const QString markupWhen =
        QString::number(QDateTime(QDate(2026, 12, 14), QTime(10, 20, 30)).toSecsSinceEpoch());
    // The stored "12" would be 12 seconds after the epoch if it were applied; the date from the
    // markup must win.
    AppContext().scriptParameters().setParameter(String(path.c_str()), String("when"), true, String("12"));
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, path));
    EXPECT_EQ(param(area, "when")->valueText(), markupWhen);
    // The stored flag checks a checkable box.
    AppContext().scriptParameters().setParameter(String(path.c_str()), String("opt"), true, String("3"));
    // A second area, because parsing again with the first would save its unchecked "opt" over the
    // flag just stored.
    ScriptUIWidget again;
    ASSERT_TRUE(parse(again, path));
    // The markup says "enable": false, so the checked state can only come from the store.
    EXPECT_TRUE(param(again, "opt")->isParameterEnabled());
    EXPECT_EQ(param(again, "opt")->valueText(), "3");
}

// Changed values are followed through both moments of saving, the next parse and the destruction
// of the area, and then into the file the store writes.
TEST_F(ScriptUITest, ValuesAreSavedBeforeTheNextParseUnderThePreviousFileName) {
    const std::string first = writeMarked("a/run.py", k_stored_markup);
    const std::string other = writeMarked("other.py", R"({"ui":[{"name":"count","type":"integer"}]})");
    const std::string second = writeMarked("b/run.py", k_stored_markup);
    ScriptParameters& store = AppContext().scriptParameters();
    {
        // The inner block ends the area's life before the store is read again below.
        ScriptUIWidget area;
        ASSERT_TRUE(parse(area, first));
        qobject_cast<QSpinBox*>(param(area, "count")->editor())->setValue(12);
        // Index 1 is "slow"; the markup starts at "fast".
        qobject_cast<QComboBox*>(param(area, "mode")->editor())->setCurrentIndex(1);
        param(area, "opt")->setChecked(true);
        // This parse first saves the values of the widgets it is about to replace, under the
        // script they belong to.
        ASSERT_TRUE(parse(area, other));
        // Saved under run.py, not other.py.
        bool enabled = false;
        String value;
        ASSERT_TRUE(store.getParameter(String(first.c_str()), String("count"), enabled, value));
        EXPECT_STREQ(string_cstr(value), "12");
        EXPECT_TRUE(enabled);
        ASSERT_TRUE(store.getParameter(String(first.c_str()), String("opt"), enabled, value));
        EXPECT_TRUE(enabled);
        // other.py has no "mode", so finding one here would mean run.py's values were saved under
        // the wrong name.
        EXPECT_FALSE(store.getParameter(String(other.c_str()), String("mode"), enabled, value));
        // The other script starts from its markup (nothing was stored for it).
        EXPECT_EQ(param(area, "count")->valueText(), "0");
        // A script of the same file name in another folder gets run.py's values.
        ASSERT_TRUE(parse(area, second));
        EXPECT_EQ(param(area, "count")->valueText(), "12");
        EXPECT_EQ(param(area, "mode")->valueText(), "slow");
        EXPECT_TRUE(param(area, "opt")->isParameterEnabled());
        qobject_cast<QSpinBox*>(param(area, "count")->editor())->setValue(21);
    }
    // The destroyed area saved its values.
    bool enabled = false;
    String value;
    // The value 21 was set while b/run.py was loaded, yet it is read through the path of a/run.py:
    // both share one entry, as only the file name counts.
    ASSERT_TRUE(store.getParameter(String(first.c_str()), String("count"), enabled, value));
    EXPECT_STREQ(string_cstr(value), "21");

    // The store's file, as another program reads it.
    const std::string file = m_scripts.file("params.json");
    store.save(String(file.c_str()));
    // The utf-8-sig codec reads the file with or without a byte order mark. Sorted keys make the
    // printed text independent of the order in the file.
    const std::string script = "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8-sig'))\n"
                               "print(json.dumps(d,sort_keys=True))\n";
    const std::string py = writeScript("readstore.py", script);
    const ChildResult result = run_child({"/usr/bin/python3", py, file});
    // json.load() raises on malformed input and ends the script with a non-zero status, so this
    // also checks that the file is valid JSON.
    ASSERT_EQ(result.status, 0) << result.err;
    // An entry's key is the file name and the parameter name joined by a bar, without the folder.
    EXPECT_NE(result.out.find("run.py|count"), std::string::npos) << result.out;
    // The quotes are part of the search: values are stored as texts, even those of an integer
    // parameter.
    EXPECT_NE(result.out.find("\"21\""), std::string::npos) << result.out;
}

// The script is deleted while its editors still hold a changed value; the next parse, which would
// normally save that value, must leave the store alone.
TEST_F(ScriptUITest, NothingIsSavedOrRestoredOnceTheFileIsGone) {
    const std::string path = writeMarked("gone.py", R"({"ui":[{"name":"count","type":"integer"}]})");
    const std::string other = writeMarked("stay.py", R"({"ui":[]})");
    ScriptParameters& store = AppContext().scriptParameters();
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, path));
    qobject_cast<QSpinBox*>(param(area, "count")->editor())->setValue(4);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // An empty "ui" list is still a block, so the parse succeeds with no parameters.
    ASSERT_TRUE(parse(area, other));
    bool enabled = false;
    String value;
    EXPECT_FALSE(store.getParameter(String(path.c_str()), String("count"), enabled, value));
}

TEST_F(ScriptUITest, LargeScriptsAndAnUnclosedQuoteLoadOnTheGuiThread) {
    // 2u << 20 is 2097152 characters, so the markup block comes only after 2 MiB of filler.
    std::string big(2u << 20, 'x');
    // Breaks the filler into lines of 80 characters: newlines stand at 80, 161, 242 and so on.
    for (size_t i = 80; i < big.size(); i += 81)
        big[i] = '\n';
    const std::string large = writeScript(
        "large.py", "# filler\n" + big + "\n\"\"\"{\"name\":\"Large\",\"ui\":[{\"name\":\"n\"}]}\"\"\"\n");
    ScriptUIWidget area;
    ASSERT_TRUE(parse(area, large));
    EXPECT_EQ(area.name(), "Large");
    EXPECT_EQ(names(area), QStringList{"n"});

    // Three opening quotes and 50000 characters with no closing ones: the search for the end runs
    // to the end of the file and must give up cleanly.
    const std::string unclosed = writeScript("unclosed.py", "x = 1\n\"\"\"" + std::string(50000, 'q') + "\n");
    // This warning is logged under the Script category, not under App as in the other tests.
    LogCapture log(LOGCATEGORY_Script);
    // An unclosed block counts like no block at all, so the script is not runnable.
    EXPECT_FALSE(parse(area, unclosed));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to extract script docs markup"), 1u);
    // The parameter "n" of the large script must be gone as well, although the second parse
    // failed.
    EXPECT_TRUE(area.parameters().size == 0 || names(area).isEmpty());
}

} // namespace
} // namespace qm::test
