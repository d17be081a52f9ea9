#pragma once
// A canvas's input and timing state, advanced once per frame: producers read sizes, times, the
// pulse phase, the mouse, the wheel and nineteen keys from it inside their render call, with the
// edges (went down or up this frame) worked out by beginFrame. The canvas's event handlers feed it
// between frames. Every press and release reaches a frame, in order: a button change that would
// undo one no frame has seen yet waits, with the pointer moves behind it, and endFrame takes it in
// for the next frame (the canvas then asks for that frame); pointer input that comes while a frame
// runs (from a menu it opened) waits for the next one too. A double click keeps its flag on the
// frame of its press. GUI thread only.

#include "qm/core/base.h"

#include <QPointF>
#include <Qt>

#include <vector>

class QKeyEvent;
class QMouseEvent;
class QWidget;
class QWindow;

namespace qm {

enum UIKey : u32 {
    UIKEY_Alt,
    UIKEY_Backspace,
    UIKEY_Meta,
    UIKEY_Delete,
    UIKEY_Down,
    UIKEY_End,
    UIKEY_Return,
    UIKEY_Escape,
    UIKEY_Home,
    UIKEY_Insert,
    UIKEY_Left,
    UIKEY_PageDown,
    UIKEY_PageUp,
    UIKEY_Right,
    UIKEY_Shift,
    UIKEY_Space,
    UIKEY_Control,
    UIKEY_Tab,
    UIKEY_Up,
    UIKEY_Count
};

enum UIButton : u32 { UIBUTTON_Left, UIBUTTON_Right, UIBUTTON_Middle, UIBUTTON_Count };

class UIState {
public:
    // Follows the widget (a canvas passes itself); its device pixel ratio is taken at once.
    explicit UIState(QWidget* widget = nullptr);

    // Samples the clock, the size and the input into this frame's values and edges.
    void beginFrame();
    // Clears the wheel and the double clicks, makes this frame's input the previous one, then takes
    // in the input that waited for the next frame; whether it took any (one more frame is wanted).
    bool endFrame();

    // ---- input, from the canvas's event handlers ----
    void setMousePos(const QPointF& pos);
    void mousePress(const QPointF& pos, Qt::MouseButtons buttons);
    void mouseRelease(const QPointF& pos, Qt::MouseButtons buttons);
    void mouseDoubleClick(const QPointF& pos, Qt::MouseButtons buttons, Qt::MouseButton button);
    void wheel(const QPointF& pos, f32 steps);
    // The key when it is one of the table's (Return, not Enter), then the four modifiers from the
    // keyboard's current state.
    void keyPress(int key);
    void keyRelease(int key);

    // The point (truncated to whole pixels) on the screen, through the window or else the widget;
    // with neither it is reported and returned unchanged.
    QPointF mapToGlobal(const QPointF& point) const;

    QWindow* m_window = nullptr;
    QWidget* m_widget = nullptr;
    f32 m_width = 0.0f;
    f32 m_height = 0.0f;
    f32 m_pixelRatio = 1.0f;
    u64 m_startTicks = 0;
    u64 m_lastTicks = 0;
    f32 m_frameTime = 0.0f;
    f32 m_time = 0.0f;
    f32 m_pulse = 0.0f;
    QPointF m_mousePos;
    QPointF m_mouseDelta;
    QPointF m_prevMousePos;
    f32 m_wheel = 0.0f;
    bool m_buttonDown[UIBUTTON_Count]{};
    bool m_buttonChanged[UIBUTTON_Count]{};
    bool m_prevButtonDown[UIBUTTON_Count]{};
    QPointF m_pressPos[UIBUTTON_Count];
    bool m_doubleClicked[UIBUTTON_Count]{};
    QPointF m_doubleClickPos[UIBUTTON_Count];
    bool m_keyDown[UIKEY_Count]{};
    bool m_keyChanged[UIKEY_Count]{};
    bool m_prevKeyDown[UIKEY_Count]{};

    // A button went down this frame.
    bool pressed(UIButton button) const { return m_buttonDown[button] && m_buttonChanged[button]; }
    bool released(UIButton button) const { return !m_buttonDown[button] && m_buttonChanged[button]; }

private:
    // Pointer input kept for a later frame: a button change (with the double-clicked button, or -1)
    // or, with `move`, a new position only.
    struct Waiting {
        QPointF pos;
        bool down[UIBUTTON_Count]{};
        s32 doubleClicked = -1;
        bool move = false;
    };
    void buttonInput(const QPointF& pos, Qt::MouseButtons buttons, s32 doubleClicked);
    // Whether the entry must wait because it would change a button (or, a move, the position) while
    // a button change no frame has seen yet is pending.
    bool mustWait(const Waiting& entry) const;
    void apply(const Waiting& entry);
    void setKey(int key, bool down);

    std::vector<Waiting> m_waiting;
    bool m_inFrame = false; // between beginFrame and endFrame
};

} // namespace qm
