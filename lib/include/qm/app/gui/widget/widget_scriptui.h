#pragma once
// The script area and its parameter editors. A user script may begin with a markup block: a JSON
// document written as the script's first triple-quoted string, which names the script, describes it,
// says whether it wants to run for every new photo ("autorun") and lists its parameters ("ui").
// - qm::ScriptUIWidget turns the markup into one group box per parameter, in the markup's order,
//   each a qm::ScriptParameterWidget holding one editor chosen from the parameter's type and the
//   editor kind it asks for.
// - The values the operator sets are kept per script file name and parameter name in the
//   application's script parameter store: saved before every parse (under the script shown so far)
//   and when the area is destroyed, restored after every parse that found a markup block; both only
//   while the script file exists.
// - Integer keys of the markup ("min", "max", "step", "value") are clamped to the 32-bit range of
//   the editors before they are applied, so a huge bound never wraps round.
// - GUI thread only.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <QGroupBox>
#include <QString>
#include <QWidget>

namespace qm {

struct jsonvalue_t;

// The value type of a parameter, from its "type" text.
enum ScriptParameterType : u8 {
    SCRIPTPARAMTYPE_String = 0,
    SCRIPTPARAMTYPE_Integer = 1,
    SCRIPTPARAMTYPE_Decimal = 2,
    SCRIPTPARAMTYPE_Boolean = 3,
    SCRIPTPARAMTYPE_Time = 4,
    SCRIPTPARAMTYPE_DateTime = 5,
    SCRIPTPARAMTYPE_Action = 6,
    SCRIPTPARAMTYPE_None = 7, // no or an unrecognised "type"
};

// The editor kind a parameter asks for, from its "ui" text.
enum ScriptParameterUI : u8 {
    SCRIPTPARAMUI_Text = 0,
    SCRIPTPARAMUI_SpinBox = 1,
    SCRIPTPARAMUI_Slider = 2,
    SCRIPTPARAMUI_Dial = 3,
    SCRIPTPARAMUI_CheckBox = 4,
    SCRIPTPARAMUI_List = 5,
    SCRIPTPARAMUI_Time = 6,
    SCRIPTPARAMUI_DateTime = 7,
    SCRIPTPARAMUI_Button = 8,
    SCRIPTPARAMUI_None = 9, // no or an unrecognised "ui"
};

// The texts of the markup (exact, case-sensitive); None for any other text.
ScriptParameterType script_parameter_type(const QString& text);
ScriptParameterUI script_parameter_ui(const QString& text);
// The editor a parameter gets: the requested kind when its type keeps it, else the type's own kind.
ScriptParameterUI script_parameter_resolve(ScriptParameterType type, ScriptParameterUI requested);

// One parameter: a group box titled with its name (or its "label") holding one editor and, under
// it, the parameter's description. With "enable" in the markup the group box is checkable, and an
// unchecked box leaves the parameter out of the script's parameters.
class ScriptParameterWidget : public QGroupBox {
    Q_OBJECT
public:
    ScriptParameterWidget(const QString& name, QWidget* parent);
    ~ScriptParameterWidget() override;

    // Reads the parameter's description and builds its editor (once).
    void setup(const jsonvalue_t* description);

    const QString& name() const { return m_name; }
    ScriptParameterType type() const { return m_type; }
    ScriptParameterUI kind() const { return m_kind; }
    // The editing widget (the slider or dial itself, not its container); null before setup.
    QWidget* editor() const { return m_editor; }

    // False only when the group box is checkable and unchecked.
    bool isParameterEnabled() const;
    // The value as it travels to the script and into the store: the text, the number in decimal
    // (a decimal one with six significant digits), "1"/"0" for a check box, the list's current
    // item, seconds since midnight for a time, seconds since 1970 UTC for a date-time, the
    // button's text.
    QString valueText() const;
    // Applies a stored value: the enabled flag to a checkable box, the text to the editor. A text
    // that does not suit the editor counts as 0 (numbers are then brought into the editor's range)
    // or leaves a list as it is; date-times and buttons keep their value.
    void setValueText(bool enabled, const QString& text);

signals:
    void runAction(const qm::string_t& name);

public slots:
    // The action button's click: logs "script action triggered: %s" and emits runAction.
    virtual void actionTriggered();

private:
    void buildEditor(const jsonvalue_t* description);

    QString m_name;
    ScriptParameterType m_type = SCRIPTPARAMTYPE_None;
    ScriptParameterUI m_kind = SCRIPTPARAMUI_None;
    QWidget* m_editor = nullptr;
};

// The script area: the editors of the script whose markup was parsed last.
class ScriptUIWidget : public QWidget {
    Q_OBJECT
public:
    explicit ScriptUIWidget(QWidget* parent = nullptr);
    // Saves the values shown first.
    ~ScriptUIWidget() override;

    // Shows the markup of the script: saves the values of the script shown so far, rebuilds the
    // editors and restores the stored values. True when the script was read and its markup block
    // found (also when the block is empty or not valid JSON, which build nothing).
    virtual bool parseScript(const filepath_t& path);

    const QString& name() const { return m_name; }
    const QString& description() const { return m_description; }
    bool autorun() const { return m_autorun; }
    // The parameters in display order.
    const array_t<ScriptParameterWidget*>& parameters() const { return m_parameters; }
    // The script whose markup is shown; empty until a parse found one.
    const filepath_t& scriptPath() const { return m_scriptPath; }

signals:
    void runAction(const qm::string_t& name);

private:
    bool loadMarkup(const filepath_t& path);
    void parseParameter(const jsonvalue_t* description);
    ScriptParameterWidget* addParameter(const QString& name);
    void clearParameters();
    void saveParameters();
    void restoreParameters();

    QString m_name;
    QString m_description;
    bool m_autorun = false;
    FilepathScope m_scriptPath;
    array_t<ScriptParameterWidget*> m_parameters{};
};

} // namespace qm
