// The screenshot run's steps in their queue order, as the program names them (a leading "_" marks a
// step that is run but not captured).
#pragma once

namespace qm::test {

inline constexpr const char* ScreenshotStepNames[] = {
    "_reset",
    "defaultlayout",
    "dashboard",
    "dashboard_filter",
    "cameratable_options",
    "photomenu",
    "cameramenu",
    "namepolicy",
    "externalapi",
    "networktable",
    "barcode_scanning",
    "photo_management",
    "cameracontrols",
    "cameracontrols_storage",
    "filmstrip",
    "filmstrip_filter",
    "preview",
    "loupe",
    "phototable",
    "phototable_filter",
    "phototable_options",
    "cameratable",
    "photoimport",
    "barcode_options",
    "scriptcontrols",
    "session",
    "triggercontrols",
    "backup",
    "liveview",
    "liveview_options",
    "liveview_zoom",
    "preview_liveview_zoom",
};

} // namespace qm::test
