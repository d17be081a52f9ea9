#include "support/gui/manual_animations.h"

#include <QCoreApplication>
#include <QEvent>

namespace qm::test {

void ManualAnimations::finishAll() {
    // An animation that ends may start another (a fade in after a fade out): a few rounds.
    for (int i = 0; i < 4; ++i) {
        m_elapsed += 10000;
        advance();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

ManualAnimations& manualAnimations() {
    static ManualAnimations* driver = [] {
        auto* installed = new ManualAnimations;
        installed->install();
        return installed;
    }();
    return *driver;
}

} // namespace qm::test
