// Script parameters: keys shared by same-named scripts, the file they are kept in, and what a load
// takes from it.

#include "app_fixture.h"

#include "qm/app/app_scriptparameters.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

// Exercises the script parameter list both in memory and through its JSON file. Tests fill the
// list with setParameter() or place a file with writeFile(), then call load() or save() and
// compare the outcome as short text records. The path from file() and the relative path used by
// fileText() and writeFile() must name the same file, because one side is handed to the code under
// test and the other is used to prepare or inspect the disk. records() renders the list as
// "key=value on" or "key=value off", in the order in which the list hands out its entries.
class ScriptParametersTest : public AppTest {
protected:
    ScriptParameters& parameters() { return gblCtx->scriptParameters; }
    std::string file() const { return dataFolder() + "/orvanta6_scriptparameters.json"; }
    std::string fileText() const {
        return m_home.dir().read(".local/share/Orvanta 6/orvanta6_scriptparameters.json").value_or("<none>");
    }
    void writeFile(const std::string& json) {
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_scriptparameters.json", json));
    }
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const ScriptParameters::Parameter* p : parameters().parameters())
            out.push_back(std::string(string_cstr(p->key)) + "=" + string_cstr(p->value) +
                          (p->is_enabled ? " on" : " off"));
        return out;
    }
};

// The folder is dropped and the key becomes file name, bar, parameter name: both calls below write
// "run.py|count", so the second replaces value and flag of the first, and a third folder reads
// "5".
TEST_F(ScriptParametersTest, ScriptsOfTheSameNameShareTheirParameters) {
    parameters().setParameter(string_make("/one/run.py"), string_make("count"), true, string_make("3"));
    parameters().setParameter(string_make("/two/run.py"), string_make("count"), false, string_make("5"));
    EXPECT_EQ(records(), std::vector<std::string>{"run.py|count=5 off"});
    // Starts as the opposite of the stored flag, so the check below proves that it was written.
    bool enabled = true;
    String value;
    EXPECT_TRUE(
        parameters().getParameter(string_make("/three/run.py"), string_make("count"), enabled, value));
    EXPECT_FALSE(enabled);
    EXPECT_STREQ(string_cstr(value), "5");
}

// One lookup misses on the parameter name and the other on the script name; either way the
// caller's defaults stay usable.
TEST_F(ScriptParametersTest, UnknownParameterLeavesTheOutArguments) {
    parameters().setParameter(string_make("/a/run.py"), string_make("count"), true, string_make("3"));
    bool enabled = true;
    String value("kept");
    EXPECT_FALSE(parameters().getParameter(string_make("/a/run.py"), string_make("size"), enabled, value));
    EXPECT_FALSE(parameters().getParameter(string_make("/a/other.py"), string_make("count"), enabled, value));
    EXPECT_TRUE(enabled);
    EXPECT_STREQ(string_cstr(value), "kept");
    EXPECT_EQ(parameters().findOrCreate(string_make("")), nullptr);
}

TEST_F(ScriptParametersTest, LoadTakesTheRecordsInKeyOrder) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<std::string> records;
    };
    // Keys come back sorted, whatever their order in the file. A flag counts as on only when it is
    // the JSON value true, so "yes" gives off, and the number 7 as a value gives an empty string.
    // For the repeated key, the second entry has no is_enabled, so the value becomes "2" while the
    // flag stays on from the first.
    const Case cases[] = {
        {"two records, a string is not true",
         R"({"scriptparameters": [{"key": "b.py|x", "value": "1", "is_enabled": true},
                                  {"key": "a.py|y", "value": "2", "is_enabled": "yes"}]})",
         {"a.py|y=2 off", "b.py|x=1 on"}},
        {"a numeric or missing key is skipped",
         R"({"scriptparameters": [{"key": 5, "value": "1"}, {"value": "2"}, {"key": "", "value": "3"},
                                  {"key": "c.py|z", "value": 7}]})",
         {"c.py|z= off"}},
        {"a key twice updates one record",
         R"({"scriptparameters": [{"key": "d.py|w", "value": "1", "is_enabled": true},
                                  {"key": "d.py|w", "value": "2"}]})",
         {"d.py|w=2 on"}},
        {"no list", R"({"other": []})", {}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, so that no records carry over from the one before.
        ScriptParameters list;
        writeFile(c.json);
        list.load(string_make(file().c_str()));
        std::vector<std::string> got;
        for (const ScriptParameters::Parameter* p : list.parameters())
            got.push_back(std::string(string_cstr(p->key)) + "=" + string_cstr(p->value) +
                          (p->is_enabled ? " on" : " off"));
        EXPECT_EQ(got, c.records) << c.name;
    }
}

