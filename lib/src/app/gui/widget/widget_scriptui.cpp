// The script area and its parameter editors.

#include "qm/app/gui/widget/widget_scriptui.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/app_scriptparameters.h"
#include "qm/app/python/python_interp.h"
#include "qm/core/file.h"
#include "qm/core/json.h"
#include "qm/core/log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <limits>

namespace qm {

namespace {

// Upper limit of both kinds of spin box until the markup gives a "max". It fits in an int, which
// QSpinBox takes for its range.
constexpr int k_spin_max = 999999999;

// In the order of ScriptParameterType: the position of a match is cast straight to the enum, so a
// new type needs the same place in both.
const char* const k_type_texts[] = {"string", "integer", "decimal", "boolean", "time", "datetime", "action"};
// In the order of ScriptParameterUI, for the same reason: script_parameter_ui() turns the index
// into the enum value.
const char* const k_ui_texts[] = {"text", "spinbox", "slider",   "dial",  "checkbox",
                                  "list", "time",    "datetime", "button"};

QString json_qstring(const jsonvalue_t* value) {
    return to_qstring(json_string(value));
}

// Callers test the result for null and then leave their default in place, so an absent key changes
// nothing.
const jsonvalue_t* member(const jsonvalue_t* object, const char* name) {
    return json_member(object, string_make(name));
}

// A markup number as a 32-bit integer: beyond the range it is clamped to it; not a number gives 0.
int json_int32(const jsonvalue_t* value) {
    // The comparison is made on the 64-bit number. A cast to int first would wrap instead of
    // clamping, turning 4294967296 into 0.
    const s64 number = json_int(value);
    if (number > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (number < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(number);
}

// A stored text as a 32-bit integer (0 when it is not a decimal integer; clamped to the range).
int text_int32(const QString& text) {
    // "3000000000" is read whole and clamped to 2147483647, while "12.5" and an empty text fail to
    // parse and give 0. So does a number too long for 64 bits, since the parse fails before any
    // clamping.
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok) return 0;
    if (number > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (number < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(number);
}

// "min", "max", "step", "value" of an integer editor, each read by `read`.
template <typename Editor, typename Read>
void apply_int_keys(Editor* editor, const jsonvalue_t* d, Read read) {
    // The range goes in before the value, because Qt clamps a value to the range in force when it
    // is set. With "min" 150 on a 0 to 100 slider, Qt lifts the maximum to 150 as well, and a
    // "max" of 300 then opens the range to 150 to 300. With the value set first, 200 would have
    // been cut to 100.
    if (const jsonvalue_t* v = member(d, "min"); v && read(v)) editor->setMinimum(json_int32(v));
    if (const jsonvalue_t* v = member(d, "max"); v && read(v)) editor->setMaximum(json_int32(v));
    if (const jsonvalue_t* v = member(d, "step"); v && read(v)) editor->setSingleStep(json_int32(v));
    if (const jsonvalue_t* v = member(d, "value"); v && read(v)) editor->setValue(json_int32(v));
}

// Lets apply_int_keys() take a key whatever its JSON type, leaving the conversion to json_int32().
bool any_value(const jsonvalue_t*) {
    return true;
}
// Makes apply_int_keys() skip a key that is not a JSON number, so that the editor keeps its
// default for it.
bool number_value(const jsonvalue_t* value) {
    return json_type(value) == JSONTYPE_Number;
}

// The slider or dial with its value label in a small container.
QWidget* labelled(QWidget* parent, QAbstractSlider* editor, bool labelFirst) {
    // The container becomes the parent of both the label and the editor, which arrives without
    // one, so deleting the container deletes all three. The caller puts the container in its
    // layout but keeps the editor for reading and writing the value.
    auto* container = new QWidget(parent);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(container);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    editor->setParent(container);
    if (labelFirst) layout->addWidget(label);
    layout->addWidget(editor);
    if (!labelFirst) layout->addWidget(label);
    // The label is the connection's context object, so Qt drops the connection when the label is
    // destroyed and the lambda cannot run on a dead pointer.
    QObject::connect(editor, &QAbstractSlider::valueChanged, label,
                     [label](int value) { label->setText(QString::number(value)); });
    // The markup's value was set before the connection existed, so the label has to be filled once
    // by hand. Without this it would stay blank until the first change.
    label->setText(QString::number(editor->value()));
    return container;
}

} // namespace

// The match is exact and case-sensitive: "integer" is at position 1 and gives the enum value 1,
// while "Integer" gives SCRIPTPARAMTYPE_None, which setup() then turns into a string parameter.
ScriptParameterType script_parameter_type(const QString& text) {
    for (u8 i = 0; i < std::size(k_type_texts); ++i)
        if (text == QLatin1String(k_type_texts[i])) return ScriptParameterType(i);
    return SCRIPTPARAMTYPE_None;
}

// Works like script_parameter_type(). An unknown text gives SCRIPTPARAMUI_None, which leaves the
// choice of editor to script_parameter_resolve().
ScriptParameterUI script_parameter_ui(const QString& text) {
    for (u8 i = 0; i < std::size(k_ui_texts); ++i)
        if (text == QLatin1String(k_ui_texts[i])) return ScriptParameterUI(i);
    return SCRIPTPARAMUI_None;
}

// Settles which editor a parameter gets, and does not return SCRIPTPARAMUI_None for any type.
// Boolean, time, datetime and action have one fixed editor and ignore the request. A decimal
// asking for "slider" gets a spin box, because QAbstractSlider holds whole numbers. A string gets
// a list on request and a line edit otherwise.
ScriptParameterUI script_parameter_resolve(ScriptParameterType type, ScriptParameterUI requested) {
    switch (type) {
    case SCRIPTPARAMTYPE_Integer:
        return requested == SCRIPTPARAMUI_None ? SCRIPTPARAMUI_SpinBox : requested;
    case SCRIPTPARAMTYPE_Decimal:
        return requested == SCRIPTPARAMUI_Text || requested == SCRIPTPARAMUI_SpinBox ||
                       requested == SCRIPTPARAMUI_List
                   ? requested
                   : SCRIPTPARAMUI_SpinBox;
    case SCRIPTPARAMTYPE_Boolean:
        return SCRIPTPARAMUI_CheckBox;
    case SCRIPTPARAMTYPE_Time:
        return SCRIPTPARAMUI_Time;
    case SCRIPTPARAMTYPE_DateTime:
        return SCRIPTPARAMUI_DateTime;
    case SCRIPTPARAMTYPE_Action:
        return SCRIPTPARAMUI_Button;
    case SCRIPTPARAMTYPE_String:
    case SCRIPTPARAMTYPE_None:
        break;
    }
    return requested == SCRIPTPARAMUI_List ? SCRIPTPARAMUI_List : SCRIPTPARAMUI_Text;
}

// ---- one parameter ----

ScriptParameterWidget::ScriptParameterWidget(const QString& name, QWidget* parent)
    : QGroupBox(name, parent), m_name(name) {
    // Passing `this` installs the layout on the group box, which owns it from then on. setup() and
    // buildEditor() reach it through layout().
    new QVBoxLayout(this);
}

ScriptParameterWidget::~ScriptParameterWidget() = default;

// Turns the markup of one parameter into its title, type and editor. It is called once, right
// after construction, and reads `description` during the call without keeping a pointer to it, so
// the JSON document may be freed afterwards.
void ScriptParameterWidget::setup(const jsonvalue_t* description) {
    // A second call would put another editor in the layout and leave the first one there with
    // nothing reading it.
    QM_ASSERT(m_editor == nullptr);
    if (m_editor) return;
    // The label changes the title alone. m_name stays the name from the markup, under which the
    // value is stored and which an action sends.
    if (const jsonvalue_t* label = member(description, "label")) setTitle(json_qstring(label));
    if (const jsonvalue_t* type = member(description, "type"))
        m_type = script_parameter_type(json_qstring(type));
    if (m_type == SCRIPTPARAMTYPE_None) m_type = SCRIPTPARAMTYPE_String;
    if (const jsonvalue_t* ui = member(description, "ui")) m_kind = script_parameter_ui(json_qstring(ui));
    // Must run before buildEditor(), which chooses by m_kind, as valueText() and setValueText() do
    // later. Their static casts depend on m_kind matching the editor that was built.
    m_kind = script_parameter_resolve(m_type, m_kind);
    buildEditor(description);
    if (const jsonvalue_t* text = member(description, "description")) {
        auto* label = new QLabel(QStringLiteral("<i>") + json_qstring(text) + QStringLiteral("</i>"), this);
        label->setWordWrap(true);
        layout()->addWidget(label);
    }
    // The key's mere presence gives the group box its check box, and any value but a JSON false
    // ticks it. Without the key the box is not checkable and isParameterEnabled() returns true.
    if (const jsonvalue_t* enable = member(description, "enable")) {
        setCheckable(true);
        setChecked(json_type(enable) != JSONTYPE_False);
    }
}

// Creates the editor for m_kind with its defaults, then lets the markup's keys override them. Two
// pointers come out of it: m_editor is the widget that holds the value, and `placed` is the one
// that goes into the layout. They differ for the slider and the dial, which sit in a container
// with their label.
void ScriptParameterWidget::buildEditor(const jsonvalue_t* d) {
    const jsonvalue_t* value = member(d, "value");
    QWidget* placed = nullptr;
    switch (m_kind) {
    case SCRIPTPARAMUI_Text:
    case SCRIPTPARAMUI_None: {
        auto* edit = new QLineEdit(this);
        edit->setText(json_qstring(value));
        m_editor = placed = edit;
        break;
    }
    case SCRIPTPARAMUI_SpinBox:
        // The spin box kind has two widget classes, chosen by type. valueText() and setValueText()
        // tell them apart with a qobject_cast.
        if (m_type == SCRIPTPARAMTYPE_Decimal) {
            auto* spin = new QDoubleSpinBox(this);
            spin->setRange(0.0, double(k_spin_max));
            spin->setSingleStep(1.0);
            // A typed number outside the range goes to the nearest bound when the edit ends,
            // instead of back to the previous value, which is Qt's default.
            spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
            // The box rounds every value it is given to its decimals: they come first.
            if (const jsonvalue_t* v = member(d, "decimals")) spin->setDecimals(json_int32(v));
            if (const jsonvalue_t* v = member(d, "min")) spin->setMinimum(double(json_double(v)));
            if (const jsonvalue_t* v = member(d, "max")) spin->setMaximum(double(json_double(v)));
            if (const jsonvalue_t* v = member(d, "step")) spin->setSingleStep(double(json_double(v)));
            if (value) spin->setValue(double(json_double(value)));
            if (const jsonvalue_t* v = member(d, "prefix")) spin->setPrefix(json_qstring(v));
            if (const jsonvalue_t* v = member(d, "suffix")) spin->setSuffix(json_qstring(v));
            m_editor = placed = spin;
        } else {
            auto* spin = new QSpinBox(this);
            spin->setRange(0, k_spin_max);
            spin->setSingleStep(1);
            spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
            // The range and step set above are defaults, so they must come before the markup's
            // keys, or they would overwrite them.
            apply_int_keys(spin, d, any_value);
            if (const jsonvalue_t* v = member(d, "prefix")) spin->setPrefix(json_qstring(v));
            if (const jsonvalue_t* v = member(d, "suffix")) spin->setSuffix(json_qstring(v));
            m_editor = placed = spin;
        }
        break;
    case SCRIPTPARAMUI_Slider: {
        // Created without a parent, since labelled() gives it one. The keys are applied first so
        // that the label starts with the final value.
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setTickPosition(QSlider::TicksAbove);
        slider->setRange(0, 100);
        slider->setSingleStep(1);
        apply_int_keys(slider, d, any_value);
        placed = labelled(this, slider, true);
        m_editor = slider;
        break;
    }
    case SCRIPTPARAMUI_Dial: {
        auto* dial = new QDial();
        dial->setNotchesVisible(true);
        dial->setRange(0, 100);
        dial->setSingleStep(1);
        // Unlike the slider and the spin box, the dial takes a key only if it is a JSON number.
        apply_int_keys(dial, d, number_value);
        placed = labelled(this, dial, false);
        m_editor = dial;
        break;
    }
    case SCRIPTPARAMUI_CheckBox: {
        auto* box = new QCheckBox(tr("Enable"), this);
        // Only a JSON true ticks the box; the number 1 or the text "true" leaves it clear.
        box->setChecked(json_type(value) == JSONTYPE_True);
        m_editor = placed = box;
        break;
    }
    case SCRIPTPARAMUI_List: {
        auto* list = new QComboBox(this);
        const jsonvalue_t* items = member(d, "items");
        // Items that are not strings are skipped, so positions in the combo box can differ from
        // those in the markup. The value is therefore looked up by text.
        for (const jsonvalue_t* item = json_next(items, nullptr); item; item = json_next(items, item))
            if (json_type(item) == JSONTYPE_String) list->addItem(json_qstring(item));
        if (value) {
            const int index = list->findText(json_qstring(value), Qt::MatchExactly | Qt::MatchCaseSensitive);
            // A value that is not among the items leaves the combo box on its first entry, which
            // Qt selects when it is added to an empty list.
            if (index >= 0) list->setCurrentIndex(index);
        }
        m_editor = placed = list;
        break;
    }
    case SCRIPTPARAMUI_Time: {
        auto* edit = new QTimeEdit(this);
        edit->setDisplayFormat(QStringLiteral("hh:mm:ss"));
        edit->setToolTip(tr("Time in Hour:Minute:Second"));
        // The arrow buttons and keys step the current section, so they start on the seconds.
        edit->setCurrentSection(QDateTimeEdit::SecondSection);
        if (value) {
            const QTime time = QTime::fromString(json_qstring(value), Qt::TextDate);
            // A text that does not parse leaves the editor on its own default instead of an
            // invalid time.
            if (time.isValid()) edit->setTime(time);
        }
        m_editor = placed = edit;
        break;
    }
    case SCRIPTPARAMUI_DateTime: {
        // The start value is the current hour with minutes and seconds at zero: opened at
        // 14:37:20, it shows 14:00:00. A valid "value" in the markup replaces it.
        const QDateTime now = QDateTime::currentDateTime();
        auto* edit = new QDateTimeEdit(QDateTime(now.date(), QTime(now.time().hour(), 0, 0, 0)), this);
        edit->setDisplayFormat(QStringLiteral("d MMM yy hh:mm:ss"));
        if (value) {
            const QDateTime dateTime = QDateTime::fromString(json_qstring(value), Qt::TextDate);
            if (dateTime.isValid()) edit->setDateTime(dateTime);
        }
        m_editor = placed = edit;
        break;
    }
    case SCRIPTPARAMUI_Button: {
        // For an action, "value" is the caption of the button. A click goes to actionTriggered(),
        // which sends the parameter's name and not this caption.
        auto* button = new QPushButton(json_qstring(value), this);
        connect(button, &QPushButton::clicked, this, &ScriptParameterWidget::actionTriggered);
        m_editor = placed = button;
        break;
    }
    }
    layout()->addWidget(placed);
}

bool ScriptParameterWidget::isParameterEnabled() const {
    return !isCheckable() || isChecked();
}

// Gives the value as the text that is put in the store. A check box becomes "1" or "0", a time the
// seconds since midnight, a date and time the seconds since the epoch, and a list its chosen text.
// It is empty if setup() has not built an editor.
QString ScriptParameterWidget::valueText() const {
    if (!m_editor) return QString();
    switch (m_kind) {
    case SCRIPTPARAMUI_SpinBox:
        if (auto* spin = qobject_cast<QDoubleSpinBox*>(m_editor))
            return QString::number(spin->value(), 'g', 6);
        return QString::number(static_cast<QSpinBox*>(m_editor)->value());
    case SCRIPTPARAMUI_Slider:
    case SCRIPTPARAMUI_Dial:
        return QString::number(static_cast<QAbstractSlider*>(m_editor)->value());
    case SCRIPTPARAMUI_CheckBox:
        return static_cast<QCheckBox*>(m_editor)->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    case SCRIPTPARAMUI_List:
        return static_cast<QComboBox*>(m_editor)->currentText();
    case SCRIPTPARAMUI_Time: {
        const QTime time = static_cast<QTimeEdit*>(m_editor)->time();
        // 01:02:03 becomes 3600 + 120 + 3 = 3723.
        return QString::number(time.hour() * 3600 + time.minute() * 60 + time.second());
    }
    case SCRIPTPARAMUI_DateTime:
        return QString::number(static_cast<QDateTimeEdit*>(m_editor)->dateTime().toSecsSinceEpoch());
    case SCRIPTPARAMUI_Button:
        return static_cast<QPushButton*>(m_editor)->text();
    case SCRIPTPARAMUI_Text:
    case SCRIPTPARAMUI_None:
        break;
    }
    return static_cast<QLineEdit*>(m_editor)->text();
}

// Puts a stored text back into the editor. `enabled` counts only if the markup made the parameter
// checkable. The text may date from an earlier state of the script, so numbers that do not parse
// become 0, and Qt then clamps them to the editor's present range.
void ScriptParameterWidget::setValueText(bool enabled, const QString& text) {
    if (!m_editor) return;
    if (isCheckable()) setChecked(enabled);
    switch (m_kind) {
    case SCRIPTPARAMUI_SpinBox:
        if (auto* spin = qobject_cast<QDoubleSpinBox*>(m_editor)) {
            bool ok = false;
            const double number = text.toDouble(&ok);
            spin->setValue(ok ? number : 0.0);
        } else {
            static_cast<QSpinBox*>(m_editor)->setValue(text_int32(text));
        }
        break;
    case SCRIPTPARAMUI_Slider:
    case SCRIPTPARAMUI_Dial:
        static_cast<QAbstractSlider*>(m_editor)->setValue(text_int32(text));
        break;
    case SCRIPTPARAMUI_CheckBox: {
        bool ok = false;
        // toInt() runs before `ok` is read, since && evaluates its left side first. A text that is
        // not the number 1 clears the box.
        static_cast<QCheckBox*>(m_editor)->setChecked(text.toInt(&ok) == 1 && ok);
        break;
    }
    case SCRIPTPARAMUI_List: {
        auto* list = static_cast<QComboBox*>(m_editor);
        const int index = list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // An entry the script no longer offers is ignored, and the list keeps the choice made from
        // the markup.
        if (index >= 0) list->setCurrentIndex(index);
        break;
    }
    case SCRIPTPARAMUI_Time:
        // The reverse of valueText(): 3723 seconds after midnight give 01:02:03. QTime wraps at
        // the end of the day, so 86400 would give 00:00:00 again.
        static_cast<QTimeEdit*>(m_editor)->setTime(QTime(0, 0).addSecs(text_int32(text)));
        break;
    case SCRIPTPARAMUI_DateTime:
    case SCRIPTPARAMUI_Button:
        break;
    case SCRIPTPARAMUI_Text:
    case SCRIPTPARAMUI_None:
        static_cast<QLineEdit*>(m_editor)->setText(text);
        break;
    }
}

void ScriptParameterWidget::actionTriggered() {
    // The byte array has to be a named local: both the log call and the String below read through
    // its pointer.
    const QByteArray name = m_name.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script action triggered: %s", name.constData());
    String text(name.constData(), u64(name.size()));
    emit runAction(text);
}

// ---- the script area ----

ScriptUIWidget::ScriptUIWidget(QWidget* parent) : QWidget(parent) {
    // parseScript() casts layout() back to QVBoxLayout to add the stretch, so the layout must stay
    // of this class.
    new QVBoxLayout(this);
}

// The values are read from the editors, so they are saved before the editors are deleted. Deleting
// these here also takes them off the list of Qt children that the base class destroys later.
ScriptUIWidget::~ScriptUIWidget() {
    saveParameters();
    clearParameters();
    array_term(m_parameters);
}

// Replaces the whole area with the editors of another script: the old values are saved, the old
// state is dropped, the markup is loaded and the stored values are laid over it. If no markup is
// found, the area ends up empty, m_scriptPath stays clear and the result is false.
bool ScriptUIWidget::parseScript(const filepath_t& path) {
    // Has to come first, as it needs both the old editors and the old m_scriptPath, which are
    // cleared below.
    saveParameters();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "parsing script: %s", filepath_cstr(path));
    // Holds back painting while the editors are swapped, so the half-built area is not shown.
    // There is no return before the matching call at the end.
    setUpdatesEnabled(false);
    m_name.clear();
    m_description.clear();
    m_autorun = false;
    filepath_clear(m_scriptPath);

    // Goes before the loop below. Deleting an editor also takes it out of the layout, so the loop
    // finds what is left, such as the stretch. The other way round, the loop would delete the
    // editors and m_parameters would hold dangling pointers.
    clearParameters();
    while (QLayoutItem* item = layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }

    const bool found = loadMarkup(path);
    if (found) {
        // restoreParameters() looks the values up under m_scriptPath, so the path is set first.
        // Leaving it clear when nothing was found makes later saves do nothing.
        filepath_copy(m_scriptPath, path);
        restoreParameters();
    }
    // Added after the editors, so it takes the spare height below them and keeps them at the top.
    static_cast<QVBoxLayout*>(layout())->addStretch();
    setUpdatesEnabled(true);
    return found;
}

// Returns what python_docs_markup() reported, not whether the markup was usable. A script with
// empty markup or with JSON that does not parse still counts as found, but gets no editors.
bool ScriptUIWidget::loadMarkup(const filepath_t& path) {
    String markup;
    bool found = false;
    {
        // The inner block ends the interpreter object's life as soon as the markup has been
        // fetched, before the JSON is parsed and the widgets are built.
        PythonInterp interp(true);
        found = python_docs_markup(filepath_string(path), markup);
    }
    if (!found || string_is_empty(markup)) return found;

    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_App, "JSON UI data:\n%s", string_cstr(markup));
    array_t<jsonvalue_t> document;
    json_init(document);
    if (!json_parse(document, markup)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to load script UI:\n%s", string_cstr(markup));
        json_term(document);
        return found;
    }
    const jsonvalue_t* root = json_root(document);
    if (const jsonvalue_t* name = member(root, "name")) m_name = json_qstring(name);
    if (const jsonvalue_t* description = member(root, "description"))
        m_description = json_qstring(description);
    m_autorun = json_bool(member(root, "autorun"));
    const jsonvalue_t* ui = member(root, "ui");
    for (const jsonvalue_t* entry = json_next(ui, nullptr); entry; entry = json_next(ui, entry))
        parseParameter(entry);
    // The document is freed after the loop because `root`, `ui` and each entry point into it. What
    // the widgets keep are QStrings of their own.
    json_term(document);
    return found;
}

// An entry without a name is dropped, as its value could not be stored or looked up.
void ScriptUIWidget::parseParameter(const jsonvalue_t* description) {
    const QString name = json_qstring(member(description, "name"));
    if (name.isEmpty()) return;
    if (ScriptParameterWidget* parameter = addParameter(name)) parameter->setup(description);
}

// Returns null for an empty or repeated name, and parseParameter() then skips setup(). The first
// definition of a name therefore wins, which keeps names unique as keys in the store.
ScriptParameterWidget* ScriptUIWidget::addParameter(const QString& name) {
    if (name.isEmpty()) return nullptr;
    const QByteArray utf8 = name.toUtf8();
    for (ScriptParameterWidget* parameter : m_parameters) {
        if (parameter->name() == name) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "script parameter already defined: %s",
                       utf8.constData());
            return nullptr;
        }
    }
    auto* parameter = new ScriptParameterWidget(name, this);
    layout()->addWidget(parameter);
    array_append(m_parameters, parameter);
    // Passes the editor's action on as this widget's own signal, so a listener connects once to
    // the script area and not to each new editor.
    connect(parameter, &ScriptParameterWidget::runAction, this, &ScriptUIWidget::runAction);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "added UI for parameter: %s", utf8.constData());
    return parameter;
}

