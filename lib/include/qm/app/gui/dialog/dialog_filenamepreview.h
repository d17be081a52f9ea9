#pragma once
// The photo filename preview and the validation status of the options dialog's "Name Policy" and
// "Validation" tabs: the name the filename expression gives for sample data, and whether the
// validation expression compiles. GUI thread only (the camera rows are read through this thread's
// catalogue connection). Neither writes an option.

#include "qm/core/time.h"
#include "qm/schema/recordid.h"

#include <QString>

namespace qm {

class Options;

// The name `expression` gives at the moment `now`, expanded exactly as a downloaded photo is named
// (qm::camera_expand_filename): the sample camera is the camera `cameraId` when it is above 0
// (name and group of its camera_metadata row, its serial number; a missing row gives empty texts),
// else "Nikon D7000", serial "00123400" and no group; the session name, unique tag and barcode come
// from the options ("session", "unique", "barcode" when empty; a vCard barcode gives its fields to
// the vCard tokens), the original name is "DSC_0001.JPG", the extension ".jpg", the numbers,
// application name and spaces switch are the options' (numbers below zero as 0, as the camera
// layer receives them). There is no error result: the expansion
// always gives a name.
QString filenamepreview_text_at(const datetime_t& now, const QString& expression, CameraId cameraId,
                                const Options& options);
// The same with the clock's current moment: the dialog's preview label.
QString filenamepreview_text(const QString& expression, CameraId cameraId, const Options& options);

// The validation status line for an expression: "Regular expression is empty", "Regular expression
// is valid" or "Regular expression is invalid" (translated in the options dialog's context); an
// invalid expression also logs the compile Warning of filenamevalidation_check.
QString filenamepreview_validation_status(const QString& expression);

} // namespace qm
