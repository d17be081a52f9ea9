#pragma once
// Small helpers several parts of the windowed interface share: catalogue queries of the filter
// lists, the dashboard options, the connected camera states and rectangle arithmetic of the views.
// Private to the windowed interface library.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/core/enums.h"
#include "qm/image/geometry.h"

namespace qm {

// The translation context of the options dialog and the pages it opens.
constexpr const char* k_options_context = "qm::OptionsDialog";

// The group names and network node names the filter lists offer.
constexpr const char* kSelectGroups =
    "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND "
    "group_name != '' ORDER BY group_name";
constexpr const char* kSelectNodes =
    "SELECT name FROM nodes WHERE name IS NOT NULL AND name != '' AND is_network = 1 ORDER BY name";

// A tick may bring a row for every camera, node or photo (a rig coming up, a shot of every camera):
// a panel's filter lists are refilled once for all of them.
// - The group and node lists: `groups` is asked at every change of a camera's metadata row, `nodes`
//   at every change of a node's row.
inline void ask_on_group_and_node_rows(GUIApplication* gui, OncePerTick* groups, OncePerTick* nodes) {
    for (const auto signal : {&GUIApplication::cameraMetadataInserted, &GUIApplication::cameraMetadataUpdated,
                              &GUIApplication::cameraMetadataDeleted})
        QObject::connect(gui, signal, groups, &OncePerTick::ask);
    for (const auto signal :
         {&GUIApplication::nodeInserted, &GUIApplication::nodeUpdated, &GUIApplication::nodeDeleted})
        QObject::connect(gui, signal, nodes, &OncePerTick::ask);
}
// - The photo panels' camera, group and session lists: qm::PhotoChoiceRefill (gui_photochoices.h).

inline DashboardOptions& dashboard_options() {
    return AppContext().options().dashboard;
}

inline void emit_options_changed() {
    if (GUIApplication* gui = AppContext().gui()) emit gui->optionsChanged();
}

// A camera that answers: ready, busy or in error.
inline bool is_connected(CameraStatus status) {
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy || status == CAMERASTATUS_Error;
}

// The unit square of normalised view coordinates.
inline const Rect2 k_unit = Rect2::fromSize(1.0f, 1.0f);

inline Vec2 rect_centre(const Rect2& r) {
    return Vec2((r.left() + r.right()) / 2.0f, (r.top() + r.bottom()) / 2.0f);
}

} // namespace qm
