#pragma once
// qm::CameraContext: the handle through which any thread reaches the one process-wide camera state:
// the camera options, the next photo sequence number and the next batch number, and the compiled
// barcode camera filter. The state exists from static construction to exit; one mutex guards it and
// every member holds it for its whole duration (the catalogue read inside included). No member calls
// another while it holds the lock. The options are uninitialised until the first handle built with
// open true, and freed again by close; the counters survive a close.

#include "qm/camera/cameraoptions.h"
#include "qm/core/enums.h"

namespace qm {

struct camera_t;
struct photo_t;

// Reads the name and group of a camera's catalogue metadata by camera key into the two texts; false
// (texts empty) when the camera has no metadata. Runs on the calling thread under the camera state
// lock; it must not use a CameraContext.
using camerametadata_reader_fn = bool (*)(const string_t& camera_key, string_t& name, string_t& group);

// Installs the reader of camera metadata (the application installs the catalogue's; null: no camera
// has metadata, so names and groups are empty).
void cameracontext_set_metadata_reader(camerametadata_reader_fn reader);

class CameraContext {
public:
    // Binds the handle; with `open` the options are initialised to their defaults unless open already.
    explicit CameraContext(bool open = false);
    virtual ~CameraContext();

    // Frees the options and forgets the compiled filter, when the options are open. Once at shutdown.
    void close();

    void setSequenceNum(s32 value);
    void setBatchNum(s32 value);
    s32 getBatchNum() const;

    // Reads an OptionsInfo object into the options; true when something changed.
    bool setOptions(const msgdata_t* data);

    bool getAutoConnect() const;
    bool getAutoSynchroniseTime() const;
    bool getAutoImport() const;
    bool getAddMetadataToPhotos() const;
    void getDownloadPath(string_t& out) const;
    void getFallbackPath(string_t& out) const;
    // DefaultFocusMode, DefaultStorage or DefaultControlMode for those three types, empty for every
    // other; a type that is not valid is reported first.
    void getDefaultPropertyValue(CameraPropertyType type, string_t& out) const;
    u32 getDefaultLiveviewFPS() const;
    u32 getDefaultVideoFPS() const;

    // The naming token configured for a photo metadata field (PhotoMetadataFields), empty when none.
    void getMetadataFieldToken(const string_t& field_name, string_t& token) const;
    // The value of a naming token (Barcode, SessionName, UniqueTag, CameraName, CameraGroup, any case)
    // for this photo, expanded like a photo name with spaces allowed (it ends with the photo's
    // extension); empty for None and every other name.
    void expandMetadataField(const camera_t& camera, const photo_t& photo, const string_t& token,
                             string_t& out) const;

    // Numbers and names a new photo of the camera. With a source photo (a reshoot taking an earlier
    // photo's place) its session name and session, batch and sequence numbers are copied; without,
    // they come from the options, the camera's batch number and the next sequence number, which then
    // advances. The next batch number is kept above the camera's. The photo's computed_name is
    // expanded from the template with option Barcode, and its extension set from that name. The
    // photo must have no barcode yet (reported otherwise).
    void namePhoto(const camera_t& camera, const photo_t* source, photo_t& photo);
    // Names a photo again after a barcode was read from it (its barcode_info, which must not be
    // empty): resets the sequence and batch numbers when the options say so, makes the barcode the
    // Barcode option (its vCard parsed again) and expands the template with it into computed_name.
    void renamePhotoForBarcode(camera_t& camera, photo_t& photo);

    // Whether a downloaded photo of this camera is scanned for barcodes: AutoScanBarcode on and, with
    // FilterBarcodeScanning, the camera's whole metadata name matching BarcodeCameraFilter (a POSIX
    // extended expression, compiled again when its text changed; one that does not compile is logged
    // and stops every scan until the text changes). On true, restrict_format and format are set.
    bool getBarcodeScanSettings(const string_t& camera_key, bool& restrict_format, string_t& format) const;
};

} // namespace qm
