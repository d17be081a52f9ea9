#pragma once
// The script panels on the dialog bench: script files written into a folder of the test's own, the
// script area's parameters looked up by name, and the panel's widgets by their object names.

#include "qm/app/gui/widget/widget_script.h"
#include "qm/app/gui/widget/widget_scriptui.h"
#include "qm/core/config.h"
#include "qm/core/path.h"
#include "support/gui/dialog_bench.h"
#include "support/tempdir.h"

#include <QLabel>
#include <QPushButton>

#include <string>

namespace qm::test {

class ScriptBench : public DialogBench {
protected:
    // Sets a configuration key, as the API's SetConfig does.
    static void set_config(const char* key, const std::string& value) {
        Config config;
        config.bind(string_make(key), string_make(""));
        config.setValue(String(value.c_str()));
    }
    // Writes a script file (sub-folders made) and returns its full path.
    std::string writeScript(const std::string& relative, const std::string& text) {
        EXPECT_TRUE(m_scripts.write(relative, text)) << relative;
        return m_scripts.file(relative);
    }
    // A script whose first triple-quoted string is `markup`, followed by `body`.
    std::string writeMarked(const std::string& relative, const std::string& markup,
                            const std::string& body = "") {
        return writeScript(relative, "\"\"\"" + markup + "\"\"\"\n" + body);
    }
    static bool parse(ScriptUIWidget& area, const std::string& path) {
        FilepathScope p;
        filepath_set(p, path.c_str());
        return area.parseScript(p);
    }
    static ScriptParameterWidget* param(const ScriptUIWidget& area, const QString& name) {
        for (ScriptParameterWidget* p : area.parameters())
            if (p->name() == name) return p;
        return nullptr;
    }
    static QStringList names(const ScriptUIWidget& area) {
        QStringList out;
        for (ScriptParameterWidget* p : area.parameters())
            out << p->name();
        return out;
    }
    static QLabel* label(const ScriptControls& panel, const char* name) {
        return panel.findChild<QLabel*>(name);
    }
    static QPushButton* button(const ScriptControls& panel, const char* name) {
        return panel.findChild<QPushButton*>(name);
    }

    TempDir m_scripts;
};

} // namespace qm::test
