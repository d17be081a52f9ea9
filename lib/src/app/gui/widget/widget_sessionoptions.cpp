// The session options pop-up.

#include "qm/app/gui/widget/widget_sessionoptions.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/core/base.h"
#include "ui_widget_sessionoptions.h"

#include <QCheckBox>

namespace qm {

namespace {

// The nine boxes with their options, in the order of the form.
struct SwitchBox {
    // Both fields are pointers to members, so a row names its box and option without an object;
    // m_ui and the current options supply the objects at each use.
    QCheckBox* Ui::SessionOptionsWidget::*box;
    bool Options::*option;
};

// The constructor, populateOptions and commitOptions all loop over this table, so one row is
// enough to connect, show and store a box.
const SwitchBox k_switches[] = {
    {&Ui::SessionOptionsWidget::check_resetSequenceNum, &Options::resetSequenceNum},
    {&Ui::SessionOptionsWidget::check_resetSequenceNumOnEdit, &Options::resetSequenceNumOnEdit},
    {&Ui::SessionOptionsWidget::check_resetBatchNum, &Options::resetBatchNum},
    {&Ui::SessionOptionsWidget::check_resetBatchNumOnEdit, &Options::resetBatchNumOnEdit},
    {&Ui::SessionOptionsWidget::check_clearTextFields, &Options::clearTextFields},
    {&Ui::SessionOptionsWidget::check_clearTextFieldsOnEdit, &Options::clearTextFieldsOnEdit},
    {&Ui::SessionOptionsWidget::check_autofillSessionName, &Options::autofillSessionName},
    {&Ui::SessionOptionsWidget::check_autofillUniqueTag, &Options::autofillUniqueTag},
    {&Ui::SessionOptionsWidget::check_allowSpacesInFilename, &Options::allowSpacesInFilename},
};

} // namespace

SessionOptionsWidget::SessionOptionsWidget(QWidget* parent)
    : QWidget(parent), m_ui(new Ui::SessionOptionsWidget) {
    m_ui->setupUi(this);
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) connect(gui, &GUIApplication::optionsChanged, this, &SessionOptionsWidget::populateOptions);
    for (const SwitchBox& entry : k_switches)
        connect(m_ui->*entry.box, &QCheckBox::toggled, this, &SessionOptionsWidget::commitOptions);
    populateOptions();
}

SessionOptionsWidget::~SessionOptionsWidget() {
    // Frees only the struct of pointers; the boxes are children of this widget, and the QWidget
    // destructor deletes them afterwards.
    delete m_ui;
}

void SessionOptionsWidget::populateOptions() {
    const Options& options = AppContext().options();
    for (const SwitchBox& entry : k_switches) {
        QCheckBox* box = m_ui->*entry.box;
        // setChecked emits toggled on a change, which would run commitOptions halfway through this
        // loop. With two options true and both boxes clear, ticking the first would store the
        // second as false from its stale box.
        const SignalBlockers blocked{box};
        box->setChecked(options.*entry.option);
    }
}

// Stores every box, not just the toggled one, which relies on the boxes mirroring the options.
// apply runs once, after the whole table is stored.
void SessionOptionsWidget::commitOptions() {
    Options& options = AppContext().options();
    for (const SwitchBox& entry : k_switches)
        options.*entry.option = (m_ui->*entry.box)->isChecked();
    options.apply();
}

} // namespace qm
