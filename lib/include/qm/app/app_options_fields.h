/*
 * Holds the application's option data as macros alone: a root table and seven sub-record tables,
 * each handing its rows to whatever macro the caller passes as X. Nothing is evaluated here, so a
 * default may name things the including header defines only later, such as
 * OPTIONS_DefaultTransportBackend; they need to exist only where an expansion uses that column.
 * The member expansion ignores default and position and value-initialises, so the table defaults
 * take effect only through setDefaults. Row order fixes declaration order, while the position
 * column separately fixes the place in the options file. Sub-record positions start again at 1.
 */
#pragma once
// The table of every option: one row per member of qm::Options and of its sub-records, in the
// order of declaration, with the default that Options::setDefaults gives it and its position in
// the options file. The rows are expanded by app_options.h into the members and by app_options.cpp
// into the defaults and the field lists, so the three can never disagree.
//
// Row: X(kind, member, default, file position). Kinds name the member's type (see app_options.h).
// Defaults are expressions evaluated inside setDefaults: OptionKeep{} leaves the member as it is,
// OptionEmpty{} empties it, OptionSubrecord{} gives a sub-record its own defaults, and `d.` names a
// value computed there (the pictures folder, the host name).

// clang-format off

#define QM_OPTIONS_ROOT(X) \
    /* folders and files */ \
    X(Folder,   photoPath,                            d.photoPath,                                   1) \
    X(TextList, photoPathHistory,                     OptionEmpty{},                               121) \
    X(Folder,   fallbackPath,                         d.fallbackPath,                                2) \
    X(Folder,   backupPath,                           OptionEmpty{},                                 3) \
    X(File,     scriptFile,                           d.scriptFile,                                  4) \
    /* texts */ \
    X(Text,     applicationName,                      d.hostName,                                    5) \
    X(Text,     sessionName,                          "",                                            6) \
    X(Text,     uniqueTag,                            "CustomTag",                                   7) \
    X(Text,     barcode,                              "",                                            8) \
    X(Text,     barcodeCameraFilter,                  "",                                            9) \
    X(Text,     barcodeFormat,                        "QRCode",                                     10) \
    X(Text,     customEditor,                         OptionKeep{},                                 15) \
    X(Text,     filenameExpression,                   "TWP_[S]",                                    16) \
    X(Text,     filenameValidation,                   "",                                           17) \
    X(Text,     lastVersion,                          "",                                           18) \
    X(Text,     language,                             OptionKeep{},                                 19) \
    X(Text,     skippedUpdateVersion,                 OptionKeep{},                                 20) \
    X(Text,     noticeID,                             "",                                           21) \
    X(Text,     noticeShownDate,                      "",                                           22) \
    X(Text,     defaultStorage,                       StorageMode_to_string(STORAGEMODE_Disk),      25) \
    X(Text,     defaultFocusMode,                     "Not set",                                    26) \
    X(Text,     defaultControlMode,                   ControlMode_to_string(CONTROLMODE_Both),      27) \
    X(Text,     networkAddress,                       "",                                           28) \
    X(Text,     networkMACAddress,                    "",                                           29) \
    X(Text,     networkDiscoveryMode,                 DiscoveryMode_to_string(DISCOVERYMODE_Broadcast), 30) \
    X(Text,     networkMulticastGroup,                "239.4.6.8",                                  31) \
    X(Text,     apiServerEndpoint,                    "tcp://127.0.0.1:54544",                      32) \
    X(Text,     apiPublisherEndpoint,                 "tcp://127.0.0.1:54543",                      33) \
    X(Text,     cameraSelectionMode,                  CameraSelectionMode_to_string(CAMERASELECTION_Single), 34) \
    X(Text,     cameraSelectionGroup,                 "",                                           35) \
    X(Text,     transportBackend,                     OPTIONS_DefaultTransportBackend,              36) \
    /* panel states */ \
    X(Bytes,    barcodedbState,                       OptionEmpty{},                                37) \
    X(Bytes,    cameradbState,                        OptionEmpty{},                                38) \
    X(Bytes,    nodedbState,                          OptionEmpty{},                                39) \
    X(Bytes,    photodbState,                         OptionEmpty{},                                40) \
    X(Bool,     cameradbShowFilters,                  false,                                        41) \
    X(Text,     cameradbFilterStatus,                 "",                                           42) \
    X(Text,     cameradbFilterGroup,                  "",                                           43) \
    X(Text,     cameradbFilterNode,                   "",                                           44) \
    /* network enums */ \
    X(NetworkMode,  networkMode,                      GRIDNETWORKMODE_P2P,                         109) \
    X(TransferMode, networkTransferMode,              BACKUPMODE_None,                             110) \
    /* booleans, first block */ \
    X(Bool,     useCustomEditor,                      false,                                        45) \
    X(Bool,     wakeScreenSaver,                      true,                                         46) \
    X(Bool,     checkForUpdates,                      true,                                         47) \
    X(Bool,     autoConnect,                          true,                                         48) \
    X(Bool,     autoLoadScript,                       false,                                        49) \
    X(Bool,     autoSynchroniseTime,                  false,                                        50) \
    X(Bool,     autoImport,                           false,                                        51) \
    X(Bool,     autoScanBarcode,                      false,                                        52) \
    X(Bool,     autoBackup,                           false,                                        53) \
    X(Bool,     overwriteBackup,                      false,                                        54) \
    X(Bool,     addMetadataToPhotos,                  false,                                        55) \
    /* photo metadata mappings, in EXIF field order */ \
    X(Text,     photoMetadataUserCommentMapping,      "Barcode",                                    11) \
    X(Text,     photoMetadataImageDescriptionMapping, "",                                           12) \
    X(Text,     photoMetadataCopyrightMapping,        "",                                           13) \
    X(Text,     photoMetadataArtistMapping,           "",                                           14) \
    /* booleans, second block */ \
    X(Bool,     filterBarcodeScanning,                false,                                        56) \
    X(Bool,     restrictBarcodeFormat,                false,                                        57) \
    X(Bool,     playBarcodeSound,                     true,                                         58) \
    X(Bool,     playPhotoSound,                       false,                                        59) \
    X(Bool,     resetSequenceNum,                     false,                                        60) \
    X(Bool,     resetSequenceNumOnEdit,               false,                                        61) \
    X(Bool,     resetBatchNum,                        false,                                        62) \
    X(Bool,     resetBatchNumOnEdit,                  false,                                        63) \
    X(Bool,     clearTextFields,                      false,                                        64) \
    X(Bool,     clearTextFieldsOnEdit,                false,                                        65) \
    X(Bool,     autofillSessionName,                  false,                                        66) \
    X(Bool,     autofillUniqueTag,                    false,                                        67) \
    X(Bool,     enableAPI,                            false,                                        68) \
    X(Bool,     enableNetwork,                        false,                                        69) \
    X(Bool,     apiLiveviewConsumer,                  false,                                        70) \
    X(Bool,     networkSendDiscovery,                 true,                                         71) \
    X(Bool,     networkDistributeOptions,             false,                                        72) \
    X(Bool,     networkLiveviewConsumer,              false,                                        73) \
    X(Bool,     networkPriorityMode,                  false,                                        74) \
    X(Bool,     showGrid,                             false,                                        75) \
    X(Bool,     showHistogram,                        true,                                         76) \
    X(Bool,     showHighlights,                       false,                                        77) \
    X(Bool,     showPhotosOnCard,                     true,                                         78) \
    X(Bool,     showMismatchWarning,                  true,                                         79) \
    X(Bool,     showCameraLostPopup,                  true,                                         80) \
    X(Bool,     showDropboxWarning,                   true,                                         81) \
    X(Bool,     noticeDismissed,                      false,                                        82) \
    X(Bool,     showAutoScanBarcodeWarning,           true,                                         83) \
    X(Bool,     showFilmstripPanel,                   true,                                         85) \
    X(Bool,     showToolPanels,                       true,                                         86) \
    X(Bool,     applyPhotoRotation,                   true,                                         87) \
    X(Bool,     applyCameraRotation,                  false,                                        88) \
    X(Bool,     mouseWheelFocus,                      true,                                         89) \
    X(Bool,     startMinimised,                       false,                                        90) \
    X(Bool,     validateFilenames,                    false,                                        91) \
    X(Bool,     confirmDeleteOperations,              true,                                         92) \
    X(Bool,     deleteFilesFromDisk,                  false,                                        93) \
    X(Bool,     allowSpacesInFilename,                false,                                        94) \
    X(Bool,     legacyShortcuts,                      true,                                         84) \
    /* integers */ \
    X(Int,      networkPort,                          54442,                                        95) \
    X(Int,      networkMaxTransfers,                  4,                                            96) \
    X(Int,      networkTransferSize,                  52428800,                                     97) \
    X(Int,      triggerInterval,                      0,                                            98) \
    X(Int,      nodeTimeout,                          20,                                           99) \
    X(Int,      sessionNum,                           1,                                           100) \
    X(Int,      sequenceNum,                          1,                                           101) \
    X(Int,      batchNum,                             1,                                           102) \
    /* the catalogue's highest photo id when sequenceNum and batchNum were taken: the photos they */ \
    /* account for (-1: not known, a file written before it was kept) */ \
    X(Int,      numberedPhotoId,                      -1,                                          122) \
    X(Int,      defaultLiveviewFPS,                   20,                                          103) \
    X(Int,      defaultVideoFPS,                      20,                                          104) \
    X(Int,      lineHistory,                          4000,                                        105) \
    X(Int,      gridRows,                             10,                                          106) \
    X(Int,      gridColumns,                          10,                                          107) \
    X(Int,      quickLoupeSize,                       20,                                          108) \
    /* colours */ \
    X(Colour,   backgroundColour,                     (colour_t{0.1f, 0.1f, 0.1f, 1.0f}),          111) \
    X(Colour,   gridColour,                           (colour_t{1.0f, 1.0f, 1.0f, 1.0f}),          112) \
    /* photo selection */ \
    X(Text,     selectedPhotoUuid,                    "",                                           23) \
    X(Text,     viewedPhotoUuid,                      "",                                           24) \
    /* sub-records and arrays (the file's position 113 is the log levels, not a member) */ \
    X(Preview,   preview,                             OptionSubrecord{},                           114) \
    X(Dashboard, dashboard,                           OptionSubrecord{},                           115) \
    X(Filmstrip, filmstrip,                           OptionSubrecord{},                           116) \
    X(PhotoDb,   photodb,                             OptionSubrecord{},                           117) \
    X(Shortcuts, shortcuts,                           OptionSubrecord{},                           120) \
    X(Loupes,    loupe,                               OptionSubrecord{},                           118) \
    X(Liveviews, liveview,                            OptionSubrecord{},                           119)

