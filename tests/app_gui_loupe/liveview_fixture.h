#pragma once
// The live view panel tests' fixture: cameras of this node with live view columns, the request
// recorder in place of the camera thread, panels in windows of their own with their canvas fixed to
// 600 × 400, and frames fed through the recorder's node.

#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/schema/records.h"
#include "view_bench.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

class LiveviewTest : public ViewBench {
protected:
    void SetUp() override;
    void TearDown() override;

    // A Ready camera of this node with the given serial and name: live view supported and on with
    // one frame counted, zoom supported, a 6000 × 4000 sensor with the AF region (2000, 1500, 3000,
    // 2500), autofocus supported; `change` adjusts the record before it is written.
    CameraId seedLiveCamera(const std::string& serial, const std::string& name,
                            const std::function<void(CameraRecord&)>& change = {});
    // Changes the camera's row and ticks, so that cameraUpdated reaches the panels.
    void updateCamera(CameraId cameraId, const std::function<void(CameraRecord&)>& change);
    // Sets the camera metadata's orientation (a text of the orientation column).
    void setCameraOrientation(CameraId cameraId, Orientation orientation);
    std::string cameraKey(CameraId cameraId) const;

    // A panel of the index showing the camera (its settings record names the camera's key; -1:
    // following the application's active camera), shown with its canvas at 600 × 400.
    LiveviewWidget* makePanel(s32 index, CameraId cameraId);
    // Publishes the JPEG as the camera's newest frame and paints until the panel shows it.
    bool feed(LiveviewWidget* panel, CameraId cameraId, const std::string& jpeg);
    QImage frame(LiveviewWidget* panel) const;

    std::vector<LiveviewWidget*> m_panels;
};

} // namespace qm::test
