#pragma once
// qm::test::manualAnimations: Qt's animations driven by hand in the GUI tests. Widgets animate on
// their own (a line edit's clear button fades in and out as its text comes and goes); such an
// animation deletes itself only when it has run to its end, which never happens in a test that runs
// no event loop, and it then outlives its application (a leak under AddressSanitizer). A test that
// makes such widgets calls finishAll before it deletes them: every running animation jumps to its
// end and is deleted, without a wait on the clock.
// The driver is installed on the test thread at the first call and kept for the whole program (the
// thread's animation timer outlives each test's application; taking the driver out again makes that
// timer start a timer of its own without an application). GUI thread only.

#include <QAnimationDriver>

namespace qm::test {

class ManualAnimations : public QAnimationDriver {
public:
    qint64 elapsed() const override { return m_elapsed; }
    // Advances the animation clock far past any widget animation and deletes the animations that
    // ended (their deferred deletes are delivered here).
    void finishAll();

private:
    qint64 m_elapsed = 0;
};

// The installed driver (installed at the first call).
ManualAnimations& manualAnimations();

} // namespace qm::test
