/*
 * Turns Qt mouse and key events into per-frame input: what is down, what changed and how far the
 * mouse moved. beginFrame compares the current values with those endFrame saved. A mouse event
 * that would hide a change no frame has seen yet goes into m_waiting, and endFrame takes in as
 * many entries as the next frame can show. Wheel steps and keys do not pass through that queue.
 */
#include "qm/app/gui/gpu/uistate.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/core/time.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace qm {

namespace {

// The keys set from key events (Alt, Meta, Shift and Control come from the modifiers).
struct KeyEntry {
    int key;
    UIKey index;
};
constexpr KeyEntry key_table[] = {
    {Qt::Key_Backspace, UIKEY_Backspace},
    {Qt::Key_Delete, UIKEY_Delete},
    {Qt::Key_Down, UIKEY_Down},
    {Qt::Key_End, UIKEY_End},
    {Qt::Key_Return, UIKEY_Return},
    {Qt::Key_Escape, UIKEY_Escape},
    {Qt::Key_Home, UIKEY_Home},
    {Qt::Key_Insert, UIKEY_Insert},
    {Qt::Key_Left, UIKEY_Left},
    {Qt::Key_PageDown, UIKEY_PageDown},
    {Qt::Key_PageUp, UIKEY_PageUp},
    {Qt::Key_Right, UIKEY_Right},
    {Qt::Key_Space, UIKEY_Space},
    {Qt::Key_Tab, UIKEY_Tab},
    {Qt::Key_Up, UIKEY_Up},
};

// Input kept for later frames beyond this many entries is taken in at once instead.
constexpr size_t k_waitingLimit = 64;

f32 pulse_phase() {
    return gblCtx ? AppContext().logic().pulse() : 0.0f;
}

} // namespace

UIState::UIState(QWidget* widget) : m_widget(widget) {
    if (widget) m_pixelRatio = f32(widget->devicePixelRatioF());
}

void UIState::beginFrame() {
    const u64 now = time_ticks();
    // Zero means that no frame has run yet. Setting both marks to now makes the first frame report
    // 0 for its frame time and total time.
    if (m_startTicks == 0) {
        m_startTicks = now;
        m_lastTicks = now;
    }
    QM_ASSERT_AS(m_window != nullptr || m_widget != nullptr, "m_window != nullptr || m_widget != nullptr");
    if (m_window) {
        m_pixelRatio = f32(m_window->devicePixelRatio());
        m_width = f32(m_window->geometry().width());
        m_height = f32(m_window->geometry().height());
    }
    if (m_widget) {
        m_pixelRatio = f32(m_widget->devicePixelRatioF());
        m_width = f32(m_widget->rect().width());
        m_height = f32(m_widget->rect().height());
    }
    m_frameTime = time_from_ticks_float(now - m_lastTicks, TimeUnit::Seconds);
    m_time = time_from_ticks_float(now - m_startTicks, TimeUnit::Seconds);
    m_pulse = pulse_phase();
    m_lastTicks = now;
    m_mouseDelta = m_mousePos - m_prevMousePos;
    for (u32 b = 0; b < UIBUTTON_Count; ++b) {
        m_buttonChanged[b] = m_buttonDown[b] != m_prevButtonDown[b];
        // The press position is read at frame start, not in the event. This relies on mustWait
        // holding back moves that follow an unseen press.
        if (m_buttonDown[b] && m_buttonChanged[b]) m_pressPos[b] = m_mousePos;
    }
    for (u32 k = 0; k < UIKEY_Count; ++k)
        m_keyChanged[k] = m_keyDown[k] != m_prevKeyDown[k];
    m_inFrame = true;
}

bool UIState::endFrame() {
    // Has to come before the loop below, because mustWait holds back every entry while a frame is
    // running.
    m_inFrame = false;
    // Resetting and saving come before the queue is read, so a queued double click or button
    // change is still there for the next frame.
    m_wheel = 0.0f;
    for (bool& clicked : m_doubleClicked)
        clicked = false;
    m_prevMousePos = m_mousePos;
    for (u32 b = 0; b < UIBUTTON_Count; ++b)
        m_prevButtonDown[b] = m_buttonDown[b];
    for (u32 k = 0; k < UIKEY_Count; ++k)
        m_prevKeyDown[k] = m_keyDown[k];
    size_t taken = 0;
    // The first entry always fits, since nothing is pending after the save above. If a press and
    // release of one button are queued, the press is taken now and the release stays for the
    // following frame.
    while (taken < m_waiting.size() && !mustWait(m_waiting[taken]))
        apply(m_waiting[taken++]);
    m_waiting.erase(m_waiting.begin(), m_waiting.begin() + std::ptrdiff_t(taken));
    return taken > 0;
}