#define QM_OPTIONS_PREVIEW(X) \
    X(Bool,   showInfo,             true,                               1) \
    X(Bool,   showGrid,             false,                              2) \
    X(Bool,   showHistogram,        true,                               3) \
    X(Bool,   showHighlights,       false,                              4) \
    X(Bool,   showLiveview,         true,                               5) \
    X(Bool,   applyPhotoRotation,   true,                               6) \
    X(Bool,   applyCameraRotation,  false,                              7) \
    X(Bool,   autoViewPhoto,        true,                               8) \
    X(Int,    photoReviewTime,      4,                                  9) \
    X(Int,    liveviewTransparency, 100,                               10) \
    X(Int,    liveviewBrightness,   100,                               11) \
    X(Int,    gridRows,             8,                                 12) \
    X(Int,    gridColumns,          8,                                 13) \
    X(Colour, backgroundColour,     (colour_t{0.0f, 0.0f, 0.0f, 1.0f}), 14) \
    X(Colour, gridColour,           (colour_t{1.0f, 1.0f, 1.0f, 1.0f}), 15)

// Row order and file order differ here, so take the position from the last column, never by
// counting rows. The two final rows belong in the middle of the file: in file order reverseSort
// (8) is followed by sortField (9), filterStatus (10) and then applyPhotoRotation (11). Positions
// 1 to 18 are each used once; a new option takes 19 wherever its row is placed, which leaves the
// order of the existing keys as it is. A row has no separate column for its key in the file, only
// the member name, so treat a rename as a possible change of the file format.
#define QM_OPTIONS_DASHBOARD(X) \
    X(Bool, showInfo,             true,   1) \
    X(Bool, showAbsent,           false,  2) \
    X(Bool, showLiveview,         true,   3) \
    X(Bool, highlightWarnings,    true,   4) \
    X(Bool, filterByGroup,        false,  5) \
    X(Bool, filterByNode,         false,  6) \
    X(Bool, showFilters,          false,  7) \
    X(Bool, reverseSort,          false,  8) \
    X(Bool, applyPhotoRotation,   true,  11) \
    X(Bool, applyCameraRotation,  false, 12) \
    X(Bool, showPhotos,           true,  13) \
    X(Int,  photoReviewTime,      4,     14) \
    X(Int,  liveviewTransparency, 100,   15) \
    X(Int,  liveviewBrightness,   100,   16) \
    X(Text, filterGroup,          "",    17) \
    X(Text, filterNode,           "",    18) \
    X(Text, filterStatus,         "",    10) \
    X(Text, sortField,            "",     9)

