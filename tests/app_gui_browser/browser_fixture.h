#pragma once
// The bench of the camera and network panels: the panel bench, with the option record at hand and
// the checks every table panel shares (a form walk over a table of objects, the focus chain, the
// Columns menu).

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "support/gui/panel_bench.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace qm::test {

// One object of a form: its name, its exact class, where it is placed (the layout that holds it, or
// for a layout the layout or widget that holds it), and its text (text, title or window title) and
// tooltip; null fields are not checked.
struct FormObject {
    const char* name;
    const char* cls;
    const char* placedIn;
    const char* text = nullptr;
    const char* tooltip = nullptr;
};

class BrowserTest : public PanelBench {
protected:
    static Options& options() { return AppContext().options(); }
    static u64 stamp() { return AppContext().options().version.counter(); }

    // Puts the request recorder in place of the camera thread, then makes the cameras this node's
    // (in that order: linking the node to another camera thread loses the cameras it had).
    void linkToLocalNode(const std::vector<CameraId>& cameras);

    // Checks each object of the table on the panel.
    static void checkForm(QWidget* panel, const std::vector<FormObject>& objects);
    // The object names met walking the focus chain from the first name, keeping only the widgets that
    // take the focus by tab, as many as the expected list holds.
    static QStringList focusChain(QWidget* panel, const QString& first, int count);
    // The texts of a combo box's items.
    static QStringList items(const QWidget* combo);
    // The texts of a menu's entries, and which of them are checked.
    static QStringList menuTexts(const QMenu* menu);
    static QStringList checkedTexts(const QMenu* menu);
};

} // namespace qm::test