// A button is pending while no frame has seen its latest change. A move waits for any pending
// button, a button entry only if it would reverse one: left down and right down share a frame,
// left down and left up need two.
bool UIState::mustWait(const Waiting& entry) const {
    if (m_inFrame) return true; // a frame's own loop (a menu) delivered it: the next frame sees it
    bool unseen = false;
    bool undone = false;
    for (u32 b = 0; b < UIBUTTON_Count; ++b) {
        const bool pending = m_buttonDown[b] != m_prevButtonDown[b];
        unseen = unseen || pending;
        undone = undone || (pending && entry.down[b] != m_buttonDown[b]);
    }
    return entry.move ? unseen : undone;
}

void UIState::apply(const Waiting& entry) {
    m_mousePos = entry.pos;
    if (entry.move) return;
    for (u32 b = 0; b < UIBUTTON_Count; ++b)
        m_buttonDown[b] = entry.down[b];
    if (entry.doubleClicked < 0) return;
    m_doubleClicked[entry.doubleClicked] = true;
    m_doubleClickPos[entry.doubleClicked] = entry.pos;
}

void UIState::setMousePos(const QPointF& pos) {
    Waiting entry;
    entry.pos = pos;
    entry.move = true;
    // New input joins a queue that is not empty even if it could be applied now, since the older
    // entries applied later would overwrite it.
    if (m_waiting.empty() && !mustWait(entry)) {
        m_mousePos = pos;
    } else if (!m_waiting.empty() && m_waiting.back().move) {
        m_waiting.back().pos = pos; // only the last of several moves in a row matters
    } else if (m_waiting.size() < k_waitingLimit) {
        m_waiting.push_back(entry);
    } else {
        m_mousePos = pos;
    }
}

// The buttons argument is the full set held after the event, so one entry replaces the state of
// all three buttons. A doubleClicked of -1 means no double click.
void UIState::buttonInput(const QPointF& pos, Qt::MouseButtons buttons, s32 doubleClicked) {
    Waiting entry;
    entry.pos = pos;
    entry.doubleClicked = doubleClicked;
    entry.down[UIBUTTON_Left] = buttons.testFlag(Qt::LeftButton);
    entry.down[UIBUTTON_Right] = buttons.testFlag(Qt::RightButton);
    entry.down[UIBUTTON_Middle] = buttons.testFlag(Qt::MiddleButton);
    // Without frames (a canvas that cannot paint) the input is sampled as it comes.
    if ((m_waiting.empty() && !mustWait(entry)) || m_waiting.size() >= k_waitingLimit) {
        apply(entry);
    } else {
        m_waiting.push_back(entry);
    }
}

void UIState::mousePress(const QPointF& pos, Qt::MouseButtons buttons) {
    buttonInput(pos, buttons, -1);
}

void UIState::mouseRelease(const QPointF& pos, Qt::MouseButtons buttons) {
    buttonInput(pos, buttons, -1);
}

void UIState::mouseDoubleClick(const QPointF& pos, Qt::MouseButtons buttons, Qt::MouseButton button) {
    // Any other button keeps -1: position and held buttons are still recorded, but no double
    // click.
    s32 index = -1;
    if (button == Qt::LeftButton) index = UIBUTTON_Left;
    if (button == Qt::RightButton) index = UIBUTTON_Right;
    if (button == Qt::MiddleButton) index = UIBUTTON_Middle;
    buttonInput(pos, buttons, index);
}

void UIState::wheel(const QPointF& pos, f32 steps) {
    setMousePos(pos);
    // Steps add up until endFrame clears them, so two single notches before a frame read as 2.
    m_wheel += steps;
}

void UIState::setKey(int key, bool down) {
    for (const KeyEntry& entry : key_table)
        if (entry.key == key) m_keyDown[entry.index] = down;
    // Asking for the current modifiers, not deriving them from the key, tracks Shift although it
    // has no table row, and corrects a modifier released while another widget had the focus at the
    // next key event.
    const Qt::KeyboardModifiers modifiers = QGuiApplication::queryKeyboardModifiers();
    m_keyDown[UIKEY_Alt] = modifiers.testFlag(Qt::AltModifier);
    m_keyDown[UIKEY_Meta] = modifiers.testFlag(Qt::MetaModifier);
    m_keyDown[UIKEY_Shift] = modifiers.testFlag(Qt::ShiftModifier);
    m_keyDown[UIKEY_Control] = modifiers.testFlag(Qt::ControlModifier);
}

void UIState::keyPress(int key) {
    setKey(key, true);
}

void UIState::keyRelease(int key) {
    setKey(key, false);
}

QPointF UIState::mapToGlobal(const QPointF& point) const {
    // The cast cuts towards zero, so (10.9, -0.5) is mapped as (10, 0).
    const QPoint whole(int(point.x()), int(point.y()));
    if (m_window) return QPointF(m_window->mapToGlobal(whole));
    if (m_widget) return QPointF(m_widget->mapToGlobal(whole));
    QM_ASSERT_FAIL("false");
    return point;
}

} // namespace qm