TEST_F(ScriptParametersTest, FilesThatCannotBeReadLeaveTheList) {
    parameters().setParameter(string_make("run.py"), string_make("n"), true, string_make("1"));
    {
        LogCapture log(LOGCATEGORY_App);
        // No file has been written yet. That is logged at Info level, while the broken file
        // further down is an Error.
        parameters().load(string_make(file().c_str()));
        EXPECT_EQ(log.count(LOGLEVEL_Info, "unable to load script parameters"), 1u) << log.text();
    }
    // The array is never closed, so the text is not valid JSON.
    writeFile("{\"scriptparameters\": [");
    {
        LogCapture log(LOGCATEGORY_App);
        parameters().load(string_make(file().c_str()));
        EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read script parameters"), 1u) << log.text();
    }
    // Neither failed load cleared or altered the record set at the start.
    EXPECT_EQ(records(), std::vector<std::string>{"run.py|n=1 on"});
}

TEST_F(ScriptParametersTest, SaveWritesTheRecordsSortedAndReadsBack) {
    // Stored in reverse key order, with quotes in the value, to exercise both sorting and escaping
    // on the way out.
    parameters().setParameter(string_make("/s/zeta.py"), string_make("b"), true, string_make("x \"y\""));
    parameters().setParameter(string_make("/s/alpha.py"), string_make("a"), false, string_make(""));
    LogCapture log(LOGCATEGORY_App);
    parameters().save(string_make(file().c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "script parameters saved to: " + file()), 1u) << log.text();
    const std::string text = fileText();
    ASSERT_GE(text.size(), 3u);
    // The file begins with the UTF-8 byte order mark, which is why Python opens it with
    // 'utf-8-sig' below.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    // Python serves as an independent JSON reader. Printing items() also fixes the order of the
    // fields within a record: key, value, is_enabled.
    EXPECT_EQ(python_json_output("import json\n"
                                 "d = json.load(open('" +
                                 file() +
                                 "', encoding='utf-8-sig'))\n"
                                 "print(list(d), [list(e.items()) for e in d['scriptparameters']])\n"),
              "['scriptparameters'] [[('key', 'alpha.py|a'), ('value', ''), ('is_enabled', False)], "
              "[('key', 'zeta.py|b'), ('value', 'x \"y\"'), ('is_enabled', True)]]\n");
    // A separate object, so what it returns can only have come from the file.
    ScriptParameters back;
    back.load(string_make(file().c_str()));
    EXPECT_EQ(back.parameters().size(), 2u);
    bool enabled = false;
    String value;
    EXPECT_TRUE(back.getParameter(string_make("zeta.py"), string_make("b"), enabled, value));
    EXPECT_TRUE(enabled);
    EXPECT_STREQ(string_cstr(value), "x \"y\"");
}

TEST_F(ScriptParametersTest, SaveWithoutRecordsDeletesTheFile) {
    writeFile("{\"scriptparameters\": []}");
    LogCapture log(LOGCATEGORY_App);
    parameters().save(string_make(file().c_str()));
    EXPECT_FALSE(m_home.dir().exists(".local/share/Orvanta 6/orvanta6_scriptparameters.json"));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "script parameters file deleted: " + file()), 1u) << log.text();
    // The second save finds nothing to delete, so the count of log lines stays at one.
    parameters().save(string_make(file().c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "script parameters file deleted: " + file()), 1u)
        << "no file, no line";
}

} // namespace
} // namespace qm::test