// The two -1 defaults lie outside the range that load keeps for the root's sessionNum and
// batchNum, which is 0 and up, so no number loaded there can equal them. Zero would not do, since
// it is a number those options may hold, yet it is what a newly constructed record contains until
// setDefaults runs. In the file showFilters (3) comes before showHistogram (4), the reverse of the
// rows. layoutMode is the one row of its kind in these tables; its type comes from
// OptionType_LayoutMode, so another enum needs an OptionKind and an OptionType alias of its own
// before a row can use it.
#define QM_OPTIONS_FILMSTRIP(X) \
    X(Bool,       showInfo,            true,               1) \
    X(Bool,       showDetails,         false,              2) \
    X(Bool,       showHistogram,       false,              4) \
    X(Bool,       showFilters,         false,              3) \
    X(Bool,       applyPhotoRotation,  true,               5) \
    X(Bool,       applyCameraRotation, false,              6) \
    X(LayoutMode, layoutMode,          LAYOUTMODE_Automatic, 7) \
    X(Int,        gridColumns,         8,                  8) \
    X(Text,       filterCamera,        "",                 9) \
    X(Text,       filterGroup,         "",                10) \
    X(Text,       filterImageType,     "",                11) \
    X(Text,       filterSessionName,   "",                12) \
    X(Text,       filterRating,        "",                13) \
    X(Int,        filterBatchNum,      -1,                14) \
    X(Int,        filterSessionNum,    -1,                15) \
    X(Text,       sortField,           "",                16) \
    X(Bool,       reverseSort,         false,             17)

