-- The catalogue schema, version 2. Every statement may run on every start: tables and indexes are
-- created only when missing. The program records the version in schema_version itself.
-- The comment at the end of a column line is the column's index.

CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,                                        -- 0
    applied_at DATETIME DEFAULT CURRENT_TIMESTAMP                       -- 1
);

CREATE TABLE IF NOT EXISTS camera_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    make TEXT NOT NULL,                                                 -- 1
    model TEXT NOT NULL,                                                -- 2
    sensor_width INTEGER,                                               -- 3
    sensor_height INTEGER,                                              -- 4
    release_year INTEGER,                                               -- 5
    supported TEXT DEFAULT 'UNKNOWN' CHECK (supported IN ('YES', 'NO', 'UNKNOWN')), -- 6
    UNIQUE (make, model)
);
CREATE INDEX IF NOT EXISTS idx_camera_models_make_model ON camera_models (make, model);
CREATE INDEX IF NOT EXISTS idx_camera_models_make ON camera_models (make);

CREATE TABLE IF NOT EXISTS cameras (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    camera_model_id INTEGER NOT NULL,                                   -- 1
    uuid TEXT NOT NULL UNIQUE,                                          -- 2
    serial_number TEXT NOT NULL,                                        -- 3
    status TEXT DEFAULT 'Absent'
        CHECK (status IN ('Absent', 'Lost', 'Disconnected', 'Ready', 'Busy', 'Error')), -- 4
    batch_num INTEGER DEFAULT 0,                                        -- 5
    offset_from_localtime_ms INTEGER DEFAULT 0,                         -- 6
    download_rate REAL DEFAULT 0.0,                                     -- 7
    num_photos_taken INTEGER DEFAULT 0,                                 -- 8
    num_photos_failed INTEGER DEFAULT 0,                                -- 9
    num_downloads_complete INTEGER DEFAULT 0,                           -- 10
    num_downloads_failed INTEGER DEFAULT 0,                             -- 11
    num_autofocus INTEGER DEFAULT 0,                                    -- 12
    photos_per_capture INTEGER DEFAULT 1,                               -- 13
    num_cards INTEGER DEFAULT 0,                                        -- 14
    capture_is_supported INTEGER DEFAULT 0 CHECK (capture_is_supported IN (0, 1)), -- 15
    capture_is_enabled INTEGER DEFAULT 0 CHECK (capture_is_enabled IN (0, 1)), -- 16
    capture_is_pending INTEGER DEFAULT 0 CHECK (capture_is_pending IN (0, 1)), -- 17
    autofocus_is_supported INTEGER DEFAULT 0 CHECK (autofocus_is_supported IN (0, 1)), -- 18
    autofocus_is_pending INTEGER DEFAULT 0 CHECK (autofocus_is_pending IN (0, 1)), -- 19
    autofocus_is_focused INTEGER DEFAULT 0 CHECK (autofocus_is_focused IN (0, 1)), -- 20
    powersource TEXT DEFAULT 'AC' CHECK (powersource IN ('AC', 'Battery', 'Unknown')), -- 21
    battery_level INTEGER DEFAULT 0,                                    -- 22
    video_is_supported INTEGER DEFAULT 0 CHECK (video_is_supported IN (0, 1)), -- 23
    video_is_enabled INTEGER DEFAULT 0 CHECK (video_is_enabled IN (0, 1)), -- 24
    video_is_pending INTEGER DEFAULT 0 CHECK (video_is_pending IN (0, 1)), -- 25
    video_elapsed_ms INTEGER DEFAULT 0,                                 -- 26
    bulb_is_supported INTEGER DEFAULT 0 CHECK (bulb_is_supported IN (0, 1)), -- 27
    bulb_is_enabled INTEGER DEFAULT 0 CHECK (bulb_is_enabled IN (0, 1)), -- 28
    bulb_is_pending INTEGER DEFAULT 0 CHECK (bulb_is_pending IN (0, 1)), -- 29
    mirrorlockup_is_supported INTEGER DEFAULT 0 CHECK (mirrorlockup_is_supported IN (0, 1)), -- 30
    mirrorlockup_is_enabled INTEGER DEFAULT 0 CHECK (mirrorlockup_is_enabled IN (0, 1)), -- 31
    mirrorlockup_is_up INTEGER DEFAULT 0 CHECK (mirrorlockup_is_up IN (0, 1)), -- 32
    shutterbutton_is_supported INTEGER DEFAULT 0 CHECK (shutterbutton_is_supported IN (0, 1)), -- 33
    shutterbutton_state TEXT DEFAULT 'Off' CHECK (shutterbutton_state IN ('Off', 'Half', 'Full')), -- 34
    powerzoom_is_supported INTEGER DEFAULT 0 CHECK (powerzoom_is_supported IN (0, 1)), -- 35
    powerzoom_is_pending INTEGER DEFAULT 0 CHECK (powerzoom_is_pending IN (0, 1)), -- 36
    powerzoom_position INTEGER DEFAULT 0,                               -- 37
    powerzoom_target INTEGER DEFAULT -1,                                -- 38
    liveview_is_supported INTEGER DEFAULT 0 CHECK (liveview_is_supported IN (0, 1)), -- 39
    liveview_is_zoom_supported INTEGER DEFAULT 0 CHECK (liveview_is_zoom_supported IN (0, 1)), -- 40
    liveview_is_dof_supported INTEGER DEFAULT 0 CHECK (liveview_is_dof_supported IN (0, 1)), -- 41
    liveview_is_focus_supported INTEGER DEFAULT 0 CHECK (liveview_is_focus_supported IN (0, 1)), -- 42
    liveview_is_enabled INTEGER DEFAULT 0 CHECK (liveview_is_enabled IN (0, 1)), -- 43
    liveview_is_zoom_enabled INTEGER DEFAULT 0 CHECK (liveview_is_zoom_enabled IN (0, 1)), -- 44
    liveview_is_dof_enabled INTEGER DEFAULT 0 CHECK (liveview_is_dof_enabled IN (0, 1)), -- 45
    liveview_num_frames INTEGER DEFAULT 0,                              -- 46
    liveview_fps INTEGER DEFAULT 0,                                     -- 47
    liveview_videofps INTEGER DEFAULT 0,                                -- 48
    liveview_sensor_width INTEGER DEFAULT 0,                            -- 49
    liveview_sensor_height INTEGER DEFAULT 0,                           -- 50
    liveview_sensor_region_left REAL DEFAULT 0.0,                       -- 51
    liveview_sensor_region_top REAL DEFAULT 0.0,                        -- 52
    liveview_sensor_region_right REAL DEFAULT 0.0,                      -- 53
    liveview_sensor_region_bottom REAL DEFAULT 0.0,                     -- 54
    liveview_af_region_left REAL DEFAULT 0.0,                           -- 55
    liveview_af_region_top REAL DEFAULT 0.0,                            -- 56
    liveview_af_region_right REAL DEFAULT 0.0,                          -- 57
    liveview_af_region_bottom REAL DEFAULT 0.0,                         -- 58
    node_id INTEGER,                                                    -- 59
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,                      -- 60
    FOREIGN KEY (camera_model_id) REFERENCES camera_models (id) ON DELETE CASCADE,
    FOREIGN KEY (node_id) REFERENCES nodes (id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_cameras_uuid ON cameras (uuid);
CREATE INDEX IF NOT EXISTS idx_cameras_serial ON cameras (serial_number);
CREATE INDEX IF NOT EXISTS idx_cameras_model_id ON cameras (camera_model_id);
CREATE INDEX IF NOT EXISTS idx_cameras_node_id ON cameras (node_id);
CREATE INDEX IF NOT EXISTS idx_cameras_status ON cameras (status);

CREATE TABLE IF NOT EXISTS camera_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    camera_id INTEGER NOT NULL UNIQUE,                                  -- 1
    name TEXT,                                                          -- 2
    group_name TEXT,                                                    -- 3
    orientation TEXT DEFAULT 'None' CHECK (orientation IN ('None', 'Rotate270', 'Rotate180',
        'Rotate90', 'FlipY', 'InverseTranspose', 'FlipX', 'Transpose')), -- 4
    trigger_index INTEGER,                                              -- 5
    notes TEXT,                                                         -- 6
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP,                   -- 7
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS camera_properties (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    camera_id INTEGER NOT NULL,                                         -- 1
    property_type TEXT NOT NULL CHECK (property_type IN ('Aperture', 'ShutterSpeed', 'ISO',
        'Exposure', 'Quality', 'ProgramMode', 'MeteringMode', 'FocusMode', 'DriveMode',
        'WhiteBalance', 'ColourTemperature', 'Storage', 'MirrorLockup', 'PixelShiftMode',
        'ControlMode')),                                                -- 2
    is_writeable INTEGER DEFAULT 0 CHECK (is_writeable IN (0, 1)),      -- 3
    value TEXT,                                                         -- 4
    range_json TEXT,                                                    -- 5 JSON array of value texts
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP,                   -- 6
    UNIQUE (camera_id, property_type),
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_camera_properties_camera_id ON camera_properties (camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_properties_type ON camera_properties (property_type);
CREATE INDEX IF NOT EXISTS idx_camera_properties_camera_type ON camera_properties (camera_id, property_type);

CREATE TABLE IF NOT EXISTS camera_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    name TEXT NOT NULL UNIQUE,                                          -- 1
    description TEXT,                                                   -- 2
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP                       -- 3
);

CREATE TABLE IF NOT EXISTS camera_group_memberships (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    camera_id INTEGER NOT NULL,                                         -- 1
    group_id INTEGER NOT NULL,                                          -- 2
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,                        -- 3
    UNIQUE (camera_id, group_id),
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE CASCADE,
    FOREIGN KEY (group_id) REFERENCES camera_groups (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_camera_metadata_camera_id ON camera_metadata (camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_groups_name ON camera_groups (name);
CREATE INDEX IF NOT EXISTS idx_camera_memberships_camera_id ON camera_group_memberships (camera_id);
CREATE INDEX IF NOT EXISTS idx_camera_memberships_group_id ON camera_group_memberships (group_id);

CREATE TABLE IF NOT EXISTS nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    address TEXT NOT NULL UNIQUE,                                       -- 1
    endpoint TEXT,                                                      -- 2
    name TEXT,                                                          -- 3
    status TEXT DEFAULT 'Disconnected'
        CHECK (status IN ('Disconnected', 'Pending', 'Ready', 'Busy', 'Error')), -- 4
    network_mode TEXT DEFAULT 'P2P' CHECK (network_mode IN ('P2P', 'Master', 'Slave')), -- 5
    is_manual INTEGER NOT NULL DEFAULT 0 CHECK (is_manual IN (0, 1)),   -- 6
    is_network INTEGER NOT NULL DEFAULT 0 CHECK (is_network IN (0, 1)), -- 7
    is_liveview_consumer INTEGER NOT NULL DEFAULT 0 CHECK (is_liveview_consumer IN (0, 1)), -- 8
    transfer_rate REAL DEFAULT 0.0,                                     -- 9 bytes per second
    mps_in REAL DEFAULT 0.0,                                            -- 10 megabytes per second
    mps_out REAL DEFAULT 0.0,                                           -- 11 megabytes per second
    ping INTEGER DEFAULT 0,                                             -- 12 milliseconds
    disk_space INTEGER DEFAULT 0,                                       -- 13 bytes
    mem_usage INTEGER DEFAULT 0,                                        -- 14 bytes
    version TEXT,                                                       -- 15
    platform TEXT,                                                      -- 16
    offset_from_localtime_ms INTEGER DEFAULT 0,                         -- 17
    init_ms INTEGER DEFAULT 0,                                          -- 18
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP                       -- 19
);
CREATE INDEX IF NOT EXISTS idx_nodes_address ON nodes (address);

CREATE TABLE IF NOT EXISTS camera_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    name TEXT NOT NULL UNIQUE,                                          -- 1
    last_modified DATETIME DEFAULT CURRENT_TIMESTAMP                    -- 2
);

CREATE TABLE IF NOT EXISTS camera_preset_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    preset_id INTEGER NOT NULL,                                         -- 1
    setting_name TEXT NOT NULL,                                         -- 2
    setting_value TEXT,                                                 -- 3
    UNIQUE (preset_id, setting_name),
    FOREIGN KEY (preset_id) REFERENCES camera_presets (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_camera_presets_name ON camera_presets (name);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_preset_id ON camera_preset_settings (preset_id);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_name ON camera_preset_settings (setting_name);
CREATE INDEX IF NOT EXISTS idx_camera_preset_settings_preset_setting ON camera_preset_settings (preset_id, setting_name);

CREATE TABLE IF NOT EXISTS barcodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    uuid TEXT NOT NULL UNIQUE,                                          -- 1
    is_hidden INTEGER NOT NULL DEFAULT 0 CHECK (is_hidden IN (0, 1)),   -- 2
    info TEXT,                                                          -- 3
    format TEXT,                                                        -- 4
    display_text TEXT,                                                  -- 5
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,                      -- 6
    origin TEXT CHECK (origin IN ('PHOTO', 'APP', 'LIVEVIEW')),         -- 7
    location_left REAL,                                                 -- 8 fraction of the image width
    location_top REAL,                                                  -- 9 fraction of the image height
    location_right REAL,                                                -- 10
    location_bottom REAL,                                               -- 11
    photo_id INTEGER,                                                   -- 12
    camera_id INTEGER,                                                  -- 13
    FOREIGN KEY (photo_id) REFERENCES photos (id) ON DELETE SET NULL,
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_barcodes_uuid ON barcodes (uuid);
CREATE INDEX IF NOT EXISTS idx_barcodes_photo_id ON barcodes (photo_id);
CREATE INDEX IF NOT EXISTS idx_barcodes_camera_id ON barcodes (camera_id);
CREATE INDEX IF NOT EXISTS idx_barcodes_date_added ON barcodes (date_added);

CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,                               -- 0
    uuid TEXT NOT NULL UNIQUE,                                          -- 1
    owner TEXT,                                                         -- 2 key of the camera that took it
    camera_id INTEGER,                                                  -- 3
    node_id INTEGER,                                                    -- 4
    location TEXT DEFAULT 'Camera'
        CHECK (location IN ('Orphaned', 'Deleted', 'Camera', 'Local Disk')), -- 5
    name TEXT,                                                          -- 6
    original_name TEXT,                                                 -- 7
    original_path TEXT,                                                 -- 8
    computed_name TEXT,                                                 -- 9
    session_name TEXT,                                                  -- 10
    date_captured DATETIME,                                             -- 11
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,                      -- 12
    origin TEXT,                                                        -- 13
    hash TEXT,                                                          -- 14
    barcode_info TEXT,                                                  -- 15
    barcode_format TEXT,                                                -- 16
    extension TEXT,                                                     -- 17
    aperture TEXT,                                                      -- 18
    shutter_speed TEXT,                                                 -- 19
    iso TEXT,                                                           -- 20
    focal_length TEXT,                                                  -- 21
    persistent_id TEXT,                                                 -- 22
    filename TEXT,                                                      -- 23
    barcode_location_left REAL,                                         -- 24
    barcode_location_top REAL,                                          -- 25
    barcode_location_right REAL,                                        -- 26
    barcode_location_bottom REAL,                                       -- 27
    format TEXT DEFAULT 'Unknown'
        CHECK (format IN ('JPEG', 'PNG', 'Raw', 'TGA', 'TIFF', 'Unknown')), -- 28
    orientation TEXT DEFAULT 'None' CHECK (orientation IN ('None', 'Rotate270', 'Rotate180',
        'Rotate90', 'FlipY', 'InverseTranspose', 'FlipX', 'Transpose')), -- 29
    backup_status TEXT DEFAULT 'None'
        CHECK (backup_status IN ('None', 'Pending', 'In Progress', 'Complete', 'Failed')), -- 30
    storage_id INTEGER,                                                 -- 31
    width INTEGER,                                                      -- 32
    height INTEGER,                                                     -- 33
    num_bytes INTEGER,                                                  -- 34
    is_image INTEGER NOT NULL DEFAULT 1 CHECK (is_image IN (0, 1)),     -- 35
    is_hidden INTEGER NOT NULL DEFAULT 0 CHECK (is_hidden IN (0, 1)),   -- 36
    is_scanned INTEGER NOT NULL DEFAULT 0 CHECK (is_scanned IN (0, 1)), -- 37
    is_saved INTEGER NOT NULL DEFAULT 0 CHECK (is_saved IN (0, 1)),     -- 38
    batch_num INTEGER,                                                  -- 39
    sequence_num INTEGER,                                               -- 40
    session_num INTEGER,                                                -- 41
    rating INTEGER NOT NULL DEFAULT 0,                                  -- 42 stars 0 to 5
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE SET NULL,
    FOREIGN KEY (node_id) REFERENCES nodes (id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_photos_uuid ON photos (uuid);
CREATE INDEX IF NOT EXISTS idx_photos_camera_id ON photos (camera_id);
CREATE INDEX IF NOT EXISTS idx_photos_node_id ON photos (node_id);
CREATE INDEX IF NOT EXISTS idx_photos_hash ON photos (hash);
CREATE INDEX IF NOT EXISTS idx_photos_date_captured ON photos (date_captured);
CREATE INDEX IF NOT EXISTS idx_photos_date_added ON photos (date_added);
CREATE INDEX IF NOT EXISTS idx_photos_session_name ON photos (session_name);
CREATE INDEX IF NOT EXISTS idx_photos_barcode_info ON photos (barcode_info);
CREATE INDEX IF NOT EXISTS idx_photos_location ON photos (location);
-- The backup queue is looked for at every update of a node with a backup thread: never by reading
-- every photo row.
CREATE INDEX IF NOT EXISTS idx_photos_backup_status ON photos (backup_status);
-- A reshoot, a relinked photo and a transfer ask whether a file is a saved photo's, at every save:
-- never by reading every photo row.
CREATE INDEX IF NOT EXISTS idx_photos_filename ON photos (filename);
