// Pictures of the two panels for viewing: the camera controls with every row filled and the
// aperture label orange, and the presets panel with a preset's settings.

#include "cameracontrols_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_style.h"
#include "qm/app/gui/widget/widget_presets.h"

#include <QImage>
#include <QLabel>

#include <string>

namespace qm::test {
namespace {

using PanelsGrabTest = CameraControlsTest;

// Whether the widget's area of the image holds a pixel of about the colour (text is anti-aliased).
bool has_colour_near(const QImage& image, const QRect& area, QColor colour) {
    // QRect's right() and bottom() name the last pixel inside the rectangle, so both loops run up
    // to and including them.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A channel may differ by at most 23. For the orange (244, 129, 32) that accepts red
            // from 221, green 106 to 152 and blue 9 to 55, so a white or grey pixel does not
            // count.
            if (std::abs(pixel.red() - colour.red()) < 24 && std::abs(pixel.green() - colour.green()) < 24 &&
                std::abs(pixel.blue() - colour.blue()) < 24)
                return true;
        }
    return false;
}

TEST_F(PanelsGrabTest, TheCameraControlsWithRowsFilledAndTheApertureOrange) {
    const CameraId a = seed("Left");
    seed("Right");
    seedSettings(a);
    changeCamera(a, [](CameraRecord& c) {
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 57;
        c.autofocus_is_supported = true;
        c.video_is_supported = true;
    });
    tick();
    AppContext().options().showMismatchWarning = true;
    style_apply(); // the program's own dark look
    CameraControls panel;
    panel.resize(317, 758);
    panel.show();
    gridwarnings_t warnings;
    warnings.flags[5] = 1; // aperture
    // Emitted once the panel exists, because a signal reaches only the receivers connected at that
    // moment.
    emit gui().warningsUpdated(warnings);
    const std::string path = grab(&panel, "camera_controls");
    ASSERT_FALSE(path.empty());
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    const qreal scale = image.devicePixelRatio();
    // The panel's size is in logical pixels and the image's in device pixels: at a ratio of 2 a
    // 317 x 758 panel gives 634 x 1516.
    EXPECT_EQ(image.size(), panel.size() * scale);
    // Gives a child's rectangle in image pixels: its origin is mapped into the panel, then scaled.
    // At a ratio of 2 a label at (10, 20) sized 50 x 12 becomes (20, 40) sized 100 x 24.
    const auto area = [&](const char* name) {
        QWidget* widget = child<QWidget>(panel, name);
        const QRect rect(widget->mapTo(&panel, QPoint(0, 0)), widget->size());
        return QRect(rect.topLeft() * scale, rect.size() * scale);
    };
    EXPECT_TRUE(has_colour_near(image, area("labelAperture"), QColor(0xf4, 0x81, 0x20)))
        << "the aperture title is drawn orange";
    // The counter-check: with just the aperture flag set, the ISO title must hold no orange, so
    // the match above cannot come from a panel that is orange all over.
    EXPECT_FALSE(has_colour_near(image, area("labelISO"), QColor(0xf4, 0x81, 0x20)));
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_ShutterSpeed)->currentText(), "1/125");
}

TEST_F(PanelsGrabTest, ThePresetsPanelWithAPresetsSettings) {
    CameraPreset preset;
    preset.name = "Portrait";
    preset.settings[PRESETSETTING_Aperture] = "8";
    preset.settings[PRESETSETTING_ShutterSpeed] = "1/125";
    preset.settings[PRESETSETTING_ISO] = "400";
    preset.settings[PRESETSETTING_WhiteBalance] = "Daylight";
    preset.settings[PRESETSETTING_Storage] = "Card";
    AppContext().presets().add(preset);
    tick();
    style_apply();
    PresetControls panel;
    panel.resize(251, 420);
    panel.show();
    EXPECT_EQ(panel.settingValue(0)->text(), "8");
    const std::string path = grab(&panel, "presets");
    ASSERT_FALSE(path.empty());
    const QImage image(QString::fromStdString(path));
    // An image that failed to load is null and measures 0 x 0, so this comparison fails for it as
    // well.
    EXPECT_EQ(image.size(), panel.size() * image.devicePixelRatio());
}

} // namespace
} // namespace qm::test
