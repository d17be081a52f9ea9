#pragma once
// The camera controls panel on the panel bench: seeded cameras with a standard set of the fifteen
// settings, camera rows changed as the camera thread changes them, and the panel's widgets by name.

#include "qm/app/gui/widget/widget_cameracontrols.h"
#include "qm/schema/records.h"
#include "support/gui/panel_bench.h"

#include <QComboBox>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// One setting of a seeded camera.
struct SeedSetting {
    CameraPropertyType type;
    std::string value;
    std::vector<std::string> range;
    bool writeable;
};

// The standard settings: every row filled, aperture "8" of {"5.6", "8", "11"} and so on; quality
// is read-only.
const std::vector<SeedSetting>& standard_settings();

// The object names of the fifteen setting rows' labels and combo boxes, in setting order.
extern const char* const k_labelNames[CAMERAPROPERTYTYPE_Count];
extern const char* const k_comboNames[CAMERAPROPERTYTYPE_Count];

class CameraControlsTest : public PanelBench {
protected:
    // A camera named `name` with that status and group, its settings not seeded.
    CameraId seed(const std::string& name, CameraStatus status = CAMERASTATUS_Ready,
                  const std::string& group = "");
    // The settings of the camera (each a camera_properties row); their ids in setting order.
    std::vector<CameraPropertyId>
    seedSettings(CameraId cameraId, const std::vector<SeedSetting>& settings = standard_settings());
    // Changes the camera's row as the camera thread does (one transaction); the next tick reports it.
    void changeCamera(CameraId cameraId, const std::function<void(CameraRecord&)>& change);

    template <typename T> static T* child(QWidget& panel, const char* name) {
        T* widget = panel.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << "no widget " << name;
        return widget;
    }
    static QComboBox* combo(QWidget& panel, CameraPropertyType type) {
        return child<QComboBox>(panel, k_comboNames[type]);
    }
    static QStringList items(const QComboBox* combo);
};

} // namespace qm::test