void ScriptUIWidget::clearParameters() {
    // The pointers dangle after this loop, so the array is emptied at once.
    for (ScriptParameterWidget* parameter : m_parameters)
        delete parameter;
    array_clear(m_parameters);
}

// Writes each editor's state to the store under the script's path and the parameter's name.
// Unticked parameters are written too, with their flag, so their value is not lost. Nothing is
// written when no script is loaded or its file is gone.
void ScriptUIWidget::saveParameters() {
    if (string_is_empty(filepath_string(m_scriptPath)) || !filesys_exists(filepath_string(m_scriptPath)))
        return;
    ScriptParameters& store = AppContext().scriptParameters();
    for (ScriptParameterWidget* parameter : m_parameters) {
        const QByteArray name = parameter->name().toUtf8();
        const QByteArray value = parameter->valueText().toUtf8();
        store.setParameter(filepath_string(m_scriptPath), String(name.constData(), u64(name.size())),
                           parameter->isParameterEnabled(), String(value.constData(), u64(value.size())));
    }
}

// Runs after the editors have been set up from the markup, so a stored value takes precedence over
// the markup's default, and a parameter with no stored entry keeps that default.
void ScriptUIWidget::restoreParameters() {
    if (string_is_empty(filepath_string(m_scriptPath)) || !filesys_exists(filepath_string(m_scriptPath)))
        return;
    const ScriptParameters& store = AppContext().scriptParameters();
    for (ScriptParameterWidget* parameter : m_parameters) {
        const QByteArray name = parameter->name().toUtf8();
        bool enabled = false;
        String value;
        if (store.getParameter(filepath_string(m_scriptPath), String(name.constData(), u64(name.size())),
                               enabled, value))
            parameter->setValueText(enabled, to_qstring(value));
    }
}

} // namespace qm
