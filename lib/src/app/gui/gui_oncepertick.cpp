// Work asked for many times in one tick, done once when the tick ends.

#include "qm/app/gui/gui_oncepertick.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"

namespace qm {

OncePerTick::OncePerTick(QObject* owner, std::function<void()> work)
    : QObject(owner), m_work(std::move(work)) {
    if (GUIApplication* gui = AppContext().gui())
        connect(gui, &GUIApplication::tickEnd, this, &OncePerTick::runIfAsked);
}

void OncePerTick::ask() {
    if (m_asked) return;
    m_asked = true;
    // Outside a tick nothing else would run it.
    QMetaObject::invokeMethod(this, &OncePerTick::runIfAsked, Qt::QueuedConnection);
}

void OncePerTick::runIfAsked() {
    if (!m_asked) return;
    m_asked = false;
    m_work();
}

} // namespace qm