// Many names here repeat those of the filmstrip table, but they become members of a different
// struct, so setting filterCamera in one record leaves the other alone, and a filter added to one
// table does not appear in the other: filterLocation exists only here. On a newly constructed
// record setDefaults changes just filterBatchNum and filterSessionNum, from 0 to -1, because false
// and the empty text are already the constructed values. On a record in use it also clears the
// text filters. No sub-record table has an OptionKeep row, so nothing in a sub-record is meant to
// survive a return to the defaults.
#define QM_OPTIONS_PHOTODB(X) \
    X(Bool, showFilters,       false, 1) \
    X(Text, filterCamera,      "",    2) \
    X(Text, filterGroup,       "",    3) \
    X(Text, filterImageType,   "",    4) \
    X(Text, filterSessionName, "",    5) \
    X(Text, filterRating,      "",    6) \
    X(Text, filterLocation,    "",    7) \
    X(Int,  filterBatchNum,    -1,    8) \
    X(Int,  filterSessionNum,  -1,    9)

// One table serves two records: the root's loupe member is a std::array of two LoupeOptions, so a
// row added here appears in both, and they share one set of defaults. The array takes a single
// root position, 118, and positions 1 to 5 apply inside each element, which is why they need not
// differ between the two. These are the only Float rows in the tables; the f suffix matches the
// f32 that OptionType_Float names. A constructed element has centerX, centerY and zoom at 0, and
// only setDefaults brings them to 0.5f, 0.5f and 100.
#define QM_OPTIONS_LOUPE(X) \
    X(Bool,  showPhotoName, false, 1) \
    X(Bool,  showInfo,      false, 2) \
    X(Float, centerX,       0.5f,  3) \
    X(Float, centerY,       0.5f,  4) \
    X(Int,   zoom,          100,   5)

