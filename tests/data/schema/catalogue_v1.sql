-- A catalogue written by version 1 of the schema: photos has no rating column yet. One photo row
-- shows that the upgrade keeps what is stored.
CREATE TABLE schema_version (
    version INTEGER PRIMARY KEY,
    applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO schema_version (version) VALUES (1);

CREATE TABLE photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    owner TEXT,
    camera_id INTEGER,
    node_id INTEGER,
    location TEXT DEFAULT 'Camera' CHECK (location IN ('Orphaned', 'Deleted', 'Camera', 'Local Disk')),
    name TEXT,
    original_name TEXT,
    original_path TEXT,
    computed_name TEXT,
    session_name TEXT,
    date_captured DATETIME,
    date_added DATETIME DEFAULT CURRENT_TIMESTAMP,
    origin TEXT,
    hash TEXT,
    barcode_info TEXT,
    barcode_format TEXT,
    extension TEXT,
    aperture TEXT,
    shutter_speed TEXT,
    iso TEXT,
    focal_length TEXT,
    persistent_id TEXT,
    filename TEXT,
    barcode_location_left REAL,
    barcode_location_top REAL,
    barcode_location_right REAL,
    barcode_location_bottom REAL,
    format TEXT DEFAULT 'Unknown' CHECK (format IN ('JPEG', 'PNG', 'Raw', 'TGA', 'TIFF', 'Unknown')),
    orientation TEXT DEFAULT 'None' CHECK (orientation IN ('None', 'Rotate270', 'Rotate180', 'Rotate90',
        'FlipY', 'InverseTranspose', 'FlipX', 'Transpose')),
    backup_status TEXT DEFAULT 'None'
        CHECK (backup_status IN ('None', 'Pending', 'In Progress', 'Complete', 'Failed')),
    storage_id INTEGER,
    width INTEGER,
    height INTEGER,
    num_bytes INTEGER,
    is_image INTEGER NOT NULL DEFAULT 1 CHECK (is_image IN (0, 1)),
    is_hidden INTEGER NOT NULL DEFAULT 0 CHECK (is_hidden IN (0, 1)),
    is_scanned INTEGER NOT NULL DEFAULT 0 CHECK (is_scanned IN (0, 1)),
    is_saved INTEGER NOT NULL DEFAULT 0 CHECK (is_saved IN (0, 1)),
    batch_num INTEGER,
    sequence_num INTEGER,
    session_num INTEGER,
    FOREIGN KEY (camera_id) REFERENCES cameras (id) ON DELETE SET NULL,
    FOREIGN KEY (node_id) REFERENCES nodes (id) ON DELETE SET NULL
);
INSERT INTO photos (uuid, owner, name, location) VALUES
    ('5f0c2a4e-1d2b-11ef-9c3a-0242ac120002', 'Canon.Inc|Canon EOS R5|0123456789', 'IMG_0001.CR3', 'Local Disk');
