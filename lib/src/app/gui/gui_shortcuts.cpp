/*
 * Gives the window one QAction for each row of the shortcut table and ties it by name to a command
 * of Actions. The keys come from the options: apply sets them at construction and again at each
 * optionsChanged signal. Legacy actions passed in keep their own commands; only their keys are
 * switched, between the ones they came with and none. shortcuts_read_legacy finds the live
 * Shortcuts object and hands out those original keys and texts.
 */
#include "qm/app/gui/gui_shortcuts.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_shortcuts.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <QAction>
#include <QApplication>
#include <QMetaMethod>
#include <QWidget>

namespace qm {

namespace {

// The member of qm::Actions named `name` without arguments: a slot, or one of the signals the
// shortcuts raise. An invalid method when there is none.
QMetaMethod command_method(const Actions& actions, const char* name) {
    const QMetaObject* meta = actions.metaObject();
    // The lookup needs the full signature, so "name" is searched as "name()" and a method that
    // takes arguments is not found.
    const int index = meta->indexOfMethod(QByteArray(name).append("()").constData());
    if (index < 0) return QMetaMethod();
    const QMetaMethod method = meta->method(index);
    if (method.methodType() != QMetaMethod::Slot && method.methodType() != QMetaMethod::Signal)
        return QMetaMethod();
    return method;
}

QKeySequence option_key(const ShortcutOptions& shortcuts, int row) {
    const String* text = shortcut_option(shortcuts, row);
    // An empty sequence leaves the action without a key.
    if (text == nullptr) return QKeySequence();
    return QKeySequence::fromString(to_qstring(*text), QKeySequence::PortableText);
}

} // namespace

Shortcuts::Shortcuts(QWidget* window, Actions* actions, const QList<QAction*>& legacyActions)
    : QObject(window), m_legacyActions(legacyActions) {
    QM_ASSERT(window != nullptr && actions != nullptr);
    // The commands are known only as text at run time, so the connection is made through meta
    // methods. The checked argument of triggered is dropped, as the command takes none.
    const QMetaMethod triggered = QMetaMethod::fromSignal(&QAction::triggered);
    for (int row = 0; row < SHORTCUT_Count; ++row) {
        const shortcutentry_t& entry = shortcut_entry(row);
        auto* action = new QAction(QString::fromLatin1(entry.description), this);
        action->setObjectName(QString::fromLatin1(entry.option));
        // The key works wherever the focus is in the application, not only in this window.
        action->setShortcutContext(Qt::ApplicationShortcut);
        if (actions != nullptr) {
            const QMetaMethod command = command_method(*actions, entry.option);
            QM_ASSERT(command.isValid());
            if (command.isValid()) {
                QObject::connect(action, triggered, actions, command);
            } else {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "keyboard shortcut without command: %s",
                           entry.option);
            }
        }
        if (window != nullptr) window->addAction(action);
        m_actions.append(action);
    }
    // The keys must be saved before apply, which may clear them. A null action still adds an empty
    // key, so that index j means the same action in both lists.
    for (QAction* action : m_legacyActions)
        m_legacyKeys.append(action != nullptr ? action->shortcut() : QKeySequence());
    if (GUIApplication* gui = AppContext().gui()) // asserted by the accessor
        connect(gui, &GUIApplication::optionsChanged, this, &Shortcuts::apply);
    apply();
}

Shortcuts::~Shortcuts() = default;

void Shortcuts::apply() {
    const Options& options = AppContext().options();
    // Actions were appended in table order, so the position in m_actions is also the option row.
    for (int row = 0; row < m_actions.size(); ++row)
        m_actions[row]->setShortcut(option_key(options.shortcuts, row));
    for (int j = 0; j < m_legacyActions.size(); ++j) {
        if (m_legacyActions[j] == nullptr) continue;
        m_legacyActions[j]->setShortcut(options.legacyShortcuts ? m_legacyKeys.value(j) : QKeySequence());
    }
}

bool shortcuts_read_legacy(QList<QKeySequence>& keys, QStringList& texts) {
    keys.clear();
    texts.clear();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The constructor makes the object a direct child of its window, so deeper levels need no
        // search. The first window that has one decides the result.
        const Shortcuts* shortcuts = window->findChild<Shortcuts*>(QString(), Qt::FindDirectChildrenOnly);
        if (shortcuts == nullptr) continue;
        const QList<QAction*>& actions = shortcuts->legacyActions();
        for (int j = 0; j < actions.size(); ++j) {
            keys.append(shortcuts->legacyKeys().value(j));
            texts.append(actions[j] != nullptr ? actions[j]->text() : QString());
        }
        return !keys.isEmpty();
    }
    return false;
}

} // namespace qm
