// Metadata-field expansion: kept apart from the rest of the camera context because it reaches the
// filename template expansion.
#include "cameracontext_state.h"
#include "qm/camera/camera.h"
#include "qm/camera/cameracontext.h"
#include "qm/camera/photonaming.h"
#include "qm/core/string.h"

namespace qm {

void CameraContext::expandMetadataField(const camera_t& camera, const photo_t& photo, const string_t& token,
                                        string_t& out) const {
    string_clear(out);
    // Rows 1 to 5 of the naming-token table; None and unknown names give nothing.
    u32 row = 0;
    for (u32 i = 1; i < filename_token_count(); ++i) {
        if (string_eq_nocase(token, filename_token_name(i))) row = i;
    }
    if (row == 0) return;
    const string_t expression = string_make(filename_tokens()[row].expression);

    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_open) return;
    String name, group;
    camerastate_read_metadata(state, camera.key, name, group);
    const cameraoptions_t& options = state.options;
    camera_expand_filename(out, expression, options.application_name, photo.session_name, options.unique_tag,
                           options.barcode, name, camera.serial, group, photo.original_name, photo.extension,
                           photo.session_num, photo.sequence_num, photo.batch_num, options.vcard, true);
}

} // namespace qm
