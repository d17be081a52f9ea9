/*
 * Produces the sample file name and the validation message that the options window shows while the
 * user types. The preview takes camera details from the schema records or from fixed sample
 * values, puts placeholder words in for empty options, and hands everything to
 * camera_expand_filename_at. The time is a parameter of the inner function, and
 * filenamepreview_text supplies the current one. The validation message is independent of the
 * preview and only reports whether the expression is empty, rejected or accepted.
 */
#include "qm/app/gui/dialog/dialog_filenamepreview.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_filenamevalidation.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/camera/photonaming.h"
#include "qm/core/string.h"
#include "qm/core/vcard.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>

namespace qm {

namespace {

// The option's text, or the sample word when it is empty.
const string_t& text_or(const String& option, const String& fallback) {
    // Returns a reference to one of the arguments, so both must outlive the result.
    return string_is_empty(option) ? fallback : option;
}

// A number option as the camera layer receives it: below zero is 0.
u32 number(s32 value) {
    // For example -3 becomes 0 and 12 stays 12; a plain cast would turn -3 into a huge number.
    return value < 0 ? 0u : u32(value);
}

} // namespace

QString filenamepreview_text_at(const datetime_t& now, const QString& expression, CameraId cameraId,
                                const Options& options) {
    String cameraName("Nikon D7000");
    String serial("00123400");
    String group;
    // A valid camera replaces all three values, even where its records hold empty text; the
    // samples are not a fallback for single fields.
    if (cameraId.isValid()) {
        SchemaContext schema;
        const CameraRecord camera = schema.getCamera(cameraId);
        const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(cameraId);
        serial = camera.serial_number;
        cameraName = metadata.name;
        group = metadata.group_name;
    }
    const String session("session");
    const String unique("unique");
    // A named local because barcode below may refer to it until the name is expanded.
    const String barcodeWord("barcode");
    const string_t& barcode = text_or(options.barcode, barcodeWord);

    String text;
    from_qstring(expression, text);
    VcardScope vcard;
    // Parsed from the same text as the barcode argument, so the placeholder word goes through here
    // too.
    vcard_parse(vcard, barcode);

    String name;
    camera_expand_filename_at(name, now, text, options.applicationName, text_or(options.sessionName, session),
                              text_or(options.uniqueTag, unique), barcode, cameraName, serial, group,
                              String("DSC_0001.JPG"), String(".jpg"), number(options.sessionNum),
                              number(options.sequenceNum), number(options.batchNum), vcard,
                              options.allowSpacesInFilename);
    return to_qstring(name);
}

QString filenamepreview_text(const QString& expression, CameraId cameraId, const Options& options) {
    datetime_t now{};
    datetime_now(now);
    return filenamepreview_text_at(now, expression, cameraId, options);
}

QString filenamepreview_validation_status(const QString& expression) {
    // Tested first so that an empty expression gets its own message and never reaches the check.
    if (expression.isEmpty())
        return QCoreApplication::translate(k_options_context, "Regular expression is empty");
    String text;
    from_qstring(expression, text);
    if (!filenamevalidation_check(text))
        return QCoreApplication::translate(k_options_context, "Regular expression is invalid");
    return QCoreApplication::translate(k_options_context, "Regular expression is valid");
}

} // namespace qm
