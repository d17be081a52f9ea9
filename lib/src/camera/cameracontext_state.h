#pragma once
// The process-wide camera state behind qm::CameraContext (one static instance). Its texts are plain
// records freed by CameraContext::close, so nothing of it runs a destructor at exit.

#include "qm/camera/cameracontext.h"
#include "qm/camera/cameraoptions.h"

#include <regex.h>

#include <mutex>

namespace qm {

struct camerastate_t {
    std::mutex mutex; // guards every field below
    bool options_open = false;
    s32 next_sequence_num = 1;
    s32 next_batch_num = 1;
    cameraoptions_t options;
    string_t filter_text{}; // the BarcodeCameraFilter text `filter` was compiled from
    regex_t filter{};
    bool filter_compiled = false; // `filter` holds a compiled expression to free
    bool filter_ok = false;       // the last compilation succeeded
    camerametadata_reader_fn metadata_reader = nullptr;
};

// The one instance.
camerastate_t& camerastate();

// Name and group of the camera's metadata through the installed reader; both empty when there is
// none. Called with the state locked.
void camerastate_read_metadata(camerastate_t& state, const string_t& camera_key, string_t& name,
                               string_t& group);

} // namespace qm
