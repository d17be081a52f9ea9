// Applying a stored camera preset through the set commands of the camera properties.

#include "qm/app/app_presets.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/core/log.h"

#include <QString>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

namespace {

using SetCommand = void (Actions::*)(const QString&);

// The set command of every setting a preset stores (program mode is never part of one).
struct presetcommand_t {
    const char* name;
    SetCommand command;
};

const presetcommand_t PRESET_Commands[] = {
    {"aperture", &Actions::cameraSetAperture},
    {"shutter_speed", &Actions::cameraSetShutterSpeed},
    {"iso", &Actions::cameraSetISO},
    {"exposure", &Actions::cameraSetExposure},
    {"quality", &Actions::cameraSetQuality},
    {"metering_mode", &Actions::cameraSetMeteringMode},
    {"white_balance", &Actions::cameraSetWhiteBalance},
    {"colour_temp", &Actions::cameraSetColourTemperature},
    {"focus_mode", &Actions::cameraSetFocusMode},
    {"drive_mode", &Actions::cameraSetDriveMode},
    {"storage", &Actions::cameraSetStorage},
    {"control_mode", &Actions::cameraSetControlMode},
    {"mirror_lockup", &Actions::cameraSetMirrorLockup},
    {"pixel_shift", &Actions::cameraSetPixelShiftMode},
};

SetCommand preset_command(std::string_view name) {
    for (const presetcommand_t& entry : PRESET_Commands)
        if (name == entry.name) return entry.command;
    return nullptr;
}

} // namespace

void Presets::apply(s64 presetId, Actions& actions) {
    if (presetId <= 0) return;
    if (!m_selectSettings.isPrepared()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "preset select statement not prepared");
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "applying preset: %lld", static_cast<long long>(presetId));
    // The settings are read to the end first: the commands read the catalogue on this thread's
    // connection (a single camera's node, for one), which takes one stepping operation at a time.
    std::vector<std::pair<SetCommand, QString>> settings;
    {
        DbOperation operation(m_selectSettings);
        if (!operation.bindInt64(1, presetId)) return;
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<std::string_view> name = operation.getText(0);
            const Result<std::string_view> value = operation.getText(1);
            if (!name.ok || !value.ok || value.value.empty()) continue;
            const SetCommand command = preset_command(name.value);
            if (!command) continue;
            settings.emplace_back(command,
                                  QString::fromUtf8(value.value.data(), qsizetype(value.value.size())));
        }
    }
    for (const auto& [command, value] : settings)
        (actions.*command)(value);
}

} // namespace qm