// The root's liveview member holds four of these records under the single root position 119, so a
// new row adds four values to the application's options. The rotation defaults are the reverse of
// those in the root, preview, dashboard and filmstrip tables: here applyPhotoRotation is false and
// applyCameraRotation is true, so a block of rows copied from another table would silently swap
// them. The defaults cannot tell the four apart, as there is one default per row: after
// setDefaults all of them have an empty camera and overlayImage. A different start value for one
// element would have to be set outside this table.
#define QM_OPTIONS_LIVEVIEW(X) \
    X(Text, camera,              "",    1) \
    X(Text, overlayImage,        "",    2) \
    X(Bool, mouseWheelFocus,     true,  3) \
    X(Bool, showIndicator,       true,  4) \
    X(Bool, showStatistics,      false, 5) \
    X(Bool, applyPhotoRotation,  false, 6) \
    X(Bool, applyCameraRotation, true,  7) \
    X(Bool, applyMirror,         false, 8) \
    X(Bool, showOverlay,         false, 9) \
    X(Bool, showGrid,            false, 10) \
    X(Int,  brightnessBoost,     100,   11) \
    X(Int,  overlayTransparency, 50,    12) \
    X(Int,  gridRows,            8,     13) \
    X(Int,  gridColumns,         8,     14)

// Seven of the 74 rows have a non-empty default: F5, F6, F7, F8, F2, Ctrl+O and F9. They are all
// different, and a new default should stay clear of them, since nothing in the table detects a key
// given twice. Going back to the defaults also empties a shortcut the user gave to one of the
// other rows. The two loupe and four live view rows match the array sizes in app_options.h only by
// hand, so change them together. When adding a last row, end the present one with a backslash, and
// use block comments between rows: a line comment would swallow the joined rows after it.
#define QM_OPTIONS_SHORTCUTS(X) \
    X(Text, cameraShoot,                 "F5",     1) \
    X(Text, cameraAutofocus,             "F6",     2) \
    X(Text, cameraMultiShoot,            "F7",     3) \
    X(Text, runScript,                   "F8",     4) \
    X(Text, cameraPressShutterButton,    "",       5) \
    X(Text, cameraConnect,               "",       6) \
    X(Text, cameraDisconnect,            "",       7) \
    X(Text, cameraIdentify,              "",       8) \
    X(Text, detectCameras,               "",       9) \
    X(Text, cameraIncrAperture,          "",      10) \
    X(Text, cameraDecrAperture,          "",      11) \
    X(Text, cameraIncrShutterSpeed,      "",      12) \
    X(Text, cameraDecrShutterSpeed,      "",      13) \
    X(Text, cameraIncrISO,               "",      14) \
    X(Text, cameraDecrISO,               "",      15) \
    X(Text, cameraIncrExposure,          "",      16) \
    X(Text, cameraDecrExposure,          "",      17) \
    X(Text, cameraIncrQuality,           "",      18) \
    X(Text, cameraDecrQuality,           "",      19) \
    X(Text, cameraIncrProgramMode,       "",      20) \
    X(Text, cameraDecrProgramMode,       "",      21) \
    X(Text, cameraIncrMeteringMode,      "",      22) \
    X(Text, cameraDecrMeteringMode,      "",      23) \
    X(Text, cameraIncrFocusMode,         "",      24) \
    X(Text, cameraDecrFocusMode,         "",      25) \
    X(Text, cameraIncrDriveMode,         "",      26) \
    X(Text, cameraDecrDriveMode,         "",      27) \
    X(Text, cameraIncrWhiteBalance,      "",      28) \
    X(Text, cameraDecrWhiteBalance,      "",      29) \
    X(Text, cameraIncrColourTemperature, "",      30) \
    X(Text, cameraDecrColourTemperature, "",      31) \
    X(Text, cameraIncrStorage,           "",      32) \
    X(Text, cameraDecrStorage,           "",      33) \
    X(Text, cameraIncrMirrorLockup,      "",      34) \
    X(Text, cameraDecrMirrorLockup,      "",      35) \
    X(Text, cameraIncrPixelShiftMode,    "",      36) \
    X(Text, cameraDecrPixelShiftMode,    "",      37) \
    X(Text, cameraIncrControlMode,       "",      38) \
    X(Text, cameraDecrControlMode,       "",      39) \
    X(Text, cameraLiveviewFocusNear1,    "",      40) \
    X(Text, cameraLiveviewFocusNear2,    "",      41) \
    X(Text, cameraLiveviewFocusNear3,    "",      42) \
    X(Text, cameraLiveviewFocusFar1,     "",      43) \
    X(Text, cameraLiveviewFocusFar2,     "",      44) \
    X(Text, cameraLiveviewFocusFar3,     "",      45) \
    X(Text, photoView,                   "",      46) \
    X(Text, photoDownload,               "",      47) \
    X(Text, photoReshoot,                "",      48) \
    X(Text, photoHide,                   "",      49) \
    X(Text, photoUnhide,                 "",      50) \
    X(Text, barcodeActivate,             "",      51) \
    X(Text, toggleFullScreen,            "F2",    52) \
    X(Text, showOptions,                 "Ctrl+O", 53) \
    X(Text, gotoBarcodeField,            "F9",    54) \
    X(Text, showWindowPreview,           "",      55) \
    X(Text, showWindowDashboard,         "",      56) \
    X(Text, showWindowFilmstrip,         "",      57) \
    X(Text, showWindowPhotos,            "",      58) \
    X(Text, showWindowCameras,           "",      59) \
    X(Text, showWindowBarcodes,          "",      60) \
    X(Text, showWindowBackup,            "",      61) \
    X(Text, showWindowNetwork,           "",      62) \
    X(Text, showWindowCameraControls,    "",      63) \
    X(Text, showWindowScriptControls,    "",      64) \
    X(Text, showWindowTriggerControls,   "",      65) \
    X(Text, showWindowSession,           "",      66) \
    X(Text, showWindowPresets,           "",      67) \
    X(Text, showWindowLoupe1,            "",      68) \
    X(Text, showWindowLoupe2,            "",      69) \
    X(Text, showWindowLiveView1,         "",      70) \
    X(Text, showWindowLiveView2,         "",      71) \
    X(Text, showWindowLiveView3,         "",      72) \
    X(Text, showWindowLiveView4,         "",      73) \
    X(Text, showWindowLog,               "",      74)

// clang-format on
