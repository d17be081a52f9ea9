#pragma once
// qm::OncePerTick: work that the change notices of one update tick ask for many times (a row notice
// for each photo of a shot of every camera, for each camera of a rig coming up) done once for all
// of them: when the tick ends, or when the event loop next runs if no tick is running (a change
// made outside the logic tick).
// - The work runs on the GUI thread, never inside ask(); asks made while it runs ask for one more
//   run.
// - Owned by the object whose work it does (its Qt child): destroyed with it, nothing runs after.
//   GUI thread only.

#include <QObject>

#include <functional>

namespace qm {

class OncePerTick : public QObject {
    Q_OBJECT
public:
    // Runs `work` at the end of each tick (GUIApplication::tickEnd, when an application is running)
    // that asked for it.
    OncePerTick(QObject* owner, std::function<void()> work);

    // Asks for one run; a run already asked for covers this one.
    void ask();
    // The work was done now by other means: a run asked for and not yet made is dropped.
    void drop() { m_asked = false; }
    bool asked() const { return m_asked; }

public slots:
    // Runs the work when a run was asked for.
    void runIfAsked();

private:
    std::function<void()> m_work;
    bool m_asked = false;
};

} // namespace qm
