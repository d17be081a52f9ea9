/*
 * Prepares the camera rows, setting rows and widget lookups that the panel tests share. A test
 * seeds a camera, passes its id to the settings helper, and later alters the camera's row in a
 * transaction of its own. These helpers write rows and do not drive the panel, so a test ticks
 * before it expects a change on screen. The two name tables and the standard settings follow the
 * order of CameraPropertyType, because callers index them by type.
 */
#include "cameracontrols_fixture.h"

#include "qm/schema/schema_context.h"

namespace qm::test {

// Indexed by CameraPropertyType: a name out of place would check one setting against another's
// label. A missing entry would be a null pointer, since the array's size is fixed by the enum's
// count.
const char* const k_labelNames[CAMERAPROPERTYTYPE_Count] = {
    "labelAperture",     "labelShutterSpeed",      "labelISO",
    "labelExposure",     "labelQuality",           "labelProgramMode",
    "labelMeteringMode", "labelFocusMode",         "labelDriveMode",
    "labelWhiteBalance", "labelColourTemperature", "labelStorage",
    "labelMirrorLockup", "labelPixelShiftMode",    "labelControlMode",
};

const char* const k_comboNames[CAMERAPROPERTYTYPE_Count] = {
    "comboAperture",     "comboShutterSpeed",      "comboISO",
    "comboExposure",     "comboQuality",           "comboProgramMode",
    "comboMeteringMode", "comboFocusMode",         "comboDriveMode",
    "comboWhiteBalance", "comboColourTemperature", "comboStorage",
    "comboMirrorLockup", "comboPixelShiftMode",    "comboControlMode",
};

// Built once, on the first call, and returned as const; a test that needs other values copies the
// vector and changes entry [type].
const std::vector<SeedSetting>& standard_settings() {
    static const std::vector<SeedSetting> settings = {
        {CAMERAPROPERTYTYPE_Aperture, "8", {"5.6", "8", "11"}, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, "1/125", {"1/60", "1/125", "1/250"}, true},
        {CAMERAPROPERTYTYPE_ISO, "400", {"100", "200", "400", "800"}, true},
        {CAMERAPROPERTYTYPE_Exposure, "0", {"-1", "0", "+1"}, true},
        {CAMERAPROPERTYTYPE_Quality, "RAW", {"JPEG Fine", "RAW"}, false},
        {CAMERAPROPERTYTYPE_ProgramMode, "M", {"P", "A", "S", "M"}, true},
        {CAMERAPROPERTYTYPE_MeteringMode, "Matrix", {"Matrix", "Spot"}, true},
        {CAMERAPROPERTYTYPE_FocusMode, "AF-S", {"AF-S", "AF-C", "MF"}, true},
        {CAMERAPROPERTYTYPE_DriveMode, "Single", {"Single", "Continuous"}, true},
        {CAMERAPROPERTYTYPE_WhiteBalance, "Daylight", {"Auto", "Daylight", "Flash"}, true},
        {CAMERAPROPERTYTYPE_ColourTemperature, "5500", {"5000", "5500", "6000"}, true},
        {CAMERAPROPERTYTYPE_Storage, "Disk", {"Card", "Disk", "Both", "JPEG"}, true},
        {CAMERAPROPERTYTYPE_MirrorLockup, "Off", {"Off", "On"}, true},
        {CAMERAPROPERTYTYPE_PixelShiftMode, "Off", {"Off", "4 shots"}, true},
        {CAMERAPROPERTYTYPE_ControlMode, "PC", {"Camera", "PC"}, true},
    };
    return settings;
}

CameraId CameraControlsTest::seed(const std::string& name, CameraStatus status, const std::string& group) {
    SeedCamera camera;
    camera.serial = "SN-" + name;
    camera.name = name;
    camera.group = group;
    camera.status = status;
    return seedCamera(camera);
}

std::vector<CameraPropertyId> CameraControlsTest::seedSettings(CameraId cameraId,
                                                               const std::vector<SeedSetting>& settings) {
    // Pushed in the order of the input, so ids[type] works only for a full list in enum order.
    std::vector<CameraPropertyId> ids;
    for (const SeedSetting& setting : settings)
        ids.push_back(seedProperty(cameraId, setting.type, setting.value, setting.range, setting.writeable));
    return ids;
}

void CameraControlsTest::changeCamera(CameraId cameraId, const std::function<void(CameraRecord&)>& change) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    // The whole record is read, changed and written back, so the fields `change` leaves alone keep
    // their stored values.
    CameraRecord record = schema.getCamera(cameraId);
    change(record);
    schema.updateCameraState(transaction, record);
    EXPECT_TRUE(transaction.commit()) << "changing camera " << cameraId.value;
}

QStringList CameraControlsTest::items(const QComboBox* combo) {
    QStringList texts;
    // A null combo gives an empty list instead of a crash, because child() has already recorded
    // the failure.
    for (int i = 0; combo && i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

} // namespace qm::test
