#pragma once
// The one look of the windowed program: Qt's Fusion style, a palette with three changed entries and
// a style sheet painting every widget (the docking layer's included) in dark grey with a violet
// accent.
// - The style sheet comes from "qtstyle.qss" in the data folder (the user's own), else from
//   "qtstyle.qss" in the resources folder, else from the product record's built-in sheet; it is read
//   when loaded, so an edited file takes effect at the next start.
// - GUI thread, with the QApplication running.

#include <QString>

namespace qm {

// Sets the Fusion style and the palette (disabled Light fully transparent; Link and LinkVisited
// rgb(180, 180, 255) in every colour group) once per process; later calls return at once, so a
// palette set by other code in between stays.
void style_apply_fusion();

// The style sheet text of the first source that exists as a file and loads (data folder, resources
// folder, built-in), with its log lines.
QString style_load_stylesheet();

// style_apply_fusion, then the running application's style sheet from style_load_stylesheet.
void style_apply();

} // namespace qm
